// Host activation above the management channel: where the host stands (`ActivationResult`, its
// status and the decisions that latch a repair or quarantine the mirror), whether a stored
// activation is complete and under which policy tuple it serves, the driver that moves a stored
// transaction to completion, operator repair, and start-up recovery.
//
// Every operation runs on its caller's task and starts none. No lock is held across a network
// exchange: each store call takes the store's own locks for that call only, and every request
// is stored before it is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostadapter/management.h"
#include "p2p/ruzozaractivationv1/recovery.h"

namespace kiv::p2p::hostadapter {

using hostactivation::LocalSnapshot;

// The server mirror's high-water details, shown for a quarantined host.
struct ServerHistoryDetails {
  std::string Source;
  std::uint64_t Observed = 0;
  std::uint64_t Accepted = 0;
  std::uint64_t Retired = 0;
  std::uint64_t RecordRevision = 0;
  std::string Digest;
};

// Where the host stands. State is "never", "pending", "activated", "retrying" or
// "repair-pending" (a quarantined host too, then with a Disposition).
struct ActivationResult {
  std::optional<RequiredTuple> CurrentRequiredTuple;
  std::string State;
  std::string Reason;
  std::string TransactionID;
  std::string RepairToken;  // 43 characters of unpadded base64url, or empty
  std::string Disposition;
  std::string RepairCause;  // "policy-changed", "ack-unverifiable", "lineage-mismatch" or empty
  std::uint64_t ServerRevision = 0;
  std::string ServerState;
  std::optional<ServerHistoryDetails> ServerHistory;
  RequiredTuple LocalTuple;
  RequiredTuple ArchivedTuple;

  // One line ("state: reason transaction=... server=rev/state local={...} archived={...}
  // required=..."), then the disposition, a "server-history:" line and a "repair-token:" line
  // when they apply.
  std::string String() const;
};

// Reason word <-> repair cause word.
std::string repairCause(std::string_view reason);
std::string repairReason(std::string_view cause);

// The result for a state and reason word over a snapshot; never fails (whatever cannot be read
// stays empty).
ActivationResult status(std::string_view state, std::string_view reason, const SupervisorConfig& config,
                        const LocalSnapshot& snapshot);
// The reason word of the repair the snapshot needs.
std::string repairPendingReason(const SupervisorConfig& config, const LocalSnapshot& snapshot);
// Stores the lasting decision for the reason (quarantine or latch), re-reads, reports through
// OnStatus and returns "activation-repair-pending: <reason>" (or the store's error).
std::pair<ActivationResult, Error> repair(std::string_view reason, const SupervisorConfig& config,
                                          const LocalSnapshot& snapshot);
// Whether the server's current record carries a transaction this host never used.
bool foreignTransaction(const LocalSnapshot& snapshot);
// Classifies the unanswered stored request `a` against the service's record `x`: "a" (not yet
// applied), "b" (already applied) or "repair".
std::string retryClass(const ruzozaractivationv1::Value& x, const LocalSnapshot& p, const archivedExchange& a);
// The read-only status of the host: writes nothing, reaches no server, reports nothing.
std::pair<ActivationResult, Status> ActivationStatus(const SupervisorConfig& config);

// Whether the snapshot holds a complete, acknowledged and consistent activation.
bool completedActivation(const LocalSnapshot& snapshot);
// The projection of one fresh read over the stored state; fails only when the stored exchange
// cannot be decoded. `evidence` must outlive the projection.
Result<ruzozaractivationv1::ValidatedActivation> projectionFromRead(const ruzozaractivationv1::Value& receipt,
                                                                    std::uint64_t now, const LocalSnapshot& snapshot,
                                                                    const ServerCheckpoint& server,
                                                                    const ruzozaractivationv1::ReceiptSnapshot& evidence,
                                                                    std::optional<ruzozaractivationv1::Value>& ack_request);
// The tuple under which the activated head serves, or ErrServerAgreementRequired.
Result<RequiredTuple> servingPolicyTuple(const SupervisorConfig& config, const LocalSnapshot& snapshot);
// The serving tuple of a completed activation that a fresh read confirms, or
// ErrServerAgreementRequired.
Result<RequiredTuple> validatedCompletedServingRead(std::uint64_t now, const SupervisorConfig& config,
                                                    const LocalSnapshot& snapshot, const verifiedReceipt& read);

// The back-off limit of the driver's waits and the longest horizon wait.
inline constexpr Duration kMaxBackoff = std::chrono::seconds(300);
inline constexpr Duration kMaxHorizonWait = std::chrono::seconds(60);

// The shared back-off wait: reports "retrying" with the reason, waits min(delay, 300 s) and
// doubles the delay (up to 300 s); a failed wait leaves the delay alone.
Status retryWait(const Context& ctx, std::string_view reason, Duration& delay, const SupervisorConfig& config,
                 const LocalSnapshot& snapshot);
// The driver's loop. `config` is normalised; `lease` may be null. It begins a transaction only
// as operator, under the lease.
std::pair<ActivationResult, Status> rollForward(const Context& ctx, const hostactivation::RuntimeLease* lease,
                                                bool operator_run, const SupervisorConfig& config);
// The operator's activation, under the held lease and its operation lock.
std::pair<ActivationResult, Status> Activate(const Context& ctx, hostactivation::RuntimeLease* lease,
                                             const SupervisorConfig& config);
// Operator repair, confirmed by the token that status showed.
std::pair<ActivationResult, Status> Repair(const Context& ctx, hostactivation::RuntimeLease* lease,
                                           std::string_view token, const SupervisorConfig& config);
// Start-up recovery: serving may start when it returns no error.
std::pair<ActivationResult, Status> Recover(const Context& ctx, const SupervisorConfig& config);

}  // namespace kiv::p2p::hostadapter
