// The account-local task product: the signed-in account's stored tasks and run history, reached
// through a permit bound to one sign-in. The permit proves before and after each operation that
// its sign-in is still the current one and hands the store a context carrying the account's task
// authority. Listing repairs the history: an "active" row left by a run that no longer holds the
// foreground slot is closed as "interrupted".
//
// Lock order: the router's lock, then the store's, then the foreground slot's; the slot's lock is
// never held while the store or the router is entered. The slot's lock is a leaf, ranked
// kForegroundSlotLockRank above the other ranked locks of the client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountgraph/tasks.h"
#include "clients/contract/desktopconnectaiv3/validate.h"
#include "clients/identity/owner.h"
#include "clients/identity/permits.h"

namespace kiv::clients::aitasks {

const Error& ErrTaskLocalUnavailable();  // "task local product unavailable"

inline constexpr int kForegroundSlotLockRank = 2970;

// The foreground task slot: at most one run holds it at a time in the process.
class ForegroundSlot {
 public:
  // Puts the run into the slot when it is empty; false otherwise.
  bool reserve(const void* run);
  // Empties the slot only when it still holds that run.
  void release(const void* run);
  bool held();
  // Runs fn under the slot's lock with whether a run holds the slot.
  Status WithLock(const std::function<Status(bool held)>& fn);

 private:
  sync::RankedMutex mu_{kForegroundSlotLockRank, "aitasks.foreground-slot"};
  const void* holder_ = nullptr;  // guarded by mu_
};

// The process's one slot.
ForegroundSlot& ForegroundTaskSlot();

// The source of account task-local stores: runs the callback with the store of the account open
// under that sign-in epoch (under the router's lock), or fails with its own error.
class TaskLocalRouter {
 public:
  virtual ~TaskLocalRouter() = default;
  virtual Status WithTaskLocal(const Context& ctx, uint64_t epoch,
                               const std::function<Status(accountgraph::TaskLocalStore&)>& fn) = 0;
};

namespace aiv3 = contract::desktopconnectaiv3;

class TaskLocalProduct;

// One sign-in's access to the account's task records.
class TaskLocalPermit {
 public:
  TaskLocalPermit(std::shared_ptr<const TaskLocalProduct> owner, identity::AccountWritePermit authority)
      : owner_(std::move(owner)), authority_(std::move(authority)) {}

  Status Current(const Context& ctx) const;
  // True only when the check ran while the sign-in was current and returned true.
  bool WithCurrentAccount(const Context& ctx, const std::function<bool()>& check) const;
  Result<aiv3::TaskList> List(const Context& ctx) const;
  Result<aiv3::SaveResult> Save(const Context& ctx, const aiv3::TaskRequest& request) const;
  Result<aiv3::RevisionResult> Delete(const Context& ctx, const aiv3::TaskRequest& request) const;
  Status EditHistory(const Context& ctx, const std::function<Status(accountgraph::HistorySnapshot&)>& edit) const;
  uint64_t AccountEpoch() const { return authority_.AccountEpoch(); }

 private:
  Status withStore(const Context& ctx,
                   const std::function<Status(const Context&, accountgraph::TaskLocalStore&)>& fn) const;

  std::shared_ptr<const TaskLocalProduct> owner_;
  identity::AccountWritePermit authority_;
};

class TaskLocalProduct : public std::enable_shared_from_this<TaskLocalProduct> {
 public:
  TaskLocalProduct(std::shared_ptr<identity::TaskLocalAuthorizer> identity, std::shared_ptr<TaskLocalRouter> router,
                   Clock& clock = SystemClock(), ForegroundSlot& slot = ForegroundTaskSlot())
      : identity_(std::move(identity)), router_(std::move(router)), clock_(clock), slot_(slot) {}

  Result<std::shared_ptr<TaskLocalPermit>> PrepareTaskLocal(const Context& ctx) const;

 private:
  friend class TaskLocalPermit;
  std::shared_ptr<identity::TaskLocalAuthorizer> identity_;
  std::shared_ptr<TaskLocalRouter> router_;
  Clock& clock_;
  ForegroundSlot& slot_;
};

// Closes every "active" row as "interrupted" at `now_ms` (at the row's start when the clock reads
// earlier), then drops the oldest rows until at most 64 remain.
void CloseStaleHistory(accountgraph::HistorySnapshot& history, uint64_t now_ms);

// A run's history row written into the stored history: an "active" row of the same run is
// replaced, a finished one is final (the same row again succeeds, another one is a revision
// conflict); the oldest finished rows are then dropped down to 64, or 65 while the new row is
// active, never past an "active" oldest row.
Status WriteHistoryRow(accountgraph::HistorySnapshot& history, const accountgraph::HistoryRow& row);

}  // namespace kiv::clients::aitasks
