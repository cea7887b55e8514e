// Event texts of OFF causes, lock transitions, proof traces and pairing observations.
#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "base/enumtext/enumtext.h"
#include "host/authority/effects.h"
#include "host/authority/offcause.h"
#include "host/authority/phase.h"
#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::authority {
namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCDiagnostic;
using machineservice::IPCError;

template <size_t N>
bool In(const std::array<std::string_view, N>& vocab, std::string_view v) {
  return std::find(vocab.begin(), vocab.end(), v) != vocab.end();
}

template <size_t N>
std::string_view Held(const std::array<std::string_view, N>& vocab, std::string_view v,
                      std::string_view otherwise = "unknown") {
  return In(vocab, v) ? v : otherwise;
}

// A lock state outside the nine prints "OFF".
std::string_view HeldLockState(std::string_view v) { return ScreenLockText(ScreenLockOf(v).value_or(ScreenLock::kOff)); }

const char* Bool(bool b) { return b ? "true" : "false"; }
int64_t NonNeg(int64_t v) { return v < 0 ? 0 : v; }

constexpr std::array<std::string_view, 26> kProofSteps = {
    "idle", "power", "refused", "rpc-lock", "rpc-read", "accepted", "ui-check", "authorize", "rpc-write",
    "client-pid", "ui-complete", "ui-dispatch", "client-token", "console-user", "rpc-complete", "console-state",
    "client-process", "response-write", "session-change", "console-session", "console-protocol",
    "response-compose", "console-lock-state", "console-user-token", "console-input-desktop",
    "console-token-identity"};

constexpr std::array<std::string_view, 75> kOFFPaths = {
    "authority-stop", "boot-indicator-timeout", "broker-exit", "broker-indicator-launch", "broker-link-poll-result",
    "broker-link-poll-wait", "broker-link-read", "broker-link-sync-result", "broker-link-sync-wait",
    "broker-power-stop", "broker-runtime-exit", "broker-scm-stop", "broker-start-denied", "broker-stop-control",
    "broker-stop-local", "console-invalidated", "console-uncertain", "desktop-reconcile-timeout",
    "device-revoke-uncertain", "indicator-desktop-readiness-timeout", "indicator-first-report-timeout",
    "indicator-report-failed", "indicator-visibility-expired", "lease-expired", "local-presence-drain",
    "local-presence-queue", "local-presence-resume", "lock-helper-reap-uncertain", "maintenance-off",
    "manager-context-stop", "manager-quit-begin", "manager-quit-deadline", "manager-quit-stop",
    "manager-run-cleanup", "manager-stop", "notification-storage-failed", "off-clean-commit", "off-hard-kill",
    "off-helper-reap", "off-policy-commit", "retained-install-off", "runtime-exit", "screen-lock-pause",
    "session-badge-create", "session-badge-invisible", "session-capture-failed", "session-desktop-readiness",
    "session-ending-pending", "session-ending-unconfirmed", "session-exit", "session-ui-report-timeout",
    "session-ui-summary-timeout", "session-user-stop", "session-visible-refused", "stream-acquisition-stale",
    "stream-agent-start", "stream-agent-startup-timeout", "stream-console-invalidated",
    "stream-console-startup-timeout", "stream-endpoint-prepare", "stream-endpoint-retire", "stream-endpoint-security",
    "stream-grant-failed", "stream-notifier-startup-timeout", "stream-observation-unknown", "stream-secret-policy",
    "stream-setup-console", "stream-setup-lease", "stream-standby-grant", "stream-standby-renew",
    "stream-transition-or-notice-expired", "stream-worker-containment", "stream-worker-failure",
    "stream-worker-start", "unlock-badge-timeout"};

constexpr std::array<std::string_view, 34> kBadgePredicates = {
    "hwnd", "size", "style", "iconic", "topmost", "visible", "cloaked", "monitor", "occlusion", "pid-owner",
    "rectangle", "reposition", "above-cloak", "work-bounds", "monitor-info", "thread-owner", "wts-protocol",
    "input-desktop", "paint-current", "z-order-limit", "thread-desktop", "visible-report", "console-usable",
    "extended-style", "above-rectangle", "console-certain", "console-session", "indicator-window",
    "authority-serving", "desktop-readiness", "first-proof-budget", "generation-current", "indicator-instance",
    "visibility-sequence"};

// The value vocabulary; "expired" is the authority's own value for a spent proof budget.
constexpr std::array<std::string_view, 28> kBadgeValues = {
    "no", "yes", "fits", "self", "clear", "exact", "fresh", "other", "ready", "limit", "local", "inside", "remote",
    "outside", "overlap", "pending", "bounded", "default", "replayed", "different", "too-small", "unexpected",
    "unavailable", "case-variant", "approved-extended", "popup-visible-clipped", "popup-visible-unclipped",
    "expired"};

constexpr std::array<std::string_view, 10> kPhases = {
    "off", "checking", "notification-blocked", "registering", "ready", "connected", "stopping",
    "waiting-for-pairing", "stream-transition", "cleanup-uncertain"};

constexpr std::array<std::string_view, 24> kAwaited = {
    "none", "pairing", "lease-ack", "helper-reap", "runtime-poll", "policy-commit", "runtime-drain", "runtime-start",
    "console-facts", "notice-commit", "lease-sequence", "runtime-report", "request-binding", "summary-display",
    "console-listener", "indicator-report", "runtime-instance", "off-policy-commit", "unattended-opt-in",
    "local-vnc-listener", "native-rdp-listener", "signal-registration", "clean-policy-commit",
    "cleanup-observation"};

constexpr std::array<std::string_view, 19> kLockReasons = {
    "stop", "drain", "logon", "start", "unlock", "secure-saver", "badge-failure", "badge-reproof", "lock-takeover",
    "desktop-change", "notice-failure", "negative-proof", "secure-desktop", "unknown-desktop",
    "session-start-end", "desktop-disagreement", "desktop-access-denied", "classification-timeout",
    "classification-uncertain"};

constexpr std::array<std::string_view, 37> kPairSteps = {
    "pair-save", "pair-state", "pair-config", "pair-targets", "pair-cli-wait", "pair-host-key", "pair-protocol",
    "pair-cli-begin", "pair-cli-stream", "pair-cli-ticket", "pair-cli-client", "pair-import-sid",
    "pair-cli-package", "pair-import-pipe", "pair-signal-dial", "pair-source-grant", "pair-window-proof",
    "pair-import-hello", "pair-import-ready", "pair-import-action", "pair-import-source", "pair-import-ticket",
    "pair-cli-arguments", "pair-manager-child", "pair-runtime-lease", "pair-manager-status",
    "pair-manager-worker", "pair-runtime-commit", "pair-import-expired", "pair-import-request",
    "pair-runtime-command", "pair-runtime-profile", "pair-manager-package", "pair-window-register",
    "pair-target-authority", "pair-manager-admission", "pair-manager-eligibility"};

constexpr std::array<std::string_view, 6> kPairClasses = {"protocol-unsupported", "cancelled", "timeout",
                                                          "os",                   "denied",    "failed"};

constexpr std::array<std::string_view, 33> kPairStreamStages = {
    "receipt", "pair-save", "grant-send", "pair-state", "pair-config", "register-ok", "signal-dial", "host-answer",
    "host-prompt", "pair-targets", "pending-read", "await-device", "receipt-wait", "final-pair-ok",
    "preview-write", "pair-host-key", "pair-protocol", "acknowledgment", "grant-persisted", "serializer-wait",
    "claim-authorized", "access-offer-sent", "request-validated", "pair-stream-write", "pair-window-proof",
    "pair-cli-arguments", "pair-runtime-lease", "receipt-reconciled", "device-authenticated",
    "pair-window-register", "pair-target-authority", "receipt-reconciliation", "register-sent-await-register-ok"};

constexpr std::array<std::string_view, 5> kResumeDecisions = {"clear-stop", "retain-lock", "retain-shutdown",
                                                              "retain-failure-dirty", "clear-visibility-failure"};

// The IPC text of an error; a missing error prints check "unknown" and 0.
std::string IPCText(const std::optional<Error>& err) {
  if (!err) return "ipc_check=unknown ipc_os=0";
  return IPCDiagnostic(*err);
}

// The IPC text of an error marked with a check: an error that carries its own IPC failure keeps
// it; any other (a missing one included) gets the check.
std::string MarkedIPCText(std::string_view check, const std::optional<Error>& err) {
  return IPCDiagnostic(IPCError(check, err));
}

constexpr auto kBadgeStartupStages = enumtext::MakeTable<BadgeStartupStage>({
    {BadgeStartupStage::kBind, "bind"},
    {BadgeStartupStage::kProbe, "probe"},
    {BadgeStartupStage::kProof, "proof"},
    {BadgeStartupStage::kDesktopWait, "desktop-wait"},
    {BadgeStartupStage::kDesktopReady, "desktop-ready"},
    {BadgeStartupStage::kDesktopWaitBind, "desktop-wait-bind"},
});
static_assert(static_cast<size_t>(BadgeStartupStage::kDesktopWaitBind) + 1 == kBadgeStartupStages.size());

std::string BadgeStartupText(const OFFCause& c) {
  if (!c.BadgeStartup) return "KIVHost badge startup: startup_stage=unknown";
  const BadgeStartupObservation& b = *c.BadgeStartup;
  const std::optional<BadgeStartupStage> stage = BadgeStartupStageOf(b.Stage);
  const bool desktop_wait = stage == BadgeStartupStage::kDesktopWait || stage == BadgeStartupStage::kDesktopWaitBind;
  uint64_t cap = desktop_wait ? 90000 : 2000;
  return fmt::format("KIVHost badge startup: startup_stage={} startup_attempt={} startup_remaining_ms={} "
                     "startup_at_unix_ms={} {}",
                     stage ? BadgeStartupStageText(*stage) : std::string_view("unknown"),
                     std::min<uint32_t>(b.Attempt, 20), std::min<uint64_t>(b.RemainingMS, cap),
                     NonNeg(b.AtUnixMS), IPCText(c.Err)) +
         badgeFailureFields(c.Err);
}

std::string BootDecisionText(const OFFCause& c) {
  static constexpr std::array<std::string_view, 5> kReasons = {"dirty", "resume", "disabled", "start-refused",
                                                               "migration-incomplete"};
  return fmt::format("KIVHost boot decision: target={} boot_reason={} {}",
                     c.BootMode == machineservice::kModeStream ? "unattended-stream" : "native-rdp",
                     Held(kReasons, c.BootReason), MarkedIPCText("off-decision", c.Err));
}

std::string OFFTransitionText(const OFFCause& c) {
  std::string out = fmt::format("KIVHost OFF transition: off_path={} off_exit={} {}", Held(kOFFPaths, c.Path),
                                c.Exit, MarkedIPCText("off-decision", c.Err));
  out += badgeFailureFields(c.Err);
  out += privilegeWaitFields(c);
  if (In(kResumeDecisions, c.ResumeDecision)) out += " resume_decision=" + c.ResumeDecision;
  out += proofFields(c.Proof);
  return out;
}

std::string_view LockTarget(machineservice::Mode m) {
  if (m == machineservice::kModeStream) return "console";
  if (m == machineservice::kModeLocalVNC) return "local-vnc";
  return "native-rdp";
}

}  // namespace

void ProofTrace::Add(std::string_view stage, uint64_t sequence, Time at) {
  ProofStep& s = Steps[static_cast<size_t>(Next)];
  s.Stage = std::string(ProofStage(stage));
  s.AtMS = at.UnixMillis();
  s.Sequence = sequence;
  Next = (Next + 1) % 16;
  Count = std::min(Count + 1, 16);
}

std::string_view ProofStage(std::string_view stage) { return Held(kProofSteps, stage); }

std::string_view BadgeStartupStageText(BadgeStartupStage stage) { return kBadgeStartupStages.TextOf(stage); }

std::optional<BadgeStartupStage> BadgeStartupStageOf(std::string_view text) {
  return kBadgeStartupStages.ParseOf(text);
}
bool KnownOFFPath(std::string_view path) { return In(kOFFPaths, path); }

std::string proofFields(const std::optional<ProofObservation>& proof) {
  if (!proof) return {};
  const ProofObservation& p = *proof;
  std::string out = fmt::format(
      " unattended_consent={} stream_console_remaining_ms={} stream_agent_remaining_ms={} "
      "stream_notifier_remaining_ms={}",
      Bool(p.UnattendedConsent), p.StreamConsoleRemainingMS, p.StreamAgentRemainingMS, p.StreamNotifierRemainingMS);
  out += fmt::format(
      " proof_fence_ms={} proof_at_ms={} proof_age_ms={} proof_pid={} proof_birth={} proof_hwnd={} "
      "proof_generation={} proof_sequence={} console_certain={} console_usable={} console_transition_ms={} "
      "observed_transition={} observed_transition_ms={}",
      NonNeg(p.AtMS), NonNeg(p.AcceptedAtMS), NonNeg(p.AgeMS), p.Indicator.PID, p.Indicator.Start, p.Window,
      p.Generation, p.Sequence, Bool(p.Certain), Bool(p.Usable), NonNeg(p.ConsoleTransitionMS),
      ProofStage(p.Transition), NonNeg(p.TransitionMS));
  out += fmt::format(" current_pid={} current_birth={} current_generation={} current_hwnd={}",
                     p.CurrentIndicator.PID, p.CurrentIndicator.Start, p.CurrentGeneration, p.CurrentWindow);
  int count = std::clamp(p.Trace.Count, 0, 16);
  int next = ((p.Trace.Next % 16) + 16) % 16;
  for (int i = 0; i < count; ++i) {
    const ProofStep& s = p.Trace.Steps[static_cast<size_t>((next - count + i + 32) % 16)];
    out += fmt::format(" proof_stage={}:{}:{}", ProofStage(s.Stage), NonNeg(s.AtMS), s.Sequence);
  }
  return out;
}

std::string phaseFields(const OFFCause& c) {
  std::string_view last = "none";
  if (c.Err) {
    if (platform::WinErrorOf(*c.Err) != 0) {
      last = "os";
    } else if (Is(*c.Err, ErrAuthorityRefused())) {
      last = "denied";
    } else {
      last = "other";
    }
  }
  return fmt::format(" phase={} awaited={} last_error={}", Held(kPhases, c.Phase), Held(kAwaited, c.Awaited), last);
}

std::string privilegeWaitFields(const OFFCause& c) {
  return machineservice::privilegeWaitFields(c.WaitOwner, c.WaitStep);
}

namespace {

// Whether any IPC failure in the chain has the check.
bool HasIPCCheck(const Error& err, std::string_view check) {
  if (const auto* f = std::any_cast<machineservice::IPCFailure>(&err.Payload()); f != nullptr && f->check == check) {
    return true;
  }
  for (const Error& cause : err.Causes()) {
    if (HasIPCCheck(cause, check)) return true;
  }
  return false;
}

}  // namespace

OFFCause Cause(const machineservice::PrivilegeTrace& trace, OFFCause cause) {
  if (!cause.Err || !HasIPCCheck(*cause.Err, "privilege-wait")) return cause;
  auto [owner, step] = trace.Current();
  cause.WaitOwner = std::move(owner);
  cause.WaitStep = std::move(step);
  return cause;
}

std::string lockDiagnostic(const std::optional<LockObservation>& lock) {
  if (!lock) return "KIVHost lock transition: reason=unknown";
  const LockObservation& l = *lock;
  static constexpr std::array<std::string_view, 3> kDesktops = {"default", "secure", "secure-saver"};
  static constexpr std::array<std::string_view, 5> kDrains = {"none", "pending", "complete", "retained", "uncertain"};
  static constexpr std::array<std::string_view, 5> kDecisions = {"preserved", "clear-stop", "clear-visibility-failure",
                                                                 "retain-failure-dirty", "retain-shutdown"};
  return fmt::format(
      "KIVHost lock transition: reason={} prior={} next={} utc_ms={} mono_ms={} console_session={} logon_epoch={} "
      "policy_revision={} target={} opt_in={} proof_generation={} proof_age_ms={} resume={} resume_decision={} "
      "admission_fence={} drain={} desktop={} notice_total={} notice_seen={} unread={} active={} starts={} "
      "connections={} ends={} audit_dropped={}",
      Held(kLockReasons, l.Reason), HeldLockState(l.Prior), HeldLockState(l.Next),
      NonNeg(l.UTCMS), NonNeg(l.MonotonicMS), l.Session, l.Logon, l.Revision, LockTarget(l.Target), Bool(l.OptIn),
      l.Generation, NonNeg(l.ProofAgeMS), Bool(l.Resume), Held(kDecisions, l.Decision, "preserved"),
      Bool(l.AdmissionFence), Held(kDrains, l.Drain, "uncertain"), Held(kDesktops, l.Desktop), l.NoticeTotal,
      l.NoticeSeen, Bool(l.Unread), std::min<uint64_t>(l.Connections, 1024), std::min<uint64_t>(l.Starts, 128),
      std::min<uint64_t>(l.Attempts, 128), std::min<uint64_t>(l.Ends, 128), l.Dropped);
}

std::string OFFDiagnostic(const OFFCause& c) {
  if (c.Path == "lock-transition") return lockDiagnostic(c.Lock);
  if (c.Path == "pair-stream") return pairStreamDiagnostic(c);
  if (c.Path == "badge-startup") return BadgeStartupText(c);
  if (c.Path == "boot-decision") return BootDecisionText(c);
  if (c.Path == "proof-renewal") {
    return "KIVHost proof renewal:" + proofFields(c.Proof) + badgeFailureFields(c.Err) + " " + IPCText(c.Err);
  }
  if (c.Path == "phase-wait" || c.Path == "phase-progress") {
    return "KIVHost phase observation:" + phaseFields(c) + " " + MarkedIPCText("phase-observation", c.Err) +
           pairFailureFields(c);
  }
  return OFFTransitionText(c);
}

void reportOFFLevel(const platform::EventLog& log, std::string_view source, bool information, const OFFCause& cause) {
  static constexpr std::array<std::string_view, 5> kSources = {"KIVHostBroker", "RUZOzar", "KIVHostStreamWorker",
                                                               "KIVHostPreview", "KIVHostSession"};
  if (!In(kSources, source)) return;
  // A failed write leaves no trace.
  (void)log.ReportEvent(source, kEventOFF, information ? platform::EventType::Information : platform::EventType::Error,
                        OFFDiagnostic(cause));
}

void ReportOFF(const platform::EventLog& log, std::string_view source, const OFFCause& cause) {
  reportOFFLevel(log, source, cause.Path == "screen-lock-pause", cause);
}

void ReportBadgeStartup(TaskRunner& runner, const platform::EventLog& log, std::string_view source,
                        BadgeStartupStage stage, uint32_t attempt, Duration remaining, const std::optional<Error>& err,
                        Time now) {
  BadgeStartupObservation obs;
  obs.Stage = std::string(BadgeStartupStageText(stage));
  obs.Attempt = attempt;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  obs.RemainingMS = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  obs.AtUnixMS = now.UnixMillis();
  bool information = badgeStartupInformational(stage, remaining, err);
  OFFCause cause;
  cause.Path = "badge-startup";
  cause.Err = err;
  cause.BadgeStartup = obs;
  const platform::EventLog* target = &log;
  runner.Go([target, src = std::string(source), information, cause] {
    reportOFFLevel(*target, src, information, cause);
  });
}

void RenewalTrace::Step(std::string_view stage, Time now) {
  std::lock_guard<std::mutex> lock(mu_);
  proof_.Trace.Add(stage, proof_.Sequence, now);
}

ProofObservation RenewalTrace::Proof() const {
  std::lock_guard<std::mutex> lock(mu_);
  return proof_;
}

// ---- Badge failures ----

Error badgeRefusal(std::string_view predicate, std::string_view expected, std::string_view actual,
                   const std::optional<Error>& cause) {
  BadgeFailure f{std::string(Held(kBadgePredicates, predicate)), std::string(Held(kBadgeValues, expected)),
                 std::string(Held(kBadgeValues, actual))};
  std::string fields =
      fmt::format(" badge_predicate={} badge_expected={} badge_actual={}", f.predicate, f.expected, f.actual);
  return Error::WithCause(std::move(fields), cause ? *cause : ErrAuthorityRefused()).WithPayload(std::move(f));
}

std::string badgeFailureFields(const std::optional<Error>& err) {
  if (!err) return {};
  const BadgeFailure* f = As<BadgeFailure>(*err);
  if (f == nullptr) return {};
  return fmt::format(" badge_predicate={} badge_expected={} badge_actual={}", f->predicate, f->expected, f->actual);
}

bool InputDesktopUnavailable(const std::optional<Error>& err) {
  if (!err) return false;
  const BadgeFailure* f = As<BadgeFailure>(*err);
  return f != nullptr && f->predicate == "input-desktop" && f->expected == "default" && f->actual == "unavailable";
}

bool RetryableBadgeStartup(const std::optional<Error>& err) {
  if (!err) return false;
  const BadgeFailure* f = As<BadgeFailure>(*err);
  return f != nullptr && f->predicate == "input-desktop" && f->expected == "default" &&
         (f->actual == "unavailable" || f->actual == "other" || f->actual == "case-variant");
}

bool badgeStartupInformational(BadgeStartupStage stage, Duration remaining, const std::optional<Error>& err) {
  if (!err) return true;
  if (stage == BadgeStartupStage::kDesktopWait && remaining > Duration::zero() && InputDesktopUnavailable(err)) {
    return true;
  }
  return stage == BadgeStartupStage::kProbe && remaining > Duration::zero() && RetryableBadgeStartup(err);
}

// ---- Pairing ----

const Error& ErrPairingProtocolUnsupported() {
  static const Error e = Error::New("pairing-protocol-unsupported: This device needs an updated KIV Connect.");
  return e;
}

const Error& ErrPairInvitationExpired() {
  static const Error e = Error::New("pair invitation expired");
  return e;
}

Error pairFailure(std::string_view step, const Error& cause) {
  // The code is read from the failure itself (its step and its cause's class), so it is built
  // once without a text and then given that code as its text.
  Error probe = Error::WithCause({}, cause).WithPayload(PairFailure{std::string(step)});
  return Error::WithCause(PairUICode(probe), cause).WithPayload(PairFailure{std::string(step)});
}

namespace {

std::string PairClass(const Error& err) {
  if (Is(err, ErrPairingProtocolUnsupported())) return "protocol-unsupported";
  if (Is(err, Canceled())) return "cancelled";
  uint32_t os = platform::WinErrorOf(err);
  if (Is(err, ErrPairInvitationExpired()) || Is(err, DeadlineExceeded()) || os == platform::kErrorTimeout) {
    return "timeout";
  }
  if (os != 0) return "os";
  if (Is(err, ErrAuthorityRefused())) return "denied";
  return "failed";
}

}  // namespace

std::string PairUICode(const Error& err) {
  std::string step;
  if (const PairFailure* f = As<PairFailure>(err)) {
    step = f->step;
  } else if (As<machineservice::IPCFailure>(err) != nullptr &&
             In(kPairSteps, machineservice::IPCCheckOf(err))) {
    step = machineservice::IPCCheckOf(err);
  } else {
    step = "pair-manager-worker";
  }
  return "pair:" + step + ":" + PairClass(err);
}

bool ValidPairUICode(std::string_view code) {
  size_t a = code.find(':');
  if (a == std::string_view::npos) return false;
  size_t b = code.find(':', a + 1);
  if (b == std::string_view::npos || code.find(':', b + 1) != std::string_view::npos) return false;
  return code.substr(0, a) == "pair" && In(kPairSteps, code.substr(a + 1, b - a - 1)) &&
         In(kPairClasses, code.substr(b + 1));
}

std::string pairFailureFields(const OFFCause& c) {
  if (!ValidPairUICode(c.PairCode)) return {};
  size_t a = c.PairCode.find(':');
  size_t b = c.PairCode.find(':', a + 1);
  return " pair_reason=" + c.PairCode.substr(a + 1, b - a - 1) + " worker_class=" + c.PairCode.substr(b + 1);
}

std::string pairStreamDiagnostic(const OFFCause& c) {
  if (!c.Stream) return "KIVHost pairing stream observation: stream=unknown";
  const PairStreamObservation& s = *c.Stream;
  static constexpr std::array<std::string_view, 2> kSides = {"child", "service"};
  static constexpr std::array<std::string_view, 3> kKinds = {"pending", "terminal", "write-complete"};
  static constexpr std::array<std::string_view, 3> kIO = {"read", "write", "none"};
  std::string klass = "none";
  uint32_t os = 0;
  if (c.Err) {
    std::string code = PairUICode(*c.Err);
    klass = code.substr(code.rfind(':') + 1);
    os = platform::WinErrorOf(*c.Err);
    if (Is(*c.Err, DeadlineExceeded())) os = platform::kErrorTimeout;
    if (Is(*c.Err, Canceled())) os = platform::kErrorOperationAborted;
  }
  return fmt::format(
      "KIVHost pairing stream observation: phase=waiting-for-pairing awaited=pairing stream_side={} stream_kind={} "
      "stream_stage={} stream_io={} elapsed_ms={} io_started_ms={} io_elapsed_ms={} records={} worker_class={} "
      "ipc_os={}",
      Held(kSides, s.Side), Held(kKinds, s.Kind), Held(kPairStreamStages, s.Stage), Held(kIO, s.IO),
      std::min<uint64_t>(s.ElapsedMS, 602000), std::min<uint64_t>(s.IOStartedMS, 602000),
      std::min<uint64_t>(s.IOElapsedMS, 602000), std::min<uint64_t>(s.Records, 4096), klass, os);
}

// ---- Console observation refusals ----

const Error& ErrConsoleObservation() {
  static const Error e = Error::New("console observation refused");
  return e;
}

Error ConsoleObservationRefused(std::string_view reason, const Error& cause) {
  return ErrConsoleObservation().Because(cause).WithPayload(ConsoleObservationError{std::string(reason)});
}

}  // namespace kiv::host::authority
