// The sync owner's routing: one open account runtime for whoever is signed in, opened for the
// sign-in's epoch with its cycle, landing, conflict actions and scheduler, and closed (its
// scheduler waited for) before another opens or when the sign-in ends. The UI's sync operations
// reach the open account's landing through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/sync_landing.h"
#include "clients/sync/scheduler.h"

namespace kiv::clients::accountcomposition {

class syncOwnerRouter {
 public:
  struct syncAccountRuntime;
  struct Parts {
    identity::LoginIdentity* identity = nullptr;  // also a SyncSessionDispatcher
    SyncCustodyPort* custody = nullptr;
    std::string baseURL;
    std::optional<sync::SyncHttpClient> client;
    Clock* clock = nullptr;  // the schedulers' timers; the system clock when none
    // The account's attachment to the library scopes, run last when a runtime opens (its failure
    // closes the scheduler and the account and is returned), and its end, run first when the
    // runtime closes. While `attached` answers false the open runtime is replaced by a new one.
    std::function<Status(const Context& ctx, const syncAccountRuntime& runtime)> attach;
    std::function<void()> detach;
    std::function<bool()> attached;
    // The principal of the device editor behind the library scopes' device access; none when that
    // access fails or holds no device editor. The status then looks at every compartment.
    std::function<std::optional<std::string>(const Context& ctx)> device_principal;
  };
  // One open account.
  struct syncAccountRuntime {
    std::uint64_t epoch = 0;
    std::shared_ptr<SyncAccountPort> account;
    std::shared_ptr<syncCycle> cycle;
    std::shared_ptr<sync::NativeCoordinator> coordinator;
    std::shared_ptr<SyncLandingRuntime> landing;
    std::shared_ptr<sync::Scheduler> scheduler;
  };

  static Result<std::unique_ptr<syncOwnerRouter>> newSyncOwnerRouter(Parts parts);
  ~syncOwnerRouter();

  Result<SyncV3Status> SyncStatus(const Context& ctx);
  Result<SyncV3Page> SyncPage(const Context& ctx, const std::string& kind, const std::string& cursor,
                              std::uint64_t snapshot_generation);
  Result<SyncV3PreparedIntent> SyncPrepare(const Context& ctx, const std::string& action,
                                           const std::vector<std::string>& selection);
  Result<SyncV3SettleOutcome> SyncSettle(const Context& ctx, const std::string& intent_id, const std::string& action,
                                         const std::string& decision);
  Result<SyncV3Status> SyncNow(const Context& ctx);
  Result<SyncV3DeletionStatus> AccountDeletionStatus(const Context& ctx);
  Status RequestLocalSecret(const Context& ctx, const std::string& name);
  void Foreground();
  void Background();
  // Always succeeds; a second call does nothing.
  Status Close();
  // Runs fn with the open account's task-local store while the sign-in of `epoch` is current.
  Status WithTaskLocal(const Context& ctx, std::uint64_t epoch, const std::function<Status(void*)>& fn);

  // The routing step: the open runtime (none when signed out) and the sign-in epoch.
  struct Routed {
    std::shared_ptr<syncAccountRuntime> runtime;
    std::uint64_t epoch = 0;
  };
  Result<Routed> account(const Context& ctx);
  Result<std::shared_ptr<syncAccountRuntime>> signedIn(const Context& ctx);

 private:
  explicit syncOwnerRouter(Parts parts);
  // The routing step; epoch is the sign-in's also when routing fails.
  Result<Routed> route(const Context& ctx, std::uint64_t& epoch);
  Result<SyncV3Status> RoutedStatus(const Context& ctx);
  bool IsClosed();
  // The failure code the device library's state gives the status, the last step of every status
  // returned.
  void EnrichStatus(const Context& ctx, SyncV3Status& status);
  Result<std::shared_ptr<syncAccountRuntime>> openLocked(const Context& ctx, std::uint64_t epoch);
  void closeCurrentLocked();

  const Parts parts_;
  identity::SyncSessionDispatcher* const sessions_;
  std::pair<Context, Canceler> lifetime_;
  sync::WorkerPool pool_;
  kiv::sync::RankedMutex mu_{kSyncOwnerLockRank, "accountcomposition.sync-owner"};
  std::shared_ptr<syncAccountRuntime> current_;  // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
};

}  // namespace kiv::clients::accountcomposition
