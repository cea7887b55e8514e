// Stream admission, the unattended Stream policy, Stream transitions with their back-off, the
// desktop signal and secure attention, and the classification of stream failures.
#include <algorithm>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/enumtext/enumtext.h"
#include "host/authority/authority.h"
#include "host/authority/internal.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/winerror/winerror.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Peer;
using machineservice::SASResult;
using streamtypes::SecureNoticeEvidence;
using streamtypes::StreamConsoleSnapshot;
using streamtypes::kConsoleStateLocked;
using streamtypes::kConsoleStateSignIn;
using streamtypes::kConsoleStateUnlocked;
using streamtypes::kDesktopSecure;
using streamtypes::kDesktopSecureSaver;
using streamtypes::kDesktopUnknown;

// ---- Snapshot tests ----

bool streamObservationFreshWithin(Time now, Duration window, const StreamConsoleSnapshot& s) {
  return s.generation != 0 && s.sensor.PID != 0 && s.sensor.Start != 0 && s.facts.ConsolePresent() &&
         !s.observedAt.IsZero() && now >= s.observedAt && now - s.observedAt < window;
}

bool streamAbsentFreshWithin(Time now, Duration window, const StreamConsoleSnapshot& s) {
  return s.generation != 0 && s.facts == streamtypes::AbsentConsoleFacts() && s.desktop == kDesktopUnknown &&
         ZeroInst(s.sensor) && !s.observedAt.IsZero() && now >= s.observedAt && now - s.observedAt < window;
}

// ---- Policy predicates ----

bool Impl::persistedUnattendedLocked(const Authority::State& s) {
  const Policy& p = s.policy;
  return Valid(p) && p.SelectedMode == kModeStream && p.Scope == kScopeUnattendedStream && p.UnattendedStream &&
         p.UnattendedConsentVersion == 1 && !p.MigrationIncomplete;
}

bool Impl::unattendedIntentLocked(const Authority::State& s) {
  return persistedUnattendedLocked(s) && s.policy.RunDirty && !s.inheritedDirty && !s.failureDirty;
}

bool Impl::AttendedLogonValid(const Authority::State& s, bool require_serving) {
  const Policy& p = s.policy;
  const ConsoleIdentity& id = s.attendedLogon;
  return (!require_serving || !s.denied) && (p.Scope == kScopeAttendedStream || p.Scope == kScopeUnattendedStream) &&
         p.StreamEnabled && p.StreamConsentVersion == 1 && !p.UnattendedStream && !id.SID.empty() &&
         !id.LogonSID.empty() && id.Session != 0 && id.Session != streamtypes::kNoConsoleSession && id.Logon != 0;
}

bool Impl::attendedStreamSelectionCurrentLocked(const Authority::State& s, Time now) {
  const StreamConsoleSnapshot& serving = s.servingObservation;
  const StreamConsoleSnapshot& sel = s.attendedSelection;
  return AttendedLogonValid(s, true) && sel.generation != 0 && streamObservationFreshWithin(now, 10s, serving) &&
         serving.facts.session == s.attendedLogon.Session && serving.facts.session == sel.facts.session &&
         serving.facts.logon == sel.facts.logon && serving.facts.userTag == sel.facts.userTag &&
         serving.facts.state != kConsoleStateSignIn;
}

bool Impl::attendedCurrentLocked(const Authority::State& s, Time now) {
  if (s.attendedSelection.generation != 0) return attendedStreamSelectionCurrentLocked(s, now);
  return AttendedLogonValid(s, false) && s.console.Certain && s.console.Usable && s.console.Identity == s.attendedLogon;
}

bool Impl::deviceRevokeHoldingLocked(const Authority::State& s) {
  return s.revoke.HoldsStream();
}

std::optional<Time> Impl::streamServingLocked(const Authority::State& s, Time now, bool agent_required) {
  if (s.denied || s.transition.Pending() || s.closed || !s.contained) return std::nullopt;
  if (agent_required && deviceRevokeHoldingLocked(s)) return std::nullopt;
  if (attendedCurrentLocked(s, now)) {
    if (agent_required && ZeroInst(s.streamReady)) return std::nullopt;
    return now + 5s;
  }
  if (unattendedIntentLocked(s)) {
    if (agent_required && ZeroInst(s.streamReady)) return std::nullopt;
    const StreamConsoleSnapshot& obs = s.servingObservation;
    if (!streamObservationFreshWithin(now, 10s, obs)) return std::nullopt;
    if (obs.desktop == kDesktopDefault) return now + 5s;
    if (obs.desktop == kDesktopSecure) {
      // The secure desktop is served only while the secure notice shows: within its start-up
      // window, then on current evidence for this very snapshot.
      bool starting = !s.streamNotifierAt.IsZero() && now >= s.streamNotifierAt && now < s.streamNotifierAt + 10s;
      const SecureNoticeEvidence& ev = s.secureNotice;
      bool evident = !ev.at.IsZero() && ev.binding.Console == obs &&
                     ev.currentWithin(ev.helper, now, 10s, ev.binding);
      if (starting || evident) return now + 5s;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

Result<Impl::StreamLease> Impl::streamLeaseLocked(const Authority::State& s, const Instance& peer, Time now,
                                                  bool agent_required, const Frame& frame) {
  std::optional<Time> deadline = streamServingLocked(s, now, agent_required);
  if (!deadline || s.denied || !s.contained || !(peer == s.runtime) || !FrameCurrent(s, frame) ||
      frame.Mode != kModeStream) {
    return Fail(ErrAuthorityRefused());
  }
  Duration remaining = *deadline - now;
  if (agent_required) {
    if (s.lastIssued == 0 || s.ackSequence == 0 || s.leaseUntil.IsZero() || now >= s.leaseUntil) {
      return Fail(ErrAuthorityRefused());
    }
    remaining = std::min(remaining, s.leaseUntil - now);
  } else if (s.lastIssued != 0 && (s.leaseUntil.IsZero() || now >= s.leaseUntil)) {
    return Fail(ErrAuthorityRefused());
  }
  if (remaining < 1ms) return Fail(ErrAuthorityRefused());
  Frame lease;
  lease.Mode = kModeStream;
  lease.Epoch = s.epoch;
  lease.Revision = s.policy.Revision;
  lease.Generation = s.generation;
  return StreamLease{remaining, lease};
}

bool Impl::streamSecureStartupLocked(const Authority::State& s, Time now) {
  return unattendedIntentLocked(s) && streamObservationFreshWithin(now, 10s, s.servingObservation) &&
         s.servingObservation.desktop == kDesktopSecure && !s.streamNotifierAt.IsZero();
}

void Impl::dropStreamReportsLocked(Authority::State& s) {
  s.servingObservation = {};
  s.secureNotice = {};
  s.streamReady = {};
  s.streamConsoleAt = Time();
  s.streamAgentAt = Time();
  s.streamNotifierAt = Time();
  s.streamNoticeCommitted = false;
}

void Impl::streamStartupClocksLocked(Authority& a, Time now) {
  Authority::State& s = *a.s_;
  if (!unattendedIntentLocked(s) || s.denied) return;
  const StreamConsoleSnapshot& obs = s.servingObservation;
  bool fresh = streamObservationFreshWithin(now, 10s, obs);
  bool absent = streamAbsentFreshWithin(now, 10s, obs);
  if (fresh || absent) s.streamConsoleAt = Time();
  if (absent || (fresh && obs.desktop == kDesktopSecureSaver)) {
    s.bootProofAt = Time();
    s.streamAgentAt = Time();
    s.streamNotifierAt = Time();
    return;
  }
  if (!fresh) return;
  if (obs.desktop == kDesktopDefault) {
    if (s.bootProofAt.IsZero() && ZeroInst(s.indicator)) beginLogonLocked(a, now);
  } else if (obs.desktop == kDesktopSecure) {
    if (s.streamNotifierAt.IsZero() && s.secureNotice.at.IsZero()) s.streamNotifierAt = now;
    s.bootProofAt = Time();
  }
  if (streamServingLocked(s, now, false) && ZeroInst(s.streamReady) && s.streamAgentAt.IsZero()) {
    s.streamAgentAt = now;
  }
}

bool Impl::PeerIsOwner(const Authority::State& s, const Peer& peer) {
  using machineservice::Role;
  if (peer.Has(Role::System) || peer.Has(Role::Agent) || peer.Has(Role::Worker) || peer.Identity.SID.empty()) {
    return false;
  }
  return (peer.Has(Role::Operator) && peer.Identity.SID == s.policy.OwnerSID) ||
         (peer.Has(Role::Admin) && peer.Has(Role::Elevated));
}

// ---- Connections ----

Status Authority::admitConnection(const Instance& peer, Time now, const AdmitRequest& request) {
  MuLock l(mu_);
  State& s = *s_;
  if (Impl::deviceRevokeHoldingLocked(s) || AllZero(request.local)) return Refused();
  const Frame& f = request.frame;
  if (s.denied || !s.contained || !(peer == s.runtime) || !Impl::FrameCurrent(s, f) ||
      f.Mode != s.policy.SelectedMode || s.waitingPair || s.lastIssued == 0 || s.ackSequence == 0 ||
      s.leaseUntil.IsZero() || now >= s.leaseUntil) {
    return Refused();
  }
  if (f.Mode == kModeNativeRDP || f.Mode == kModeLocalVNC) {
    if (!s.console.Certain) return Refused();
    if (s.console.Usable && (s.visibilityAt.IsZero() || now < s.visibilityAt || now - s.visibilityAt >= 2s)) {
      return Refused();
    }
  }
  if (f.Mode == kModeStream) {
    if (!Impl::streamServingLocked(s, now, true) || AllZero(request.enrollment) ||
        s.revoke.Barred(request.enrollment)) {
      return Refused();
    }
    for (const auto& [id, c] : s.connections) {
      if (c.mode == kModeStream && !c.retired) return Refused();
    }
  }
  if (s.connections.count(request.local) != 0 || s.connections.size() >= 1024) return Refused();
  LocalConnection c;
  c.mode = f.Mode;
  c.enrollment = f.Mode == kModeStream ? request.enrollment : Digest{};
  s.connections[request.local] = c;
  if (f.Mode == kModeStream) s.streamEnrollmentIndex[request.enrollment].insert(request.local);
  return Ok();
}

Status Authority::ReleaseConnection(const Instance& peer, const Frame& frame, const ID16& local) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(peer == s.runtime) || !Impl::FrameCurrent(s, frame)) return Refused();
  auto it = s.connections.find(local);
  if (it == s.connections.end() || it->second.mode != frame.Mode || it->second.retired) return Refused();
  if (it->second.mode == kModeNativeRDP) {
    s.connections.erase(it);
  } else {
    it->second.retired = true;
  }
  return Ok();
}

Result<Duration> Authority::StreamConnectionLease(const Instance& peer, std::span<const Digest> digests,
                                                  const StreamLeaseRequest& request) {
  MuLock l(mu_);
  State& s = *s_;
  Time now = clock_->Now();
  auto lease = Impl::streamLeaseLocked(s, peer, now, true, request.frame);
  if (!lease) return Fail(lease.error());
  auto it = s.connections.find(request.local);
  if (it == s.connections.end() || it->second.retired || it->second.mode != kModeStream ||
      s.revoke.Barred(it->second.enrollment)) {
    return Fail(ErrAuthorityRefused());
  }
  if (AllZero(request.native) || (!AllZero(it->second.native) && it->second.native != request.native)) {
    return Fail(ErrAuthorityRefused());
  }
  for (const auto& [id, c] : s.connections) {
    if (id != request.local && c.native == request.native) return Fail(ErrAuthorityRefused());
  }
  if (digests.size() != 1 || AllZero(digests[0]) || digests[0] != it->second.enrollment) {
    return Fail(ErrAuthorityRefused());
  }
  it->second.native = request.native;
  return lease->remaining;
}

Status Authority::WithStreamLease(const Instance& peer, bool agent_required,
                                  const std::function<Status(Duration, const Frame&)>& callback, const Frame& frame) {
  MuLock l(mu_);
  auto lease = Impl::streamLeaseLocked(*s_, peer, clock_->Now(), agent_required, frame);
  if (!lease) return Fail(lease.error());
  if (callback) return callback(lease->remaining, lease->lease);
  return Ok();
}

// ---- Observations and reports ----

void Authority::ObserveStreamStandby(const std::optional<Error>& err_in, const StreamConsoleSnapshot& snapshot) {
  MuLock l(mu_);
  State& s = *s_;
  Time now = clock_->Now();
  std::optional<Error> err = err_in;
  bool intent = Impl::unattendedIntentLocked(s) && !s.denied;
  const ConsoleIdentity& id = s.attendedLogon;
  bool attended = !s.denied && s.policy.SelectedMode == kModeStream && s.policy.StreamEnabled &&
                  !s.policy.UnattendedStream && !id.SID.empty() && !id.LogonSID.empty() && id.Session != 0 &&
                  id.Session != streamtypes::kNoConsoleSession && id.Logon != 0;
  const StreamConsoleSnapshot& sel = s.attendedSelection;
  bool selection_changed = sel.generation != 0 &&
                           (snapshot.facts.session != sel.facts.session || snapshot.facts.logon != sel.facts.logon ||
                            snapshot.facts.userTag != sel.facts.userTag);
  bool serving_changed = s.servingObservation.generation != 0 && !(s.servingObservation == snapshot);
  Frame stop_frame = Impl::StreamFrame(s);
  if (intent && !s.streamConsoleAt.IsZero() && now - s.streamConsoleAt > 30s && !err) err = ErrAuthorityRefused();
  bool fresh = streamObservationFreshWithin(now, 10s, snapshot);
  bool absent = streamAbsentFreshWithin(now, 10s, snapshot);
  if (!err && (fresh || absent)) {
    s.servingObservation = snapshot;
    if (!serving_changed) Impl::streamStartupClocksLocked(*this, now);
  }
  l.unlock();
  if (attended) {
    if (err || !fresh) {
      OFFCause c;
      c.Path = "stream-observation-unknown";
      c.Err = err;
      StopStreamFailure(stop_frame, c);
    } else if (selection_changed) {
      OFFCause c;
      c.Path = "console-invalidated";
      StopStreamFailure(stop_frame, c);
    }
  } else if (intent) {
    if (err || !(fresh || absent)) {
      OFFCause c;
      c.Path = "stream-observation-unknown";
      c.Err = err;
      StopStreamFailure(stop_frame, c);
    } else if (serving_changed) {
      BeginStreamTransitionFor(stop_frame);
    }
  }
}

StreamPreparationState Authority::StreamPreparation(const Instance& peer, Time now, const Frame& frame) {
  MuLock l(mu_);
  const State& s = *s_;
  bool ready = !s.denied && !s.transition.Pending() && s.contained && peer == s.runtime &&
               Impl::FrameCurrent(s, frame) && Impl::unattendedIntentLocked(s) &&
               streamObservationFreshWithin(now, 10s, s.servingObservation);
  return {ready, s.servingObservation};
}

void Authority::StreamNoticeCommitted(const Instance& peer, const Frame& frame) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(peer == s.runtime) || !Impl::FrameCurrent(s, frame) || s.denied) return;
  s.streamNoticeCommitted = true;
  s.streamNoticeCount = static_cast<uint32_t>(std::min<uint64_t>(frame.Value, 64));
  Impl::streamStartupClocksLocked(*this, clock_->Now());
}

bool Authority::StreamNoticePrepared(const Instance& peer, const Frame& frame) {
  MuLock l(mu_);
  const State& s = *s_;
  return !s.denied && s.contained && peer == s.runtime && Impl::FrameCurrent(s, frame);
}

Status Authority::SecureStreamVisible(const SecureNoticeEvidence& evidence) {
  MuLock l(mu_);
  State& s = *s_;
  Time now = clock_->Now();
  if (!Impl::unattendedIntentLocked(s) || s.denied || evidence.binding.Boot != s.epoch ||
      evidence.binding.Generation != s.generation || !(evidence.binding.Console == s.servingObservation) ||
      !evidence.currentWithin(evidence.helper, now, 10s, evidence.binding)) {
    return Refused();
  }
  s.secureNotice = evidence;
  s.streamNotifierAt = Time();
  Impl::streamStartupClocksLocked(*this, now);
  return Ok();
}

Status Authority::StreamAcquired(const Instance& peer, const Instance& agent, const Frame& frame) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(peer == s.runtime) || !Impl::FrameCurrent(s, frame) || ZeroInst(agent) ||
      !Impl::streamServingLocked(s, clock_->Now(), false)) {
    return Refused();
  }
  s.streamReady = agent;
  s.streamAgentAt = Time();
  return Ok();
}

void Authority::RetireStreamIndicator(const Instance& indicator, uint64_t generation) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.policy.SelectedMode != kModeStream || !(indicator == s.indicator) || generation != s.generation) return;
  s.indicator = {};
  s.indicatorWindow = 0;
  s.visibilityAt = Time();
  s.indicatorBoundAt = Time();
  s.desktopWaitAt = Time();
  s.bootProofAt = Time();
}

bool Authority::UnattendedStreamIntent() {
  MuLock l(mu_);
  return Impl::unattendedIntentLocked(*s_);
}

bool Authority::UnattendedStreamConfigured() {
  MuLock l(mu_);
  return Impl::persistedUnattendedLocked(*s_);
}

bool Authority::RecoveryPending() {
  MuLock l(mu_);
  const State& s = *s_;
  return Impl::persistedUnattendedLocked(s) && s.policy.StreamConsentVersion != 0 && s.denied &&
         s.phase == Phase::kOff && !s.failureDirty && clock_->Now() >= s.transition.restart_at() && !s.closed &&
         !s.management && !s.transition.FencesPending();
}

// ---- Unattended consent, start and boot ----

Status Authority::CommitUnattendedStream(const Context& ctx, const Peer& peer) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (s.updateFence.Held() || !Impl::PeerIsOwner(s, peer) || s.transition.FencesPending() || !s.denied ||
      s.phase != Phase::kOff || s.closed || s.management || s.policy.MigrationIncomplete ||
      s.policy.Scope != kScopeUnattendedStream || s.policy.Revision == kMaxU64) {
    return Refused();
  }
  if (Status live = ctx.Check(); !live) return live;
  Policy next = s.policy;
  next.Revision += 1;
  next.SelectedMode = kModeStream;
  next.StreamEnabled = false;
  next.StreamConsentVersion = 0;
  next.UnattendedStream = true;
  next.UnattendedConsentVersion = 1;
  next.NotificationPolicyDigest = UnattendedConsentDigest();
  next.ResumeNativeRDP = false;
  next.RunDirty = true;
  Impl::EnterPhaseLocked(s, Phase::kChecking, Awaited::kPolicyCommit);
  uint64_t serial = s.stopSerial;
  Status committed = Impl::CommitPolicy(*this, l, ctx, next);
  if (!committed) {
    s.failureDirty = true;
    Impl::StartCommitFailedLocked(s, serial, Awaited::kCleanupObservation, committed.error());
    return committed;
  }
  s.policy = next;
  if (s.stopSerial != serial || s.closed) return Refused();
  Impl::EnterPhaseLocked(s, Phase::kOff, Awaited::kNone);
  s.management = false;
  return Ok();
}

namespace {

// Starts an unattended Stream generation after its policy commit.
void StartUnattendedGeneration(Authority& a, Authority::State& s, Time now, bool at_boot) {
  s.generation += 1;
  if (!at_boot) {
    s.leaseUntil = Time();
    s.ackSequence = 0;
    s.lastIssued = 0;
    s.transition.ForgetFailures();
  }
  s.denied = false;
  s.inheritedDirty = false;
  s.failureDirty = false;
  s.drainAck = false;
  s.durableOff = false;
  s.cleanup = false;
  s.hard = false;
  s.connections.clear();
  s.streamEnrollmentIndex.clear();
  s.streamConsoleAt = now;
  s.servingObservation = {};
  Impl::lockTransitionLocked(a, LockMove::kStreamStart, now);
  Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
  if (at_boot) s.bootProofAt = Time();
}

}  // namespace

Status Impl::CommitUnattendedStart(Authority& a, const Context& ctx, Authority::State& s, MuLock& l, bool at_boot) {
  if (Status live = ctx.Check(); !live) return live;
  Policy next = s.policy;
  next.Revision += 1;
  next.StreamEnabled = true;
  next.StreamConsentVersion = 1;
  next.RunDirty = true;
  Impl::EnterPhaseLocked(s, Phase::kChecking, Awaited::kPolicyCommit);
  uint64_t serial = s.stopSerial;
  Status committed = CommitPolicy(a, l, ctx, next);
  if (!committed) {
    s.failureDirty = true;
    Impl::StartCommitFailedLocked(s, serial, Awaited::kCleanupObservation, committed.error());
    return committed;
  }
  s.policy = next;
  if (s.stopSerial != serial || s.closed || !s.contained) return Refused();
  StartUnattendedGeneration(a, s, ctx.clock().Now(), at_boot);
  return Ok();
}

Status Authority::StartUnattendedStream(const Context& ctx, const Peer& peer) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (s.updateFence.Held() || !Impl::PeerIsOwner(s, peer) || !Impl::persistedUnattendedLocked(s) || !s.denied ||
      s.phase != Phase::kOff || !s.contained || s.closed || s.management || s.transition.FencesPending() ||
      s.policy.Revision == kMaxU64 || s.generation == kMaxU64) {
    return Refused();
  }
  return Impl::CommitUnattendedStart(*this, ctx, s, l, false);
}

Status Authority::bootUnattendedStream(const Context& ctx) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (!Impl::persistedUnattendedLocked(s) || s.policy.StreamConsentVersion == 0 || s.closed || !s.denied ||
      s.phase != Phase::kOff || !s.contained || s.management || s.transition.FencesPending() ||
      s.policy.Revision == kMaxU64 || s.generation == kMaxU64) {
    return Refused();
  }
  return Impl::CommitUnattendedStart(*this, ctx, s, l, true);
}

// ---- Stream transitions ----

bool Authority::BeginStreamTransition() { return beginStreamTransitionAt(std::nullopt, clock_->Now()); }

bool Authority::BeginStreamTransitionFor(const Frame& request) { return beginStreamTransitionAt(request, clock_->Now()); }

bool Authority::beginStreamTransitionAt(const std::optional<Frame>& request, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (request && (request->Mode != kModeStream || !Impl::FrameCurrent(s, *request))) return false;
  if (s.revoke.Uncertain()) {
    s.failureDirty = true;
    l.unlock();
    OFFCause cause;
    cause.Path = "device-revoke-uncertain";
    cause.Err = ErrAuthorityRefused();
    (void)StopWithCause(false, cause);
    return false;
  }
  if (s.transition.Pending()) return true;
  if (s.denied || s.closed || !Impl::unattendedIntentLocked(s) || s.generation == kMaxU64) return false;
  uint64_t serial = s.stopSerial;
  s.transition.Begin(serial, s.generation, s.runtime, now);
  s.generation += 1;
  s.denied = true;
  Impl::EnterPhaseLocked(s, Phase::kStreamTransition, Awaited::kNone);
  Impl::lockTransitionLocked(*this, LockMove::kStreamTransition, now);
  s.management = false;
  s.revoke.Drop();
  s.leaseUntil = Time();
  s.ackSequence = 0;
  s.lastIssued = 0;
  s.visibilityAt = Time();
  s.indicator = {};
  s.indicatorWindow = 0;
  s.indicatorBoundAt = Time();
  s.desktopWaitAt = Time();
  Impl::dropStreamReportsLocked(s);
  s.sasSequence = 0;
  s.connections.clear();
  s.streamEnrollmentIndex.clear();
  s.transition.FenceStarted();
  uint64_t generation = s.generation;
  l.unlock();
  AssertMuReleased("Effects::Fence");
  effects_->Fence(generation);
  l.lock();
  s.transition.FenceReturned(serial, s.stopSerial);
  return true;
}

bool Authority::StreamTransitionPending() {
  MuLock l(mu_);
  return s_->transition.Pending() && s_->phase == Phase::kStreamTransition;
}

Status Authority::RetireStreamTransition() {
  MuLock l(mu_);
  State& s = *s_;
  StreamTransitionMachine& t = s.transition;
  if (s.phase != Phase::kStreamTransition || !t.Current(s.stopSerial)) return Refused();
  if (!t.record()->fenced) return Fail(ErrStreamTransitionFencePending());
  if (t.record()->retired) return Ok();
  uint64_t old_generation = t.record()->oldGeneration;
  uint64_t serial = t.record()->serial;
  Frame frame = Impl::StreamFrame(s);
  l.unlock();
  AssertMuReleased("reap");
  Status reaped = generation_reaper_ != nullptr ? generation_reaper_->ReapStreamGeneration(old_generation)
                                                : effects_->ReapHelpers();
  l.lock();
  bool same = t.StillCurrent(serial, old_generation, s.stopSerial);
  if (!reaped) {
    if (streamSecurityFailure(reaped.error())) {
      l.unlock();
      OFFCause cause;
      cause.Path = "stream-retirement-violation";
      cause.Err = reaped.error();
      StopStreamFailure(frame, cause);
      return reaped;
    }
    if (same) return Fail(Error::Join({ErrStreamActorRetirementPending(), reaped.error()}));
    return reaped;
  }
  if (!same) return Refused();
  t.Retired(clock_->Now());
  return Ok();
}

bool Authority::StreamRetirementConfirmed(const Instance& runtime, uint64_t old_generation) {
  MuLock l(mu_);
  const State& s = *s_;
  const StreamTransitionMachine::Record* t = s.transition.record();
  return s.phase == Phase::kStreamTransition && s.transition.Current(s.stopSerial) && t->retired &&
         runtime == t->runtime && old_generation == t->oldGeneration;
}

bool Authority::StreamRuntimeRetirementReady() {
  MuLock l(mu_);
  const StreamTransitionMachine::Record* t = s_->transition.record();
  return t != nullptr && t->retired;
}

bool Authority::StreamCleanupPending(const Instance& peer, const Frame& frame) {
  MuLock l(mu_);
  const State& s = *s_;
  const StreamTransitionMachine::Record* t = s.transition.record();
  return s.transition.Current(s.stopSerial) && peer == t->runtime && s.contained &&
         peer == s.runtime && frame.Mode == kModeStream && frame.Epoch == s.epoch &&
         frame.Revision == s.policy.Revision && frame.Generation == t->oldGeneration;
}

Status Authority::StreamConnectorWatchdog(const Instance& peer, uint64_t generation, Time now,
                                          const std::function<Status()>& retry) {
  MuLock l(mu_);
  State& s = *s_;
  if (s.phase != Phase::kStreamTransition || !s.transition.ConnectorRetryDue(s.stopSerial, now) ||
      !(peer == s.transition.record()->runtime) || !s.contained || !(peer == s.runtime) ||
      generation != s.generation) {
    return Refused();
  }
  s.transition.ConnectorRetried(now);
  return retry ? retry() : Ok();
}

Status Authority::CompleteStreamTransition(const Instance& peer, Time now, const StreamConsoleSnapshot& snapshot) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.transition.Completable(s.stopSerial, now) || !(peer == s.transition.record()->runtime) ||
      !(peer == s.runtime) || !s.contained || s.closed || s.failureDirty || !Impl::unattendedIntentLocked(s)) {
    return Refused();
  }
  bool fresh = streamObservationFreshWithin(now, 10s, snapshot);
  bool absent = streamAbsentFreshWithin(now, 10s, snapshot);
  if (!fresh && !absent) return Refused();
  if (absent) {
    s.transition.WaitForConsole();
    s.bootProofAt = Time();
    return Refused();
  }
  s.transition.End();
  s.servingObservation = snapshot;
  s.denied = false;
  s.waitingPair = false;
  s.unlockProofAt = Time();
  Impl::lockTransitionLocked(*this, snapshot.desktop == kDesktopSecure ? LockMove::kStreamSecure : LockMove::kStreamDefault,
                             now);
  Impl::EnterPhaseLocked(s, Phase::kNotificationBlocked, Awaited::kRuntimePoll);
  if (snapshot.desktop == kDesktopDefault && snapshot.facts.state == kConsoleStateUnlocked) {
    Impl::beginLogonLocked(*this, now);
  }
  Impl::streamStartupClocksLocked(*this, now);
  return Ok();
}

void Authority::StopStreamFailure(const Frame& frame, const OFFCause& cause) {
  (void)stopTransitionWithCauseAt(false, {}, 0, false, clock_->Now(), cause, frame);
}

Status Authority::RetireStreamSessionConnections(const Instance& peer, const Frame& frame) {
  MuLock l(mu_);
  State& s = *s_;
  auto lease = Impl::streamLeaseLocked(s, peer, clock_->Now(), false, frame);
  if (!lease) return Fail(lease.error());
  for (auto& [id, c] : s.connections) {
    if (c.mode == kModeStream) c.retired = true;
  }
  return Ok();
}

Result<ID16> Authority::StreamNativeConnection(const Instance& peer, const Frame& frame, const ID16& local) {
  MuLock l(mu_);
  const State& s = *s_;
  if (!s.contained || !(peer == s.runtime) || !Impl::FrameCurrent(s, frame)) return Fail(ErrAuthorityRefused());
  auto it = s.connections.find(local);
  if (it == s.connections.end() || it->second.retired || AllZero(it->second.native) ||
      !Impl::streamServingLocked(s, clock_->Now(), true)) {
    return Fail(ErrAuthorityRefused());
  }
  return it->second.native;
}

namespace {

using DS = DesktopSignalState;
constexpr auto kDesktopSignalStates = enumtext::MakeTable<DesktopSignalState>({
    {DS::kDefault, "default"},
    {DS::kLocked, "locked"},
    {DS::kLogin, "login"},
    {DS::kSecure, "secure"},
    {DS::kSaver, "saver"},
    {DS::kLockedDefault, "locked-default"},
    {DS::kTransitioning, "transitioning"},
    {DS::kStopped, "stopped"},
    {DS::kUnavailable, "unavailable"},
});
static_assert(static_cast<size_t>(DesktopSignalState::kUnavailable) + 1 == kDesktopSignalStates.size());

}  // namespace

std::string_view DesktopSignalStateText(DesktopSignalState state) { return kDesktopSignalStates.TextOf(state); }

std::optional<DesktopSignalState> DesktopSignalStateOf(std::string_view text) {
  return kDesktopSignalStates.ParseOf(text);
}

namespace {

constexpr auto kSASSupports = enumtext::MakeTable<SASSupport>({
    {SASSupport::kSupported, "supported"},
    {SASSupport::kUnsupported, "unsupported"},
    {SASSupport::kUnknown, "unknown"},
});
static_assert(static_cast<size_t>(SASSupport::kUnknown) + 1 == kSASSupports.size());

}  // namespace

std::string_view SASSupportText(SASSupport support) { return kSASSupports.TextOf(support); }

std::optional<SASSupport> SASSupportOf(std::string_view text) { return kSASSupports.ParseOf(text); }

Result<StreamDesktopSignal> Authority::StreamClientSignal(const Instance& peer, Time now, const StreamSignalRequest& request) {
  MuLock l(mu_);
  const State& s = *s_;
  StreamDesktopSignal sig;
  for (uint8_t b : s.epoch) sig.Epoch += fmt::format("{:02x}", b);
  sig.ValidForMS = 250;
  bool allowed = Impl::persistedUnattendedLocked(s);
  sig.Consent = {allowed, allowed ? s.policy.UnattendedConsentVersion : 0, s.policy.Revision};
  sig.SAS.SetSupport(SASSupport::kUnknown);
  sig.Attendance = s.policy.UnattendedStream ? "unattended" : "attended";
  sig.Generation = s.generation;

  std::optional<Time> serving = Impl::streamServingLocked(s, now, true);
  const StreamConsoleSnapshot& obs = s.servingObservation;
  using D = DesktopSignalState;
  D state = D::kUnavailable;
  if (const StreamTransitionMachine::Record* t = s.transition.record()) {
    state = t->waitingConsole ? D::kUnavailable : D::kTransitioning;
  } else if (s.denied) {
    state = D::kStopped;
  } else if (obs.desktop == kDesktopDefault && obs.facts.state == kConsoleStateLocked) {
    state = D::kLockedDefault;
  } else if (obs.desktop == kDesktopSecureSaver) {
    state = D::kSaver;
  } else if (serving) {
    if (obs.desktop == kDesktopSecure) {
      state = obs.facts.state == kConsoleStateSignIn     ? D::kLogin
              : obs.facts.state == kConsoleStateLocked   ? D::kLocked
              : obs.facts.state == kConsoleStateUnlocked ? D::kSecure
                                                         : D::kUnavailable;
    } else {
      state = D::kDefault;
    }
  }

  auto it = s.connections.find(request.local);
  bool transport = !s.denied && !s.transition.Pending() && it != s.connections.end() && !it->second.retired &&
                   s.contained && peer == s.runtime && Impl::FrameCurrent(s, request.frame);
  std::string stage;
  bool accepted = false;
  if (!transport) {
    stage = "status-transport-refused";
  } else if (AllZero(it->second.native)) {
    stage = "status-native-unbound";
  } else if (!serving) {
    stage = "status-serving-unavailable";
  } else if (s.ackSequence == 0 || s.ackSequence != s.lastIssued) {
    stage = "status-runtime-ack-pending";
  } else if (s.leaseUntil.IsZero() || now >= s.leaseUntil) {
    stage = "status-runtime-lease-expired";
  } else {
    Duration valid = std::min(*serving, s.leaseUntil) - now;
    valid = std::min<Duration>(valid, 250ms);
    if (valid >= 1ms) {
      sig.ValidForMS = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(valid).count());
      stage = "status-current";
      accepted = true;
    } else {
      stage = "status-sample-expired";
    }
  }
  if (!accepted) state = D::kUnavailable;
  sig.State = std::string(DesktopSignalStateText(state));
  uint64_t generation = s.generation;
  l.unlock();
  streamtypes::traceStreamInputSequence(stage, generation, accepted, request.local);
  if (!transport) return Fail(ErrAuthorityRefused());
  return sig;
}

SASResult Authority::DispatchStreamSAS(Time now, const std::function<Status()>& dispatch, const SASRequest& request) {
  MuLock l(mu_);
  State& s = *s_;
  const streamtypes::AgentRecord& r = request.authorization.record;
  auto denied = [] { return SASResult{false, "denied"}; };
  if (!Impl::streamServingLocked(s, now, true) || !dispatch) return denied();
  if (Impl::deviceRevokeHoldingLocked(s) || s.transition.Pending() || !Impl::FrameCurrent(s, request.frame)) {
    return denied();
  }
  if (r.boot != s.epoch || r.revision != s.policy.Revision || r.desktopEpoch != s.generation ||
      !(r.runtime == s.runtime) || r.installation != s.policy.InstallationID) {
    return denied();
  }
  if (!(request.authorization.peer == s.streamReady)) return denied();
  auto it = s.connections.find(r.local);
  if (it == s.connections.end() || it->second.retired || it->second.native != r.connection ||
      it->second.enrollment != r.enrollment) {
    return denied();
  }
  if (r.controlEpoch == 0 || now >= request.authorization.until) return denied();
  if (r.operation != streamtypes::kAgentOpSASAcknowledged || r.sequence == 0 || r.sequence <= s.sasSequence ||
      !streamObservationFreshWithin(now, 10s, request.current)) {
    return denied();
  }
  if (!(request.authorization.observation == request.current) || r.console != request.current.generation) {
    return denied();
  }
  if (s.lastIssued == 0 || s.lastIssued != s.ackSequence || s.leaseUntil.IsZero() || now >= s.leaseUntil) {
    return denied();
  }
  s.sasSequence = r.sequence;
  l.unlock();
  AssertMuReleased("SAS dispatch");
  Status raised = dispatch();
  if (!raised) return SASResult{false, "unknown"};
  return SASResult{true, "accepted"};
}

// ---- Failure classification ----

const Error& ErrStreamSessionRetired() {
  static const Error e = Error::New("Stream session endpoint retired");
  return e;
}
const Error& ErrStreamRetainedPeerExited() {
  static const Error e = Error::New("Stream setup retained peer exited");
  return e;
}
const Error& ErrStreamTransitionFencePending() {
  static const Error e = Error::New("Stream transition fence pending");
  return e;
}
const Error& ErrStreamActorRetirementPending() {
  static const Error e = Error::New("Stream actor retirement pending");
  return e;
}
const Error& ErrStreamNativeProtocol() {
  static const Error e =
      Error::Join({machineservice::ErrStreamSecurityBoundary(), Error::New("Stream native protocol violation")});
  return e;
}

const Error& ErrEndOfFile() {
  static const Error e = Error::New("EOF");
  return e;
}

bool IsStreamSessionDisconnect(const Error& err) {
  if (Is(err, ErrStreamSessionRetired()) || Is(err, ErrEndOfFile())) return true;
  switch (platform::WinErrorOf(err)) {
    case 109: case 232: case 233: case 64: case 10053: case 10054:
      return true;
    default:
      break;
  }
  return false;
}

bool streamSecurityFailure(const Error& err) {
  return Is(err, machineservice::ErrStreamSecurityBoundary()) || Is(err, ErrStreamNativeProtocol());
}

Error streamNativeReadError(const Error& err) {
  if (Is(err, ErrAuthorityRefused()) || platform::WinErrorOf(err) == platform::kErrorMoreData) {
    return Error::Join({ErrStreamNativeProtocol(), err});
  }
  return err;
}

std::optional<Error> classifyStreamSetupFailure(const std::optional<Error>& err,
                                                const std::function<bool()>& peer_exited) {
  if (!err) return std::nullopt;
  bool counts;
  if (As<machineservice::IPCFailure>(*err) != nullptr) {
    std::string check = machineservice::IPCCheckOf(*err);
    static constexpr std::string_view kChecks[] = {"process-live", "process-open", "process-open-sync",
                                                   "process-times", "process-token-open", "process-image-query",
                                                   "scm-service-pid", "scm-service-state"};
    counts = std::find(std::begin(kChecks), std::end(kChecks), check) != std::end(kChecks);
    if (check == "stream-message-impersonate") {
      counts = IsStreamSessionDisconnect(*err) || platform::WinErrorOf(*err) == 1368;
    }
  } else {
    counts = IsStreamSessionDisconnect(*err);
  }
  if (counts && peer_exited && peer_exited()) return Error::Join({ErrStreamRetainedPeerExited(), *err});
  return err;
}

Status RetireStreamSession(const Context& ctx, const std::optional<Error>& cause, const std::function<Status()>& retire,
                           const std::function<Status(const Context&)>& confirm, const std::function<void()>& fence) {
  auto fenced = [&](const Error& e) -> Status {
    if (fence) fence();
    return Fail(e);
  };
  if (ctx.Done() || !cause || !IsStreamSessionDisconnect(*cause)) return fenced(ErrAuthorityRefused());
  if (Status st = retire(); !st) return fenced(st.error());
  if (Status st = confirm(ctx); !st) return fenced(st.error());
  if (Status st = retire(); !st) return fenced(st.error());
  return Ok();
}

streamFailureLatch::~streamFailureLatch() { delete first_.load(); }

void streamFailureLatch::record(const std::optional<Error>& err, const std::function<void(const Error&)>& on_first) {
  if (!err) return;
  Error* mine = new Error(*err);
  Error* expected = nullptr;
  if (!first_.compare_exchange_strong(expected, mine)) {
    delete mine;
    return;
  }
  if (on_first) on_first(*err);
}

std::optional<Error> streamFailureLatch::first() const {
  Error* e = first_.load();
  if (e == nullptr) return std::nullopt;
  return *e;
}

}  // namespace kiv::host::authority
