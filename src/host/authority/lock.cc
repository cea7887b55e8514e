// Screen-lock states: transitions, their audit queue, unlock, logon and automatic resume.
#include "host/authority/authority.h"
#include "host/authority/internal.h"

namespace kiv::host::authority {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::NoticeSummary;
using streamtypes::DesktopClass;
using streamtypes::kDesktopAccessDenied;
using streamtypes::kDesktopSecure;
using streamtypes::kDesktopSecureSaver;

std::string_view DesktopName(DesktopClass d) {
  switch (d) {
    case kDesktopDefault: return "default";
    case kDesktopSecure: return "secure";
    case kDesktopSecureSaver: return "secure-saver";
    case kDesktopAccessDenied: return "access-denied";
    default: return "unknown";
  }
}

std::string_view LockReasonForDesktop(DesktopClass d) {
  if (d == kDesktopSecureSaver) return "secure-saver";
  if (d == kDesktopSecure) return "secure-desktop";
  return "lock-takeover";
}

std::string stopLockReason(std::string_view path, const std::optional<Error>& err) {
  if (path == "console-uncertain") {
    if (err) {
      if (const ConsoleObservationError* c = As<ConsoleObservationError>(*err)) {
        if (c->Reason == "unknown-desktop" || c->Reason == "desktop-access-denied" ||
            c->Reason == "classification-timeout") {
          return c->Reason;
        }
      }
    }
    return "classification-uncertain";
  }
  if (path == "unlock-badge-timeout" || path == "indicator-report-failed" || path == "indicator-visibility-expired" ||
      path == "indicator-first-report-timeout") {
    return "badge-failure";
  }
  if (path == "desktop-reconcile-timeout") return "classification-timeout";
  if (path == "lock-helper-reap-uncertain") return "classification-uncertain";
  if (path == "notification-storage-failed") return "notice-failure";
  return "stop";
}

LockObservation Impl::ObservationLocked(const Authority::State& s, std::string_view reason, ScreenLock next,
                                        std::string_view drain, Time now) {
  LockObservation o;
  o.Target = s.policy.SelectedMode;
  o.Reason = std::string(reason);
  o.Prior = std::string(ScreenLockText(s.lockState));
  o.Next = std::string(ScreenLockText(next));
  o.Desktop = std::string(DesktopName(s.console.Desktop));
  o.Drain = std::string(drain);
  o.Decision = "preserved";
  o.UTCMS = now.UnixMillis();
  int64_t mono = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.auditOrigin).count();
  o.MonotonicMS = mono < 0 ? 0 : mono;
  o.Session = s.console.Identity.Session;
  o.Logon = s.console.Identity.Logon;
  o.Revision = s.policy.Revision;
  o.Generation = s.generation;
  bool opt_in = s.policy.ResumeNativeRDP || (s.policy.SelectedMode == kModeStream && s.policy.UnattendedStream);
  o.OptIn = opt_in;
  o.Resume = opt_in;
  if (!s.lastAcceptedAt.IsZero()) {
    int64_t age = std::chrono::duration_cast<std::chrono::milliseconds>(now - s.lastAcceptedAt).count();
    o.ProofAgeMS = age < 0 ? 0 : age;
  }
  o.AdmissionFence = LockFencesAdmission(next);
  return o;
}

void Impl::QueueAuditLocked(Authority& a, LockObservation obs) {
  LockAuditQueue* q = a.s_->lockAudit.get();
  if (q == nullptr) return;
  OFFCause cause;
  cause.Path = "lock-transition";
  cause.Lock = std::move(obs);
  bool start = false;
  {
    std::lock_guard<sync::RankedMutex> lock(q->mu);
    if (q->queue.size() >= 16) {
      q->queue.pop_front();
      q->dropped += 1;
    }
    q->queue.push_back(std::move(cause));
    if (!q->busy) {
      q->busy = true;
      start = true;
    }
  }
  if (!start) return;
  a.Go([q] {
    for (;;) {
      OFFCause next;
      {
        std::lock_guard<sync::RankedMutex> lock(q->mu);
        if (q->queue.empty()) {
          q->busy = false;
          return;
        }
        next = std::move(q->queue.front());
        q->queue.pop_front();
        next.Lock->Dropped = q->dropped;
        q->dropped = 0;
      }
      AssertMuReleased("ReportLock");
      q->report->ReportLock(next);
    }
  });
}

void Impl::lockTransitionLocked(Authority& a, LockMove move, Time now, std::string_view reason) {
  Authority::State& s = *a.s_;
  std::optional<LockStep> step = LockTransition(s.lockState, move);
  if (!step) return;
  if (step->next == ScreenLock::kReconciling) {
    if (s.lockState != ScreenLock::kReconciling) s.reconcileAt = now;
  } else {
    s.reconcileAt = Time();
  }
  if (!step->recorded) {
    s.lockState = step->next;
    return;
  }
  if (!step->reason.empty()) reason = step->reason;
  LockObservation obs = ObservationLocked(s, reason, step->next, step->drain, now);
  if (step->next == ScreenLock::kOff) {
    if (reason == "stop") {
      obs.Decision = "clear-stop";
    } else if (reason == "badge-failure" || reason == "notice-failure") {
      obs.Decision = "clear-visibility-failure";
    } else if (reason == "unknown-desktop" || reason == "desktop-access-denied" || reason == "classification-timeout" ||
               reason == "classification-uncertain") {
      obs.Decision = "retain-failure-dirty";
    }
  }
  s.lockState = step->next;
  QueueAuditLocked(a, std::move(obs));
}

void Impl::dropIndicatorLocked(Authority::State& s) {
  s.indicator = {};
  s.indicatorWindow = 0;
  s.visibilityAt = Time();
  s.visibilitySequence = 0;
  s.indicatorBoundAt = Time();
  s.desktopWaitAt = Time();
}

void Impl::beginUnlockLocked(Authority& a, Time now, bool resumed) {
  Authority::State& s = *a.s_;
  s.lockedIdentity = {};
  dropIndicatorLocked(s);
  s.unlockProofAt = now;
  s.resumedLock = resumed;
  Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
  lockTransitionLocked(a, LockMove::kUnlock, now);
}

void Impl::beginLogonLocked(Authority& a, Time now) {
  Authority::State& s = *a.s_;
  dropIndicatorLocked(s);
  s.unlockProofAt = Time();
  s.lockedIdentity = {};
  s.leaseUntil = Time();
  s.ackSequence = 0;
  s.lastIssued = 0;
  if (s.policy.SelectedMode == kModeStream || s.bootProofAt.IsZero()) s.bootProofAt = now;
  s.resumedLock = false;
  Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
  lockTransitionLocked(a, LockMove::kLogon, now);
}

void Impl::recoverLockLocked(Authority& a, Time now) {
  Authority::State& s = *a.s_;
  if (s.phase != Phase::kPausedLocked || !s.pausedIntent.Valid() || !s.console.Certain || !s.console.Usable ||
      !(s.console.Identity == s.pausedIntent) || s.closed || s.hard || s.failureDirty || s.management ||
      s.policy.MigrationIncomplete) {
    return;
  }
  s.pausedIntent = {};
  s.lockPause = false;
  s.denied = false;
  s.leaseUntil = Time();
  s.ackSequence = 0;
  s.lastIssued = 0;
  s.bootProofAt = Time();
  beginUnlockLocked(a, now, true);
}

void Impl::beginDesktopReconcileLocked(Authority& a, const Instance& badge, uint64_t generation, Time now) {
  Authority::State& s = *a.s_;
  if (s.policy.SelectedMode == kModeStream || s.denied || ZeroInst(badge) || !(badge == s.indicator) ||
      generation != s.generation) {
    return;
  }
  s.visibilityAt = Time();
  lockTransitionLocked(a, LockMove::kNegativeProof, now);
}

void Authority::BeginDesktopReconcileRequest(const Instance& badge, const Frame& request, const Frame& hello) {
  MuLock l(mu_);
  const State& s = *s_;
  if (request.Operation != machineservice::kOpVisibilityProof || request.Mode != 0 || request.Flags != 0 ||
      request.Sequence == 0 || request.Window == 0 || machineservice::IsZero(request.RequestID) ||
      request.Challenge != hello.Challenge || request.Epoch != hello.Epoch || request.Revision != hello.Revision ||
      request.Generation != hello.Generation || request.Epoch != s.epoch || request.Revision != s.policy.Revision) {
    return;
  }
  Impl::beginDesktopReconcileLocked(*this, badge, request.Generation, clock_->Now());
}

bool Authority::ForwardingBlocked() {
  MuLock l(mu_);
  const State& s = *s_;
  return s.policy.SelectedMode != kModeStream && !s.denied && LockAwaitsProof(s.lockState);
}

bool Authority::SharingResumed() {
  MuLock l(mu_);
  return s_->resumedLock;
}

bool Authority::IndicatorCurrent(const Instance& badge, uint64_t generation) {
  MuLock l(mu_);
  const State& s = *s_;
  return !s.denied && !ZeroInst(badge) && badge == s.indicator && generation == s.generation;
}

bool Authority::HasLockIntent() {
  MuLock l(mu_);
  return s_->lockPause || s_->pausedIntent.Valid();
}

std::string Authority::LockState() {
  MuLock l(mu_);
  return std::string(ScreenLockText(s_->lockState));
}

void Authority::AuditNotices(const Instance& runtime, const Frame& request, uint64_t seen, const NoticeSummary& summary) {
  MuLock l(mu_);
  const State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !Impl::FrameCurrent(s, request)) return;
  Time now = clock_->Now();
  LockObservation o = Impl::ObservationLocked(s, "session-start-end", s.lockState, "none", now);
  o.NoticeTotal = request.Value;
  o.NoticeSeen = seen;
  o.Unread = seen < request.Value;
  o.Connections = request.Window;
  o.Starts = summary.Starts;
  o.Attempts = summary.Connections;
  o.Ends = summary.Ends;
  o.AdmissionFence = s.denied || LockAwaitsProof(s.lockState);
  Impl::QueueAuditLocked(*this, std::move(o));
}

void Authority::AuditDesktopDisagreement() {
  MuLock l(mu_);
  const State& s = *s_;
  Impl::QueueAuditLocked(*this, Impl::ObservationLocked(s, "desktop-disagreement", s.lockState, "none", clock_->Now()));
}

}  // namespace kiv::host::authority
