// The open account's conflict actions: a conflict of the device library is repaired or abandoned
// in two steps, an intent prepared with a summary the user confirms, then settled once on the
// device library. Prepared intents live in memory for 5 minutes; expired ones are pruned.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "clients/accountcomposition/sync_account.h"
#include "clients/accountcomposition/sync_cycle.h"

namespace kiv::clients::accountcomposition {

inline constexpr Duration kIntentLifetime = std::chrono::minutes(5);

struct SyncV3PreparedIntent {
  std::string IntentID;
  std::string Action;
  std::string ExpiresAt;
  std::string Summary;
};

struct SyncV3SettleOutcome {
  std::string Action;
  bool Cancelled = false;
};

struct SyncV3DeletionStatus {
  std::string State;
  std::optional<std::string> job_id;
  std::optional<std::string> completed_at;
};

class syncActionAuthority {
 public:
  // `local_write` tells the account's scheduler that the library changed (a push follows).
  syncActionAuthority(std::shared_ptr<SyncAccountPort> account, SyncCustodyPort* custody,
                      std::function<void()> local_write, Clock* clock = nullptr)
      : account_(std::move(account)),
        custody_(custody),
        local_write_(std::move(local_write)),
        clock_(clock != nullptr ? *clock : SystemClock()) {}

  Result<SyncV3DeletionStatus> DeletionStatus(const Context& ctx);
  Result<SyncV3PreparedIntent> Prepare(const Context& ctx, const std::string& action,
                                       const std::vector<std::string>& selection);
  Status RequestLocalSecret(const Context& ctx, const std::string& name);
  Result<SyncV3SettleOutcome> Settle(const Context& ctx, const std::string& intent_id, const std::string& action);

  // The intents held (pruned ones excluded), for the tests.
  std::size_t PreparedCount();

 private:
  struct preparedCopy {
    Time expires;
    std::string action;
    std::vector<std::string> selection;
    std::uint64_t deviceGeneration = 0;
  };
  // Drops every intent whose expiry has passed; under mu_.
  void pruneLocked(Time now);

  const std::shared_ptr<SyncAccountPort> account_;
  SyncCustodyPort* const custody_;
  const std::function<void()> local_write_;
  Clock& clock_;
  kiv::sync::RankedMutex mu_{kSyncActionLockRank, "accountcomposition.sync-actions"};
  std::map<std::string, preparedCopy> prepared_;  // guarded by mu_
};

}  // namespace kiv::clients::accountcomposition
