#include "clients/identity/leases.h"

#include <condition_variable>
#include <thread>

#include "clients/signin/errors.h"
#include "clients/signin/idtoken.h"

namespace kiv::clients::identity {

namespace se = signin;

KIV_DEFINE_SENTINEL(ErrSignalTokenLeaseNotSerializable, "SignalTokenLease is not serializable")

SignalTokenLease::SignalTokenLease(std::weak_ptr<AccountAuthority> owner, Secret bearer, std::string principal,
                                   Time expires_at, Epoch login_epoch)
    : owner_(std::move(owner)),
      bearer_(std::move(bearer)),
      principal_(std::move(principal)),
      expiresAt_(expires_at),
      loginEpoch_(login_epoch) {}

SignalTokenLease::~SignalTokenLease() {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (timer_) timer_->Stop();
}

SecretText SignalTokenLease::Bearer() const {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (dead_) return SecretText();
  return SecretText(AsText(bearer_.View()));
}

std::optional<AccountReadBinding> SignalTokenLease::ReadBinding() const {
  std::shared_ptr<AccountAuthority> owner = owner_.lock();
  if (!owner) return std::nullopt;
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (dead_ || !(owner->clock().Now() < expiresAt_)) return std::nullopt;
  return AccountReadBinding(owner, loginEpoch_, principal_);
}

void SignalTokenLease::retire() {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  if (dead_) return;
  dead_ = true;
  retired_->Fire();
}

void SignalTokenLease::Close() {
  retire();
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    bearer_.Wipe();
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  if (std::shared_ptr<AccountAuthority> owner = owner_.lock()) {
    std::lock_guard<sync::RankedMutex> hold(owner->mu());
    auto& leases = owner->BindingsLocked().signalLeases;
    for (auto it = leases.begin(); it != leases.end(); ++it) {
      if (it->get() == this) {
        leases.erase(it);
        break;
      }
    }
  }
}

namespace {

// The provider's answer handed from its task to the waiting caller: taken by the caller while it
// waits, or wiped by the task once the caller has gone.
struct Completion {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<Result<se::NativeAccessResult>> result;
  bool abandoned = false;
};

Status Lapsed() { return Fail(se::ErrSessionLapsed()); }

}  // namespace

Result<std::shared_ptr<SignalTokenLease>> LeaseSignalToken(const std::shared_ptr<AccountAuthority>& owner,
                                                           const Context& ctx) {
  if (!owner) return Fail(se::ErrTokenProviderUnavailable());
  Result<AccountAuthority::operation> op = owner->beginOperation(ctx);
  if (!op) return Fail(op.error());
  struct Done {
    std::function<void()> fn;
    ~Done() {
      if (fn) fn();
    }
  } done{op->done};
  const Context& octx = op->ctx;

  auto* tokens = dynamic_cast<se::ResourceTokenProvider*>(owner->provider());
  if (!tokens) return Fail(se::ErrTokenProviderUnavailable());
  if (Status s = owner->ensureFenceState(octx); !s) return Fail(s.error());
  if (Status s = owner->refreshExpiringSession(octx); !s) return Fail(s.error());
  Result<custodyInspection> first = owner->inspectCustody(octx);
  if (!first) {
    owner->revokeForCustodyFailure(octx);
    return Fail(first.error());
  }
  Clock& clock = owner->clock();
  sealedAccountHandle account;
  uint64_t write_generation = 0;
  {
    std::lock_guard<sync::RankedMutex> hold(owner->mu());
    const SessionState& s = owner->StateLocked();
    if (s.fenced || s.retiring || !s.lease || s.status.State != "signedIn" || !(s.lease->epoch == s.epoch) ||
        s.lease->generation != first->CacheGeneration || !(clock.Now() < s.lease->expiresAt) ||
        s.account.sdkIdentifier.empty()) {
      return Fail(Lapsed().error());
    }
    account = s.account;
    write_generation = s.accountWriteGeneration;
  }

  Result<AccountAuthority::attempt> attempt = owner->beginAttempt(resourceTokenMode, account);
  if (!attempt) return Fail(attempt.error());
  struct Retire {
    AccountAuthority* owner;
    AttemptID id;
    bool retired = false;
    void operator()() {
      if (!retired) owner->retireAttempt(id);
      retired = true;
    }
    ~Retire() { (*this)(); }
  } retire{owner.get(), attempt->id};

  se::ResourceTokenRequest request;
  request.Epoch = attempt->epoch;
  request.AttemptID = attempt->id;
  request.Deadline = clock.Now() + owner->silentTimeout();
  request.Account = account;
  request.CustodyPermit.generation = first->CacheGeneration;

  auto bounded = WithTimeout(octx, owner->silentTimeout());
  const Context& actx = bounded.first;

  auto completion = std::make_shared<Completion>();
  std::thread([owner, tokens, completion, actx, request] {
    Result<se::NativeAccessResult> result = tokens->AcquireAccessToken(actx, request);
    {
      std::lock_guard hold(completion->mu);
      if (!completion->abandoned) {
        completion->result.emplace(std::move(result));
        completion->cv.notify_all();
      } else if (result) {
        result->AccessToken.Wipe();  // nobody took it
      }
    }
    owner->finishProviderCall(request.AttemptID);
  }).detach();

  std::optional<Result<se::NativeAccessResult>> received;
  {
    std::unique_lock lock(completion->mu);
    (void)actx.Wait(lock, completion->cv, [&] { return completion->result.has_value(); });
    if (completion->result) {
      received = std::move(completion->result);
      completion->result.reset();
    } else {
      completion->abandoned = true;
    }
  }
  if (!received) {
    retire();
    (void)owner->provider()->CancelAttempt(Context::Background(clock), attempt->epoch, attempt->id);
    return Fail(se::ErrAttemptCancelled());
  }
  // The result's token bytes are wiped with `received` however this returns.
  if (!*received) return Fail(received->error());
  if (actx.Done()) return Fail(se::ErrAttemptCancelled());
  const se::NativeAccessResult& result = **received;

  Result<se::IDTokenClaims> claims = se::parseIDToken(result.AccessToken.View(), clock.Now(), owner->configuredTenantID());
  if (!claims || !(result.Epoch == attempt->epoch) || result.AttemptID != attempt->id || !(result.Account == account) ||
      result.Custody.generation != first->CacheGeneration || !(clock.Now() < result.ExpiresAt) ||
      claims->tenantID != account.tenantID || claims->objectID != account.objectID) {
    return Fail(se::ErrInvalidIDToken());
  }

  Result<custodyInspection> second = owner->inspectCustody(actx);
  if (!second) {
    owner->revokeForCustodyFailure(actx);
    return Fail(second.error());
  }

  std::lock_guard<sync::RankedMutex> hold(owner->mu());
  SessionState& s = owner->StateLocked();
  if (actx.Done() || s.fenced || s.retiring || !(s.epoch == attempt->epoch) || !(s.account == account) ||
      s.accountWriteGeneration != write_generation || second->CacheGeneration != first->CacheGeneration ||
      !(s.attempt && s.attempt->id == attempt->id && s.attempt->mode == resourceTokenMode) || !s.lease ||
      !(clock.Now() < s.lease->expiresAt)) {
    return Fail(Lapsed().error());
  }
  const Time expires_at = claims->expiry < result.ExpiresAt ? claims->expiry : result.ExpiresAt;
  auto lease = std::make_shared<SignalTokenLease>(owner, result.AccessToken.Clone(), PrincipalOf(account), expires_at,
                                                  attempt->epoch);
  owner->BindingsLocked().signalLeases.insert(lease);
  std::weak_ptr<SignalTokenLease> weak = lease;
  std::shared_ptr<Timer> timer = clock.AfterFunc(expires_at - clock.Now(), [weak] {
    if (std::shared_ptr<SignalTokenLease> l = weak.lock()) l->retire();
  });
  {
    std::lock_guard<sync::RankedMutex> lease_hold(lease->mu_);
    lease->timer_ = std::move(timer);
  }
  return lease;
}

}  // namespace kiv::clients::identity
