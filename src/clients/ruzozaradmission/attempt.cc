#include "clients/ruzozaradmission/attempt.h"

#include <algorithm>
#include <utility>

namespace kiv::clients::ruzozaradmission {
namespace {

template <std::size_t N>
bool AllZero(const std::array<std::byte, N>& a) {
  return std::all_of(a.begin(), a.end(), [](std::byte b) { return b == std::byte{0}; });
}

Status Refused() { return Fail(ErrAdmissionUnavailable()); }

bool ValidTarget(const std::string& t) { return t == "rdp" || t == "vnc" || t == "stream"; }

// Runs `f` when the scope ends, on every way out.
template <class F>
struct Defer {
  F f;
  ~Defer() { f(); }
};
template <class F>
Defer(F) -> Defer<F>;

}  // namespace

KIV_DEFINE_SENTINEL(ErrAdmissionUnavailable, "KIV_RURI_ADMISSION_UNAVAILABLE")

bool valid(const Binding& b) {
  if (b.Principal.empty() || b.Document.empty() || b.Operation.empty() || b.SID.empty() || b.HostID.empty() ||
      b.Fingerprint.empty()) {
    return false;
  }
  if (b.AuthEpoch == 0 || b.DocumentEpoch == 0 || b.PinRevision == 0 || b.Association == 0 || b.PolicyRevision == 0) {
    return false;
  }
  if (!ValidTarget(b.Target) || b.TargetSnapshot.empty() || b.HostGeneration.empty()) return false;
  if (AllZero(b.Attempt) || AllZero(b.ConnectorKey) || AllZero(b.TransportKey) || AllZero(b.AuthorizationDigest)) {
    return false;
  }
  switch (b.Mode) {
    case Mode::kHostCode:
      return b.Pinned && b.PasswordGeneration == 0 && AllZero(b.Salt);
    case Mode::kUnattendedPassword:
      return b.PasswordGeneration != 0 && !AllZero(b.Salt);
  }
  return false;
}

bool live(const Binding& b, Time now) {
  const Time zero;
  if (now == zero || b.IssuedAt == zero || now < b.IssuedAt) return false;
  if (!(b.IssuedAt < b.FactorDeadline) || b.FactorDeadline - b.IssuedAt > kMaxFactorWindow) return false;
  return now < b.FactorDeadline && now < b.SetupDeadline && now < b.LeaseDeadline;
}

SecretKey secretKey(const Binding& b) { return SecretKey{b.Principal, b.HostID, b.Fingerprint, b.PasswordGeneration}; }

bool healthy(const Observation& o, const SecretKey& key) {
  return o.Key == key && (o.State == StoreState::kEmpty || o.State == StoreState::kStored) && o.ProviderEpoch != 0 &&
         o.Revision != 0 && !o.Installation.empty();
}

std::shared_ptr<RememberReceipt> RememberReceipt::newRememberReceipt(const Binding& b, const Observation& o) {
  return std::shared_ptr<RememberReceipt>(new RememberReceipt(b, o));
}

Status RememberReceipt::arm(const Binding& b, const Observation& o) {
  std::lock_guard lock(mu_);
  if (consumed_ || armed_ || !(b == binding_) || !(o == observation_) || b.Mode != Mode::kUnattendedPassword) {
    return Refused();
  }
  armed_ = true;
  return Ok();
}

Status RememberReceipt::Commit(const Observation& o, const Binding& b, const std::function<Status()>& step) {
  if (!step) return Refused();
  std::lock_guard lock(mu_);
  if (!armed_ || consumed_ || !(b == binding_) || !(o == observation_) || b.Mode != Mode::kUnattendedPassword) {
    return Refused();
  }
  armed_ = false;
  consumed_ = true;
  return step();
}

bool RememberReceipt::finish() {
  std::lock_guard lock(mu_);
  armed_ = false;
  return consumed_;
}

Attempt::Attempt(const Context& parent, Binding b, Dependencies deps, std::shared_ptr<PreflightSave> preflight)
    : binding_(std::move(b)), deps_(std::move(deps)), scope_(WithCancel(parent)), preflight_(std::move(preflight)) {}

Attempt::~Attempt() { Close(); }

Result<std::shared_ptr<Attempt>> Attempt::NewAttempt(const Context& ctx, const Binding& b, Dependencies deps,
                                                     std::shared_ptr<PreflightSave> preflight) {
  if (!valid(b) || !deps.Authority || !deps.Clock || !deps.Factor || !deps.Input ||
      (b.Mode == Mode::kUnattendedPassword && !deps.Store)) {
    return Fail(ErrAdmissionUnavailable());
  }
  std::shared_ptr<Attempt> a(new Attempt(ctx, b, std::move(deps), std::move(preflight)));
  std::weak_ptr<Attempt> weak = a;
  std::function<void()> detach = a->deps_.Authority->OnRetired(a->binding_, [weak] {
    if (std::shared_ptr<Attempt> self = weak.lock()) self->retire();
  });
  if (!detach) {
    a->scope_.second();
    return Fail(ErrAdmissionUnavailable());
  }
  a->detach_ = std::move(detach);
  if (!a->current(std::nullopt)) {
    a->Close();
    return Fail(ErrAdmissionUnavailable());
  }
  return a;
}

void Attempt::retire() {
  retired_.store(true);
  scope_.second();
}

void Attempt::Cancel() {
  {
    std::lock_guard lock(mu_);
    retired_.store(true);
    scope_.second();
  }
  if (deps_.Factor) deps_.Factor->Cancel();
}

void Attempt::Close() {
  Cancel();
  std::call_once(detach_once_, [this] {
    if (detach_) detach_();
  });
}

Status Attempt::live() {
  if (retired_.load() || scope_.first.Done()) return Refused();
  Result<Time> now = deps_.Clock->Now();
  if (!now || !ruzozaradmission::live(binding_, *now)) return Refused();
  return Ok();
}

Status Attempt::current(const std::optional<Observation>& observation) {
  if (Status s = live(); !s) return s;
  return deps_.Authority->CommitIfCurrent(scope_.first, binding_, [&]() -> Status {
    if (Status s = live(); !s) return s;
    if (observation) return deps_.Store->Validate(*observation);
    return Ok();
  });
}

Attempt::RunResult Attempt::Run(bool remember) {
  RunResult out;
  if (started_.exchange(true)) {
    out.status = Refused();
    return out;
  }
  Status s = RunLocked(remember, out.outcome);
  Close();
  out.status = s ? Ok() : Refused();
  return out;
}

Status Attempt::RunLocked(bool remember, Outcome& outcome) {
  const Context& ctx = scope_.first;
  if (!current(std::nullopt) || !deps_.Factor->Check(ctx, binding_) || !current(std::nullopt)) return Refused();
  Secret factor;
  bool factor_set = false;
  Defer wipe{[&factor] { factor.Wipe(); }};
  std::optional<Observation> observation;
  const bool password = binding_.Mode == Mode::kUnattendedPassword;
  if (password) {
    Result<Observation> seen = deps_.Store->Observe(ctx, secretKey(binding_));
    if (!seen || !healthy(*seen, secretKey(binding_))) return Refused();
    if (!binding_.Pinned && seen->State != StoreState::kEmpty) return Refused();
    const bool stored = seen->State == StoreState::kStored;
    Status loaded = deps_.Authority->CommitIfCurrent(ctx, binding_, [&]() -> Status {
      if (Status l = live(); !l) return l;
      if (Status v = deps_.Store->Validate(*seen); !v) return v;
      if (stored && !preflight_) {
        Result<Secret> bytes = deps_.Store->Load(ctx, *seen);
        if (!bytes) return Fail(bytes.error());
        factor = std::move(*bytes);
        factor_set = true;
      }
      return Ok();
    });
    if (!loaded || (stored && !preflight_ && factor.size() == 0)) return Refused();
    observation = *seen;
  }
  if (!factor_set) {
    Result<Secret> typed = deps_.Input->Wait(ctx, binding_);
    if (!typed) return Refused();
    factor = std::move(*typed);
  }
  if (factor.size() == 0 || factor.size() > kMaxFactorBytes || !current(observation)) return Refused();
  if (!deps_.Factor->Run(ctx, binding_, factor, [&] { return current(observation); })) return Refused();
  if (!current(observation)) return Refused();
  outcome.Verified = true;

  if (password && (remember || !binding_.Pinned)) {
    std::shared_ptr<RememberReceipt> receipt;
    {
      std::lock_guard lock(mu_);
      receipt_ = RememberReceipt::newRememberReceipt(binding_, *observation);
      receipt = receipt_;
    }
    Result<std::shared_ptr<StagedSecret>> staged = deps_.Store->Stage(ctx, *observation, factor);
    std::shared_ptr<StagedSecret> orphan = staged ? *staged : nullptr;
    Defer drop{[&orphan] {
      if (orphan) orphan->DeleteOrphan().has_value();
    }};
    if (!staged || !*staged || !current(observation) || !(*staged)->ReadBack(ctx)) return Refused();
    Status committed = deps_.Authority->CommitIfCurrent(ctx, binding_, [&]() -> Status {
      std::lock_guard lock(mu_);
      if (!receipt_) return Refused();
      if (Status l = live(); !l) return l;
      if (Status v = deps_.Store->Validate(*observation); !v) return v;
      if (Status armed = receipt_->arm(binding_, *observation); !armed) return armed;
      Status c = preflight_ ? preflight_->CommitPinned(**staged, *observation, binding_, *receipt_)
                            : (*staged)->Commit(*observation, binding_, *receipt_);
      if (!c) return c;
      if (!receipt_->finish()) return Refused();
      outcome.Remembered = true;
      return Ok();
    });
    if (!committed) return Refused();
    if (preflight_) {
      auto [flags, saved] = preflight_->completeSaved(outcome, *observation);
      outcome = flags;
      return saved;
    }
    Result<Observation> again = deps_.Store->Observe(ctx, secretKey(binding_));
    if (!again || !healthy(*again, secretKey(binding_)) || again->State != StoreState::kStored ||
        again->Installation != observation->Installation || again->ProviderEpoch != observation->ProviderEpoch) {
      return Refused();
    }
    observation = *again;
  }
  factor.Wipe();
  if (!deps_.Continuation) return Ok();
  if (!current(observation)) return Refused();
  if (!deps_.Continuation->Prepare(ctx, binding_)) {
    deps_.Continuation->Abort();
    return Refused();
  }
  Defer abort{[this] { deps_.Continuation->Abort(); }};
  return deps_.Authority->CommitIfCurrent(ctx, binding_, [&]() -> Status {
    std::lock_guard lock(mu_);
    if (Status l = live(); !l) return l;
    if (observation) {
      if (Status v = deps_.Store->Validate(*observation); !v) return v;
    }
    if (Status p = deps_.Continuation->Publish(binding_); !p) return p;
    outcome.Published = true;
    return Ok();
  });
}

}  // namespace kiv::clients::ruzozaradmission
