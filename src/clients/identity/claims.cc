// The offline account cache: a short-lived lease on the account the journal recorded at the last
// sign-in, so that the client can open that account's library before it is signed in again, and
// the bookkeeping of the library principal that goes with it.
#include "clients/identity/coordinator.h"
#include "clients/signin/errors.h"
#include "clients/signin/idtoken.h"

namespace kiv::clients::identity {

namespace {

struct OperationEnd {
  std::function<void()> done;
  ~OperationEnd() {
    if (done) done();
  }
};

}  // namespace

bool SignInCoordinator::UsableRecordedAccount(const sealedAccountHandle& account) const {
  return account.tenantID == configuredTenantID_ && signin::WellFormedObjectID(account.objectID) &&
         !account.sdkIdentifier.empty();
}

void SignInCoordinator::finishNoAccountLibraryRecovery(const signin::Epoch& epoch) {
  std::lock_guard<sync::RankedMutex> hold(mu_);
  SessionState& s = state_;
  if (s.epoch == epoch && !s.fenced && !s.retiring && s.account.tenantID.empty() && !s.libraryRecoveryComplete) {
    s.libraryRecoveryComplete = true;
    ++s.librarySelectionGeneration;
  }
}

kiv::Status SignInCoordinator::ReadOfflineAccountCache(
    const Context& ctx, const std::function<kiv::Status(const std::shared_ptr<OfflineAccountCacheLease>&)>& callback) {
  Result<operation> op = beginOperation(&ctx);
  if (!op) return Fail(op.error());
  OperationEnd end{op->done};
  if (!callback) return Fail(signin::ErrContractUnavailable());
  if (kiv::Status fence = ensureFenceState(op->ctx); !fence) return fence;
  Result<custodyInspection> inspection = inspectCustody(op->ctx);
  if (!inspection) return Fail(inspection.error());
  if (!checkpoints_) return Fail(signin::ErrSessionLapsed());

  signin::Epoch epoch;
  uint64_t generation = 0;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    const SessionState& s = state_;
    if (s.fenced || s.retiring || s.attempt || s.offlineCacheRetired) return Fail(signin::ErrSessionLapsed());
    epoch = s.epoch;
    generation = s.accountWriteGeneration;
  }
  Result<std::optional<sealedAccountHandle>> recorded = checkpoints_->RecoverAccount(op->ctx, epoch);
  if (!recorded) return Fail(signin::ErrSessionLapsed());
  if (!*recorded) {
    finishNoAccountLibraryRecovery(epoch);
    return Fail(signin::ErrSessionLapsed());
  }
  const sealedAccountHandle account = **recorded;
  if (!UsableRecordedAccount(account)) return Fail(signin::ErrSessionLapsed());

  std::shared_ptr<OfflineAccountCacheLease> lease;
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    SessionState& s = state_;
    if (s.fenced || s.retiring || s.offlineCacheRetired || !(s.epoch == epoch) ||
        s.accountWriteGeneration != generation || s.attempt || op->ctx.Done() ||
        (!(s.account == sealedAccountHandle{}) && !(s.account == account))) {
      return Fail(signin::ErrSessionLapsed());
    }
    if (libraryPrincipalLocked() != account.tenantID + ":" + account.objectID) ++s.librarySelectionGeneration;
    s.libraryRecoveryComplete = true;
    s.libraryRecoveredAccount = account;
    lease = std::make_shared<OfflineAccountCacheLease>();
    lease->owner = this;
    lease->ctx = op->ctx;
    lease->account = account;
    lease->epoch = epoch;
    lease->generation = generation;
    lease->custodyGeneration = inspection->CacheGeneration;
    lease->active = true;
  }
  kiv::Status result = callback(lease);
  {
    std::lock_guard<sync::RankedMutex> hold(mu_);
    lease->active = false;
  }
  return result;
}

}  // namespace kiv::clients::identity
