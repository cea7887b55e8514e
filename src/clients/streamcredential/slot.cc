#include "clients/streamcredential/slot.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::streamcredential {

using crypto::Sha256;
using crypto::Sha256Digest;
using encoding::Base64UrlDecode;
using encoding::Base64UrlEncode;
using encoding::HexDecode;
using encoding::HexEncode;

namespace certtrust = vault::certtrust;

struct Slot::State {
  sync::RankedMutex mu{kRankSlot, "stream credential slot"};
  Context ctx;
  std::shared_ptr<Timer> timer;
  Fence fence;
  CertificatePolicy policy;
  sc::Setup setup;
  sc::OfferMetadata metadata;
  Secret secret;
  bool reserved = false;
  bool ready = false;
  std::string authorized;
  std::optional<sc::Code> certificate_failure;
  bool consumed = false;
  bool retired = false;

  State(Context c, Fence f, CertificatePolicy p) : ctx(std::move(c)), fence(std::move(f)), policy(std::move(p)) {}

  void RetireLocked() {
    retired = true;
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    secret.Wipe();
    authorized.clear();
  }
};

namespace {

kiv::Status Refuse(sc::Code c) { return Fail(sc::CodeError(c)); }

bool SameSetup(const sc::Setup& a, const sc::Setup& b) {
  return a.Binding == b.Binding && a.RequestID == b.RequestID && a.HostID == b.HostID && a.SID == b.SID &&
         a.DeviceID == b.DeviceID && a.EnrollmentID == b.EnrollmentID && a.AttemptID == b.AttemptID &&
         a.BootID == b.BootID && a.WorkerID == b.WorkerID && a.OfferID == b.OfferID &&
         a.PolicyRevision == b.PolicyRevision && a.AccessRevision == b.AccessRevision &&
         a.DesktopEpoch == b.DesktopEpoch && a.CancellationEpoch == b.CancellationEpoch && a.Deadline == b.Deadline;
}


bool IsBase32(std::byte b) {
  char c = static_cast<char>(b);
  return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7');
}

std::string LeafFingerprint(ByteView der) {
  Sha256Digest d = Sha256(der);
  std::string hex = HexEncode(ByteView(d.data(), d.size()));
  Wipe(std::span<std::byte>(d.data(), d.size()));
  return hex;
}

// The pin store of one offer: it knows only the offered fingerprint and never stores a pin.
class OfferedCertificatePin final : public certtrust::PinStore {
 public:
  OfferedCertificatePin(certtrust::PinScope scope, std::string leaf) : scope_(std::move(scope)), leaf_(std::move(leaf)) {}
  kiv::Status Commit(const certtrust::PinScope&, const std::string&, const std::string&,
                     const certtrust::CurrentFunction&) override {
    return Fail(certtrust::ErrCertificateRejected());
  }
  kiv::Result<Found> Lookup(const certtrust::PinScope& scope) override {
    if (!(scope == scope_)) return Fail(certtrust::ErrTrustUnavailable());
    return Found{leaf_, true};
  }

 private:
  certtrust::PinScope scope_;
  std::string leaf_;
};

constexpr std::array<sc::Code, 10> kCodes = {
    sc::Code::kUnsupported, sc::Code::kDenied,  sc::Code::kDeviceRevoked, sc::Code::kNotReady,
    sc::Code::kGenerationChanged, sc::Code::kExpired, sc::Code::kProtocol, sc::Code::kCertMismatch,
    sc::Code::kCustody,     sc::Code::kNLAFailed};

}  // namespace

kiv::Result<sc::ID16> Generation(const std::string& text) {
  kiv::Result<Bytes> raw = Base64UrlDecode(text);
  if (!raw) return Fail(sc::CodeError(sc::Code::kProtocol));
  bool ok = raw->size() == 16 && Base64UrlEncode(*raw) == text;
  sc::ID16 id{};
  if (ok) std::copy(raw->begin(), raw->end(), id.begin());
  Wipe(*raw);
  if (!ok) return Fail(sc::CodeError(sc::Code::kProtocol));
  return id;
}

sc::Code Closed(const Error& err) {
  if (Is(err, DeadlineExceeded())) return sc::Code::kExpired;
  if (Is(err, Canceled())) return sc::Code::kDenied;
  for (sc::Code c : kCodes) {
    if (err.Text() == sc::CodeText(c) && Is(err, sc::CodeError(c))) return c;
  }
  return sc::Code::kNotReady;
}

kiv::Result<std::shared_ptr<Slot>> Slot::New(const Context& ctx, Fence fence, CertificatePolicy policy) {
  if (ctx.Done() || !fence || !policy.Verifier || !policy.Input.Logical.Valid() ||
      policy.Input.Logical.Tag != "stream" || policy.Input.Protocol != "rdp") {
    return Fail(sc::CodeError(sc::Code::kCustody));
  }
  return std::shared_ptr<Slot>(new Slot(std::make_shared<State>(ctx, std::move(fence), std::move(policy))));
}

Slot::~Slot() { Retire(); }

kiv::Result<std::shared_ptr<sc::CredentialLease>> Slot::ReserveSealed(const sc::Setup& setup,
                                                                      const sc::OfferMetadata& meta,
                                                                      ByteView password) {
  if (password.size() != sc::kOfferPasswordSize || meta.TTLMillis < 1 || meta.TTLMillis > sc::kMaxOfferTTLMillis ||
      setup.Deadline.IsZero()) {
    return Fail(sc::CodeError(sc::Code::kCustody));
  }
  if (!std::all_of(password.begin(), password.end(), IsBase32)) return Fail(sc::CodeError(sc::Code::kProtocol));
  sc::Setup completed = setup;
  for (auto [text, field] : {std::pair{&meta.BootID, &completed.BootID}, std::pair{&meta.WorkerID, &completed.WorkerID},
                             std::pair{&meta.OfferID, &completed.OfferID}}) {
    kiv::Result<sc::ID16> id = Generation(*text);
    if (!id) return Fail(id.error());
    *field = *id;
  }
  {
    kiv::Result<Bytes> fp = HexDecode(meta.CertificateSHA256);
    bool ok = fp && fp->size() == 32 && HexEncode(*fp) == meta.CertificateSHA256;
    if (fp) Wipe(*fp);
    if (!ok) return Fail(sc::CodeError(sc::Code::kProtocol));
  }
  State& s = *state_;
  std::weak_ptr<State> weak = state_;
  kiv::Status r = s.fence(s.ctx, completed, [&]() -> kiv::Status {
    std::lock_guard<sync::RankedMutex> lock(s.mu);
    Clock& clock = s.ctx.clock();
    Duration left = completed.Deadline - clock.Now();
    if (s.ctx.Done() || s.reserved || s.retired || left <= Duration::zero() ||
        left > std::chrono::milliseconds(meta.TTLMillis)) {
      return Refuse(sc::Code::kExpired);
    }
    s.setup = completed;
    s.metadata = meta;
    s.secret = Secret(password);
    s.reserved = true;
    s.timer = clock.AfterFunc(left, [weak] {
      if (std::shared_ptr<State> st = weak.lock()) {
        std::lock_guard<sync::RankedMutex> timer_lock(st->mu);
        st->RetireLocked();
      }
    });
    return Ok();
  });
  if (!r) {
    Retire();
    return Fail(sc::CodeError(Closed(r.error())));
  }
  return std::shared_ptr<sc::CredentialLease>(shared_from_this());
}

kiv::Status Slot::CheckLocked(const Context* ctx, const sc::Setup& setup) const {
  const State& s = *state_;
  if (ctx == nullptr) return Refuse(sc::Code::kDenied);
  if (std::optional<Error> e = ctx->Err()) return Refuse(Closed(*e));
  if (std::optional<Error> e = s.ctx.Err()) return Refuse(Closed(*e));
  if (s.reserved && !(s.ctx.clock().Now() < s.setup.Deadline)) return Refuse(sc::Code::kExpired);
  if (s.reserved && !s.retired) {
    if (!SameSetup(setup, s.setup)) return Refuse(sc::Code::kGenerationChanged);
    return Ok();
  }
  return Refuse(sc::Code::kDenied);
}

kiv::Status Slot::Fenced(const Context* ctx, const sc::Setup& setup, const std::function<kiv::Status(State&)>& step) {
  if (ctx == nullptr || !step) return Refuse(sc::Code::kCustody);
  State& s = *state_;
  kiv::Status r = s.fence(*ctx, setup, [&]() -> kiv::Status {
    std::lock_guard<sync::RankedMutex> lock(s.mu);
    if (kiv::Status c = CheckLocked(ctx, setup); !c) return c;
    return step(s);
  });
  if (r) return Ok();
  Retire();
  return Refuse(Closed(r.error()));
}

kiv::Status Slot::ConfirmReady(const Context& ctx, const sc::Setup& setup) {
  return Fenced(&ctx, setup, [](State& s) -> kiv::Status {
    if (s.ready || s.consumed) return Refuse(sc::Code::kProtocol);
    s.ready = true;
    return Ok();
  });
}

kiv::Status Slot::RejectCertificate(sc::Code code) {
  {
    std::lock_guard<sync::RankedMutex> lock(state_->mu);
    state_->certificate_failure = code;
  }
  Retire();
  return Refuse(code);
}

kiv::Status Slot::AuthorizeEndpointChain(const Context& ctx, const sc::Setup& setup, const std::string& host,
                                         uint16_t port, const std::vector<Bytes>& chain) {
  if (host.empty() || port == 0) return RejectCertificate(sc::Code::kDenied);
  kiv::Status r = Fenced(&ctx, setup, [&](State& s) -> kiv::Status {
    if (!s.ready || s.consumed || !s.authorized.empty()) return Refuse(sc::Code::kDenied);
    certtrust::Input& in = s.policy.Input;
    if (!in.Host.empty() && in.Host != host) return Refuse(sc::Code::kDenied);
    if (in.Port != 0 && in.Port != port) return Refuse(sc::Code::kDenied);
    in.Host = host;
    in.Port = port;
    return Ok();
  });
  if (!r) return RejectCertificate(Closed(r.error()));
  return AuthorizeChain(ctx, setup, chain);
}

kiv::Status Slot::AuthorizeCertificate(const Context& ctx, const sc::Setup& setup, ByteView certificate) {
  return AuthorizeChain(ctx, setup, {Bytes(certificate.begin(), certificate.end())});
}

kiv::Status Slot::AuthorizeChain(const Context& ctx, const sc::Setup& setup, const std::vector<Bytes>& chain) {
  if (chain.empty() || chain.size() > kMaxChainCertificates) return RejectCertificate(sc::Code::kDenied);
  size_t total = 0;
  for (const Bytes& cert : chain) {
    total += cert.size();
    if (cert.empty() || total > kMaxChainBytes) return RejectCertificate(sc::Code::kDenied);
  }
  std::string leaf = LeafFingerprint(chain.front());
  CertificatePolicy policy;
  kiv::Status a = Fenced(&ctx, setup, [&](State& s) -> kiv::Status {
    if (!s.ready || s.consumed || !s.authorized.empty()) return Refuse(sc::Code::kDenied);
    if (leaf != s.metadata.CertificateSHA256) return Refuse(sc::Code::kCertMismatch);
    policy = s.policy;
    return Ok();
  });
  if (!a) return RejectCertificate(Closed(a.error()));

  Clock& clock = ctx.clock();
  auto [bounded, cancel] = WithDeadline(ctx, clock.Monotonic() + (setup.Deadline - clock.Now()));
  std::optional<Error> probe_error;
  certtrust::CurrentFunction current = [&, b = bounded]() {
    kiv::Status p = Fenced(&b, setup, [](State&) { return Ok(); });
    if (!p) {
      probe_error = p.error();
      return false;
    }
    return true;
  };
  certtrust::PinScope scope;
  scope.Logical = policy.Input.Logical;
  scope.Protocol = policy.Input.Protocol;
  OfferedCertificatePin pins(scope, leaf);
  certtrust::Input input = policy.Input;
  input.ChainDER = chain;
  kiv::Result<certtrust::Result> decision =
      certtrust::Authorize(bounded, policy.Verifier.get(), &pins, nullptr, current, input);
  if (std::optional<Error> e = bounded.Err()) return RejectCertificate(Closed(*e));
  if (probe_error) return RejectCertificate(Closed(*probe_error));
  if (!decision || !decision->Accepted) return RejectCertificate(sc::Code::kDenied);
  if (decision->LeafSHA256 != leaf) return RejectCertificate(sc::Code::kCertMismatch);

  kiv::Status b = Fenced(&bounded, setup, [&](State& s) -> kiv::Status {
    if (s.consumed || !s.authorized.empty()) return Refuse(sc::Code::kDenied);
    s.authorized = leaf;
    return Ok();
  });
  if (!b) return RejectCertificate(Closed(b.error()));
  return Ok();
}

kiv::Status Slot::ConsumeNLA(const Context& ctx, const sc::Setup& setup,
                             const std::function<kiv::Status(ByteView, ByteView, ByteView)>& fn) {
  if (!fn) {
    Retire();
    return Refuse(sc::Code::kCustody);
  }
  kiv::Status r = Fenced(&ctx, setup, [&](State& s) -> kiv::Status {
    if (!s.ready || s.authorized != s.metadata.CertificateSHA256 || s.consumed ||
        s.secret.size() != sc::kOfferPasswordSize) {
      return Refuse(sc::Code::kDenied);
    }
    s.consumed = true;
    if (s.timer) {
      s.timer->Stop();
      s.timer.reset();
    }
    Bytes user = ToBytes(kNLAUser);
    kiv::Status c = fn(user, ByteView(), s.secret.View());
    Wipe(user);
    s.secret.Wipe();
    if (!c) {
      return Refuse(sc::Code::kCustody);
    }
    return Ok();
  });
  return r;
}

void Slot::Retire() {
  if (!state_) return;
  std::lock_guard<sync::RankedMutex> lock(state_->mu);
  state_->RetireLocked();
}

SlotStatus Slot::Status() const {
  if (!state_) return {false, false, true};
  std::lock_guard<sync::RankedMutex> lock(state_->mu);
  return {!state_->secret.empty(), state_->consumed, state_->retired};
}

std::optional<Error> Slot::CertificateFailure() const {
  if (!state_) return std::nullopt;
  std::lock_guard<sync::RankedMutex> lock(state_->mu);
  if (!state_->certificate_failure) return std::nullopt;
  return sc::CodeError(*state_->certificate_failure);
}

kiv::Result<std::string> Slot::MarshalJSON() const { return Fail(sc::CodeError(sc::Code::kCustody)); }

}  // namespace kiv::clients::streamcredential
