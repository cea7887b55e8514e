// The focus arbiter: which single party may send keyboard and pointer input into a remote
// session at any moment.
//
// A party is an InputOwner: a document's session pane (manual input) or an AI task driving a
// session (automation input). A successful grant yields an InputLease, which proves nothing by
// itself: every use is checked again against the arbiter's state at that moment. Besides the
// holder the arbiter keeps the window (foreground or background), the depth of protected UI
// (local prompts during which no remote input may act), the mode (manual or automation) and the
// owned automation reservation in force. Whenever custody leaves a holder, the input it may still
// hold is released and the release recorded as a receipt; every change of custody is published
// on the arbiter's own currentness frontier.
//
// Counters never wrap. The epoch, grant numbers and release-operation numbers stop at 2^64-1;
// the custody revision and the protection cycle stop at 2^53-1. The first counter to run out
// begins a change on the frontier that is never ended, so the arbiter's currentness can never be
// proved again; exhaustion is permanent.
//
// Lock order (ranked locks, checked in debug builds): the arbiter lock (kArbiterLockRank), then
// the frontier's lock (a leaf). An admission function runs under the arbiter lock, so its own
// locks rank between the two. No task may call the arbiter while it keeps a Hold that includes
// the arbiter's frontier. Release callbacks, the protected-UI observer, the grant diagnostic
// observer and the owner check of Grant and Current run without the arbiter lock; the owner
// check and the action of Execute run with it held and must not call the arbiter.
//
// Tasks: releases that do not run on the revoking caller's task, the per-lease settle tasks, the
// terminations of RetireUnsettled and the waiter of a background receipt are workers of the
// arbiter. Destroying the arbiter stops and joins them (a settle task waits for its lease's input
// terminal without a time limit until then).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/signal.h"
#include "base/sync/worker_group.h"
#include "clients/currentstate/frontier.h"
#include "clients/focus/identity.h"

namespace kiv::clients::focus {

inline constexpr int kArbiterLockRank = 600;
// The custody revision and the protection cycle never exceed this.
inline constexpr uint64_t kMaxRevision = 9'007'199'254'740'991;  // 2^53-1
// A lease's release history holds at most this many receipts.
inline constexpr size_t kMaxReleaseHistory = 16;
// At most this many terminal lease histories are kept; grants are refused while the release
// owners plus the current lease number this many.
inline constexpr size_t kMaxTerminalHistories = 128;
inline constexpr size_t kMaxReleaseOwners = 128;

// Errors of releases, reservations and background receipts.
const Error& ErrIncompleteLeaseIdentity();  // "incomplete input lease identity"
const Error& ErrReleaseIdentityMismatch();  // "input release identity mismatch"
const Error& ErrReservationRetired();       // "automation reservation retired"
const Error& ErrReleaseIncomplete();        // "original focus release incomplete"
const Error& ErrReleasePending();           // "original focus release pending"

// One input release receipt.
struct CleanupOutcome {
  sessions::ResourceIdentity Identity;
  uint64_t Revision = 0;  // the arbiter's revision when the receipt was last written
  sessions::CompletionFact InputReleased;
  // The owner's own report, kept when it answered for the same identity with an operation number.
  std::optional<sessions::CompletionFact> OwnerInputReleased;
};

// A release's report and its error; both count (a report may come with an error).
struct ReleaseReport {
  CleanupOutcome Outcome;
  std::optional<Error> Err;
};

// A party that may hold input.
struct InputOwner {
  std::string Document;
  uint64_t DocumentEpoch = 0;
  uint64_t Generation = 0;
  std::string Session;
  // True while the owner's surface is visible and may take input.
  std::function<bool()> Visible;
  // Releases held keys and buttons; used only when ReleaseHeldInput is absent.
  std::function<void()> ReleaseHeld;
  bool ActiveTracked = false;
  // Grant only while no lease is held and no release is pending.
  bool RequireDrained = false;
  // Fired once the session's input path has ended for good.
  std::shared_ptr<sync::Signal> InputTerminal;
  // Ends the session's input path.
  std::function<Status()> TerminateInput;
  // Releases the input held under the given lease and reports an outcome for that identity.
  std::function<ReleaseReport(const Context&, const sessions::ResourceIdentity&)> ReleaseHeldInput;

  // Document and Session non-empty, Generation non-zero and Visible present.
  bool Complete() const { return !Document.empty() && !Session.empty() && Generation != 0 && Visible != nullptr; }
  // False for an incomplete owner, else what Visible says.
  bool current() const { return Complete() && Visible(); }
};

class FocusArbiter;

// Proof of one grant, copied freely; checked again on every use.
class InputLease {
 public:
  InputLease() = default;  // the zero lease

  // Still the arbiter's live grant (foreground, no protected UI) and the owner still visible.
  bool Current() const;
  const sessions::ResourceIdentity& Identity() const { return identity_; }
  // Runs the action while the lease is current, under the arbiter lock; its result, or false
  // without running it.
  bool Execute(const std::function<bool()>& action) const;
  // Ends the lease if it is still the live grant, else reports or retries its release.
  ReleaseReport RevokeCompleted(const Context& ctx) const;
  // RevokeCompleted with a background context, result dropped.
  void Revoke() const;

  FocusArbiter* arbiter() const { return arbiter_; }
  uint64_t epoch() const { return epoch_; }

 private:
  friend class FocusArbiter;
  FocusArbiter* arbiter_ = nullptr;
  uint64_t epoch_ = 0;
  InputOwner owner_;
  sessions::ResourceIdentity identity_;
};

using FocusGrantReason = uint64_t;
inline constexpr FocusGrantReason kGrantGranted = 0;
inline constexpr FocusGrantReason kGrantNoArbiter = 1;
inline constexpr FocusGrantReason kGrantOwnerNotCurrent = 2;
inline constexpr FocusGrantReason kGrantBackground = 3;
inline constexpr FocusGrantReason kGrantProtected = 4;
inline constexpr FocusGrantReason kGrantModeMismatch = 5;
inline constexpr FocusGrantReason kGrantNotDrained = 6;
inline constexpr FocusGrantReason kGrantNoNumber = 7;
inline constexpr FocusGrantReason kGrantNoRoom = 8;
inline constexpr FocusGrantReason kGrantReserveFailed = 9;

// The report of one grant attempt.
struct FocusGrantDiagnostic {
  FocusGrantReason Reason = kGrantNoArbiter;
  bool ArbiterPresent = false;
  bool OwnerCurrent = false;
  bool VisibilityChecked = false;
  bool LockSnapshot = false;
  bool Active = false;
  bool Protected = false;
  bool AutomationReserved = false;
  bool OwnerMatch = false;
  bool SessionMatch = false;
  bool GenerationMatch = false;
  bool EpochExhausted = false;
  bool RevisionExhausted = false;
  bool ResourceExhausted = false;
  uint64_t Reserved = 0;  // release owners, plus 1 while a lease is held
  uint64_t ReleaseOwners = 0;
  uint64_t ReleaseInflight = 0;
};

struct CustodySnapshot {
  bool ArchivedUnproven = false;
  uint64_t Revision = 0;
  bool Foreground = false;
  bool Protected = false;
  uint64_t ProtectionDepth = 0;
  uint64_t ProtectionCycle = 0;
  bool ResourceIDExhausted = false;
  bool EpochExhausted = false;
  bool RevisionExhausted = false;
  bool OperationIDExhausted = false;
  bool ProtectionCycleExhausted = false;
  std::optional<sessions::ResourceIdentity> Active;
  bool ActiveTracked = false;
  std::vector<CleanupOutcome> Unsettled;
  std::vector<CleanupOutcome> ReleaseHistory;
};

// The record a release attempt's task writes before it fires done; read only after done fired.
struct ReleaseCompletion {
  sync::Signal done;
  std::optional<Error> err;
  CleanupOutcome outcome;
};

// One release being carried out.
struct ReleaseAttempt {
  std::shared_ptr<ReleaseCompletion> completion;
  InputOwner owner;
  sessions::ResourceIdentity identity;
  uint64_t operationID = 0;
  int64_t historyIndex = 0;
};

// An owned automation reservation: the session whose input an AI task has taken from the user.
class AutomationReservation {
 public:
  // Waits until no covered release is unsettled, retrying releases where it can, then marks the
  // manual input joined.
  Status JoinManual(const Context& ctx);
  // Revokes the automation lease, joins again and ends the reservation.
  Status ReleaseJoined(const Context& ctx);
  // ReleaseJoined under a 2 s deadline of the arbiter's clock; true on success.
  bool Release();
  // Terminates the input path of every owner with an unsettled covered release; returns their
  // input-terminal signals (each once).
  Result<std::vector<std::shared_ptr<sync::Signal>>> RetireUnsettled();

  const InputOwner& scope() const { return scope_; }
  const sessions::ResourceIdentity& predecessor() const { return predecessor_; }
  // The identity is this reservation's predecessor or a lease of its document, session and
  // generation (a zero document epoch matches any).
  bool Covers(const sessions::ResourceIdentity& identity) const;

 private:
  friend class FocusArbiter;
  FocusArbiter* arbiter_ = nullptr;
  bool manualJoined_ = false;  // guarded by the arbiter lock
  InputOwner scope_;
  sessions::ResourceIdentity predecessor_;
};

// The receipt of a background transition whose releases run on tasks. A default receipt is the
// missing receipt.
class FocusBackgroundReceipt {
 public:
  // Fired when every attempt has finished; null for a missing receipt.
  std::shared_ptr<sync::Signal> Done() const { return done_; }
  // The outcome of all attempts, without waiting: "original focus release pending" until Done.
  std::optional<Error> Result() const;

 private:
  friend class FocusArbiter;
  std::shared_ptr<sync::Signal> done_;
  FocusArbiter* arbiter_ = nullptr;
  std::vector<ReleaseAttempt> attempts_;  // owners cleared
};

class FocusArbiter {
 public:
  // A new arbiter in foreground, manual mode, depth 0, every counter 0, with a fresh frontier.
  // Its deadlines and tasks run on `clock`.
  explicit FocusArbiter(Clock& clock = SystemClock());
  FocusArbiter(const FocusArbiter&) = delete;
  FocusArbiter& operator=(const FocusArbiter&) = delete;
  ~FocusArbiter();  // stops and joins its tasks

  std::optional<InputLease> Grant(const InputOwner& owner);
  std::optional<InputLease> GrantAutomation(const InputOwner& owner);
  // An automation grant that reports its diagnostic to the observer exactly once, last.
  std::optional<InputLease> GrantAutomationDiagnostic(const InputOwner& owner,
                                                      const std::function<void(const FocusGrantDiagnostic&)>& observer);

  // A stamp of the arbiter's frontier; none while a change is in progress or once poisoned.
  std::optional<currentstate::Stamp> CurrentnessStamp();

  void ProtectedUI();
  void DismissProtectedUI();
  // Registers the single protected-UI observer; false when missing or one is registered.
  bool ObserveProtectedUI(std::function<void()> observer);
  bool ProtectedUIActive();

  void Background();
  void Foreground();
  void RevokeDocument(const std::string& document, uint64_t epoch);

  bool ReserveAutomation();
  void ReleaseAutomation();

  // Owned reservations: refused (null) in background, under protected UI or while automation
  // mode is already set. A successful one has revoked the manual holder, whose release runs on a
  // task of its own.
  std::shared_ptr<AutomationReservation> ReserveAutomationOwned(const std::optional<InputOwner>& scope = std::nullopt);
  // The admission function gets the reservation step; it may run it at most once, only while
  // its own checks pass, and returns the step's result (false when it does not run it). It runs
  // under the arbiter lock and must not call the arbiter.
  using Admission = std::function<bool(const std::function<bool()>& step)>;
  std::shared_ptr<AutomationReservation> ReserveAutomationOwnedAdmitted(const Admission& admission,
                                                                       const std::optional<InputOwner>& scope = std::nullopt);

  FocusBackgroundReceipt BeginBackground();

  // Custody of every lease, or of one document's leases (an empty id or a zero epoch gives an
  // all-zero snapshot).
  focus::CustodySnapshot CustodySnapshot();
  focus::CustodySnapshot CustodySnapshotForDocument(const std::string& document, uint64_t epoch);

  // Tests only: set the counters near their ends.
  struct Counters {
    uint64_t epoch = 0, resourceID = 0, operationID = 0, revision = 0, protectionCycle = 0, protectedDepth = 0;
  };
  void SetCountersForTesting(const Counters& c);
  Counters CountersForTesting();
  // Tests only: the number of releases in flight.
  size_t ReleasesInFlightForTesting();

 private:
  friend class InputLease;
  friend class AutomationReservation;
  friend class FocusBackgroundReceipt;
  enum class Kind { kManual, kAutomation };
  using Lock = std::unique_lock<sync::RankedMutex>;

  std::optional<InputLease> GrantKind(Kind kind, const InputOwner& owner,
                                      const std::function<void(const FocusGrantDiagnostic&)>* observer);
  bool MatchLocked(const InputLease& lease) const;
  bool HeldLocked() const { return identity_.ResourceID != 0; }

  // Counters (under mu_).
  void PoisonLocked();
  bool AdvanceEpochLocked(uint64_t n);
  bool AdvanceRevisionLocked();
  void AdvanceProtectionCycleLocked();
  bool GrantNumberAvailableLocked();
  uint64_t ReserveGrantNumberLocked();
  uint64_t NextOperationLocked();

  // Ends the current lease; the release to run after the lock is released, if it had a number.
  std::optional<ReleaseAttempt> RevokeLocked();
  // Opens a release of `identity` for `owner` (recorded, in flight).
  ReleaseAttempt NewReleaseLocked(const sessions::ResourceIdentity& identity, const InputOwner& owner);
  // Carries a release out through the owner's callbacks, without the lock; the callback's error.
  std::optional<Error> ExecuteOriginalRelease(const Context& ctx, const ReleaseAttempt& attempt);
  static void CompleteAttempt(const ReleaseAttempt& attempt, std::optional<Error> err);
  // Runs and completes an attempt on the calling task.
  void RunAttempt(const Context& ctx, const std::optional<ReleaseAttempt>& attempt);
  // Runs and completes an attempt on a task of its own, under `ctx` (the task's own when none).
  void StartAttempt(const std::optional<ReleaseAttempt>& attempt, std::optional<Context> ctx = std::nullopt);
  // Settles `identity` once `terminal` fires. One waiting task serves every identity of one
  // terminal; an identity leaves it when pruned, and the task ends once it serves none.
  void StartSettleLocked(const sessions::ResourceIdentity& identity, std::shared_ptr<sync::Signal> terminal);
  void SettleTerminal(const sync::Signal* terminal);
  void SettleLocked(const sessions::ResourceIdentity& identity);
  void StopSettleLocked(const sessions::ResourceIdentity& identity);
  void PruneLocked();
  bool TerminalLocked(const sessions::ResourceIdentity& identity) const;
  // The identity has a history whose newest receipt is not succeeded.
  bool UnsettledLocked(const sessions::ResourceIdentity& identity) const;
  // A release owner able to release or prove (it has ReleaseHeldInput or a fired terminal).
  static bool Releasable(const InputOwner& owner);
  focus::CustodySnapshot SnapshotFiltered(const std::string* document, uint64_t epoch);

  std::shared_ptr<AutomationReservation> Reserve(const Admission* admission, const std::optional<InputOwner>& scope);

  Clock& clock_;
  mutable sync::RankedMutex mu_{kArbiterLockRank, "focus.arbiter"};
  std::shared_ptr<currentstate::Frontier> currentness_;
  uint64_t epoch_ = 0;
  bool epochExhausted_ = false;
  uint64_t resourceID_ = 0;
  bool resourceIDExhausted_ = false;
  uint64_t operationID_ = 0;
  bool operationIDExhausted_ = false;
  uint64_t revision_ = 0;
  bool revisionExhausted_ = false;
  InputOwner owner_;
  sessions::ResourceIdentity identity_;
  bool active_ = true;
  std::shared_ptr<AutomationReservation> automationOwner_;
  bool automation_ = false;
  std::function<void()> protectedObserver_;
  uint64_t protected_ = 0;
  uint64_t protectionCycle_ = 0;
  bool protectionCycleExhausted_ = false;
  std::optional<currentstate::Change> qualificationPoison_;
  bool archivedUnproven_ = false;
  std::map<sessions::ResourceIdentity, std::vector<CleanupOutcome>, IdentityLess> releases_;
  std::map<sessions::ResourceIdentity, InputOwner, IdentityLess> releaseOwners_;
  std::map<sessions::ResourceIdentity, ReleaseAttempt, IdentityLess> releaseInFlight_;
  struct SettleWaiter {
    std::set<sessions::ResourceIdentity, IdentityLess> identities;
    std::optional<Canceler> stop;  // ends the waiting task
  };
  std::map<const sync::Signal*, SettleWaiter> settleWaiters_;
  std::map<sessions::ResourceIdentity, const sync::Signal*, IdentityLess> settleTerminal_;

  sync::WorkerGroup workers_;  // last: stopped and joined first on destruction
};

// An automation grant through an arbiter that may be absent (a runtime built without one): with
// none, the diagnostic's Reason is 1 and nothing is granted.
std::optional<InputLease> GrantAutomationDiagnostic(FocusArbiter* arbiter, const InputOwner& owner,
                                                    const std::function<void(const FocusGrantDiagnostic&)>& observer);

}  // namespace kiv::clients::focus
