// The per-account sync cycle: enrol an actor when there is none, pull the service's head into
// the account's compartment of the device library, stage and push local edits, and recover the
// actor the service revoked. Also the account's sync-enabled preference (a private file) and the
// in-memory sync state the UI reads, and the stage-coded error the UI reports a failure by.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/sync_account.h"
#include "clients/accountcomposition/sync_stage.h"
#include "clients/accountcomposition/sync_session.h"
#include "clients/sync/coordinator.h"
#include "clients/sync/scheduler.h"
#include "clients/sync/transport.h"

namespace kiv::clients::accountcomposition {

// Lock ranks of the sync composition, outermost first. All of them come before the sign-in's
// locks (its recovery lock ranks 1100, its session lock 1200): the owner opens accounts and
// attaches them under an account write permit, and the cycle runs its sessions, with their own
// locks held.
inline constexpr int kSyncOwnerLockRank = 1000;
inline constexpr int kSyncCycleLockRank = 1010;
inline constexpr int kSyncLandingLockRank = 1020;
inline constexpr int kSyncActionLockRank = 1021;
inline constexpr int kSyncPreferenceLockRank = 1022;
inline constexpr int kSyncStateLockRank = 1023;

// The built-in API base URL of the sync service.
inline constexpr std::string_view kSyncServiceBaseURL = "https://api.kivconnect.app";
inline constexpr std::string_view kSyncBasePath = "/billing/sync/v1";

// "AUTH", "CONFLICT", "DENIED", "TRANSPORT", "INVALID" or "OTHER".
std::string syncActivationClass(const Error& err);

// The account's sync-enabled preference: {"v":1,"enabled":x} under <root>/prefs/<first 32 hex
// digits of the scope key>.json; no file means off.
class syncPreference {
 public:
  explicit syncPreference(std::string path) : path_(std::move(path)) {}
  Result<bool> Enabled();
  Status SetEnabled(bool enabled);
  const std::string& path() const { return path_; }

 private:
  kiv::sync::RankedMutex mu_{kSyncPreferenceLockRank, "accountcomposition.sync-preference"};
  const std::string path_;
};

// The state text, the last success and the last failure code.
struct SyncStateView {
  std::string state;
  std::optional<std::string> lastSuccessAt;
  std::optional<std::string> failureCode;
};

class syncStateReader {
 public:
  Result<SyncStateView> State();
  void begin(const std::string& phase);
  void succeed(Time t);
  void fail(const Error& err);

 private:
  kiv::sync::RankedMutex mu_{kSyncStateLockRank, "accountcomposition.sync-state"};
  std::string outcome_ = "idle";
  std::string phase_;
  std::optional<std::string> lastSuccessAt_;
  std::optional<std::string> failureCode_;
};

class syncCycle final : public sync::SyncCycle {
 public:
  struct Parts {
    identity::SyncSessionDispatcher* dispatcher = nullptr;
    SyncCustodyPort* custody = nullptr;
    std::shared_ptr<SyncAccountPort> account;
    SyncRefresh refresh;
    std::string baseURL;
    std::optional<sync::SyncHttpClient> client;
    Clock* now = nullptr;  // the system clock when none
  };
  struct Built {
    std::shared_ptr<syncCycle> cycle;
    std::shared_ptr<sync::NativeCoordinator> coordinator;
  };
  static Result<Built> newSyncCycle(Parts parts);

  Result<bool> RefreshAndPull(const Context& ctx) override;
  Status Push(const Context& ctx) override;

  syncPreference& preference() { return *preference_; }
  syncStateReader& state() { return *state_; }
  const std::shared_ptr<syncPreference>& SharedPreference() const { return preference_; }
  const std::shared_ptr<syncStateReader>& SharedState() const { return state_; }
  sync::SecureTransport& transport() { return *transport_; }
  const std::shared_ptr<SyncAccountPort>& account() const { return account_; }

 private:
  syncCycle() = default;
  Status ensureActor(const Context& ctx);
  Status pull(const Context& ctx);
  Status push(const Context& ctx);
  void recoverIfRevoked(const Context& ctx, const Error& err);
  Result<bool> run(const Context& ctx, const std::string& phase, const SyncWork& body);

  kiv::sync::RankedMutex mu_{kSyncCycleLockRank, "accountcomposition.sync-cycle"};
  identity::SyncSessionDispatcher* dispatcher_ = nullptr;
  SyncCustodyPort* custody_ = nullptr;
  std::shared_ptr<SyncAccountPort> account_;
  std::shared_ptr<syncIdentity> identity_;
  std::shared_ptr<sync::SecureTransport> transport_;
  SyncRefresh refresh_;
  std::shared_ptr<syncPreference> preference_;
  std::shared_ptr<syncStateReader> state_;
  Clock* now_ = nullptr;
};

}  // namespace kiv::clients::accountcomposition
