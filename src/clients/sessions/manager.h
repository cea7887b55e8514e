// The client's registry of remote sessions.
//
// Every session belongs to one owner (a UI document at one epoch) and is opened through a session
// engine that a caller's factory builds. The manager makes opening idempotent per owner document,
// epoch and operation id; bounds the live sessions, the kept history (32) and the calls in
// flight; runs each open attempt in a task of its own; watches every connected handle until its
// engine reports it done; keeps every handle that left its session on its books (a retired
// handle) until it has both been closed and reported its outcome; publishes every state change
// to subscribers; and records every change on its own currentness frontier. Callers end or
// reopen one session (fail, retry, disconnect), reach its live handle, inspect and retry the
// cleanup of an owner's handles, and close the whole manager, which then stays closed: it
// refuses every call that acts, while snapshots, subscriptions and the close error still work.
//
// Lock order (checked by ranked locks in debug builds): a change on the manager's frontier is
// begun first (the frontier's lock is a leaf, held only inside BeginChange and End), then the
// effect lock, then the state lock, then an owner gate's lock. Only Connect begins and ends its
// change while holding the state lock. Every state transition holds the effect lock for writing
// and the state lock. Engines, factories, handle Close and Done are never called with a lock
// held, except a handle's Surface and Capabilities right after a successful open; an owner's
// Valid and the generation-retired callbacks run under the locks and must not call the manager.
//
// Tasks: one open task per attempt, one watch task per connected or retired handle, one close
// task per close attempt, and at the manager's close one task per handle that waits for its
// close; all are workers of the manager. The close polls on the manager's clock. Destroying the
// manager cancels every attempt's context and the workers' context, and joins the workers.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/engine.h"
#include "clients/sessions/effect_lock.h"

namespace kiv::clients::sessions {

// ---- refusals (compared by identity) ----
const Error& ErrControlQueueFull();        // "session control queue full"
const Error& ErrOwnerNotCurrent();         // "session owner is no longer current"
const Error& ErrGenerationNotCurrent();    // "session generation is no longer current"
const Error& ErrResourceExhausted();       // "session resource identity space exhausted"
const Error& ErrActionUnsupported();       // "session action unsupported"
const Error& ErrNotFound();                // "session not found"
const Error& ErrShutdownTimedOut();        // "session shutdown timed out"

// ---- lock ranks (all below the frontier's leaf lock) ----
inline constexpr int kEffectLockRank = 300;
inline constexpr int kStateLockRank = 400;
inline constexpr int kGateLockRank = 500;
static_assert(kGateLockRank < currentstate::kFrontierLockRank);

// ---- states ----
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kConnected = "connected";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kClosed = "closed";

// ---- dispositions of retired handles ----
inline constexpr std::string_view kDispositionLegacy = "legacy";
inline constexpr std::string_view kDispositionOutgoing = "outgoing";
inline constexpr std::string_view kDispositionOwnerRevoked = "owner-revoked";

inline constexpr size_t kMaxHistory = 32;
inline constexpr size_t kMaxKeys = 1024;
inline constexpr size_t kMaxOpIDBytes = 255;
inline constexpr size_t kEventQueueCapacity = 128;
inline constexpr size_t kMaxCloseHistory = 16;
inline constexpr size_t kMaxSettledRetired = 128;

// The web document that owns a session. It is current when DocumentID is not empty, Valid is
// present and Valid() returns true; Valid runs under the manager's locks, so it must be quick
// and must not call into the manager.
struct Owner {
  std::string DocumentID;
  uint64_t Epoch = 0;
  std::function<bool()> Valid;

  bool Current() const { return !DocumentID.empty() && Valid && Valid(); }
};

using Factory = std::function<Result<std::shared_ptr<engine::SessionEngine>>(const Context&)>;

struct ConnectRequest {
  sessions::Owner Owner;
  std::string OpID;  // 1 to 255 bytes
  Factory NewEngine;
};

// The public state of one session, copied out by value.
struct Snapshot {
  uint64_t AttemptOrder = 0;
  std::string ID;
  uint64_t Generation = 0;
  std::string State;
  engine::Surface Surface;
  engine::Capabilities Capabilities;
  engine::Outcome Outcome;
  bool operator==(const Snapshot&) const = default;
};

struct Event {
  sessions::Snapshot Snapshot;
};
using EventQueue = sync::BoundedQueue<Event>;

// The identity of one engine handle or grant.
struct ResourceIdentity {
  std::string Document;
  uint64_t DocumentEpoch = 0;
  std::string Session;
  uint64_t SessionGeneration = 0;
  uint64_t ResourceID = 0;  // 0: none
  bool operator==(const ResourceIdentity&) const = default;
};

enum class CompletionState : uint8_t { kNone = 0, kPending = 1, kSucceeded = 2, kFailed = 3, kUnsupported = 4 };

// One cleanup step: the operation number that produced it (0 once the numbers ran out), its
// state and, for a failed close, the error.
struct CompletionFact {
  uint64_t OperationID = 0;
  CompletionState State = CompletionState::kNone;
  std::optional<Error> Err;
};

// The copyable view of a retired handle.
struct RetiredHandle {
  ResourceIdentity Identity;
  std::string Disposition;
  CompletionFact Close;
  std::vector<CompletionFact> CloseHistory;  // oldest first, at most 16
  bool CloseHistoryTruncated = false;
  CompletionFact Done;
  std::vector<CompletionFact> DoneHistory;
  engine::Outcome Outcome;
  uint64_t Attempts = 0;
};

struct ConnectResult {
  std::string ID;
  uint64_t Generation = 0;
};

// A retry's answer: the session id and the new generation, and the result of closing the handle
// the retry replaced (none when there was none or it closed in time). The retry itself happened
// whatever that close gave.
struct RetryResult {
  std::string ID;
  uint64_t Generation = 0;
  std::optional<Error> CloseErr;
};

// The copyable view of an open attempt in flight.
struct OpenOperation {
  ResourceIdentity Identity;
  CompletionState State = CompletionState::kNone;
};

// What one owner holds: through it a caller proves that the owner's sessions and engine handles
// have drained. Every list is a copy.
struct OwnedSnapshot {
  std::string DocumentID;
  uint64_t DocumentEpoch = 0;
  uint64_t InventoryRevision = 0;
  uint64_t RetirementRevision = 0;
  // Every engine handle of the owner is accounted for by identity.
  bool CoverageComplete = false;
  // Every handle the owner's sessions still hold is recorded consistently.
  bool BookkeepingComplete = false;
  std::vector<ResourceIdentity> UnidentifiedCleanup;
  bool ResourceIDExhausted = false;
  std::vector<sessions::Snapshot> Sessions;     // by session id
  std::vector<ResourceIdentity> ActiveHandles;  // by resource number
  std::vector<OpenOperation> PendingOpens;      // by resource number
  std::vector<RetiredHandle> RetiredHandles;    // by resource number
};

class RetirementAccess;

// What the input machinery needs of a connected session's handle: a signal that fires once the
// manager has observed the handle's outcome, and a way to end the handle.
class InputRetirement {
 public:
  std::shared_ptr<sync::Signal> Done;
  // Closes the handle on the caller's task, without any lock of the manager; "session not found"
  // for the zero value.
  Status Terminate() const;

 private:
  friend class Manager;
  std::function<Status()> terminate;
};

struct Subscription {
  std::vector<sessions::Snapshot> Snapshots;
  std::shared_ptr<EventQueue> Events;
  std::function<void()> Cancel;  // idempotent
};

class Manager {
 public:
  // Non-positive limits take their defaults: 8 live sessions, a control capacity of 128 calls in
  // flight and a shutdown timeout of 5 s (in nanoseconds). Cleanup deadlines run on `clock`.
  static std::unique_ptr<Manager> NewManager(int64_t max_sessions, int64_t control_capacity,
                                             int64_t shutdown_timeout_ns, Clock& clock = SystemClock());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Opens a session for the request's owner, or returns the session a connect with the same
  // (document, epoch, op id) opened, at generation 1. The open runs in a task; its failure is the
  // session's state, not an error of Connect.
  Result<ConnectResult> Connect(const Context& ctx, const ConnectRequest& req);
  std::optional<sessions::Snapshot> Snapshot(const std::string& id);
  Subscription Subscribe();
  std::optional<currentstate::Stamp> CurrentnessStamp();
  Status EnableUUIDSessionIDs();

  // ---- generations, idle check and update fence ----
  // Runs fn while the generation is current for the owner, keeping it current while fn runs.
  // fn must not call the manager's operations that take the effect lock.
  Status WithGeneration(const Owner& owner, const std::string& id, uint64_t generation,
                        const std::function<Status()>& fn);
  // Registers fn to run once when the generation ends (at once when it is not current). The
  // result cancels the registration.
  std::function<void()> OnGenerationRetired(const Owner& owner, const std::string& id, uint64_t generation,
                                            std::function<void()> fn);
  bool UpdateIdle();
  // Keeps Connect from starting sessions until the release runs (at most once).
  Result<std::function<void()>> FenceForUpdate();

  // ---- owner revocation ----
  // Detaches every session of the owner at once and seals the owner against further opens. The
  // result closes the detached handles, waits for their outcomes and for the owner's open tasks,
  // all within one shutdown timeout. `valid` is not consulted: an owner is normally no longer
  // current by the time it is revoked.
  std::function<Status()> RevokeOwner(const std::string& document_id, uint64_t epoch,
                                      std::function<bool()> valid);

  // ---- fail, retry, disconnect, handle access and close ----
  // Ends a connected generation with a failure the caller observed. The outcome is kept when it
  // is in the vocabulary and a failure, else "failed". The result is that of closing the handle
  // (the state change has happened whenever the refusals were passed).
  Status Fail(const Context& ctx, const Owner& owner, const std::string& id, uint64_t generation,
              const engine::Outcome& outcome);
  // Reopens the session under the next generation with the factory and owner it was connected
  // with (whose Valid must still hold). Idempotent on (the record's owner, op_id). A refusal has
  // no session id; a retry that happened carries the replaced handle's close result.
  Result<RetryResult> RetryCompleted(const Context& ctx, const std::string& id, uint64_t generation,
                                     const std::string& op_id);
  // RetryCompleted without the close result: never an error together with a session id.
  Result<ConnectResult> Retry(const Context& ctx, const std::string& id, uint64_t generation,
                              const std::string& op_id);
  // Closes the session at its owner's request, in any state, while the caller names its current
  // generation; the result is that of closing the handle.
  Status DisconnectCompleted(const Context& ctx, const Owner& owner, const std::string& id, uint64_t generation);
  Status Disconnect(const Context& ctx, const Owner& owner, const std::string& id, uint64_t generation);
  // The live handle of a connected generation, for its owner.
  Result<std::shared_ptr<engine::Handle>> OwnedHandle(const Owner& owner, const std::string& id,
                                                      uint64_t generation);
  Result<std::shared_ptr<engine::Streamable>> Streamable(const Owner& owner, const std::string& id,
                                                         uint64_t generation);
  // Ends every session, closes every handle and waits, within one shutdown timeout, until every
  // outcome is observed and no open is pending. The manager stays closed; a second Close does
  // nothing.
  void Close();
  // The joined errors of the closes since Close began (shutdown time-outs included).
  Status CloseError();

  // ---- owned snapshots, retirement access and input retirement ----
  Result<sessions::OwnedSnapshot> OwnedSnapshot(const std::string& document_id, uint64_t epoch,
                                                const std::function<bool()>& valid);
  // Captured while the owner is current; keeps working after it stops being current and after
  // the manager's close.
  Result<std::shared_ptr<RetirementAccess>> CaptureRetirementAccess(const std::string& document_id, uint64_t epoch,
                                                                    const std::function<bool()>& valid);
  // Closes one retired handle of the owner again (within the shutdown timeout inside ctx).
  Status RetryRetirement(const Context& ctx, const std::string& document_id, uint64_t epoch,
                         const std::function<bool()>& valid, const ResourceIdentity& identity);
  Result<InputRetirement> CaptureInputRetirement(const std::string& document_id, uint64_t epoch,
                                                 const std::function<bool()>& valid, const std::string& id,
                                                 uint64_t generation);

  // ---- retirement views ----
  std::optional<RetiredHandle> Retired(uint64_t resource_id);
  size_t RetiredCount();

  // Tests only: moves the counters near their ends.
  void SetCountersForTesting(uint64_t next_resource, uint64_t next_operation, uint64_t next_id,
                             uint64_t next_sub = 0, uint64_t next_retirer = 0);
  // Tests only: sets a session's generation; false without a record.
  bool SetGenerationForTesting(const std::string& id, uint64_t generation);
  // Tests only: takes the resource number from a connected session's handle, as for a handle
  // that never had one; false without such a handle.
  bool DropHandleResourceForTesting(const std::string& id);

 private:
  struct Record;
  struct openOperation;
  struct Receipt;
  struct CloseAttempt;
  struct CleanupState;
  struct RetiredHandleRecord;
  struct UnidentifiedHandleCleanup;
  struct OwnerWorkers;
  struct GenerationRetirer;
  struct Outgoing;
  class ControlToken;
  struct Lifeline;
  friend class RetirementAccess;
  // Runs fn with the manager if it still exists; the destructor waits for such calls.
  template <class T, class F>
  static T Visit(const std::shared_ptr<Lifeline>& life, T dead, F&& fn);

  Manager(int64_t max_sessions, int64_t control_capacity, int64_t shutdown_timeout_ns, Clock& clock);

  // ---- 41.104 internals ----
  void publishLocked(const sessions::Snapshot& snap);
  bool resourceCapacityAvailableLocked();
  Result<uint64_t> reserveResourceIDLocked();
  Result<uint64_t> registerOpenLocked(const Owner& owner, const std::string& id, uint64_t generation);
  bool makeHistoryRoomLocked();
  bool evictableLocked(const Record& r) const;
  size_t liveCountLocked() const;
  Result<std::string> newSessionIDLocked(uint64_t n);
  bool startOpenTask(Context attempt, std::string id, uint64_t generation, uint64_t resource,
                     Factory factory, Owner owner, std::shared_ptr<OwnerWorkers> gate);
  void open(const Context& attempt, const std::string& id, uint64_t generation, uint64_t resource,
            const Factory& factory, const Owner& owner);
  void completeOpen(const std::string& id, uint64_t generation, const Owner& owner, uint64_t resource,
                    std::shared_ptr<engine::Handle> handle);
  void completeFailure(const std::string& id, uint64_t generation, const Owner& owner, uint64_t resource,
                       const engine::Outcome& outcome);
  void await(const std::string& id, uint64_t generation, uint64_t resource, std::shared_ptr<engine::Handle> handle,
             std::shared_ptr<Record> record);
  void awaitRetired(uint64_t resource, std::shared_ptr<engine::Handle> handle);
  // Records a watched handle's outcome on whichever retirement record took it.
  void markWatchedDoneLocked(uint64_t resource, const std::shared_ptr<Record>& record,
                             const std::shared_ptr<engine::Handle>& handle, const engine::Outcome& outcome);
  // Waits for a handle's one outcome (normalised); none when the workers' context ends first.
  std::optional<engine::Outcome> WaitOutcome(const Context& ctx, engine::Handle& handle);
  void Go(std::function<void(const Context&)> fn);

  // ---- 41.105 internals ----
  bool generationCurrentLocked(const Owner& owner, const std::string& id, uint64_t generation) const;
  void retireGenerationLocked(const std::string& id, uint64_t generation, std::string_view state);
  bool updateIdleLocked() const;

  // ---- 41.106 internals ----
  uint64_t nextOperationLocked();
  void bumpInventoryLocked();
  void bumpRetirementLocked();
  void bumpBothLocked();
  void exhaustCountersLocked();
  // One more generation for an ending (close, revocation); at the bound the generation stays and
  // the counters are spent.
  void endGenerationLocked(sessions::Snapshot& snapshot);
  std::shared_ptr<RetiredHandleRecord> registerRetiredLocked(const ResourceIdentity& identity, CompletionState done,
                                                             std::shared_ptr<engine::Handle> handle,
                                                             std::string_view disposition,
                                                             const engine::Outcome& outcome);
  void markRetiredDoneLocked(uint64_t resource, const engine::Outcome& outcome);
  Status closeRetiredContext(const Context& ctx, uint64_t resource, std::shared_ptr<RetiredHandleRecord> rec,
                             std::shared_ptr<engine::Handle> handle);
  std::shared_ptr<UnidentifiedHandleCleanup> registerUnidentifiedCleanupLocked(const std::string& id,
                                                                               const std::shared_ptr<Record>& record,
                                                                               std::shared_ptr<engine::Handle> handle);
  void markUnidentifiedDoneLocked(const std::shared_ptr<Record>& record,
                                  const std::shared_ptr<UnidentifiedHandleCleanup>& cleanup,
                                  const std::shared_ptr<engine::Handle>& handle, const engine::Outcome& outcome);
  Status closeUnidentifiedContext(const Context& ctx, std::shared_ptr<Record> record,
                                  std::shared_ptr<UnidentifiedHandleCleanup> cleanup,
                                  std::shared_ptr<engine::Handle> handle);
  void awaitUnidentified(std::shared_ptr<Record> record, std::shared_ptr<UnidentifiedHandleCleanup> cleanup,
                         std::shared_ptr<engine::Handle> handle);
  void pruneRetirementLocked();
  std::pair<Context, Canceler> cleanupContext(const Context& ctx) const;
  static Error cleanupWaitError(const Context& ctx);
  static Status waitCleanupClose(const Context& ctx, const CloseAttempt& attempt);
  static Status waitCleanupDone(const Context& ctx, const sync::Signal& signal);
  // The shared close procedure of both kinds of record: `still_registered` tells, under mu,
  // whether the record is still on the books; `settle` runs under mu when Close and Done have
  // both succeeded and no close runs.
  Status closeCleanup(const Context& ctx, CleanupState& state, std::shared_ptr<void> keep,
                      std::shared_ptr<engine::Handle> handle, const std::function<bool()>& still_registered,
                      const std::function<void()>& settle, bool count_attempt, uint64_t* attempts);

  // ---- fail, retry, disconnect and close internals ----
  // Moves the record's live handle (if any) into a retirement record under `generation`: a
  // retired handle under its resource number, or the record's unidentified cleanup when it has
  // none. At the manager's close (`closing`) a handle without a number gets one if any can still
  // be issued, and one that goes to the unidentified cleanup stays on the record until that
  // settles. Closed by closeRetiring (or the close's own tasks) once both locks are released.
  Outgoing retireLiveHandleLocked(const std::shared_ptr<Record>& record, uint64_t generation,
                                  std::string_view disposition, bool closing = false);
  Status closeRetiring(const Outgoing& retiring);
  // Marks the record's open attempt in flight, if any, as superseded.
  void markOpenRetiringLocked(const Record& r);
  // Starts a task that waits for the outcome of a moved-out handle no task watched yet.
  void watchOutgoing(const Outgoing& out);
  void recordCloseError(std::optional<Error> err);
  // Close's poll: nothing pending, every retired handle and unidentified cleanup done.
  bool closeSettledLocked() const;

  // ---- owned snapshot internals ----
  bool ownerCheck(const std::string& document_id, const std::function<bool()>& valid) const;
  sessions::OwnedSnapshot ownedSnapshotLocked(const std::string& document_id, uint64_t epoch, bool retired_only);
  Status retryClose(const Context& ctx, const std::string& document_id, uint64_t epoch);

  // ---- 41.107 internals ----
  std::shared_ptr<OwnerWorkers> ownerWorkersLocked(const std::string& document_id, uint64_t epoch);
  Status finishRevocation(const std::vector<Outgoing>& outgoing, const std::shared_ptr<OwnerWorkers>& gate,
                          const std::string& key);

  static std::string Key(const std::string& document_id, uint64_t epoch, const std::string& op_id);

  Clock& clock;

  // Fields in the declared order of the design.
  std::map<std::string, std::shared_ptr<OwnerWorkers>> workers;
  RankedSharedMutex effectMu{kEffectLockRank, "sessions.effect"};
  std::unordered_map<std::string, std::map<uint64_t, GenerationRetirer>> retirers;
  uint64_t nextRetirer = 0;
  bool uuidIDs = false;
  std::list<std::shared_ptr<Record>> retiredUnidentified;
  sync::RankedMutex mu{kStateLockRank, "sessions.state"};
  std::shared_ptr<currentstate::Frontier> currentness;
  std::unordered_map<std::string, std::shared_ptr<Record>> sessions;
  std::unordered_map<std::string, std::string> ops;
  std::unordered_map<std::string, Receipt> receipts;
  std::map<uint64_t, std::shared_ptr<EventQueue>> subs;
  uint64_t nextID = 0;
  uint64_t nextSub = 0;
  bool closed = false;
  bool updateFenced = false;
  sync::BoundedQueue<char> control;
  int64_t maxSessions;
  int64_t maxHistory = kMaxHistory;
  Duration shutdownTimeout;
  std::optional<Error> closeErr;
  uint64_t nextResource = 0;
  bool resourceIDExhausted = false;
  uint64_t nextOperation = 0;
  bool countersExhausted = false;
  uint64_t inventoryRevision = 0;
  uint64_t retirementRevision = 0;
  std::map<uint64_t, openOperation> pendingOpens;
  std::map<uint64_t, std::shared_ptr<RetiredHandleRecord>> retiredHandles;
  std::map<uint64_t, std::shared_ptr<sync::Signal>> inputTerminals;

  std::shared_ptr<Lifeline> lifeline;
  // The never-ended change that marks the counters exhausted.
  currentstate::Change exhaustedChange;
  // Last: destroyed (joined) first, while everything the workers use still exists.
  sync::WorkerGroup tasks;
};

// A former owner's access to its retired handles, captured while it was current. Only the very
// object the manager made is valid: a copy is refused with "session owner is no longer current",
// as is any access once its manager is gone.
class RetirementAccess {
 public:
  RetirementAccess() = default;
  // The owner's retired sessions, retiring opens and retired handles.
  Result<sessions::OwnedSnapshot> Snapshot() const;
  // Closes again every retired handle and unidentified cleanup of the owner whose close has not
  // succeeded, within one shutdown timeout inside ctx; the joined errors of those closes.
  Status RetryClose(const Context& ctx) const;

 private:
  friend class Manager;
  bool valid() const;

  std::shared_ptr<Manager::Lifeline> manager;
  Owner owner;  // document id and epoch; Valid left empty
  const RetirementAccess* original = nullptr;
};

}  // namespace kiv::clients::sessions
