#include "p2p/pairing/factor.h"

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "base/encoding/utf8.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/ruzozarwirev3/contract_bridge.h"
#include "p2p/ruzozarwirev3/record_json.h"

namespace kiv::p2p::pairing {

using ruzozarwirev3::ConnectFactorChallenge;
using ruzozarwirev3::ConnectFactorConfirmA;
using ruzozarwirev3::ConnectFactorPakeA;
using ruzozarwirev3::ConnectFactorPakeB;
using ruzozarwirev3::FactorContext;

namespace {

constexpr std::string_view kFactorEntry = "/contracts/client/entries/v1/ruzozar-connect-factor";
constexpr std::string_view kFactorOperation = "ruzozar.factor-validate";
constexpr std::string_view kFactorLabel = "KIV-CONNECT-FACTOR-v1";
constexpr std::string_view kUnattendedLabel = "KIV-CONNECT-UNATTENDED-v1";
constexpr std::size_t kMaxTypedCodeBytes = 64;

bool KnownPurpose(std::string_view p) { return p == kConnectFactorPurpose || p == kConnectUnattendedPurpose; }

template <class M>
bool ValidMessage(const M& m) {
  auto bytes = ruzozarwirev3::internal::EncodeJSON(m);
  if (!bytes) return false;
  return bool(ruzozarwirev3::internal::ContractDecodeExact(kFactorEntry, kFactorOperation, *bytes));
}

}  // namespace

std::optional<NormalizedFactorContext> NormalizeFactorContext(const FactorContext& c) {
  if (c.Required.has_value() == c.Unattended.has_value()) return std::nullopt;
  NormalizedFactorContext n;
  auto common = [&n](const auto& f) {
    n.purpose = f.Purpose;
    n.sid = f.SID;
    n.attempt = f.AttemptIDBase64;
    n.hostID = f.HostID;
    n.principal = f.Principal;
    n.target = f.Target;
    n.authorizationDigest = f.SessionAuthorizationDigestBase64;
    n.targetSnapshot = f.TargetSnapshotVersion;
    n.hostSession = f.HostSessionGeneration;
    n.hostNonce = f.HostNonceBase64;
    n.issuedAt = f.IssuedAt;
    n.expiresAt = f.ExpiresAt;
  };
  if (c.Required) {
    common(*c.Required);
    n.rendezvous = c.Required->Rendezvous;
  } else {
    common(*c.Unattended);
    n.passwordGeneration = c.Unattended->PasswordGeneration;
    n.kdfSalt = c.Unattended->KdfSaltBase64;
  }
  return n;
}

bool ValidB64Len(std::string_view text, std::size_t n) { return MustDecodeB64(text, n).has_value(); }

std::optional<Bytes> MustDecodeB64(std::string_view text, std::size_t n) {
  auto raw = encoding::Base64UrlDecode(text);
  if (!raw || raw->size() != n || encoding::Base64UrlEncode(*raw) != text) return std::nullopt;
  return std::move(*raw);
}

Result<Bytes> ConnectFactorContextBytes(const FactorContext& context) {
  auto n = NormalizeFactorContext(context);
  if (!n) return Fail(ErrPairingFailed());
  auto attempt = MustDecodeB64(n->attempt, 16);
  auto digest = MustDecodeB64(n->authorizationDigest, 32);
  auto nonce = MustDecodeB64(n->hostNonce, 16);
  if (!attempt || !digest || !nonce || !(n->issuedAt < n->expiresAt)) return Fail(ErrPairingFailed());
  canonical::LabeledFields f("");
  f.Text(n->purpose)
      .Text(n->sid)
      .Field(*attempt)
      .Text(n->hostID)
      .Text(n->principal)
      .Text(n->target)
      .Field(*digest)
      .Text(n->targetSnapshot)
      .Text(n->hostSession)
      .Field(*nonce);
  if (n->purpose == kConnectFactorPurpose) {
    if (n->rendezvous.size() != 4 || n->passwordGeneration != 0 || !n->kdfSalt.empty()) return Fail(ErrPairingFailed());
    f.Text(n->rendezvous);
  } else if (n->purpose == kConnectUnattendedPurpose) {
    auto salt = MustDecodeB64(n->kdfSalt, 16);
    if (!salt || n->passwordGeneration == 0 || !n->rendezvous.empty()) return Fail(ErrPairingFailed());
    f.Uint64(n->passwordGeneration).Field(*salt);
  } else {
    return Fail(ErrPairingFailed());
  }
  return f.Uint64(n->issuedAt).Uint64(n->expiresAt).Take();
}

bool ValidConnectFactorMessage(const ConnectFactorChallenge& m) { return ValidMessage(m); }
bool ValidConnectFactorMessage(const ConnectFactorPakeA& m) { return ValidMessage(m); }
bool ValidConnectFactorMessage(const ConnectFactorPakeB& m) { return ValidMessage(m); }
bool ValidConnectFactorMessage(const ConnectFactorConfirmA& m) { return ValidMessage(m); }

bool FactorContextLive(const NormalizedFactorContext& n, Time now) {
  const std::int64_t t = now.UnixSeconds();
  if (t < 0 || !(n.issuedAt < n.expiresAt) || n.expiresAt - n.issuedAt > kMaxFactorContextSeconds) return false;
  const auto ut = static_cast<std::uint64_t>(t);
  return n.issuedAt <= ut && ut < n.expiresAt;
}

Status VerifyConnectFactorChallenge(const ConnectFactorChallenge& challenge, const ConnectFactorBinding& binding,
                                    ByteView pinned_host_key, std::uint64_t expected_generation,
                                    std::string_view expected_salt, Time now) {
  auto n = NormalizeFactorContext(challenge.Context);
  if (!n) return Fail(ErrPairingFailed());
  const bool bound = n->sid == binding.SID && n->attempt == binding.AttemptIDBase64 && n->hostID == binding.HostID &&
                     n->principal == binding.Principal && n->target == binding.Target &&
                     n->authorizationDigest == binding.AuthorizationDigestBase64 &&
                     n->targetSnapshot == binding.TargetSnapshotVersion &&
                     n->hostSession == binding.HostSessionGeneration;
  if (!bound) return Fail(ErrPairingFailed());
  // The expiry may not reach past the session's setup deadline (compared in whole seconds, the
  // context's own unit: an expiry at the deadline's second passes).
  if (n->expiresAt > static_cast<std::uint64_t>(std::max<std::int64_t>(0, binding.SetupExpiresAt.UnixSeconds()))) {
    return Fail(ErrPairingFailed());
  }
  if (n->passwordGeneration != expected_generation || n->kdfSalt != expected_salt) return Fail(ErrPairingFailed());
  if (pinned_host_key.size() != crypto::kEd25519PublicKeySize) return Fail(ErrPairingFailed());
  if (!ValidConnectFactorMessage(challenge)) return Fail(ErrPairingFailed());
  if (challenge.V != 1 || challenge.Type != "challenge") return Fail(ErrPairingFailed());
  if (challenge.Purpose != n->purpose || challenge.SID != n->sid || challenge.AttemptIDBase64 != n->attempt) {
    return Fail(ErrPairingFailed());
  }
  if (!KnownPurpose(challenge.Purpose) || !FactorContextLive(*n, now)) return Fail(ErrPairingFailed());
  if (DeriveHostID(pinned_host_key) != n->hostID) return Fail(ErrPairingFailed());
  auto bytes = ConnectFactorContextBytes(challenge.Context);
  if (!bytes) return Fail(ErrPairingFailed());
  auto sig = encoding::Base64UrlDecode(challenge.ConnectorSigBase64);
  if (!sig || !crypto::Ed25519Verify(pinned_host_key, *bytes, *sig)) return Fail(ErrPairingFailed());
  return Ok();
}

Result<std::unique_ptr<ConnectFactorClient>> ConnectFactorClient::NewConnectFactorClient(
    std::string_view typed_code, const ConnectFactorChallenge& challenge, const ConnectFactorBinding& binding,
    ByteView pinned_host_key, Time now) {
  if (typed_code.size() > kMaxTypedCodeBytes || !encoding::IsValidUtf8(typed_code)) return Fail(ErrPairingFailed());
  const auto& required = challenge.Context.Required;
  if (!required || challenge.Context.Unattended || required->Rendezvous.empty()) return Fail(ErrPairingFailed());
  auto folded = FoldTypedCode(typed_code);
  if (!folded || folded->size() != 12) return Fail(ErrPairingFailed());
  const std::string_view code = AsText(folded->View());
  if (required->Rendezvous.size() != 4 || !crypto::ConstantTimeEqual(AsBytes(required->Rendezvous),
                                                                     AsBytes(code.substr(0, 4)))) {
    return Fail(ErrPairingFailed());
  }
  auto w = DeriveW(code.substr(0, 4), code.substr(4));
  if (!w) return Fail(ErrPairingFailed());
  return Construct(std::move(*w), challenge, binding, pinned_host_key, 0, "", now);
}

Result<std::unique_ptr<ConnectFactorClient>> ConnectFactorClient::NewUnattendedFactorClient(
    ByteView password, const ConnectFactorChallenge& challenge, const ConnectFactorBinding& binding,
    std::uint64_t generation, std::string_view kdf_salt, ByteView pinned_host_key, Time now) {
  if (!challenge.Context.Unattended || challenge.Context.Required) return Fail(ErrPairingFailed());
  auto salt = MustDecodeB64(kdf_salt, 16);
  if (!salt) return Fail(ErrPairingFailed());
  auto w = DeriveUnattendedW(password, binding.HostID, generation, *salt);
  if (!w) return Fail(ErrPairingFailed());
  return Construct(std::move(*w), challenge, binding, pinned_host_key, generation, kdf_salt, now);
}

Result<std::unique_ptr<ConnectFactorClient>> ConnectFactorClient::Construct(
    Secret w, const ConnectFactorChallenge& challenge, const ConnectFactorBinding& binding, ByteView pinned_host_key,
    std::uint64_t expected_generation, std::string_view expected_salt, Time now) {
  if (auto s = VerifyConnectFactorChallenge(challenge, binding, pinned_host_key, expected_generation, expected_salt,
                                            now);
      !s) {
    return Fail(s.error());
  }
  auto x = MintScalar();
  if (!x) return Fail(ErrPairingFailed());
  auto pa = PublicValue(*x, w, SpakeM());
  if (!pa) return Fail(ErrPairingFailed());
  std::unique_ptr<ConnectFactorClient> c(new ConnectFactorClient());
  c->ctx_ = challenge.Context;
  c->normalized_ = *NormalizeFactorContext(challenge.Context);
  c->w_ = std::move(w);
  c->x_ = std::move(*x);
  c->pa_ = *pa;
  c->have_pa_ = true;
  c->pinned_pub_ = Bytes(pinned_host_key.begin(), pinned_host_key.end());
  return c;
}

ConnectFactorClient::~ConnectFactorClient() {
  std::lock_guard lock(mu_);
  FailLocked();
}

void ConnectFactorClient::FailLocked() {
  stage_ = ConnectFactorStage::kFailed;
  tt_.Wipe();
  kca_.Wipe();
  kcb_.Wipe();
  w_.Wipe();
  x_.Wipe();
  have_pa_ = false;
  pa_.fill(std::byte{0});
}

void ConnectFactorClient::Cancel() {
  std::lock_guard lock(mu_);
  FailLocked();
}

ConnectFactorStage ConnectFactorClient::Stage() const {
  std::lock_guard lock(mu_);
  return stage_;
}

bool ConnectFactorClient::HoldsSecretsForTest() const {
  std::lock_guard lock(mu_);
  return !tt_.empty() || !kca_.empty() || !kcb_.empty() || !w_.empty() || !x_.empty();
}

bool ConnectFactorClient::LiveLocked(Time now) const {
  return (stage_ == ConnectFactorStage::kFresh || stage_ == ConnectFactorStage::kKeyed) &&
         FactorContextLive(normalized_, now);
}

template <class M>
bool ConnectFactorClient::SameRoute(const M& m) const {
  return m.V == 1 && m.Purpose == normalized_.purpose && m.SID == normalized_.sid &&
         m.AttemptIDBase64 == normalized_.attempt && KnownPurpose(m.Purpose);
}

Result<ConnectFactorPakeA> ConnectFactorClient::MessageAAt(Time now) {
  std::lock_guard lock(mu_);
  if (!LiveLocked(now) || stage_ != ConnectFactorStage::kFresh || !have_pa_ || message_a_sent_) {
    FailLocked();
    return Fail(ErrPairingFailed());
  }
  message_a_sent_ = true;
  ConnectFactorPakeA m;
  m.V = 1;
  m.Purpose = normalized_.purpose;
  m.SID = normalized_.sid;
  m.AttemptIDBase64 = normalized_.attempt;
  m.Type = "pake-a";
  m.PA = encoding::Base64UrlEncode(pa_);
  return m;
}

Result<ConnectFactorConfirmA> ConnectFactorClient::ConsumeBAt(Time now, const ConnectFactorPakeB& b) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    FailLocked();
    return Fail(ErrPairingFailed());
  };
  if (!LiveLocked(now) || !message_a_sent_ || stage_ != ConnectFactorStage::kFresh) return fail();
  if (!ValidConnectFactorMessage(b) || !SameRoute(b)) return fail();
  auto y_bytes = encoding::Base64UrlDecode(b.PB);
  if (!y_bytes) return fail();
  auto y = DecodeCanonicalPoint(*y_bytes);
  if (!y) return fail();
  auto k = SharedPoint(x_, *y, w_, SpakeN());
  const PointWipe wipe_k(k);
  x_.Wipe();
  if (!k) return fail();
  Secret tt = BuildTT(normalized_.principal, normalized_.hostID, pa_, w_, *y_bytes, *k, pinned_pub_);
  auto context_bytes = ConnectFactorContextBytes(ctx_);
  if (!context_bytes) return fail();
  Bytes t_bytes = canonical::LabeledFields("").Text(normalized_.purpose).Field(*context_bytes).Field(tt.View()).Take();
  Secret t(t_bytes);
  Wipe(t_bytes);
  const std::string_view label = normalized_.purpose == kConnectFactorPurpose ? kFactorLabel : kUnattendedLabel;
  auto ks = DeriveKeyScheduleForAAD(t.View(), label);
  if (!ks) return fail();
  tt_ = std::move(t);
  kca_ = std::move(ks->KcA);
  kcb_ = std::move(ks->KcB);
  stage_ = ConnectFactorStage::kKeyed;
  auto mac = ConfirmationMAC(kca_, tt_.View());
  ConnectFactorConfirmA m;
  m.V = 1;
  m.Purpose = normalized_.purpose;
  m.SID = normalized_.sid;
  m.AttemptIDBase64 = normalized_.attempt;
  m.Type = "confirm-a";
  m.Mac = encoding::Base64UrlEncode(mac);
  Wipe(std::span<std::byte>(mac));
  return m;
}

Status ConnectFactorClient::VerifyConfirmBAt(Time now, const ConnectFactorConfirmA& confirm_b) {
  std::lock_guard lock(mu_);
  auto fail = [&] {
    FailLocked();
    return Fail(ErrPairingFailed());
  };
  if (!LiveLocked(now) || stage_ != ConnectFactorStage::kKeyed) return fail();
  // The entry admits the confirm shape under either type; only the MAC decides.
  if (!ValidConnectFactorMessage(confirm_b) || !SameRoute(confirm_b)) return fail();
  auto mac = encoding::Base64UrlDecode(confirm_b.Mac);
  if (!mac || !VerifyConfirmationMAC(kcb_, tt_.View(), *mac)) return fail();
  tt_.Wipe();
  kca_.Wipe();
  kcb_.Wipe();
  w_.Wipe();
  x_.Wipe();
  have_pa_ = false;
  stage_ = ConnectFactorStage::kConfirmed;
  return Ok();
}

}  // namespace kiv::p2p::pairing
