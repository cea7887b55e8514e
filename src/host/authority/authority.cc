// Creation, the boot decision, attachment, the start transition, badge binding, visibility
// proofs, leases and runtime reports, and folding in console observations.
#include "host/authority/authority.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/crypto/crypto.h"
#include "base/sync/worker_group.h"
#include "host/authority/internal.h"
#include "host/machineservice/ipcfailure.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::ConsoleFacts;
using machineservice::ConsoleIdentity;
using machineservice::Endpoint;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::Frame;
using machineservice::IPCError;
using machineservice::Instance;
using machineservice::Mode;
using machineservice::Operation;
using streamtypes::StreamConsoleSnapshot;

namespace {

thread_local int t_mu_held = 0;

class ThreadTaskRunner final : public TaskRunner {
 public:
  void Go(std::function<void()> fn) override {
    group_.Go([fn = std::move(fn)](Context) { fn(); });
  }

 private:
  sync::WorkerGroup group_;
};

}  // namespace

void NoteMuHeld(int delta) { t_mu_held += delta; }

void AssertMuReleased(const char* what) {
#if KIV_DEBUG_CHECKS
  if (t_mu_held != 0) {
    std::fprintf(stderr, "sharing authority: %s called with the state lock held\n", what);
    std::abort();
  }
#else
  (void)what;
#endif
}

std::unique_ptr<TaskRunner> NewThreadTaskRunner() { return std::make_unique<ThreadTaskRunner>(); }

uint32_t PhaseNumber(std::string_view phase) {
  std::optional<Phase> named = PhaseOf(phase);
  return named ? PhaseNumber(*named) : 8;
}

Frame Impl::StreamFrame(const Authority::State& s) {
  Frame f;
  f.Mode = kModeStream;
  f.Epoch = s.epoch;
  f.Revision = s.policy.Revision;
  f.Generation = s.generation;
  return f;
}

Snapshot Impl::SnapshotLocked(const Authority::State& s) {
  Snapshot out;
  out.Epoch = s.epoch;
  out.Revision = s.policy.Revision;
  out.Generation = s.generation;
  out.Mode = s.policy.SelectedMode;
  out.Phase = std::string(PhaseText(s.phase));
  out.Resume = s.policy.ResumeNativeRDP;
  out.Serving = !s.denied;
  return out;
}

// ---- Creation ----

Authority::Authority(PolicyStore* store, Effects* effects, const Policy& policy, Clock& clock, TaskRunner& runner,
                     std::unique_ptr<TaskRunner> owned_runner)
    : s_(std::make_unique<State>()),
      store_(store),
      effects_(effects),
      off_reporter_(dynamic_cast<OFFReporter*>(effects)),
      lock_reporter_(dynamic_cast<LockReporter*>(effects)),
      generation_reaper_(dynamic_cast<StreamGenerationReaper*>(effects)),
      retainer_(dynamic_cast<NativeRDPBootResumeRetainer*>(store)),
      clock_(&clock),
      own_(WithCancel(Context::Background(clock))),
      owned_runner_(std::move(owned_runner)),
      runner_(&runner),
      alive_(std::make_shared<Alive>()) {
  State& s = *s_;
  s.policy = policy;
  s.durableOff = !policy.ResumeNativeRDP;
  s.inheritedDirty = policy.RunDirty;
  s.auditOrigin = clock.Now();
  s.audit_origin_mono = clock.Monotonic();
  if (off_reporter_ != nullptr) {
    OFFReporter* r = off_reporter_;
    phase_watch_ = std::make_unique<PhaseWatch>([this](std::function<void()> fn) { Go(std::move(fn)); },
                                                [r](const OFFCause& c) { r->ReportOFF(c); });
  }
  if (lock_reporter_ != nullptr) {
    s.lockAudit = std::make_unique<LockAuditQueue>();
    s.lockAudit->report = lock_reporter_;
  }
}

Result<std::unique_ptr<Authority>> Authority::NewAuthority(PolicyStore* store, Effects* effects, const Policy& policy,
                                                           AuthorityOptions options) {
  if (!Valid(policy) || store == nullptr || effects == nullptr) return Fail(ErrAuthorityRefused());
  ID16 epoch{};
  if (options.random) {
    Status st = options.random(std::span<uint8_t>(epoch));
    if (!st) return Fail(st.error());
  } else {
    crypto::RandomFill(std::as_writable_bytes(std::span<uint8_t>(epoch)));
  }
  Clock& clock = options.clock != nullptr ? *options.clock : SystemClock();
  std::unique_ptr<TaskRunner> owned;
  TaskRunner* runner = options.runner;
  if (runner == nullptr) {
    owned = NewThreadTaskRunner();
    runner = owned.get();
  }
  std::unique_ptr<Authority> a(new Authority(store, effects, policy, clock, *runner, std::move(owned)));
  a->s_->epoch = epoch;
  return a;
}

Authority::~Authority() {
  {
    std::unique_lock<std::mutex> lock(alive_->mu);
    alive_->on = false;
    alive_->cv.wait(lock, [this] { return alive_->running == 0; });
  }
  own_.second();
  owned_runner_.reset();
}

void Authority::Go(std::function<void()> fn) {
  std::shared_ptr<Alive> alive = alive_;
  runner_->Go([alive, fn = std::move(fn)] {
    {
      std::lock_guard<std::mutex> lock(alive->mu);
      if (!alive->on) return;
      ++alive->running;
    }
    fn();
    std::lock_guard<std::mutex> lock(alive->mu);
    --alive->running;
    alive->cv.notify_all();
  });
}

void Authority::After(Duration d, std::function<void()> fn) {
  std::shared_ptr<Alive> alive = alive_;
  clock_->AfterFunc(d, [this, alive, fn = std::move(fn)]() mutable {
    {
      std::lock_guard<std::mutex> lock(alive->mu);
      if (!alive->on) return;
      ++alive->running;
    }
    Go(std::move(fn));
    std::lock_guard<std::mutex> lock(alive->mu);
    --alive->running;
    alive->cv.notify_all();
  });
}

void Authority::reportOFF(const OFFCause& cause) {
  if (off_reporter_ == nullptr) return;
  OFFReporter* r = off_reporter_;
  Go([r, cause] {
    AssertMuReleased("ReportOFF");
    r->ReportOFF(cause);
  });
}

Snapshot Authority::GetSnapshot() {
  MuLock l(mu_);
  return Impl::SnapshotLocked(*s_);
}

Policy Authority::CurrentPolicy() {
  MuLock l(mu_);
  return s_->policy;
}

ConsoleFacts Authority::ConsoleNow() {
  MuLock l(mu_);
  return s_->console;
}

Status Authority::Attach(const Instance& runtime) {
  MuLock l(mu_);
  State& s = *s_;
  if (runtime.PID == 0 || runtime.Start == 0 || s.contained || s.closed || StopOwned(s.phase)) return Refused();
  s.runtime = runtime;
  s.contained = true;
  s.transition.RuntimeAttached(runtime);
  return Ok();
}

// ---- Boot ----

Status Authority::Boot(const Context& ctx) {
  MuLock l(mu_);
  State& s = *s_;
  Mode mode = s.policy.SelectedMode;
  bool unattended = Impl::persistedUnattendedLocked(s);
  std::string decision;
  if (s.updateFence.Held()) {
    decision = "update-validation";
  } else if ((!s.policy.ResumeNativeRDP && !unattended) || (unattended && s.policy.StreamConsentVersion == 0)) {
    decision = "disabled";
  } else if (s.policy.MigrationIncomplete) {
    decision = "migration-incomplete";
  } else {
    decision = "resume";
  }
  l.unlock();
  Status result = Ok();
  if (decision == "resume") {
    result = unattended ? bootUnattendedStream(ctx) : start(ctx, kModeNativeRDP, true, ConsoleIdentity{}, true);
  }
  OFFCause cause;
  cause.Path = "boot-decision";
  cause.BootMode = mode;
  cause.BootReason = decision;
  if (!result) {
    cause.BootReason = "start-refused";
    cause.Err = result.error();
  }
  reportOFF(cause);
  return result;
}

// ---- Start ----

Status Authority::Start(const Context& ctx, Mode mode, bool resume, const ConsoleIdentity& identity) {
  {
    MuLock l(mu_);
    const State& s = *s_;
    if (!s.console.Certain || !s.console.Usable || !(s.console.Identity == identity) || !identity.Valid() ||
        (mode != kModeNativeRDP && mode != kModeLocalVNC)) {
      return Refused();
    }
  }
  return start(ctx, mode, resume, identity, false);
}

Status Authority::StartAttendedStream(const Context& ctx, const ConsoleIdentity& identity) {
  return start(ctx, kModeStream, false, identity, false);
}

Status Authority::start(const Context& ctx, Mode mode, bool resume, const ConsoleIdentity& identity, bool boot) {
  if (mode != kModeNativeRDP && mode != kModeStream && mode != kModeLocalVNC) return Refused();
  if (resume && mode != kModeNativeRDP) return Refused();
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  auto console_matches = [&] {
    return s.console.Certain && s.console.Usable && identity.Valid() && s.console.Identity == identity;
  };
  if (!boot && !console_matches()) return Refused();
  bool started = s.phase == Phase::kNotificationBlocked || s.phase == Phase::kRegistering ||
                 s.phase == Phase::kWaitingForPairing;
  if (!boot && !s.denied && s.contained && !s.closed && !s.management && !s.policy.MigrationIncomplete && started &&
      (s.lockState == ScreenLock::kWaitBadge || s.lockState == ScreenLock::kOnVisible) && mode == s.policy.SelectedMode &&
      resume == s.policy.ResumeNativeRDP) {
    return Ok();
  }
  if (s.updateFence.Held() || s.transition.FencesPending() || !s.denied || !s.contained || s.closed ||
      s.phase != Phase::kOff || s.policy.MigrationIncomplete || s.management || s.policy.Revision == kMaxU64 ||
      s.generation == kMaxU64) {
    return Refused();
  }
  if (mode == kModeStream) {
    bool scope = s.policy.Scope == kScopeAttendedStream || s.policy.Scope == kScopeUnattendedStream;
    if (!scope || !console_matches()) return Refused();
  }
  if (Status live = ctx.Check(); !live) return live;
  Policy next = s.policy;
  next.Revision += 1;
  next.StreamEnabled = mode == kModeStream;
  if (mode == kModeStream) next.StreamConsentVersion = 1;
  next.UnattendedStream = false;
  next.UnattendedConsentVersion = 0;
  next.SelectedMode = mode;
  next.ResumeNativeRDP = resume;
  next.RunDirty = true;
  uint64_t serial = s.stopSerial;
  Impl::EnterPhaseLocked(s, Phase::kChecking, Awaited::kPolicyCommit);
  Status committed = Impl::CommitPolicy(*this, l, ctx, next);
  if (!committed) {
    Impl::StartCommitFailedLocked(s, serial, Awaited::kPolicyCommit, committed.error());
    return committed;
  }
  s.policy = next;
  if (s.stopSerial != serial || s.closed || (mode == kModeStream && !console_matches())) return Refused();

  Time now = ctx.clock().Now();
  s.attendedLogon = {};
  s.attendedSelection = {};
  if (mode == kModeStream) {
    s.attendedLogon = identity;
    const StreamConsoleSnapshot& obs = s.servingObservation;
    if (streamObservationFreshWithin(now, 10s, obs) && obs.facts.session == identity.Session &&
        obs.facts.state == streamtypes::kConsoleStateUnlocked) {
      s.attendedSelection = obs;
    }
  }
  s.connections.clear();
  s.streamEnrollmentIndex.clear();
  s.generation += 1;
  s.failureDirty = false;
  s.pausedIntent = {};
  s.lockedIdentity = {};
  s.lockPause = false;
  s.unlockProofAt = Time();
  s.resumedLock = false;
  Impl::lockTransitionLocked(*this, LockMove::kStart, now);
  s.proofTrace = ProofTrace{};
  s.lastAccepted.reset();
  s.lastAcceptedAt = Time();
  s.inheritedDirty = false;
  s.drainAck = false;
  s.durableOff = false;
  s.cleanup = false;
  s.hard = false;
  s.denied = false;
  s.waitingPair = false;
  Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
  s.indicator = {};
  s.indicatorWindow = 0;
  s.visibilityAt = Time();
  s.visibilitySequence = 0;
  s.leaseUntil = Time();
  s.ackSequence = 0;
  s.lastIssued = 0;
  s.indicatorBoundAt = Time();
  s.desktopWaitAt = Time();
  s.bootProofAt = boot ? now : Time();
  return Ok();
}

// ---- Badge binding ----

Status Authority::bindIndicator(const Instance& badge, const ConsoleIdentity& identity, uint64_t generation,
                                bool await_desktop) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.denied || !s.console.Certain || !s.console.Usable || !(s.console.Identity == identity) ||
      generation != s.generation || badge.PID == 0 || badge.Start == 0 || !ZeroInst(s.indicator)) {
    return Refused();
  }
  Time now = clock_->Now();
  s.indicator = badge;
  s.indicatorWindow = 0;
  s.desktopWaitAt = Time();
  if (await_desktop) {
    s.desktopWaitAt = now;
    s.indicatorBoundAt = Time();
  } else {
    s.indicatorBoundAt = now;
  }
  return Ok();
}

Status Authority::BindIndicatorAwaitDesktop(const Instance& badge, const ConsoleIdentity& identity,
                                            uint64_t generation) {
  return bindIndicator(badge, identity, generation, true);
}

Status Authority::DesktopReady(const Instance& badge, uint64_t generation, Time at) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.denied || ZeroInst(badge) || !(badge == s.indicator) || generation != s.generation || !s.console.Certain ||
      !s.console.Usable || s.desktopWaitAt.IsZero() || !s.indicatorBoundAt.IsZero() || at >= s.desktopWaitAt + 90s ||
      (!s.unlockProofAt.IsZero() && at >= s.unlockProofAt + 2s)) {
    return Refused();
  }
  s.indicatorBoundAt = at;
  return Ok();
}

Duration Authority::DesktopReadinessRemaining(const Instance& badge, uint64_t generation, Time now) {
  MuLock l(mu_);
  const State& s = *s_;
  if (s.denied || ZeroInst(badge) || !(badge == s.indicator) || generation != s.generation || !s.console.Certain ||
      !s.console.Usable || s.desktopWaitAt.IsZero() || !s.indicatorBoundAt.IsZero()) {
    return Duration::zero();
  }
  Duration left = s.desktopWaitAt + 90s - now;
  if (!s.unlockProofAt.IsZero()) left = std::min(left, s.unlockProofAt + 2s - now);
  return left > Duration::zero() ? left : Duration::zero();
}

Duration Authority::FirstProofRemaining(const Instance& badge, uint64_t generation, Time now) {
  MuLock l(mu_);
  const State& s = *s_;
  if (s.denied || ZeroInst(badge) || !(badge == s.indicator) || generation != s.generation || !s.console.Certain ||
      !s.console.Usable || !s.visibilityAt.IsZero() || s.indicatorBoundAt.IsZero()) {
    return Duration::zero();
  }
  Duration left = s.indicatorBoundAt + 2s - now;
  if (!s.unlockProofAt.IsZero()) left = std::min(left, s.unlockProofAt + 2s - now);
  return left > Duration::zero() ? left : Duration::zero();
}

// ---- Visibility proofs ----

Status Authority::Visible(const Instance& badge, uint64_t generation, uint64_t sequence, uint64_t window,
                          bool visible, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  bool bound = !ZeroInst(s.indicator) && badge == s.indicator;
  bool refused_visibility = s.policy.SelectedMode != kModeStream && !visible && !s.denied && bound &&
                            s.console.Certain && s.console.Usable && generation == s.generation;
  std::optional<Error> failure;
  if (!s.unlockProofAt.IsZero() && now >= s.unlockProofAt + 2s) {
    failure = badgeRefusal("first-proof-budget", "fresh", "expired");
  } else if (s.denied) {
    failure = badgeRefusal("authority-serving", "yes", "no");
  } else if (!bound) {
    failure = badgeRefusal("indicator-instance", "self", "other");
  } else if (!s.console.Certain) {
    failure = badgeRefusal("console-certain", "yes", "no");
  } else if (!s.console.Usable) {
    failure = badgeRefusal("console-usable", "yes", "no");
  } else if (generation != s.generation) {
    failure = badgeRefusal("generation-current", "yes", "no");
  } else if (s.indicatorBoundAt.IsZero()) {
    failure = badgeRefusal("desktop-readiness", "ready", "pending");
  } else if (s.visibilityAt.IsZero() && now >= s.indicatorBoundAt + 2s) {
    failure = badgeRefusal("first-proof-budget", "fresh", "expired");
  } else if (sequence <= s.visibilitySequence) {
    failure = badgeRefusal("visibility-sequence", "fresh", "replayed");
  } else if (window == 0) {
    failure = badgeRefusal("indicator-window", "yes", "no");
  } else if (s.indicatorWindow != 0 && window != s.indicatorWindow) {
    failure = badgeRefusal("indicator-window", "exact", "different");
  }
  if (!failure && visible) {
    s.visibilityAt = now;
    s.visibilitySequence = sequence;
    s.indicatorWindow = window;
    s.proofTrace.Add("accepted", sequence, now);
    s.lastAcceptedAt = now;
    ProofObservation obs;
    obs.Indicator = badge;
    obs.Window = window;
    obs.Generation = s.generation;
    obs.Sequence = sequence;
    obs.AcceptedAtMS = now.UnixMillis();
    s.lastAccepted = obs;
    s.bootProofAt = Time();
    Impl::lockTransitionLocked(*this, LockMove::kReproof, now);
    s.unlockProofAt = Time();
  }
  uint64_t current_generation = s.generation;
  l.unlock();
  if (refused_visibility) {
    Error err = failure ? *failure : badgeRefusal("visible-report", "yes", "no");
    Error wrapped = IPCError("session-visible-authority", err);
    OFFCause cause;
    cause.Path = "indicator-report-failed";
    cause.Err = err;
    (void)stopWithCause(false, badge, current_generation, cause);
    return Fail(wrapped);
  }
  if (failure) return Fail(IPCError("session-visible-authority", *failure));
  return Ok();
}

// ---- Leases ----

Result<Authority::Lease> Authority::IssueCurrent(const Instance& runtime, Time now, bool notice_committed,
                                                 bool summary_displayed, const Frame& request) {
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::FrameCurrent(s, request)) return Fail(IPCError("lease-request-binding"));
  bool stream = s.policy.SelectedMode == kModeStream;
  auto refuse = [&](std::string_view check, Awaited awaited) -> Result<Lease> {
    Error err = IPCError(check);
    Impl::EnterPhaseLocked(s, s.phase, awaited, err);
    return Fail(err);
  };
  if (s.denied || (!stream && s.lockState == ScreenLock::kReconciling)) return Fail(IPCError("lease-authority"));
  if (!s.contained || !(runtime == s.runtime)) return refuse("lease-runtime", Awaited::kRuntimeInstance);
  if (!s.policy.RunDirty) return refuse("lease-policy", Awaited::kPolicyCommit);
  if (!stream && !s.console.Certain) return refuse("lease-console", Awaited::kConsoleFacts);
  if (!stream && !s.bootProofAt.IsZero()) return refuse("lease-indicator", Awaited::kIndicatorReport);
  if (stream && (!Impl::streamServingLocked(s, now, false) ||
                 (s.policy.UnattendedStream && ZeroInst(s.streamReady)))) {
    return refuse("lease-opt-in", Awaited::kStreamReadiness);
  }
  if (!stream && s.console.Usable &&
      (ZeroInst(s.indicator) || s.visibilityAt.IsZero() || now - s.visibilityAt >= 2s || now < s.visibilityAt)) {
    return refuse("lease-indicator", Awaited::kIndicatorReport);
  }
  if (!stream && !s.console.Usable && !(s.policy.SelectedMode == kModeNativeRDP && s.policy.ResumeNativeRDP)) {
    return refuse("lease-opt-in", Awaited::kUnattendedOptIn);
  }
  // Sharing is tied to a visible notice: no lease before the runtime has committed the notices
  // of this generation, nor while the console shows fewer of them than the runtime raised.
  if (!notice_committed) return refuse("lease-notice", Awaited::kNoticeCommit);
  if (!summary_displayed) return refuse("lease-summary", Awaited::kSummaryDisplay);
  if (s.lastIssued != 0 && s.ackSequence != s.lastIssued) return refuse("lease-ack", Awaited::kLeaseAck);
  if (s.lastIssued == kMaxU64) return refuse("lease-sequence", Awaited::kLeaseSequence);
  s.lastIssued += 1;
  if (s.leaseUntil.IsZero()) s.leaseUntil = now + 5s;
  if (s.phase == Phase::kReady || s.phase == Phase::kConnected) {
    Impl::EnterPhaseLocked(s, s.phase, Awaited::kNone);
  } else if (s.phase != Phase::kWaitingForPairing) {
    Impl::EnterPhaseLocked(s, Phase::kRegistering, Awaited::kSignalRegistration);
  }
  return Lease{s.lastIssued, Impl::SnapshotLocked(s)};
}

Status Authority::Acknowledge(const Instance& runtime, uint64_t generation, uint64_t sequence, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.denied || !s.contained || !(runtime == s.runtime) || generation != s.generation || sequence != s.lastIssued ||
      sequence == 0 || sequence == s.ackSequence || s.leaseUntil.IsZero() || now >= s.leaseUntil) {
    return Refused();
  }
  s.ackSequence = sequence;
  s.leaseUntil = now + 5s;
  return Ok();
}

Status Authority::RuntimeStatus(const Instance& runtime, uint64_t generation, bool serving, uint64_t connections) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.denied || !s.contained || !(runtime == s.runtime) || generation != s.generation || connections > 1024) {
    return Refused();
  }
  if (serving) {
    if (s.waitingPair && s.management) return Refused();
    s.waitingPair = false;
    Impl::EnterPhaseLocked(s, connections >= 1 ? Phase::kConnected : Phase::kReady, Awaited::kNone);
  } else if (s.phase == Phase::kReady || s.phase == Phase::kConnected || s.phase == Phase::kWaitingForPairing) {
    Impl::EnterPhaseLocked(s, Phase::kRegistering, Awaited::kSignalRegistration);
  }
  return Ok();
}

Status Authority::RuntimeWaitingPair(const Instance& runtime, uint64_t generation, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  Mode m = s.policy.SelectedMode;
  if (s.denied || (m != kModeNativeRDP && m != kModeStream && m != kModeLocalVNC) || !s.contained ||
      !(runtime == s.runtime) || generation != s.generation || s.lastIssued == 0 || s.lastIssued != s.ackSequence ||
      s.leaseUntil.IsZero() || now >= s.leaseUntil) {
    return Refused();
  }
  Impl::EnterPhaseLocked(s, Phase::kWaitingForPairing, Awaited::kPairing);
  s.waitingPair = true;
  return Ok();
}

void Authority::AwaitLease(Awaited step, const std::optional<Error>& step_error, const Frame& request) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.denied || !Impl::FrameCurrent(s, request)) return;
  Impl::EnterPhaseLocked(s, s.phase, step, step_error);
}

bool Authority::FirstPublicationPending() {
  MuLock l(mu_);
  return s_->lastIssued == 0;
}

// ---- Console observations ----

void Authority::ReconcileObserved(const std::optional<Error>& observation_error, const ConsoleFacts& facts) {
  MuLock l(mu_);
  State& s = *s_;
  Time now = clock_->Now();
  const ConsoleFacts& n = facts;
  if ((!n.Certain || observation_error) && s.policy.SelectedMode == kModeStream &&
      s.attendedSelection.generation != 0 && Impl::attendedStreamSelectionCurrentLocked(s, now)) {
    return;
  }
  ConsoleFacts o = s.console;
  s.console = n;
  bool unattended_active = Impl::persistedUnattendedLocked(s) && s.policy.RunDirty && !s.inheritedDirty &&
                           !s.failureDirty;
  if (unattended_active && n.Certain && n.Usable && n.Desktop == kDesktopDefault) s.attendedLogon = n.Identity;

  bool changed = !(n.Identity == o.Identity) || n.Usable != o.Usable;
  if (changed || n.Certain != o.Certain) s.consoleTransition = now;
  if (changed) Impl::dropIndicatorLocked(s);
  bool paused = s.pausedIntent.Valid();
  if (paused && (!n.Certain || !(n.Identity == s.pausedIntent))) s.pausedIntent = {};
  bool paused_user_changed = paused && n.Certain && !(n.Identity == o.Identity);

  bool serving = !s.denied;
  bool native = s.policy.SelectedMode == kModeNativeRDP;
  bool lock_pause = serving && native && n.Certain && !n.Usable && !s.policy.ResumeNativeRDP;
  bool uncertain_loss = (serving || paused) && !n.Certain && !unattended_active;
  if (!n.Certain || !(n.Identity == s.lockedIdentity)) s.lockedIdentity = {};

  if (serving && native && n.Certain && !n.Usable && s.policy.ResumeNativeRDP) {
    if (s.lockState != ScreenLock::kOnLockedRDP) {
      if (o.Usable && o.Identity.Valid() && o.Identity == n.Identity && !s.lastAcceptedAt.IsZero() &&
          s.lastAccepted && s.lastAccepted->Generation == s.generation) {
        s.lockedIdentity = n.Identity;
      }
      Impl::lockTransitionLocked(*this, LockMove::kLockRetained, now);
      Impl::lockTransitionLocked(*this, LockMove::kTakeoverRetained, now, LockReasonForDesktop(n.Desktop));
    }
    Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
    s.unlockProofAt = Time();
  }
  if (serving && n.Certain && n.Usable && changed) {
    if (s.lockState == ScreenLock::kOnLockedRDP && s.lockedIdentity.Valid() && s.lockedIdentity == n.Identity) {
      Impl::beginUnlockLocked(*this, now, false);
    } else {
      Impl::beginLogonLocked(*this, now);
    }
  }
  Impl::recoverLockLocked(*this, now);

  if (!s.denied && unattended_active && n.Certain && (changed || n.Desktop != o.Desktop)) {
    Frame bound = Impl::StreamFrame(s);
    l.unlock();
    BeginStreamTransitionFor(bound);
    return;
  }
  bool mode_stop = false;
  if (!s.denied && !unattended_active) {
    if (s.policy.SelectedMode == kModeStream) {
      mode_stop = !(n.Identity == o.Identity) ||
                  (!Impl::attendedStreamSelectionCurrentLocked(s, now) && (!n.Usable || changed));
    } else if (s.policy.SelectedMode == kModeLocalVNC) {
      mode_stop = !n.Usable || changed;
    }
  }
  l.unlock();
  if (uncertain_loss || mode_stop || paused_user_changed) {
    OFFCause cause;
    cause.Path = n.Certain ? "console-invalidated" : "console-uncertain";
    cause.Err = observation_error;
    (void)StopWithCause(false, cause);
  } else if (lock_pause) {
    OFFCause cause;
    cause.Path = "screen-lock-pause";
    (void)StopWithCause(false, cause);
  }
}

ConsoleFacts ReconcileRequestConsole(Endpoint endpoint, Operation operation, Authority& authority,
                                     const std::function<Result<ConsoleFacts>()>& observe) {
  if (endpoint == Endpoint::Ruri && (operation == machineservice::kOpDrainAck || operation == machineservice::kOpLinkSync)) {
    return {};
  }
  Result<ConsoleFacts> observed = observe();
  if (!observed) {
    authority.ReconcileObserved(observed.error(), ConsoleFacts{});
    return {};
  }
  authority.ReconcileObserved(std::nullopt, *observed);
  return *observed;
}

// ---- Proof trace ----

void Authority::ProofStep(const Instance& badge, uint64_t generation, uint64_t sequence, std::string_view stage) {
  MuLock l(mu_);
  State& s = *s_;
  if (ZeroInst(badge) || !(badge == s.indicator) || generation != s.generation || s.denied) return;
  s.proofTrace.Add(stage, sequence, clock_->Now());
}

void Authority::ObserveTransition(std::string_view step) {
  MuLock l(mu_);
  s_->observedTransition = std::string(ProofStage(step));
  s_->transitionAt = clock_->Now();
}

namespace {

int64_t startupRemaining(Time start, Duration limit, Time now) {
  if (start.IsZero()) return -1;
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - now).count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

ProofObservation Impl::proofObservationLocked(const Authority::State& s, Time now) {
  ProofObservation p = s.lastAccepted.value_or(ProofObservation{});
  p.UnattendedConsent = s.policy.SelectedMode == kModeStream && s.policy.UnattendedStream;
  p.StreamConsoleRemainingMS = startupRemaining(s.streamConsoleAt, 30s, now);
  p.StreamAgentRemainingMS = startupRemaining(s.streamAgentAt, 25s, now);
  p.StreamNotifierRemainingMS = startupRemaining(s.streamNotifierAt, 10s, now);
  p.AtMS = now.UnixMillis();
  p.Certain = s.console.Certain;
  p.Usable = s.console.Usable;
  p.Trace = s.proofTrace;
  p.Transition = s.observedTransition;
  p.CurrentIndicator = s.indicator;
  p.CurrentGeneration = s.generation;
  p.CurrentWindow = s.indicatorWindow;
  if (!s.lastAcceptedAt.IsZero()) {
    int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastAcceptedAt).count();
    p.AgeMS = age < 0 ? 0 : age;
  }
  p.ConsoleTransitionMS = s.consoleTransition.IsZero() ? 0 : s.consoleTransition.UnixMillis();
  p.TransitionMS = s.transitionAt.IsZero() ? 0 : s.transitionAt.UnixMillis();
  return p;
}

}  // namespace kiv::host::authority
