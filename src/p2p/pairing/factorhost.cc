#include "p2p/pairing/factorhost.h"

#include <algorithm>

#include "base/canonical/labeled_fields.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/names.h"
#include "p2p/pairing/authorization.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::pairing {

using ruzozarwirev3::ConnectFactorChallenge;
using ruzozarwirev3::ConnectFactorConfirmA;
using ruzozarwirev3::ConnectFactorPakeA;
using ruzozarwirev3::ConnectFactorPakeB;
using ruzozarwirev3::FactorContext;

namespace {

constexpr std::string_view kFactorLabel = "KIV-CONNECT-FACTOR-v1";
constexpr std::string_view kUnattendedLabel = "KIV-CONNECT-UNATTENDED-v1";

tl::unexpected<Error> PairingFailed() { return Fail(ErrPairingFailed()); }

bool KnownPurpose(std::string_view p) { return p == kConnectFactorPurpose || p == kConnectUnattendedPurpose; }

bool ValidBinding(const ConnectFactorBinding& b, Time now) {
  return ruzozarwirev3::IsLowerHex(b.SID, 32) && ValidB64Len(b.AttemptIDBase64, 16) && !b.HostID.empty() &&
         ValidPrincipal(b.Principal) && (b.Target == "rdp" || b.Target == "vnc" || b.Target == "stream") &&
         ValidB64Len(b.AuthorizationDigestBase64, 32) && !b.TargetSnapshotVersion.empty() &&
         !b.HostSessionGeneration.empty() && b.SetupExpiresAt > now;
}

// Keeps the times strictly after now - 60 s.
void Prune(std::vector<Time>& list, Time now) {
  const Time floor = now - kFactorRateWindow;
  std::erase_if(list, [floor](Time t) { return t <= floor; });
}

// The context's common members from the binding, a fresh host nonce and the window [now, expiry).
template <class C>
void FillContext(C& c, std::string_view purpose, const ConnectFactorBinding& b, Time now) {
  const Time limit = now + std::chrono::seconds(kMaxFactorContextSeconds);
  const Time expiry = std::min(limit, b.SetupExpiresAt);
  c.Purpose = std::string(purpose);
  c.SID = b.SID;
  c.AttemptIDBase64 = b.AttemptIDBase64;
  c.HostID = b.HostID;
  c.Principal = b.Principal;
  c.Target = b.Target;
  c.SessionAuthorizationDigestBase64 = b.AuthorizationDigestBase64;
  c.TargetSnapshotVersion = b.TargetSnapshotVersion;
  c.HostSessionGeneration = b.HostSessionGeneration;
  c.HostNonceBase64 = encoding::Base64UrlEncode(Secret::Random(16).View());
  c.IssuedAt = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now.UnixSeconds()));
  c.ExpiresAt = static_cast<std::uint64_t>(std::max<std::int64_t>(0, expiry.UnixSeconds()));
}

template <class M>
M Routed(const NormalizedFactorContext& n, std::string_view type) {
  M m;
  m.V = 1;
  m.Purpose = n.purpose;
  m.SID = n.sid;
  m.AttemptIDBase64 = n.attempt;
  m.Type = std::string(type);
  return m;
}

template <class M>
bool SameRoute(const M& m, const NormalizedFactorContext& n) {
  return m.V == 1 && m.Purpose == n.purpose && m.SID == n.sid && m.AttemptIDBase64 == n.attempt &&
         KnownPurpose(m.Purpose);
}

// The secret still being the one the attempt started under; always true for the host code.
bool StillCurrent(UnattendedSecretProvider* provider, const NormalizedFactorContext& n, std::string_view token,
                  std::uint64_t epoch) {
  if (n.purpose != kConnectUnattendedPurpose) return true;
  if (provider == nullptr) return false;
  const UnattendedSecretSnapshot s = provider->ObserveUnattendedSecret();
  return ValidUnattendedSnapshot(s, n.hostID) && s.Token == token && s.PasswordGeneration == n.passwordGeneration &&
         s.KDFSaltBase64 == n.kdfSalt && s.ObservationGeneration == epoch;
}

// The verifier as a canonical scalar: below the group order.
Result<Secret> CanonicalScalar(const Secret& scalar) {
  if (scalar.size() != crypto::kEd25519ScalarSize) return Fail(ErrUnattendedUnavailable());
  auto reduced = crypto::Ed25519ScalarReduce(scalar.View());
  if (!reduced || !(*reduced == scalar)) return Fail(ErrUnattendedUnavailable());
  return scalar.Clone();
}

}  // namespace

bool ValidUnattendedSnapshot(const UnattendedSecretSnapshot& s, std::string_view host_id) {
  if (s.State != UnattendedSecretState::kPresent || s.HostID != host_id || s.PasswordGeneration == 0 ||
      s.ObservationGeneration == 0 || !ValidB64Len(s.KDFSaltBase64, 16) || s.Token.empty()) {
    return false;
  }
  const Secret& w = s.Scalar();
  const ByteView v = w.View();
  return w.size() == crypto::kEd25519ScalarSize && std::any_of(v.begin(), v.end(), [](std::byte b) {
           return b != std::byte{0};
         });
}

void ConnectFactorManager::connectFactorHost::DropKeys() {
  w.Wipe();
  y.Wipe();
  pB.fill(std::byte{0});
  tt.Wipe();
  kcA.Wipe();
  kcB.Wipe();
}

ConnectFactorManager::ConnectFactorManager(const Secret& identity,
                                           std::shared_ptr<UnattendedSecretProvider> unattended,
                                           std::shared_ptr<DurableUnattendedAttemptBudget> budget)
    : identity_(identity.Clone()), unattended_(std::move(unattended)), budget_(std::move(budget)) {}

ConnectFactorManager::~ConnectFactorManager() {
  std::lock_guard lock(mu_);
  failHost();
}

bool ConnectFactorManager::SameAttempt(std::string_view sid, std::string_view attempt) const {
  return active_ != nullptr && active_->normalized.sid == sid && active_->normalized.attempt == attempt;
}

void ConnectFactorManager::failHost() {
  if (active_ == nullptr) return;
  if (active_->unattended() && active_->stage == FactorAttemptStage::kKeyed && budget_ != nullptr) {
    (void)budget_->fail(active_->normalized.passwordGeneration);
  }
  active_->stage = FactorAttemptStage::kSpent;
  active_->DropKeys();
}

bool ConnectFactorManager::SecretStillCurrentLocked(const connectFactorHost& a) {
  return StillCurrent(unattended_.get(), a.normalized, a.secretToken, a.secretEpoch);
}

Status ConnectFactorManager::PrepareStartLocked(Time now, const ConnectFactorBinding& binding, bool host_code) {
  if (identity_.size() != 64 || !ValidBinding(binding, now)) return PairingFailed();
  if (active_ != nullptr && !FactorContextLive(active_->normalized, now)) {
    failHost();  // a lapsed unattended attempt that was keyed counts as failed
    active_.reset();
  }
  if (active_ != nullptr) {
    if (active_->stage != FactorAttemptStage::kSpent) return Fail(ErrConnectFactorBusy());
    active_.reset();
  }
  if (host_code) {
    Prune(hostRate_, now);
    std::vector<Time>& owner = byOwner_[binding.Principal];
    Prune(owner, now);
    if (hostRate_.size() >= kFactorStartsPerMinute || owner.size() >= kFactorStartsPerMinute) {
      return Fail(ErrConnectFactorBusy());
    }
  }
  return Ok();
}

Result<ConnectFactorChallenge> ConnectFactorManager::InstallChallengeLocked(FactorContext ctx, Secret w,
                                                                            std::string token, std::uint64_t epoch) {
  auto normalized = NormalizeFactorContext(ctx);
  if (!normalized) return PairingFailed();
  auto bytes = ConnectFactorContextBytes(ctx);
  if (!bytes) return PairingFailed();
  auto sig = crypto::Ed25519Sign(identity_, *bytes);
  if (!sig) return PairingFailed();
  ConnectFactorChallenge challenge = Routed<ConnectFactorChallenge>(*normalized, "challenge");
  challenge.Context = ctx;
  challenge.ConnectorSigBase64 = encoding::Base64UrlEncode(*sig);
  if (!ValidConnectFactorMessage(challenge)) return PairingFailed();
  auto a = std::make_unique<connectFactorHost>();
  a->ctx = std::move(ctx);
  a->contextBytes = std::move(*bytes);
  a->normalized = std::move(*normalized);
  a->secretToken = std::move(token);
  a->secretEpoch = epoch;
  a->w = std::move(w);
  active_ = std::move(a);
  return challenge;
}

Result<ConnectFactorManager::Begun> ConnectFactorManager::Begin(Time now, const ConnectFactorBinding& binding) {
  std::lock_guard lock(mu_);
  if (Status s = PrepareStartLocked(now, binding, true); !s) return Fail(s.error());
  auto rendezvous = MintCode(20, kRendezvousSymbols);
  auto secret = MintCode(40, kSecretSymbols);
  if (!rendezvous || !secret) return PairingFailed();
  const std::string_view r = AsText(rendezvous->View());
  const std::string_view s = AsText(secret->View());
  auto w = DeriveW(r, s);
  auto typed = FormatDisplayCode(r, s);
  if (!w || !typed) return PairingFailed();
  ruzozarwirev3::ConnectFactorContext c;
  FillContext(c, kConnectFactorPurpose, binding, now);
  c.Rendezvous = std::string(r);
  FactorContext ctx;
  ctx.Required = std::move(c);
  auto challenge = InstallChallengeLocked(std::move(ctx), std::move(*w), "", 0);
  if (!challenge) {
    Wipe(*typed);
    return Fail(challenge.error());
  }
  hostRate_.push_back(now);
  byOwner_[binding.Principal].push_back(now);
  Begun out;
  out.Code.Rendezvous = std::string(r);
  out.Code.Secret = std::string(s);
  out.Code.Typed = std::move(*typed);
  out.Challenge = std::move(*challenge);
  return out;
}

Result<ConnectFactorChallenge> ConnectFactorManager::BeginUnattended(Time now, const UnattendedFactorBinding& binding) {
  std::lock_guard lock(mu_);
  if (Status s = PrepareStartLocked(now, binding, false); !s) return Fail(s.error());
  if (binding.PasswordGeneration == 0) return Fail(ErrUnattendedUnavailable());
  if (unattended_ == nullptr || budget_ == nullptr) return Fail(ErrUnattendedUnavailable());
  const UnattendedSecretSnapshot snap = unattended_->ObserveUnattendedSecret();
  if (!ValidUnattendedSnapshot(snap, binding.HostID) || snap.PasswordGeneration != binding.PasswordGeneration ||
      snap.KDFSaltBase64 != binding.KdfSaltBase64) {
    return Fail(ErrUnattendedUnavailable());
  }
  if (Status s = budget_->check(binding.PasswordGeneration); !s) return Fail(s.error());
  auto w = CanonicalScalar(snap.Scalar());
  if (!w) return Fail(w.error());
  ruzozarwirev3::UnattendedFactorContext c;
  FillContext(c, kConnectUnattendedPurpose, binding, now);
  c.PasswordGeneration = binding.PasswordGeneration;
  c.KdfSaltBase64 = binding.KdfSaltBase64;
  FactorContext ctx;
  ctx.Unattended = std::move(c);
  return InstallChallengeLocked(std::move(ctx), std::move(*w), snap.Token, snap.ObservationGeneration);
}

Result<ConnectFactorPakeB> ConnectFactorManager::HandlePakeA(Time now, const ConnectFactorPakeA& m) {
  std::lock_guard lock(mu_);
  if (!SameAttempt(m.SID, m.AttemptIDBase64)) return PairingFailed();
  connectFactorHost& a = *active_;
  if (a.stage != FactorAttemptStage::kChallenged || !FactorContextLive(a.normalized, now) ||
      !SecretStillCurrentLocked(a)) {
    failHost();
    return PairingFailed();
  }
  const bool unattended = a.unattended();
  if (unattended) {
    if (budget_ == nullptr) {
      failHost();
      return Fail(ErrAttemptStoreUnavailable());
    }
    if (Status s = budget_->debit(a.normalized.passwordGeneration); !s) {
      failHost();
      return Fail(s.error());
    }
  }
  // Spent at once: a second pake-a for this attempt fails. Until it is keyed, every failure below
  // settles the debit as a failed attempt.
  a.stage = FactorAttemptStage::kSpent;
  auto failed = [&]() -> tl::unexpected<Error> {
    if (unattended && budget_ != nullptr) (void)budget_->fail(a.normalized.passwordGeneration);
    a.DropKeys();
    return PairingFailed();
  };
  if (!ValidConnectFactorMessage(m) || !SameRoute(m, a.normalized)) return failed();
  auto pa_bytes = encoding::Base64UrlDecode(m.PA);
  if (!pa_bytes) return failed();
  auto pa = DecodeCanonicalPoint(*pa_bytes);
  if (!pa) return failed();
  auto y = MintScalar();
  if (!y) return failed();
  auto pb = PublicValue(*y, a.w, SpakeN());
  auto k = SharedPoint(*y, *pa, a.w, SpakeM());
  const PointWipe wipe_k(k);
  if (!pb || !k) return failed();
  const ByteView host_key = identity_.View().last(crypto::kEd25519PublicKeySize);
  Secret tt_core = BuildTT(a.normalized.principal, a.normalized.hostID, *pa_bytes, a.w, *pb, *k, host_key);
  const std::size_t framed = 3 * 8 + a.normalized.purpose.size() + a.contextBytes.size() + tt_core.size();
  Bytes input = canonical::LabeledFields("")
                    .Reserve(framed)
                    .Text(a.normalized.purpose)
                    .Field(a.contextBytes)
                    .Field(tt_core.View())
                    .Take();
  Secret tt(input);
  Wipe(input);
  auto ks = DeriveKeyScheduleForAAD(tt.View(), unattended ? kUnattendedLabel : kFactorLabel);
  if (!ks) return failed();
  a.y = std::move(*y);
  a.pB = *pb;
  a.tt = std::move(tt);
  a.kcA = std::move(ks->KcA);
  a.kcB = std::move(ks->KcB);
  a.stage = FactorAttemptStage::kKeyed;
  ConnectFactorPakeB reply = Routed<ConnectFactorPakeB>(a.normalized, "pake-b");
  reply.PB = encoding::Base64UrlEncode(a.pB);
  return reply;
}

Result<ConnectFactorConfirmA> ConnectFactorManager::HandleConfirmA(Time now, const ConnectFactorConfirmA& m) {
  std::lock_guard lock(mu_);
  if (!SameAttempt(m.SID, m.AttemptIDBase64)) return PairingFailed();
  connectFactorHost& a = *active_;
  if (a.stage != FactorAttemptStage::kKeyed || !ValidConnectFactorMessage(m) || !SameRoute(m, a.normalized) ||
      !FactorContextLive(a.normalized, now) || !SecretStillCurrentLocked(a)) {
    failHost();
    return PairingFailed();
  }
  auto mac = encoding::Base64UrlDecode(m.Mac);
  if (!mac || !VerifyConfirmationMAC(a.kcA, a.tt.View(), *mac)) {
    failHost();
    return PairingFailed();
  }
  if (a.unattended()) {
    if (budget_ == nullptr || !budget_->success(a.normalized.passwordGeneration)) {
      failHost();  // still keyed: the budget counts the failure
      return Fail(ErrAttemptStoreUnavailable());
    }
  }
  crypto::Sha256Digest mac_b = ConfirmationMAC(a.kcB, a.tt.View());
  a.DropKeys();
  a.stage = FactorAttemptStage::kVerified;
  ConnectFactorConfirmA reply = Routed<ConnectFactorConfirmA>(a.normalized, "confirm-b");
  reply.Mac = encoding::Base64UrlEncode(mac_b);
  Wipe(std::span<std::byte>(mac_b));
  return reply;
}

Result<std::shared_ptr<ConnectFactorResult>> ConnectFactorManager::TakeVerified(std::string_view sid,
                                                                                std::string_view attempt, Time now) {
  std::lock_guard lock(mu_);
  if (!SameAttempt(sid, attempt)) return PairingFailed();
  connectFactorHost& a = *active_;
  if (a.stage != FactorAttemptStage::kVerified || !FactorContextLive(a.normalized, now) ||
      !SecretStillCurrentLocked(a)) {
    failHost();
    active_.reset();
    return PairingFailed();
  }
  std::shared_ptr<ConnectFactorResult> result(new ConnectFactorResult());
  result->ctx_ = a.ctx;
  result->contextBytes_ = a.contextBytes;
  result->normalized_ = a.normalized;
  result->stage_ = FactorAttemptStage::kVerified;
  result->secretStillCurrent_ = [provider = unattended_, n = a.normalized, token = a.secretToken,
                                 epoch = a.secretEpoch] { return StillCurrent(provider.get(), n, token, epoch); };
  a.DropKeys();
  active_.reset();
  return result;
}

void ConnectFactorManager::Cancel(std::string_view sid, std::string_view attempt) {
  std::lock_guard lock(mu_);
  if (!SameAttempt(sid, attempt)) return;
  failHost();
  active_.reset();
}

bool ConnectFactorManager::HoldsSecretsForTest() const {
  std::lock_guard lock(mu_);
  return active_ != nullptr && (!active_->w.empty() || !active_->y.empty() || !active_->tt.empty() ||
                                !active_->kcA.empty() || !active_->kcB.empty());
}

FactorAttemptStage ConnectFactorManager::StageForTest() const {
  std::lock_guard lock(mu_);
  return active_ != nullptr ? active_->stage : FactorAttemptStage::kSpent;
}

FactorAttemptStage ConnectFactorResult::Stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

Result<ConnectFactorReservation> ConnectFactorResult::Reserve(const FactorContext& contexts, Time now) {
  auto bytes = ConnectFactorContextBytes(contexts);
  {
    std::lock_guard lock(mu_);
    if (stage_ != FactorAttemptStage::kVerified || !bytes || *bytes != contextBytes_ ||
        !FactorContextLive(normalized_, now) || !secretStillCurrent_) {
      stage_ = FactorAttemptStage::kSpent;
      return PairingFailed();
    }
  }
  const bool current = secretStillCurrent_();
  std::lock_guard lock(mu_);
  if (!current || stage_ != FactorAttemptStage::kVerified || !FactorContextLive(normalized_, now)) {
    stage_ = FactorAttemptStage::kSpent;
    return PairingFailed();
  }
  stage_ = FactorAttemptStage::kReserved;
  return ConnectFactorReservation(shared_from_this());
}

Result<ConnectFactorReservation> Reserve(const std::shared_ptr<ConnectFactorResult>& result,
                                         const FactorContext& contexts, Time now) {
  if (result == nullptr) return PairingFailed();
  return result->Reserve(contexts, now);
}

Status ConnectFactorReservation::Consume(Time now) {
  if (result_ == nullptr) return PairingFailed();
  ConnectFactorResult& r = *result_;
  {
    std::lock_guard lock(r.mu_);
    if (r.stage_ != FactorAttemptStage::kReserved || !FactorContextLive(r.normalized_, now) || !r.secretStillCurrent_) {
      r.stage_ = FactorAttemptStage::kSpent;
      return PairingFailed();
    }
  }
  const bool current = r.secretStillCurrent_();
  std::lock_guard lock(r.mu_);
  const bool reserved = r.stage_ == FactorAttemptStage::kReserved;
  r.stage_ = FactorAttemptStage::kSpent;
  if (!current || !reserved || !FactorContextLive(r.normalized_, now)) return PairingFailed();
  return Ok();
}

void ConnectFactorReservation::Abort() {
  if (result_ == nullptr) return;
  std::lock_guard lock(result_->mu_);
  result_->stage_ = FactorAttemptStage::kSpent;
}

Time ConnectFactorReservation::Deadline() const {
  if (result_ == nullptr) return Time();
  const std::uint64_t expires = result_->normalized_.expiresAt;
  return Time::FromUnixSeconds(static_cast<std::int64_t>(std::min<std::uint64_t>(expires, 1ull << 53)));
}

}  // namespace kiv::p2p::pairing
