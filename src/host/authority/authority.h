// The sharing authority: the broker's single in-memory state machine that decides whether this
// machine is shared, in which mode, for which console user and for how long.
//
// Locking: one lock `mu_` guards every field; a second lock `publication_` orders every policy
// commit and is always taken before `mu_`. No call to Effects, to the policy store or to a report
// is made while `mu_` is held (debug builds abort when one is). Work that runs outside `mu_`
// notes the stop serial first and applies its result only when the serial is unchanged, so a
// newer stop always wins.
//
// Contexts: an operation that writes the policy while a request waits for it takes the request's
// context, which bounds the write up to the moment the new policy replaces the old one (see
// PolicyStore) and gives the operation its time. A request that has already ended changes
// nothing. Work that goes on after the reply, in tasks of the authority's own (the OFF commit, the
// helper reap, the finish), runs under the authority's own context, which no request ends.
#pragma once

#include <array>
#include <atomic>
#include <span>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/ranked_mutex.h"
#include "host/authority/deps.h"
#include "host/authority/effects.h"
#include "host/authority/offcause.h"
#include "host/authority/phase.h"
#include "host/authority/policy.h"
#include "host/authority/update.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/publicdetail.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::authority {

inline constexpr uint64_t kMaxU64 = ~uint64_t{0};

// The public state, copied under the lock.
struct Snapshot {
  ID16 Epoch{};
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  machineservice::Mode Mode = machineservice::kModeNone;
  std::string Phase;
  bool Resume = false;
  bool Serving = false;
  bool operator==(const Snapshot&) const = default;
};

// The number a hello frame reports for a phase's text (8 for a text that names no phase).
uint32_t PhaseNumber(std::string_view phase);

// The phase watchdog: reports a phase change at once and a phase that keeps waiting at most 8
// times, at least 2 s apart. Its lock never nests with the authority's.
class PhaseWatch {
 public:
  // go runs a task of its own; report receives each observation.
  PhaseWatch(std::function<void(std::function<void()>)> go, std::function<void(const OFFCause&)> report);
  void Observe(Phase phase, Awaited awaited, const std::optional<Error>& err, Time now);

 private:
  std::function<void(std::function<void()>)> go_;
  std::function<void(const OFFCause&)> report_;
  sync::RankedMutex mu_{40, "authority.phasewatch"};
  std::optional<Phase> phase_;  // none before the first observation
  Time last_;
  bool busy_ = false;
  uint32_t waits_ = 0;
};

// The watchdog of one link request: reports once when the request takes longer than its timeout
// and, when a stalled request then fails, reports the failure too.
class PollWait {
 public:
  // Arms the timer; the first step is "poll-request-body-read".
  static std::shared_ptr<PollWait> newRequestWait(Clock& clock, TaskRunner& runner, Duration timeout,
                                                  std::string wait_path, std::string result_path,
                                                  std::function<void(const OFFCause&)> report);
  void Step(std::string_view check);
  void Finish(const std::optional<Error>& err);

 private:
  PollWait() = default;
  void Fire();

  std::mutex mu_;
  std::string step_;
  bool done_ = false;
  bool stalled_ = false;
  std::shared_ptr<Timer> timer_;
  TaskRunner* runner_ = nullptr;
  std::function<void(const OFFCause&)> report_;
  std::string wait_path_;
  std::string result_path_;
};

// What the link runtime reports of its notices with a poll is a machineservice::NoticeSummary.

// The broker's migration and management ticket.
struct MigrationTicket {
  uint32_t Version = 0;
  uint32_t Action = 0;
  machineservice::Mode Mode = machineservice::kModeNone;
  ID16 ID{};
  ID16 Installation{};
  ID16 Epoch{};
  machineservice::ConsoleIdentity Source;
  machineservice::Instance SourceProcess;
  uint64_t PolicyRevision = 0;
  uint64_t Generation = 0;
  Time Deadline;
  std::array<Digest, 2> Digests{};
  static const json::Table<MigrationTicket>& JsonTable();
};
// Every field equal, the deadline compared as an instant.
bool SameTicket(const MigrationTicket& a, const MigrationTicket& b);

struct PairAuthorization {
  ID16 StreamID{};
  std::string ApprovalID;
  std::string RequestDigest;
  // StreamID not all zero, ApprovalID 32 and RequestDigest 64 lower-case hexadecimal digits.
  bool Valid() const;
  static const json::Table<PairAuthorization>& JsonTable();
};

// A connection the link runtime asks to admit (operation 15).
struct AdmitRequest {
  machineservice::Frame frame;
  ID16 local{};
  Digest enrollment{};
};

// A stream grant's lease request (operation 34).
struct StreamLeaseRequest {
  machineservice::Frame frame;
  ID16 local{};
  ID16 native{};
};

// Whether the runtime may prepare the stream it serves now, and the console observation being
// served, given either way.
struct StreamPreparationState {
  bool ready = false;
  streamtypes::StreamConsoleSnapshot serving_observation;
};

struct StreamConsentInfo {
  bool Allowed = false;
  uint32_t Version = 0;
  uint64_t Revision = 0;
  bool operator==(const StreamConsentInfo&) const = default;
  static const json::Table<StreamConsentInfo>& JsonTable();
};
// The broker's support for a remote secure attention sequence, each level with its one text, the
// one the desktop signal's "SAS"."Support" carries.
enum class SASSupport : uint8_t {
  kSupported,    // "supported": the policy lets services raise it and SendSAS is present
  kUnsupported,  // "unsupported"
  kUnknown,      // "unknown": the broker cannot tell (the authority's own answer)
};

std::string_view SASSupportText(SASSupport support);
// The level a text names, if any.
std::optional<SASSupport> SASSupportOf(std::string_view text);

struct StreamSASInfo {
  std::string Support;  // a SASSupport's text
  bool Eligible = false;
  uint64_t ControlEpoch = 0;
  uint32_t LeaseRemainingMS = 0;
  bool operator==(const StreamSASInfo&) const = default;
  static const json::Table<StreamSASInfo>& JsonTable();
  // The level the text names, if any.
  std::optional<SASSupport> support() const { return SASSupportOf(Support); }
  void SetSupport(SASSupport support) { Support = std::string(SASSupportText(support)); }
};
// The desktop states a remote Stream client is told, each with its one text, the one its
// signal's "State" carries.
enum class DesktopSignalState : uint8_t {
  kDefault,        // "default": the default desktop serves
  kLocked,         // "locked": the secure desktop of a locked console serves
  kLogin,          // "login": the secure desktop of the sign-in screen serves
  kSecure,         // "secure": the secure desktop of an unlocked console serves
  kSaver,          // "saver": the secure screen saver
  kLockedDefault,  // "locked-default": the default desktop of a locked console
  kTransitioning,  // "transitioning": a Stream generation change is in progress
  kStopped,        // "stopped": sharing is denied
  kUnavailable,    // "unavailable": nothing current to tell
};

std::string_view DesktopSignalStateText(DesktopSignalState state);
// The state a text names, if any.
std::optional<DesktopSignalState> DesktopSignalStateOf(std::string_view text);

// The desktop state sent to a remote Stream client (operation 37).
struct StreamDesktopSignal {
  std::string Epoch;  // 32 lower-case hexadecimal digits
  uint32_t ValidForMS = 0;
  StreamConsentInfo Consent;
  StreamSASInfo SAS;
  std::string State;  // a DesktopSignalState's text
  std::string Attendance;
  uint64_t Generation = 0;
  bool operator==(const StreamDesktopSignal&) const = default;
  static const json::Table<StreamDesktopSignal>& JsonTable();
};

struct StreamSignalRequest {
  machineservice::Frame frame;
  ID16 local{};
};

struct SASRequest {
  machineservice::Frame frame;
  streamtypes::StreamSASAuthorization authorization;
  streamtypes::StreamConsoleSnapshot current;
};

// A SAS dispatch answers with a machineservice::SASResult ("Accepted" and "Outcome": "accepted",
// "denied" or "unknown").

// The identity of one device revoke.
struct DeviceRevokeTicket {
  ID16 ID{};
  ID16 Installation{};
  ID16 Epoch{};
  machineservice::Instance Caller;
  machineservice::ConsoleIdentity Console;
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  Time Deadline;
  DeviceCommand Command;
  std::string Phase;
  static const json::Table<DeviceRevokeTicket>& JsonTable();
};
// All fields but the phase equal.
bool SameRevoke(const DeviceRevokeTicket& a, const DeviceRevokeTicket& b);

// The device revoke in flight: its ticket, and its result once completed; both empty when none
// is in flight.
struct DeviceRevokeProgress {
  std::optional<DeviceRevokeTicket> ticket;
  std::optional<DeviceResult> result;
};

// SHA-256 of "kiv-stream-enrollment/1", 0, the device id, 0, the enrolment id.
Digest EnrollmentDigest(std::string_view device_id, std::string_view enrollment_id);

struct AuthorityOptions {
  Clock* clock = nullptr;          // the system clock when null
  TaskRunner* runner = nullptr;    // a thread runner owned by the authority when null
  // The source of the epoch; the system's cryptographic source when empty.
  std::function<Status(std::span<uint8_t>)> random;
};

class Authority {
 public:
  // Refused unless the policy is valid and both the store and the effects are present.
  static Result<std::unique_ptr<Authority>> NewAuthority(PolicyStore* store, Effects* effects, const Policy& policy,
                                                         AuthorityOptions options = {});
  ~Authority();
  Authority(const Authority&) = delete;
  Authority& operator=(const Authority&) = delete;

  // ---- Policy, state and start ----
  Snapshot GetSnapshot();
  Policy CurrentPolicy();
  Status Attach(const machineservice::Instance& runtime);
  Status Boot(const Context& ctx);
  Status Start(const Context& ctx, machineservice::Mode mode, bool resume,
               const machineservice::ConsoleIdentity& identity);
  Status StartAttendedStream(const Context& ctx, const machineservice::ConsoleIdentity& identity);

  // ---- Leases, visibility proofs and runtime reports ----
  Status bindIndicator(const machineservice::Instance& badge, const machineservice::ConsoleIdentity& identity,
                       uint64_t generation, bool await_desktop);
  Status BindIndicatorAwaitDesktop(const machineservice::Instance& badge,
                                   const machineservice::ConsoleIdentity& identity, uint64_t generation);
  Status DesktopReady(const machineservice::Instance& badge, uint64_t generation, Time at);
  Duration DesktopReadinessRemaining(const machineservice::Instance& badge, uint64_t generation, Time now);
  Duration FirstProofRemaining(const machineservice::Instance& badge, uint64_t generation, Time now);
  Status Visible(const machineservice::Instance& badge, uint64_t generation, uint64_t sequence, uint64_t window,
                 bool visible, Time now);
  struct Lease {
    uint64_t sequence = 0;
    authority::Snapshot snapshot;
  };
  // notice_committed: the runtime's poll says the notices of this generation are committed;
  // summary_displayed: the badge has shown every notice the runtime raised (the broker passes true
  // while the console is not usable).
  Result<Lease> IssueCurrent(const machineservice::Instance& runtime, Time now, bool notice_committed,
                             bool summary_displayed, const machineservice::Frame& request);
  Status Acknowledge(const machineservice::Instance& runtime, uint64_t generation, uint64_t sequence, Time now);
  Status RuntimeStatus(const machineservice::Instance& runtime, uint64_t generation, bool serving,
                       uint64_t connections);
  Status RuntimeWaitingPair(const machineservice::Instance& runtime, uint64_t generation, Time now);
  void AwaitLease(Awaited step, const std::optional<Error>& step_error, const machineservice::Frame& request);
  bool FirstPublicationPending();
  void ReconcileObserved(const std::optional<Error>& observation_error, const machineservice::ConsoleFacts& facts);
  machineservice::ConsoleFacts ConsoleNow();

  // ---- Tick, stops and drain ----
  void Tick(Time now);
  Status Stop();
  Status StopWithCause(bool hard, const OFFCause& cause);
  Status stopWithCause(bool hard, const machineservice::Instance& badge, uint64_t generation, const OFFCause& cause);
  Status stopTransitionWithCause(bool hard, const machineservice::Instance& badge, uint64_t generation,
                                 bool session_ending, const OFFCause& cause);
  Status stopTransitionWithCauseAt(bool hard, const machineservice::Instance& badge, uint64_t generation,
                                   bool session_ending, Time at, const OFFCause& cause,
                                   const std::optional<machineservice::Frame>& binding);
  Status SessionEnding(const machineservice::Instance& badge, uint64_t generation);
  Status DrainAcknowledged(const machineservice::Instance& runtime, uint64_t generation, bool drained,
                           const ID16& epoch);

  // ---- Screen-lock states ----
  void BeginDesktopReconcileRequest(const machineservice::Instance& badge, const machineservice::Frame& request,
                                    const machineservice::Frame& hello);
  bool ForwardingBlocked();
  bool SharingResumed();
  bool IndicatorCurrent(const machineservice::Instance& badge, uint64_t generation);
  bool HasLockIntent();
  void AuditNotices(const machineservice::Instance& runtime, const machineservice::Frame& request, uint64_t seen,
                    const machineservice::NoticeSummary& summary);
  void AuditDesktopDisagreement();
  std::string LockState();

  // ---- Proof trace ----
  void ProofStep(const machineservice::Instance& badge, uint64_t generation, uint64_t sequence, std::string_view stage);
  void ObserveTransition(std::string_view step);

  // ---- Management, pairing and migration ----
  bool ManagementAllowed();
  Status Management(bool enter);
  bool ManagementTicketAllowed();
  bool PairingMayStart(const machineservice::ConsoleIdentity& identity, Time now);
  Status PairingManagement(const machineservice::ConsoleIdentity& identity, bool enter, Time now);
  Status PairingManagerManagement(bool enter, const machineservice::Peer& peer);
  bool PairingManagerTicketAllowed(const machineservice::Peer& peer);
  Status SetMigration(const Context& ctx, bool incomplete);
  bool BackendAllowed(const machineservice::Instance& runtime, uint64_t generation, Time now);
  bool LeaseAcknowledgmentPending(const machineservice::Instance& runtime, uint64_t generation, Time now);
  void Detach(const machineservice::Instance& runtime);
  struct RecoveryDecision {
    authority::Snapshot snapshot;
    std::function<bool()> check;  // re-reads the state; false once anything captured moved
  };
  RecoveryDecision RuntimeRecoveryDecision();

  // ---- Stream admission and unattended Stream ----
  Status admitConnection(const machineservice::Instance& peer, Time now, const AdmitRequest& request);
  Status ReleaseConnection(const machineservice::Instance& peer, const machineservice::Frame& frame, const ID16& local);
  Result<Duration> StreamConnectionLease(const machineservice::Instance& peer, std::span<const Digest> digests,
                                         const StreamLeaseRequest& request);
  // The callback runs with the lock held and must not call back into the authority.
  Status WithStreamLease(const machineservice::Instance& peer, bool agent_required,
                         const std::function<Status(Duration, const machineservice::Frame&)>& callback,
                         const machineservice::Frame& frame);
  void ObserveStreamStandby(const std::optional<Error>& err, const streamtypes::StreamConsoleSnapshot& snapshot);
  StreamPreparationState StreamPreparation(const machineservice::Instance& peer, Time now,
                                           const machineservice::Frame& frame);
  void StreamNoticeCommitted(const machineservice::Instance& peer, const machineservice::Frame& frame);
  bool StreamNoticePrepared(const machineservice::Instance& peer, const machineservice::Frame& frame);
  Status SecureStreamVisible(const streamtypes::SecureNoticeEvidence& evidence);
  Status StreamAcquired(const machineservice::Instance& peer, const machineservice::Instance& agent,
                        const machineservice::Frame& frame);
  void RetireStreamIndicator(const machineservice::Instance& indicator, uint64_t generation);
  bool UnattendedStreamIntent();
  bool UnattendedStreamConfigured();
  Status CommitUnattendedStream(const Context& ctx, const machineservice::Peer& peer);
  Status StartUnattendedStream(const Context& ctx, const machineservice::Peer& peer);
  bool RecoveryPending();

  // ---- Stream transitions, recovery and secure attention ----
  bool BeginStreamTransition();
  bool BeginStreamTransitionFor(const machineservice::Frame& request);
  bool StreamTransitionPending();
  Status RetireStreamTransition();
  bool StreamRetirementConfirmed(const machineservice::Instance& runtime, uint64_t old_generation);
  bool StreamRuntimeRetirementReady();
  bool StreamCleanupPending(const machineservice::Instance& peer, const machineservice::Frame& frame);
  // The retry runs with the lock held and must not call back into the authority.
  Status StreamConnectorWatchdog(const machineservice::Instance& peer, uint64_t generation, Time now,
                                 const std::function<Status()>& retry);
  Status CompleteStreamTransition(const machineservice::Instance& peer, Time now,
                                  const streamtypes::StreamConsoleSnapshot& snapshot);
  void StopStreamFailure(const machineservice::Frame& frame, const OFFCause& cause);
  Status RetireStreamSessionConnections(const machineservice::Instance& peer, const machineservice::Frame& frame);
  Result<ID16> StreamNativeConnection(const machineservice::Instance& peer, const machineservice::Frame& frame,
                                      const ID16& local);
  Result<StreamDesktopSignal> StreamClientSignal(const machineservice::Instance& peer, Time now,
                                                 const StreamSignalRequest& request);
  machineservice::SASResult DispatchStreamSAS(Time now, const std::function<Status()>& dispatch,
                                              const SASRequest& request);

  // ---- Device revoke ----
  Result<DeviceRevokeTicket> BeginDeviceRevoke(const machineservice::Instance& caller,
                                               const machineservice::ConsoleIdentity& identity,
                                               const DeviceCommand& command, Time now);
  Status DeviceRevokeAgentHeld(Time now);
  bool DeviceRevokeHoldReady();
  bool DeviceRevokeCurrent(Time now, const DeviceRevokeTicket& ticket);
  Status DeviceRevokePrepared(const machineservice::Instance& runtime, Time now, const DeviceRevokeTicket& ticket);
  Status AuthorizeDeviceRevoke(const machineservice::Instance& caller, const machineservice::ConsoleIdentity& identity,
                               const DeviceRevokeTicket& ticket, Time now);
  Status CommitDeviceRevoke(const machineservice::Instance& caller, const machineservice::ConsoleIdentity& identity,
                            const DeviceRevokeTicket& ticket, Time now);
  Status CompleteDeviceRevoke(const machineservice::Instance& runtime, Time now, const DeviceRevokeTicket& ticket,
                              const DeviceResult& result);
  DeviceRevokeProgress DeviceRevokeStatus();
  Result<DeviceRevokeTicket> DeviceRevokeBinding(const DeviceRevokeTicket& ticket);
  Result<DeviceRevokeTicket> RetireDeviceRevoke(const DeviceRevokeTicket& ticket);
  void FailDeviceRevoke(const DeviceRevokeTicket& ticket);
  bool OwnerConfigurationAllowed(const machineservice::Peer& peer);

  // ---- Update fence ----
  int UpdateLiveCount();
  void EnterUpdateValidation();
  Status SuspendUpdate(const Context& ctx, const UpdateFenceTransaction& transaction);
  Status CompleteUpdate(const Context& ctx, const UpdateFenceTransaction& transaction);

 // The record behind the authority (private to the component's sources).
  struct State;

 private:
  struct Alive;
  struct StopTask;
  friend struct Impl;

  Authority(PolicyStore* store, Effects* effects, const Policy& policy, Clock& clock, TaskRunner& runner,
            std::unique_ptr<TaskRunner> owned_runner);

  Status start(const Context& ctx, machineservice::Mode mode, bool resume,
               const machineservice::ConsoleIdentity& identity, bool boot);
  Status bootUnattendedStream(const Context& ctx);
  void reportOFF(const OFFCause& cause);
  // Runs fn on the runner unless the authority is being destroyed.
  void Go(std::function<void()> fn);
  void After(Duration d, std::function<void()> fn);

  // Stop transition parts.
  void OffCommit(StopTask task);
  void HelperReap(uint64_t serial, int retries);
  void Backstop(uint64_t serial, machineservice::Instance runtime, Time stopped_at, Time deadline);
  void BackstopWatch(uint64_t serial, machineservice::Instance runtime);
  void Finish(uint64_t serial);
  void BeginTransitionAfterStop(const machineservice::Frame& bound);
  bool beginStreamTransitionAt(const std::optional<machineservice::Frame>& request, Time now);

  std::unique_ptr<State> s_;  // every field guarded by mu_
  sync::RankedMutex publication_{10, "authority.publication"};
  sync::RankedMutex mu_{20, "authority.mu"};
  PolicyStore* store_;
  Effects* effects_;
  OFFReporter* off_reporter_;
  LockReporter* lock_reporter_;
  StreamGenerationReaper* generation_reaper_;
  NativeRDPBootResumeRetainer* retainer_;
  Clock* clock_;
  // The authority's own context (on clock_), for its tasks; it ends with the authority, once the
  // tasks that run have returned.
  std::pair<Context, Canceler> own_;
  std::unique_ptr<TaskRunner> owned_runner_;
  TaskRunner* runner_;
  std::shared_ptr<Alive> alive_;
  std::unique_ptr<PhaseWatch> phase_watch_;
};

// Folds the console observation of a request into the authority, except for the runtime's drain
// acknowledgement and link sync on the Ruri endpoint (operations 7 and 26), and returns the facts
// (empty when the observation failed).
machineservice::ConsoleFacts ReconcileRequestConsole(machineservice::Endpoint endpoint,
                                                     machineservice::Operation operation, Authority& authority,
                                                     const std::function<Result<machineservice::ConsoleFacts>()>& observe);

// 64 when a Ruri drain acknowledgement was refused as a stale generation; 0 otherwise.
uint32_t DrainRefusalFlags(machineservice::Endpoint endpoint, const Error& err, const machineservice::Frame& request);

// The lock reason of a stop.
std::string stopLockReason(std::string_view path, const std::optional<Error>& err);

// ---- Stream failure classification ----
const Error& ErrStreamNativeProtocol();  // the boundary violation joined with the native-protocol text
const Error& ErrStreamSessionRetired();  // "Stream session endpoint retired"
const Error& ErrStreamRetainedPeerExited();
const Error& ErrStreamTransitionFencePending();
const Error& ErrStreamActorRetirementPending();
const Error& ErrEndOfFile();  // the end of a pipe or stream
bool IsStreamSessionDisconnect(const Error& err);
bool streamSecurityFailure(const Error& err);
Error streamNativeReadError(const Error& err);
std::optional<Error> classifyStreamSetupFailure(const std::optional<Error>& err,
                                                const std::function<bool()>& peer_exited);
// Retires a stream session after an ordinary disconnect; fences it on anything else.
Status RetireStreamSession(const Context& ctx, const std::optional<Error>& cause, const std::function<Status()>& retire,
                           const std::function<Status(const Context&)>& confirm, const std::function<void()>& fence);

// Keeps the first failure; exactly one reporter sees its error first.
class streamFailureLatch {
 public:
  streamFailureLatch() = default;
  ~streamFailureLatch();
  void record(const std::optional<Error>& err, const std::function<void(const Error&)>& on_first);
  std::optional<Error> first() const;

 private:
  std::atomic<Error*> first_{nullptr};
};

}  // namespace kiv::host::authority
