// Sign-out, account switch, completion of an unfinished sign-out at start, and retirement of the
// login epoch. Each takes the lifecycle claim, stops every operation and effect of the current
// session and advances the epoch through the session journal. A sign-out is made durable first
// (a revocation fence) and completed afterwards, so that an interruption at any point is
// finished by the next run.
#include <vector>

#include "base/sync/once.h"
#include "clients/identity/coordinator.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {

void SignInCoordinator::EnterRetirementStateLocked() {
  state_.retiring = true;
  ++state_.librarySelectionGeneration;
  state_.offlineCacheRetired = true;
  retireAccountWritesLocked();
}

kiv::Status SignInCoordinator::enterRetirement(bool closing) {
  {
    std::unique_lock<std::mutex> lock(lifecycleMu_);
    lifecycleCond_.wait(lock, [this] { return !retirement_; });
    if (closed_) return Fail(signin::ErrContractUnavailable());
    retirement_ = true;
    if (closing) closed_ = true;
  }
  std::lock_guard<sync::RankedMutex> hold(mu_);
  EnterRetirementStateLocked();
  return Ok();
}

void SignInCoordinator::finishRetirement() {
  bool closed = false;
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    closed = closed_;
  }
  if (!closed) {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.retiring = false;
  }
  std::lock_guard<std::mutex> lock(lifecycleMu_);
  retirement_ = false;
  lifecycleCond_.notify_all();
}

void SignInCoordinator::cancelAndJoinOperations() {
  std::vector<std::shared_ptr<Canceler>> cancels;
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    for (auto& [number, cancel] : operations_) cancels.push_back(cancel);
  }
  for (auto& cancel : cancels) (*cancel)();
  std::unique_lock<std::mutex> lock(lifecycleMu_);
  lifecycleCond_.wait(lock, [this] { return operationWG_ == 0; });
}

void SignInCoordinator::cancelAndJoinAuthority(const signin::Epoch& epoch, const Context* caller) {
  effects_->CancelAndJoin(epoch, caller);
  std::vector<std::shared_ptr<sync::Signal>> calls;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    for (auto& [id, signal] : state_.providerCalls) calls.push_back(signal);
  }
  for (auto& signal : calls) (void)signal->Wait(Context::Background(clock_));
}

kiv::Status SignInCoordinator::SignOut(const Context& ctx) {
  if (kiv::Status entered = enterRetirement(false); !entered) return entered;
  kiv::Status result = signOutExclusive(ctx);
  finishRetirement();
  return result;
}

kiv::Status SignInCoordinator::SwitchAccount(const Context& ctx) {
  if (kiv::Status entered = enterRetirement(false); !entered) return entered;
  if (kiv::Status out = signOutExclusive(ctx); !out) {
    finishRetirement();
    return out;
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.retiring = false;
  }
  kiv::Status result = beginInteractive(ctx);
  finishRetirement();
  return result;
}

kiv::Status SignInCoordinator::RecoverStartup(const Context& ctx) {
  kiv::Status fence = ensureFenceState(ctx);
  if (fence) return Ok();
  if (!Is(fence.error(), signin::ErrPurgePending())) return fence;
  if (kiv::Status entered = enterRetirement(false); !entered) return entered;
  kiv::Status result = signOutExclusive(ctx);
  finishRetirement();
  return result;
}

kiv::Status SignInCoordinator::signOutExclusive(const Context& ctx) {
  if (kiv::Status fence = ensureFenceState(ctx); !fence && !Is(fence.error(), signin::ErrPurgePending())) {
    return fence;
  }
  sealedAccountHandle account;
  signin::Epoch epoch;
  revocationFence fence;
  bool resuming = false;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    account = state_.account;
    epoch = state_.epoch;
    const revocationFence zero;
    resuming = state_.fenced && (state_.pendingFence.generation != zero.generation ||
                                 !(state_.pendingFence.epoch == zero.epoch));
    if (resuming) {
      account = state_.pendingAccount;
      fence = state_.pendingFence;
      if (fence.epoch.Generation != 0) epoch = fence.epoch;
    }
  }
  if (!resuming) {
    Result<revocationFence> persisted = fences_ ? fences_->PersistFence(ctx, epoch, account)
                                                : Result<revocationFence>(Fail(signin::ErrPurgePending()));
    if (!persisted) {
      {
        std::lock_guard<sync::RankedMutex> hold(mu_);
        state_.fenced = true;
        state_.attempt.reset();
        lapseLocked();
      }
      cancelAndJoinOperations();
      cancelAndJoinAuthority(epoch, nullptr);
      return Fail(signin::ErrPurgePending());
    }
    fence = *persisted;
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.fenced = true;
    state_.pendingFence = fence;
    state_.pendingAccount = account;
    state_.attempt.reset();
    lapseLocked();
    state_.status.State = std::string(kRefreshRequired);
  }
  cancelAndJoinOperations();
  cancelAndJoinAuthority(epoch, nullptr);

  Result<custodyInspection> inspection = inspectCustody(ctx);
  if (!inspection || inspection->CacheGeneration == 0) return Fail(signin::ErrPurgePending());
  signin::PurgeReceipt receipt;
  if (account == sealedAccountHandle{}) {
    receipt = signin::PurgeReceipt{inspection->CacheGeneration, true};
  } else {
    if (!provider_) return Fail(signin::ErrPurgePending());
    signin::SignOutRequest request{epoch, fence, account, {inspection->CacheGeneration}};
    Result<signin::PurgeReceipt> purged = provider_->SignOut(ctx, request);
    if (!purged) return Fail(signin::ErrPurgePending());
    receipt = *purged;
  }
  if (!receipt.Complete) return Fail(signin::ErrPurgePending());

  signin::Epoch current;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    current = state_.epoch;
  }
  signin::Epoch next = current;
  if (current == epoch) {
    Result<signin::Epoch> retired = fences_->RetireEpoch(ctx, epoch);
    if (!retired) return Fail(signin::ErrPurgePending());
    next = *retired;
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    state_.epoch = next;
    state_.status.AccountEpoch = next.Generation;
    state_.pendingRetirement = false;
    state_.retirementEpoch = {};
    state_.retirementFenceOnly = false;
  }
  if (!fences_->CompletePurge(ctx, fence, receipt.ProductCacheGeneration)) return Fail(signin::ErrPurgePending());
  std::lock_guard<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  s.libraryRecoveryComplete = true;
  s.status = LoginStatus{std::string(kSignedOut), next.Generation, "", false};
  s.account = {};
  s.libraryRecoveredAccount = {};
  s.silentRecoveryFailures = 0;
  s.lease.reset();
  s.fenced = false;
  s.pendingFence = {};
  s.pendingAccount = {};
  ++s.sessionVersion;
  return Ok();
}

kiv::Status SignInCoordinator::retireAuthority(const Context& ctx) {
  if (kiv::Status entered = enterRetirement(false); !entered) return entered;
  kiv::Status result = retireAuthorityExclusive(ctx);
  finishRetirement();
  return result;
}

kiv::Status SignInCoordinator::close(const Context& ctx) {
  if (kiv::Status entered = enterRetirement(true); !entered) return entered;
  kiv::Status result = retireAuthorityExclusive(ctx);
  finishRetirement();
  return result;
}

kiv::Status SignInCoordinator::retireAuthorityExclusive(const Context& ctx) {
  if (kiv::Status fence = ensureFenceState(ctx); !fence && !Is(fence.error(), signin::ErrPurgePending())) {
    return fence;
  }
  signin::Epoch target;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    target = state_.pendingRetirement ? state_.retirementEpoch : state_.epoch;
    state_.attempt.reset();
    admissionDiagnosticLocked(NewTrace(5), 31, 25, false);
    lapseLocked();
  }
  Result<signin::Epoch> retired = fences_ ? fences_->RetireEpoch(ctx, target)
                                          : Result<signin::Epoch>(Fail(signin::ErrPurgePending()));
  if (!retired) {
    {
      std::lock_guard<sync::RankedMutex> hold(mu_);
      if (!state_.pendingRetirement) state_.retirementFenceOnly = !state_.fenced;
      state_.fenced = true;
      state_.pendingRetirement = true;
      state_.retirementEpoch = target;
    }
    cancelAndJoinOperations();
    cancelAndJoinAuthority(target, nullptr);
    return Fail(signin::ErrPurgePending());
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    const bool fence_only = state_.pendingRetirement && state_.retirementFenceOnly;
    state_.epoch = *retired;
    state_.status.AccountEpoch = retired->Generation;
    state_.pendingRetirement = false;
    state_.retirementEpoch = {};
    state_.retirementFenceOnly = false;
    if (fence_only) state_.fenced = false;
  }
  cancelAndJoinOperations();
  cancelAndJoinAuthority(target, nullptr);
  return Ok();
}

Result<SignInCoordinator::RetireFunction> SignInCoordinator::beginDocumentRetirement() {
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lock(lifecycleMu_);
    if (closed_) return Fail(signin::ErrContractUnavailable());
    if (!retirement_) {
      retirement_ = true;
      claimed = true;
    }
  }
  auto once = std::make_shared<sync::Once<void>>();
  if (!claimed) {
    return RetireFunction([this, once](const Context& ctx) -> kiv::Status {
      return once->Do(Context::Background(clock_), [&]() -> kiv::Status {
        {
          std::unique_lock<std::mutex> lock(lifecycleMu_);
          lifecycleCond_.wait(lock, [this] { return !retirement_ || closed_; });
          if (closed_) return Fail(signin::ErrContractUnavailable());
        }
        return retireAuthority(ctx);
      });
    });
  }
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    EnterRetirementStateLocked();
  }
  return RetireFunction([this, once](const Context& ctx) -> kiv::Status {
    return once->Do(Context::Background(clock_), [&]() -> kiv::Status {
      kiv::Status result = retireAuthorityExclusive(ctx);
      finishRetirement();
      return result;
    });
  });
}

}  // namespace kiv::clients::identity
