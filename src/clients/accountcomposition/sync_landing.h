// The open account's sync landing: what the UI's sync commands reach once the owner has routed
// them to the account. It reads the sync view, the conflicts, the preference and the state,
// numbers snapshots with a generation, turns sync on and off, and runs the cycle on demand;
// conflict intents go to the account's action authority.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/sync_conflicts.h"
#include "clients/accountcomposition/sync_cycle.h"
#include "clients/accountcomposition/sync_presentation.h"

namespace kiv::clients::accountcomposition {

inline constexpr std::size_t kSyncPageSize = 32;
inline constexpr std::uint64_t kMaxSafeGeneration = 9'007'199'254'740'991;

struct SyncV3Status {
  std::uint64_t AccountEpoch = 0;  // not written to the UI
  std::string State;
  bool RequestedEnabled = false;
  std::uint64_t PendingCount = 0;
  std::uint64_t ConflictCount = 0;
  std::uint64_t SnapshotGeneration = 0;
  std::optional<std::string> LastSuccessAt;
  std::optional<std::string> FailureCode;
};

struct SyncV3PendingEntry {
  std::string ID;
  std::string RecordType;
  std::string Operation;
  std::string UpdatedAt;
};

struct SyncV3Page {
  std::string Kind;
  std::vector<SyncV3PendingEntry> Pending;
  std::vector<sync::ConflictSummaryV3> Conflicts;
  std::uint64_t Count = 0;
  std::uint64_t SnapshotGeneration = 0;
};

// The sign-in state the landing is bound to: (state text, epoch).
using SyncLandingAccount = std::function<std::pair<std::string, std::uint64_t>()>;

// A failed activation as the UI sees it: the stage code around "sync landing runtime
// unavailable", never the underlying error.
Error syncActivationLandingError(const Error& err);

class SyncLandingRuntime {
 public:
  struct Parts {
    SyncLandingAccount account;
    std::shared_ptr<deviceSyncReader> graph;
    std::shared_ptr<sync::ConflictReader> conflicts;
    std::shared_ptr<sync::SyncCycle> cycle;
    std::shared_ptr<syncPreference> preference;
    std::shared_ptr<syncStateReader> state;
    std::shared_ptr<syncActionAuthority> actions;
    Clock* clock = nullptr;  // the system clock when none
  };
  explicit SyncLandingRuntime(Parts parts);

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

 private:
  struct Snapshots {
    devicelibrary::SyncSnapshot graph;
    sync::ConflictSnapshot conflicts;
    std::uint64_t generation = 0;
  };
  Status bindSignedInAccount(const std::string& state, std::uint64_t epoch);
  Status requireSignedInAccount();
  Result<Snapshots> snapshots();
  // Refresh and pull, then push when it was ready.
  Status RunCycle(const Context& ctx);

  const Parts parts_;
  Clock& clock_;
  kiv::sync::RankedMutex mu_{kSyncLandingLockRank, "accountcomposition.sync-landing"};
  std::uint64_t generation_ = 0;  // guarded by mu_
  std::string fingerprint_;       // guarded by mu_
  std::uint64_t boundEpoch_ = 0;  // guarded by mu_
};

}  // namespace kiv::clients::accountcomposition
