// Why sharing stopped, or what was worth recording on the way: the OFF cause record, its
// observations (proof trace, lock transition, badge start-up, pairing stream) and their one-line
// event texts. Every text a peer or another program fills is held to a closed vocabulary and
// every number is capped, so no event line carries free text from a peer.
#pragma once

#include <array>
#include <mutex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/peer.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::machineservice {
class PrivilegeTrace;
}  // namespace kiv::host::machineservice

namespace kiv::host::authority {

// The stages of the badge's start-up, each with its one text, the one its report prints.
enum class BadgeStartupStage : uint8_t {
  kBind,             // "bind"
  kProbe,            // "probe"
  kProof,            // "proof"
  kDesktopWait,      // "desktop-wait": the input desktop is awaited
  kDesktopReady,     // "desktop-ready"
  kDesktopWaitBind,  // "desktop-wait-bind": the broker waits for the console's desktop to bind
};

std::string_view BadgeStartupStageText(BadgeStartupStage stage);
// The stage a text names, if any.
std::optional<BadgeStartupStage> BadgeStartupStageOf(std::string_view text);

struct BadgeStartupObservation {
  std::string Stage;  // a BadgeStartupStage's text; any other prints "unknown"
  uint32_t Attempt = 0;
  uint64_t RemainingMS = 0;
  int64_t AtUnixMS = 0;
};

struct ProofStep {
  std::string Stage;
  int64_t AtMS = 0;
  uint64_t Sequence = 0;
};

// The ring of the last 16 badge proof and request steps.
struct ProofTrace {
  std::array<ProofStep, 16> Steps{};
  int Next = 0;
  int Count = 0;
  // Stores the stage held to the step vocabulary ("unknown" otherwise).
  void Add(std::string_view stage, uint64_t sequence, Time at);
};

// The facts of the last accepted visibility proof, with the state around it when a stop took it.
struct ProofObservation {
  machineservice::Instance CurrentIndicator;
  uint64_t CurrentGeneration = 0;
  uint64_t CurrentWindow = 0;
  int64_t AtMS = 0;
  int64_t AcceptedAtMS = 0;
  int64_t AgeMS = 0;
  machineservice::Instance Indicator;
  uint64_t Window = 0;
  uint64_t Generation = 0;
  uint64_t Sequence = 0;
  bool Certain = false;
  bool Usable = false;
  int64_t ConsoleTransitionMS = 0;
  std::string Transition;
  int64_t TransitionMS = 0;
  ProofTrace Trace;
  int64_t StreamConsoleRemainingMS = -1;
  int64_t StreamAgentRemainingMS = -1;
  int64_t StreamNotifierRemainingMS = -1;
  bool UnattendedConsent = false;
};

// One audited lock-state transition.
struct LockObservation {
  machineservice::Mode Target = 0;
  std::string Reason;
  std::string Prior;
  std::string Next;
  std::string Desktop;
  std::string Drain;
  std::string Decision;
  int64_t UTCMS = 0;
  int64_t MonotonicMS = 0;
  int64_t ProofAgeMS = 0;
  uint32_t Session = 0;
  uint64_t Logon = 0;
  uint64_t Revision = 0;
  uint64_t Generation = 0;
  uint64_t Dropped = 0;
  uint64_t NoticeTotal = 0;
  uint64_t NoticeSeen = 0;
  uint64_t Connections = 0;
  uint64_t Starts = 0;
  uint64_t Attempts = 0;
  uint64_t Ends = 0;
  bool Unread = false;
  bool OptIn = false;
  bool Resume = false;
  bool AdmissionFence = false;
};

struct PairStreamObservation {
  std::string Side;
  std::string Kind;
  std::string Stage;
  std::string IO;
  uint64_t ElapsedMS = 0;
  uint64_t IOStartedMS = 0;
  uint64_t IOElapsedMS = 0;
  uint64_t Records = 0;
};

struct OFFCause {
  std::string Path;
  std::optional<Error> Err;
  uint32_t Exit = 0;
  std::string Phase;
  std::string Awaited;
  std::string WaitOwner;
  std::string WaitStep;
  std::string PairCode;
  std::string BootReason;
  machineservice::Mode BootMode = 0;
  std::optional<PairStreamObservation> Stream;
  std::optional<BadgeStartupObservation> BadgeStartup;
  std::optional<ProofObservation> Proof;
  std::string ResumeDecision;
  std::optional<LockObservation> Lock;
};

// ---- Event texts ------------------------------------------------------------------------------

// The event 606 text of a cause, chosen by its path.
std::string OFFDiagnostic(const OFFCause& cause);
// The lock-transition text of one record; "KIVHost lock transition: reason=unknown" without one.
std::string lockDiagnostic(const std::optional<LockObservation>& lock);
// The proof fields of an observation; empty without one.
std::string proofFields(const std::optional<ProofObservation>& proof);
// " phase=%s awaited=%s last_error=%s" of a phase observation.
std::string phaseFields(const OFFCause& cause);
// " wait_owner=%s wait_step=%s" of a privilege wait; empty without a wait owner.
std::string privilegeWaitFields(const OFFCause& cause);
// The privilege trace's view of a cause: when the cause's error is, or wraps, an IPC failure
// with check "privilege-wait", the cause with the trace's current owner and step (read together,
// "none" and "unknown" when nobody holds the launch privileges) as its wait owner and step;
// any other cause unchanged. Lives here rather than on the trace because the launch code sits
// below the authority. OFF causes from the broker's connection handler pass through it first.
OFFCause Cause(const machineservice::PrivilegeTrace& trace, OFFCause cause);
// The pairing stream text of a "pair-stream" cause.
std::string pairStreamDiagnostic(const OFFCause& cause);
// " pair_reason=%s worker_class=%s" when the cause's pairing code is valid; empty otherwise.
std::string pairFailureFields(const OFFCause& cause);

// Held to the proof step vocabulary.
std::string_view ProofStage(std::string_view stage);
// True when the path is one of the known OFF paths.
bool KnownOFFPath(std::string_view path);

// ---- Event 606 -------------------------------------------------------------------------------

inline constexpr uint32_t kEventOFF = 606;

// Writes event 606 under the source (one of the five host sources; any other writes nothing), at
// information level when `information` is set and at error level otherwise. Never fails.
void reportOFFLevel(const platform::EventLog& log, std::string_view source, bool information, const OFFCause& cause);
// Information level exactly for the path "screen-lock-pause".
void ReportOFF(const platform::EventLog& log, std::string_view source, const OFFCause& cause);

// Reports one badge start-up step as event 606 ("badge-startup") in a task of its own, at
// information level when badgeStartupInformational says so; the caller does not wait. The log
// must outlive the task.
class TaskRunner;
void ReportBadgeStartup(TaskRunner& runner, const platform::EventLog& log, std::string_view source,
                        BadgeStartupStage stage, uint32_t attempt, Duration remaining, const std::optional<Error>& err,
                        Time now);

// The proof observation of one renewal of the badge program, with the steps it went through.
class RenewalTrace {
 public:
  explicit RenewalTrace(ProofObservation proof) : proof_(std::move(proof)) {}
  // Adds the stage with the observation's sequence and the time.
  void Step(std::string_view stage, Time now);
  ProofObservation Proof() const;

 private:
  mutable std::mutex mu_;
  ProofObservation proof_;
};

// ---- Badge failures --------------------------------------------------------------------------

// The payload of a badge refusal: three texts of the closed vocabularies ("unknown" otherwise).
struct BadgeFailure {
  std::string predicate;
  std::string expected;
  std::string actual;
};
// A badge refusal; its text is exactly its badge fields, and the cause (the generic refusal when
// none is given) stays in its chain without being shown.
Error badgeRefusal(std::string_view predicate, std::string_view expected, std::string_view actual,
                   const std::optional<Error>& cause = std::nullopt);
// " badge_predicate=%s badge_expected=%s badge_actual=%s", or empty when no badge failure is in
// the chain.
std::string badgeFailureFields(const std::optional<Error>& err);
bool InputDesktopUnavailable(const std::optional<Error>& err);
bool RetryableBadgeStartup(const std::optional<Error>& err);
bool badgeStartupInformational(BadgeStartupStage stage, Duration remaining, const std::optional<Error>& err);

// ---- Pairing failures ------------------------------------------------------------------------

struct PairFailure {
  std::string step;
};
// A pairing failure at a step; its text is exactly its pairing code, and the cause stays in its
// chain without being shown.
Error pairFailure(std::string_view step, const Error& cause);
// "pair:" + step + ":" + class.
std::string PairUICode(const Error& err);
// The refusal a device without the stream pairing protocol gets.
const Error& ErrPairingProtocolUnsupported();
// "pair invitation expired".
const Error& ErrPairInvitationExpired();
// Three parts: "pair", one of the pairing steps, one of the six failure classes.
bool ValidPairUICode(std::string_view code);

// ---- Console observation refusals ------------------------------------------------------------

// The payload of a refused console observation. The error is ErrConsoleObservation itself (text
// always "console observation refused") keeping the cause in its chain.
struct ConsoleObservationError {
  std::string Reason;
};
Error ConsoleObservationRefused(std::string_view reason, const Error& cause);
const Error& ErrConsoleObservation();

}  // namespace kiv::host::authority
