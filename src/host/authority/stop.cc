// The tick, the stop transition with its drain, OFF commit, helper reap, backstop and finish,
// the session-ending report, the drain acknowledgement and the two watchdogs.
#include <algorithm>
#include <array>

#include "host/authority/authority.h"
#include "host/authority/internal.h"
#include "host/machineservice/ipcchecks.h"
#include "host/machineservice/ipcfailure.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::Endpoint;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::Frame;
using machineservice::IPCError;
using machineservice::Instance;

namespace {

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A repeated stop retries a helper reap that failed: one attempt at once and this many more,
// kReapRetryDelay apart, before the phase parks in "cleanup-uncertain" again for the next stop.
constexpr int kReapRetries = 2;
constexpr Duration kReapRetryDelay = 1s;

constexpr std::array<std::string_view, 4> kUserStops = {"authority-stop", "broker-stop-local", "unattended-disable",
                                                        "broker-stop-control"};

constexpr std::array<std::string_view, 14> kBadgeCauses = {
    "secure-notice-failed",        "session-badge-create",           "unlock-badge-timeout",
    "boot-indicator-timeout",      "session-badge-invisible",        "session-visible-refused",
    "broker-indicator-launch",     "indicator-report-failed",        "desktop-reconcile-timeout",
    "session-ui-report-timeout",   "notification-storage-failed",    "indicator-visibility-expired",
    "indicator-first-report-timeout", "indicator-desktop-readiness-timeout"};

constexpr std::array<std::string_view, 12> kFinalCauses = {
    "authority-stop",         "broker-stop-local",      "unattended-disable",      "broker-stop-control",
    "broker-scm-stop",        "broker-power-stop",      "console-invalidated",     "stream-secret-policy",
    "session-ending-pending", "device-revoke-uncertain", "stream-endpoint-security", "session-ending-unconfirmed"};

constexpr std::array<std::string_view, 11> kRetainFailureDirty = {
    "lease-expired",          "broker-link-read",       "broker-power-stop",
    "console-uncertain",      "broker-runtime-exit",    "desktop-reconcile-timeout",
    "lock-helper-reap-uncertain", "stream-agent-startup-timeout", "stream-console-startup-timeout",
    "stream-transition-or-notice-expired", "stream-notifier-startup-timeout"};

constexpr std::array<std::string_view, 8> kClearVisibility = {
    "unlock-badge-timeout",    "boot-indicator-timeout",       "broker-indicator-launch",
    "indicator-report-failed", "notification-storage-failed",  "indicator-visibility-expired",
    "indicator-first-report-timeout", "indicator-desktop-readiness-timeout"};

constexpr std::array<std::string_view, 13> kTimeouts = {
    "lease-expired",           "unlock-badge-timeout",          "desktop-reconcile-timeout",
    "notification-storage-failed", "indicator-visibility-expired", "indicator-first-report-timeout",
    "stream-agent-startup-timeout", "stream-console-startup-timeout", "boot-indicator-timeout",
    "indicator-desktop-readiness-timeout", "session-ending-unconfirmed", "stream-notifier-startup-timeout",
    "stream-transition-or-notice-expired"};

}  // namespace

bool IsUserStop(std::string_view path) { return In(kUserStops, path); }
bool IsBadgeCause(std::string_view path) { return In(kBadgeCauses, path); }
bool IsFinalCause(std::string_view path) { return In(kFinalCauses, path); }

std::string ResumeDecisionFor(std::string_view path) {
  if (In(kRetainFailureDirty, path)) return "retain-failure-dirty";
  if (path == "screen-lock-pause") return "retain-lock";
  if (In(kClearVisibility, path)) return "clear-visibility-failure";
  return "clear-stop";
}

Status Impl::CommitPolicy(Authority& a, MuLock& l, const Context& ctx, const Policy& next,
                          std::string_view failure_path, const std::function<void()>& before) {
  l.unlock();
  if (before) before();
  AssertMuReleased("PolicyStore::Commit");
  Status committed = a.store_->Commit(ctx, next);
  if (!committed && !failure_path.empty()) {
    OFFCause failed;
    failed.Path = std::string(failure_path);
    failed.Err = committed.error();
    a.reportOFF(failed);
  }
  l.lock();
  // A commit that failed after the new policy replaced the old one on disk still makes it the
  // authority's policy: a restart loads it, so memory holds it too. The caller's failure handling
  // runs as for any failed commit.
  if (!committed && CommitLeftPolicyInPlace(committed.error())) a.s_->policy = next;
  return committed;
}

void Impl::EnterPhaseLocked(Authority::State& s, Phase phase, Awaited awaited, std::optional<Error> err) {
  s.phase = phase;
  s.awaited = awaited;
  s.phaseError = std::move(err);
}

void Impl::StartCommitFailedLocked(Authority::State& s, uint64_t serial, Awaited awaited, const Error& err) {
  Impl::EnterPhaseLocked(s, Phase::kCleanupUncertain, awaited, err);
  // A stop that overtook the commit owns the cleanup; otherwise there is none to do.
  s.nothing_to_clean = s.stopSerial == serial;
}

uint32_t DrainRefusalFlags(Endpoint endpoint, const Error& err, const Frame& request) {
  if (endpoint == Endpoint::Ruri && request.Operation == machineservice::kOpDrainAck &&
      machineservice::IPCCheckOf(err) == "request-stale-generation" && Is(err, ErrAuthorityRefused())) {
    return machineservice::kFlagDrainStaleGeneration;
  }
  return 0;
}

namespace {

// Whether a time-out cause no longer holds at the stop's time (or the generation moved on).
bool StaleTimeout(const Authority::State& s, std::string_view path, const Instance& badge, uint64_t generation,
                  Time at) {
  if (generation != 0 && generation != s.generation) return true;
  bool serving = !s.denied;
  bool badge_current = !ZeroInst(badge) && badge == s.indicator && generation != 0 && generation == s.generation;
  if (path == "lease-expired") return !(serving && !s.leaseUntil.IsZero() && at >= s.leaseUntil);
  if (path == "unlock-badge-timeout") return !(!s.unlockProofAt.IsZero() && at >= s.unlockProofAt + 2s);
  if (path == "desktop-reconcile-timeout") {
    return !(s.lockState == ScreenLock::kReconciling && !s.reconcileAt.IsZero() && at >= s.reconcileAt + 1s);
  }
  if (path == "notification-storage-failed") return !(serving && generation == s.generation);
  if (path == "indicator-visibility-expired" || path == "indicator-first-report-timeout") {
    if (!(serving && s.lockState != ScreenLock::kReconciling && badge_current && s.console.Certain && s.console.Usable)) {
      return true;
    }
    if (path == "indicator-visibility-expired") return !(!s.visibilityAt.IsZero() && at - s.visibilityAt >= 2s);
    return !(s.visibilityAt.IsZero() && !s.indicatorBoundAt.IsZero() && at >= s.indicatorBoundAt + 2s);
  }
  if (path == "stream-agent-startup-timeout") {
    return !(!s.streamAgentAt.IsZero() && ZeroInst(s.streamReady) && at >= s.streamAgentAt + 25s);
  }
  if (path == "stream-console-startup-timeout") return !(!s.streamConsoleAt.IsZero() && at >= s.streamConsoleAt + 30s);
  if (path == "stream-notifier-startup-timeout") {
    return !(!s.streamNotifierAt.IsZero() && s.secureNotice.at.IsZero() && at >= s.streamNotifierAt + 10s);
  }
  if (path == "boot-indicator-timeout") {
    return !(!s.bootProofAt.IsZero() && ZeroInst(s.indicator) && !Impl::streamSecureStartupLocked(s, at) &&
             at >= s.bootProofAt + 90s);
  }
  if (path == "indicator-desktop-readiness-timeout") {
    return !(badge_current && s.indicatorBoundAt.IsZero() && !s.desktopWaitAt.IsZero() &&
             at >= s.desktopWaitAt + 90s);
  }
  if (path == "session-ending-unconfirmed") return !(s.shutdownPending && at >= s.shutdownDeadline);
  return false;
}

}  // namespace

// ---- Tick ----

void Authority::Tick(Time now) {
  MuLock l(mu_);
  State& s = *s_;
  bool serving = !s.denied;
  bool nonstream = s.policy.SelectedMode != kModeStream;
  bool a = serving && !s.streamConsoleAt.IsZero() && now >= s.streamConsoleAt + 30s;
  bool b = serving && !s.streamAgentAt.IsZero() && ZeroInst(s.streamReady) && now >= s.streamAgentAt + 25s;
  // The secure notice's start-up budget, kept in Stream mode so that the secure desktop is never
  // served without a visible notice.
  bool n = serving && !nonstream && !s.streamNotifierAt.IsZero() && s.secureNotice.at.IsZero() &&
           now >= s.streamNotifierAt + 10s;
  bool c = nonstream && s.lockState == ScreenLock::kReconciling && serving && !s.reconcileAt.IsZero() &&
           now >= s.reconcileAt + 1s;
  bool d = nonstream && serving && !s.unlockProofAt.IsZero() && now >= s.unlockProofAt + 2s;
  bool e = s.shutdownPending && now >= s.shutdownDeadline;
  bool f = nonstream && s.lockState != ScreenLock::kReconciling && s.console.Usable && !ZeroInst(s.indicator) &&
           s.indicatorBoundAt.IsZero() && !s.desktopWaitAt.IsZero() && now >= s.desktopWaitAt + 90s;
  bool g = nonstream && !Impl::streamSecureStartupLocked(s, now) && !s.bootProofAt.IsZero() &&
           ZeroInst(s.indicator) && now >= s.bootProofAt + 90s;
  bool proof_expired = !s.visibilityAt.IsZero() && now - s.visibilityAt >= 2s;
  bool first_expired = !ZeroInst(s.indicator) && s.visibilityAt.IsZero() && !s.indicatorBoundAt.IsZero() &&
                       now >= s.indicatorBoundAt + 2s;
  bool h = nonstream && s.lockState != ScreenLock::kReconciling && s.console.Usable && (proof_expired || first_expired);
  bool i = !s.leaseUntil.IsZero() && now >= s.leaseUntil;

  s.transition.Tick(now);
  uint64_t generation = s.generation;
  Instance badge = s.indicator;
  Phase phase = s.phase;
  Awaited awaited = s.awaited;
  std::optional<Error> phase_error = s.phaseError;
  if (phase == Phase::kStopping && !phase_error) {
    if (!s.durableOff) {
      awaited = Awaited::kOffPolicyCommit;
    } else if (!s.cleanup) {
      awaited = Awaited::kHelperReap;
    } else if (!s.drainAck) {
      awaited = Awaited::kRuntimeDrain;
    } else {
      awaited = Awaited::kCleanPolicyCommit;
    }
  }
  l.unlock();
  if (phase_watch_) phase_watch_->Observe(phase, awaited, phase_error, now);

  auto stop = [&](std::string_view path, const Instance& who, uint64_t gen) {
    OFFCause cause;
    cause.Path = std::string(path);
    (void)stopTransitionWithCauseAt(false, who, gen, false, now, cause, std::nullopt);
  };
  if (a) {
    stop("stream-console-startup-timeout", {}, generation);
  } else if (b) {
    stop("stream-agent-startup-timeout", {}, generation);
  } else if (n) {
    stop("stream-notifier-startup-timeout", {}, generation);
  }
  if (c) stop("desktop-reconcile-timeout", {}, generation);
  if (d) stop("unlock-badge-timeout", {}, generation);
  if (e) stop("session-ending-unconfirmed", {}, 0);
  if (!serving) return;
  if (f) stop("indicator-desktop-readiness-timeout", badge, generation);
  if (g) stop("boot-indicator-timeout", {}, generation);
  if (h) {
    stop(proof_expired ? "indicator-visibility-expired" : "indicator-first-report-timeout", badge, generation);
  } else if (i) {
    stop("lease-expired", badge, generation);
  }
}

// ---- Stops ----

Status Authority::Stop() {
  OFFCause cause;
  cause.Path = "authority-stop";
  return StopWithCause(false, cause);
}

Status Authority::StopWithCause(bool hard, const OFFCause& cause) {
  return stopTransitionWithCauseAt(hard, {}, 0, false, clock_->Now(), cause, std::nullopt);
}

Status Authority::stopWithCause(bool hard, const Instance& badge, uint64_t generation, const OFFCause& cause) {
  return stopTransitionWithCauseAt(hard, badge, generation, false, clock_->Now(), cause, std::nullopt);
}

Status Authority::stopTransitionWithCause(bool hard, const Instance& badge, uint64_t generation, bool session_ending,
                                          const OFFCause& cause) {
  return stopTransitionWithCauseAt(hard, badge, generation, session_ending, clock_->Now(), cause, std::nullopt);
}

Status Authority::stopTransitionWithCauseAt(bool hard, const Instance& badge, uint64_t generation,
                                            bool session_ending, Time at, const OFFCause& cause_in,
                                            const std::optional<Frame>& binding) {
  OFFCause cause = cause_in;
  MuLock l(mu_);
  State& s = *s_;
  if (binding) {
    bool applies = (!s.denied || s.transition.Pending()) && binding->Mode == kModeStream &&
                   Impl::FrameCurrent(s, *binding);
    if (!applies) return Ok();
  }
  bool security = cause.Err && streamSecurityFailure(*cause.Err);
  if (s.policy.SelectedMode == kModeStream && IsBadgeCause(cause.Path) && !security) return Ok();
  if (In(kTimeouts, cause.Path) && StaleTimeout(s, cause.Path, badge, generation, at)) return Ok();
  if (cause.Path != "lease-expired" && !ZeroInst(badge)) {
    if (!(badge == s.indicator) || generation != s.generation || !s.console.Certain || !s.console.Usable) {
      return Refused();
    }
  }
  if (session_ending) {
    bool fresh = !s.lastAcceptedAt.IsZero() && at >= s.lastAcceptedAt && at - s.lastAcceptedAt < 2s;
    bool lease_ok = s.leaseUntil.IsZero() || at < s.leaseUntil;
    if (ZeroInst(badge) || s.denied || !fresh || !lease_ok) return Refused();
  }
  // An active unattended Stream restarts into a new generation instead of stopping.
  if (!hard && !session_ending && Impl::unattendedIntentLocked(s) && !IsFinalCause(cause.Path) && !security) {
    if ((generation != 0 && generation != s.generation) || !s.transition.RestartAfterFailure(s.generation, at)) {
      return Ok();
    }
    Frame bound = Impl::StreamFrame(s);
    l.unlock();
    BeginStreamTransitionFor(bound);
    return Ok();
  }
  if (!hard && !session_ending && s.policy.SelectedMode == kModeStream && (!s.denied || s.transition.Pending())) {
    s.failureDirty = true;
  }
  if (s.phase == Phase::kOff && s.denied) {
    s.management = false;
    bool nothing_durable = !s.policy.ResumeNativeRDP &&
                           (!s.policy.UnattendedStream ||
                            (s.policy.StreamConsentVersion == 0 && cause.Path != "unattended-disable"));
    if (nothing_durable) {
      s.stopSerial += 1;
      return Ok();
    }
  }
  // Leaving "cleanup-uncertain". A failed start or consent commit ran nothing, so the next stop,
  // whatever its cause, takes the phase over and completes: there is nothing to drain or reap.
  // After a failed helper reap, a repeated stop retries the reap (bounded, below) instead of
  // waiting for a reap that nothing would run again.
  bool idle_uncertain = s.phase == Phase::kCleanupUncertain && s.nothing_to_clean;
  bool repetition = (s.shutdownPending && !session_ending) ||
                    (IsUserStop(cause.Path) && StopOwned(s.phase)) ||
                    idle_uncertain;
  if (repetition && hard && s.shutdownPending && at >= s.shutdownDeadline) {
    hard = false;
    cause.Path = "session-ending-unconfirmed";
  }
  if (cause.Path == "screen-lock-pause" &&
      (s.denied || !s.console.Certain || s.console.Usable || s.policy.ResumeNativeRDP)) {
    return Ok();
  }
  if (StopOwned(s.phase) && !repetition && !s.lockPause) return Ok();

  bool lock_pause = cause.Path == "screen-lock-pause";
  if (lock_pause) {
    s.lockPause = true;
    s.pausedIntent = s.console.Identity;
    Impl::lockTransitionLocked(*this, LockMove::kLockPaused, at);
    Impl::lockTransitionLocked(*this, LockMove::kTakeoverPaused, at, LockReasonForDesktop(s.console.Desktop));
  } else {
    s.lockPause = false;
    s.pausedIntent = {};
    s.lockedIdentity = {};
    s.unlockProofAt = Time();
    Impl::lockTransitionLocked(*this, LockMove::kStop, at, stopLockReason(cause.Path, cause.Err));
  }
  bool user_stop = IsUserStop(cause.Path);
  cause.ResumeDecision = (hard || session_ending) ? "retain-shutdown" : ResumeDecisionFor(cause.Path);
  bool retain_failure_dirty = cause.ResumeDecision == "retain-failure-dirty";
  if (retain_failure_dirty || (user_stop && !hard && !session_ending && s.policy.UnattendedStream)) {
    s.failureDirty = true;
  }
  cause.Proof = Impl::proofObservationLocked(s, at);

  s.denied = true;
  s.transition.End();
  s.revoke.Drop();
  s.sasSequence = 0;
  Impl::dropStreamReportsLocked(s);
  s.attendedLogon = {};
  s.attendedSelection = {};
  s.connections.clear();
  s.streamEnrollmentIndex.clear();
  s.management = false;
  if (!repetition) {
    if (s.generation == kMaxU64) {
      s.closed = true;
    } else {
      s.generation += 1;
    }
    s.stopSerial += 1;
    s.drainAck = false;
    s.cleanup = false;
    s.hard = false;
    s.reap_failed = false;
  }
  // The reap this stop runs: its own, or for a repetition none, except a bounded retry of a reap
  // that failed.
  std::optional<int> reap_retries;
  if (!repetition) {
    reap_retries = 0;
  } else if (idle_uncertain) {
    // No generation was served and no helper started since the last completed stop.
    s.drainAck = true;
    s.cleanup = true;
    s.hard = false;
  } else if (s.reap_failed) {
    s.reap_failed = false;
    reap_retries = kReapRetries;
  }
  s.nothing_to_clean = false;
  StopTask task;
  task.serial = s.stopSerial;
  uint64_t new_generation = s.generation;
  Instance runtime = s.contained ? s.runtime : Instance{};
  s.stopTransition += 1;
  task.identity = s.stopTransition;
  Impl::EnterPhaseLocked(s, Phase::kStopping, Awaited::kRuntimeDrain);
  s.leaseUntil = Time();
  s.visibilityAt = Time();
  s.durableOff = false;
  s.shutdownPending = session_ending;
  s.shutdownDeadline = session_ending ? at + 30s : Time();
  if (hard) s.closed = true;
  l.unlock();

  if (!repetition) {
    AssertMuReleased("Effects::Fence");
    effects_->Fence(new_generation);
    uint64_t serial = task.serial;
    After(3s, [this, serial, runtime, at] { Backstop(serial, runtime, at, at + 3s); });
    Effects* effects = effects_;
    Go([effects, runtime, new_generation] { effects->Cancel(runtime, new_generation); });
  }
  reportOFF(cause);
  task.hard = hard;
  task.session_ending = session_ending;
  task.repetition = repetition;
  task.lock_pause = lock_pause;
  task.retain_failure_dirty = retain_failure_dirty;
  task.user_stop = user_stop;
  task.path = cause.Path;
  Go([this, task] { OffCommit(task); });
  if (reap_retries) {
    uint64_t serial = task.serial;
    int retries = *reap_retries;
    Go([this, serial, retries] { HelperReap(serial, retries); });
  }
  return Ok();
}

void Authority::OffCommit(StopTask task) {
  // The stop was answered already: its OFF commit runs to the end under the authority's own
  // context, whatever became of the request that began it.
  const Context& ctx = own_.first;
  std::unique_lock<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (s.stopTransition != task.identity) return;
  Policy next = s.policy;
  bool plain_stop = !task.hard && !task.session_ending;
  bool keep_revision = task.repetition && task.user_stop && plain_stop && next.SelectedMode == kModeNativeRDP &&
                       !next.ResumeNativeRDP && next.OffRevision == next.Revision;
  if (!task.lock_pause && !keep_revision && next.Revision != kMaxU64) {
    next.Revision += 1;
    next.OffRevision = next.Revision;
  } else if (!task.lock_pause && !keep_revision) {
    next.OffRevision = next.Revision;
  }
  next.StreamEnabled = false;
  if (task.path == "unattended-disable") {
    next.UnattendedStream = false;
    next.UnattendedConsentVersion = 0;
  }
  if (task.user_stop && plain_stop) next.StreamConsentVersion = 0;
  bool clears_resume = plain_stop && !task.lock_pause && !task.retain_failure_dirty;
  bool had_resume = next.ResumeNativeRDP;
  if (clears_resume) next.ResumeNativeRDP = false;
  next.RunDirty = true;
  auto retain = [&] {
    if (!had_resume || !clears_resume || retainer_ == nullptr) return;
    AssertMuReleased("NativeRDPBootResumeRetainer::RetainNativeRDPBootResume");
    // Best effort: a failed record leaves sharing armed for the next boot, so the OFF commit still
    // goes ahead and the stop is made durable now.
    Status kept = retainer_->RetainNativeRDPBootResume(ctx, next);
    if (!kept) {
      OFFCause failed;
      failed.Path = "off-policy-commit";
      failed.Err = kept.error();
      reportOFF(failed);
    }
  };
  Status committed = Impl::CommitPolicy(*this, l, ctx, next, "off-policy-commit", retain);
  if (s.stopSerial == task.serial && s.stopTransition == task.identity) {
    if (!committed) {
      Impl::EnterPhaseLocked(s, Phase::kCleanupUncertain, Awaited::kOffPolicyCommit, committed.error());
    } else {
      s.policy = next;
      s.durableOff = true;
    }
  }
  l.unlock();
  pub.unlock();
  Finish(task.serial);
}

void Authority::HelperReap(uint64_t serial, int retries) {
  AssertMuReleased("Effects::ReapHelpers");
  Status reaped = effects_->ReapHelpers();
  if (!reaped) {
    OFFCause failed;
    failed.Path = "off-helper-reap";
    failed.Err = reaped.error();
    reportOFF(failed);
  }
  {
    MuLock l(mu_);
    State& s = *s_;
    if (s.stopSerial != serial) return;
    s.cleanup = reaped.has_value();
    if (!reaped) {
      Impl::EnterPhaseLocked(s, Phase::kCleanupUncertain, Awaited::kHelperReap, reaped.error());
      s.reap_failed = retries == 0;
    }
  }
  if (!reaped && retries > 0) {
    After(kReapRetryDelay, [this, serial, retries] { HelperReap(serial, retries - 1); });
    return;
  }
  Finish(serial);
}

void Authority::Backstop(uint64_t serial, Instance runtime, Time stopped_at, Time deadline) {
  // The backstop ends with its stop: a newer stop, the drain, or a start after the stop finished
  // (a start keeps the stop serial but clears the drain, and its runtime is not this stop's to kill).
  auto draining = [serial](const State& s) { return s.stopSerial == serial && !s.drainAck && s.denied; };
  bool closed;
  bool inherited;
  {
    MuLock l(mu_);
    const State& s = *s_;
    if (!draining(s)) return;
    closed = s.closed;
    inherited = s.inheritedDirty;
  }
  bool clean = false;
  if (closed && !inherited) {
    AssertMuReleased("Effects::CleanExited");
    clean = ZeroInst(runtime) || effects_->CleanExited(runtime, stopped_at, deadline);
  }
  {
    MuLock l(mu_);
    State& s = *s_;
    if (!draining(s)) return;
    s.hard = !clean;
  }
  if (!ZeroInst(runtime)) {
    AssertMuReleased("Effects::Exited");
    if (!effects_->Exited(runtime)) {
      Status killed = effects_->HardKill(runtime);
      OFFCause kill;
      kill.Path = "off-hard-kill";
      if (!killed) kill.Err = killed.error();
      reportOFF(kill);
    }
  }
  BackstopWatch(serial, runtime);
}

void Authority::BackstopWatch(uint64_t serial, Instance runtime) {
  AssertMuReleased("Effects::Exited");
  bool gone = ZeroInst(runtime) || effects_->Exited(runtime);
  {
    MuLock l(mu_);
    State& s = *s_;
    if (s.stopSerial != serial) return;
    if (!gone) {
      Impl::EnterPhaseLocked(s, Phase::kCleanupUncertain, Awaited::kCleanupObservation);
    } else {
      s.drainAck = true;
    }
  }
  if (gone) {
    Finish(serial);
  } else {
    After(100ms, [this, serial, runtime] { BackstopWatch(serial, runtime); });
  }
}

void Authority::Finish(uint64_t serial) {
  const Context& ctx = own_.first;
  std::unique_lock<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (s.stopSerial != serial || !s.denied || s.phase == Phase::kOff || s.phase == Phase::kPausedLocked || !s.drainAck ||
      !s.durableOff || !s.cleanup || s.shutdownPending) {
    return;
  }
  Policy clean = s.policy;
  clean.RunDirty = s.hard || s.inheritedDirty || s.failureDirty || s.lockPause;
  Status committed = Impl::CommitPolicy(*this, l, ctx, clean, "off-clean-commit");
  if (s.stopSerial != serial) return;
  if (!committed) {
    Impl::EnterPhaseLocked(s, Phase::kCleanupUncertain, Awaited::kCleanPolicyCommit, committed.error());
    return;
  }
  s.policy = clean;
  Time now = ctx.clock().Now();
  if (s.pausedIntent.Valid() && !s.hard && !s.failureDirty && !s.inheritedDirty && !s.closed) {
    Impl::EnterPhaseLocked(s, Phase::kPausedLocked, Awaited::kNone);
    Impl::lockTransitionLocked(*this, LockMove::kDrainPaused, now);
    Impl::recoverLockLocked(*this, now);
  } else {
    s.pausedIntent = {};
    Impl::EnterPhaseLocked(s, Phase::kOff, Awaited::kNone);
    s.management = false;
    Impl::lockTransitionLocked(*this, LockMove::kDrainOff, now);
  }
  s.cleanup = false;
  if (s.hard) {
    s.contained = false;
    s.runtime = {};
  }
}

// ---- Session ending and drain ----

Status Authority::SessionEnding(const Instance& badge, uint64_t generation) {
  MuLock l(mu_);
  State& s = *s_;
  bool unattended = !s.denied && Impl::unattendedIntentLocked(s) && !ZeroInst(badge) && badge == s.indicator &&
                    generation == s.generation;
  Frame bound = Impl::StreamFrame(s);
  l.unlock();
  if (unattended && BeginStreamTransitionFor(bound)) return Ok();
  OFFCause cause;
  cause.Path = "session-ending-pending";
  return stopTransitionWithCause(false, badge, generation, true, cause);
}

Status Authority::DrainAcknowledged(const Instance& runtime, uint64_t generation, bool drained, const ID16& epoch) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || ZeroInst(runtime) || !(runtime == s.runtime) || epoch != s.epoch || !drained) return Refused();
  if (generation != s.generation) return Fail(IPCError("request-stale-generation", ErrAuthorityRefused()));
  if (!s.denied || s.hard) return Refused();
  if (s.phase == Phase::kStreamTransition && s.transition.Pending()) {
    s.transition.ConnectorDrained();
    return Ok();
  }
  s.drainAck = true;
  uint64_t serial = s.stopSerial;
  l.unlock();
  Go([this, serial] { Finish(serial); });
  return Ok();
}

// ---- Phase watchdog ----

PhaseWatch::PhaseWatch(std::function<void(std::function<void()>)> go, std::function<void(const OFFCause&)> report)
    : go_(std::move(go)), report_(std::move(report)) {}

void PhaseWatch::Observe(Phase phase, Awaited awaited, const std::optional<Error>& err, Time now) {
  std::lock_guard<sync::RankedMutex> lock(mu_);
  bool changed = phase_ != phase;
  if (!changed && waits_ >= 8) return;
  if (busy_) return;
  if (!changed && awaited == Awaited::kNone) return;
  if (!changed && now - last_ < 2s) return;
  phase_ = phase;
  last_ = now;
  busy_ = true;
  OFFCause cause;
  if (changed) {
    waits_ = 0;
    cause.Path = "phase-progress";
  } else {
    waits_ += 1;
    cause.Path = "phase-wait";
  }
  cause.Phase = std::string(PhaseText(phase));
  cause.Awaited = std::string(AwaitedText(awaited));
  cause.Err = err;
  go_([this, cause] {
    report_(cause);
    std::lock_guard<sync::RankedMutex> lock(mu_);
    busy_ = false;
  });
}

// ---- Request watchdog ----

std::shared_ptr<PollWait> PollWait::newRequestWait(Clock& clock, TaskRunner& runner, Duration timeout,
                                                   std::string wait_path, std::string result_path,
                                                   std::function<void(const OFFCause&)> report) {
  std::shared_ptr<PollWait> w(new PollWait());
  w->step_ = "poll-request-body-read";
  w->runner_ = &runner;
  w->report_ = std::move(report);
  w->wait_path_ = std::move(wait_path);
  w->result_path_ = std::move(result_path);
  std::weak_ptr<PollWait> weak = w;
  std::lock_guard<std::mutex> lock(w->mu_);
  w->timer_ = clock.AfterFunc(timeout, [weak] {
    if (auto self = weak.lock()) self->Fire();
  });
  return w;
}

void PollWait::Step(std::string_view check) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return;
  step_ = machineservice::IsIPCCheck(check) ? std::string(check) : std::string(machineservice::kUnknownCheck);
}

void PollWait::Fire() {
  OFFCause cause;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (done_) return;
    stalled_ = true;
    cause.Path = wait_path_;
    cause.Err = IPCError(step_);
  }
  report_(cause);
}

void PollWait::Finish(const std::optional<Error>& err) {
  std::lock_guard<std::mutex> lock(mu_);
  if (done_) return;
  done_ = true;
  if (timer_) timer_->Stop();
  if (stalled_ && err) {
    OFFCause cause;
    cause.Path = result_path_;
    cause.Err = IPCError(step_, *err);
    auto report = report_;
    runner_->Go([report, cause] { report(cause); });
  }
}

}  // namespace kiv::host::authority
