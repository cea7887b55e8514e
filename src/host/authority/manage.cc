// Management, pairing and migration decisions, backend admission, runtime detach and recovery,
// and the update fence.
#include "host/authority/authority.h"
#include "host/authority/internal.h"

using namespace std::chrono_literals;

namespace kiv::host::authority {

using machineservice::Refused;
using machineservice::ConsoleFacts;
using machineservice::ConsoleIdentity;
using machineservice::Instance;
using machineservice::Peer;
using machineservice::Role;

namespace {

bool LowerHexText(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

bool SameTicket(const MigrationTicket& a, const MigrationTicket& b) {
  return a.Version == b.Version && a.Action == b.Action && a.Mode == b.Mode && a.ID == b.ID &&
         a.Installation == b.Installation && a.Epoch == b.Epoch && a.Source == b.Source &&
         a.SourceProcess == b.SourceProcess && a.PolicyRevision == b.PolicyRevision && a.Generation == b.Generation &&
         a.Deadline == b.Deadline && a.Digests == b.Digests;
}

bool PairAuthorization::Valid() const {
  return !AllZero(StreamID) && LowerHexText(ApprovalID, 32) && LowerHexText(RequestDigest, 64);
}

bool Authority::ManagementAllowed() {
  MuLock l(mu_);
  const State& s = *s_;
  return s.denied && s.phase == Phase::kOff && !s.closed && !s.policy.MigrationIncomplete && !s.management;
}

Status Authority::Management(bool enter) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (!(s.denied && s.phase == Phase::kOff && !s.closed && !s.policy.MigrationIncomplete &&
        (!enter || !s.management))) {
    return Refused();
  }
  s.management = enter;
  return Ok();
}

bool Authority::ManagementTicketAllowed() {
  MuLock l(mu_);
  const State& s = *s_;
  return s.denied && s.phase == Phase::kOff && s.management && !s.closed;
}

bool Impl::pairingLocalLocked(const Authority::State& s, const ConsoleIdentity& identity, Time now) {
  bool stream = s.policy.SelectedMode == kModeStream;
  if (stream && !attendedCurrentLocked(s, now)) return false;
  if (s.denied || (s.phase != Phase::kWaitingForPairing && s.phase != Phase::kReady)) return false;
  if (!s.contained || s.closed || s.policy.MigrationIncomplete) return false;
  if (!identity.Valid() || identity.SID != s.policy.OwnerSID) return false;
  if (!s.console.Certain || !s.console.Usable || !(s.console.Identity == identity)) return false;
  if (!stream && (s.visibilityAt.IsZero() || now < s.visibilityAt || now - s.visibilityAt >= 2s)) return false;
  return s.ackSequence != 0 && !s.leaseUntil.IsZero() && now < s.leaseUntil;
}

bool Authority::PairingMayStart(const ConsoleIdentity& identity, Time now) {
  MuLock l(mu_);
  return !s_->management && Impl::pairingLocalLocked(*s_, identity, now);
}

Status Authority::PairingManagement(const ConsoleIdentity& identity, bool enter, Time now) {
  MuLock l(mu_);
  State& s = *s_;
  if (!enter) {
    s.management = false;
    return Ok();
  }
  if (s.management || !Impl::pairingLocalLocked(s, identity, now)) return Refused();
  s.management = true;
  return Ok();
}

namespace {

bool PairingManagerPeer(const Authority::State& s, const Peer& peer) {
  if (peer.Has(Role::System) || peer.Has(Role::Agent) || peer.Has(Role::Worker) || peer.Identity.SID.empty()) {
    return false;
  }
  return (peer.Has(Role::Operator) && peer.Identity.SID == s.policy.OwnerSID) ||
         (peer.Has(Role::Admin) && peer.Has(Role::Elevated));
}

bool PairingPhase(Phase phase) {
  return phase == Phase::kOff || phase == Phase::kReady || phase == Phase::kWaitingForPairing;
}

}  // namespace

Status Authority::PairingManagerManagement(bool enter, const Peer& peer) {
  MuLock l(mu_);
  State& s = *s_;
  if (!enter) {
    s.management = false;
    return Ok();
  }
  if (!PairingManagerPeer(s, peer) || s.management || s.closed || s.policy.MigrationIncomplete ||
      !PairingPhase(s.phase)) {
    return Refused();
  }
  s.management = true;
  return Ok();
}

bool Authority::PairingManagerTicketAllowed(const Peer& peer) {
  MuLock l(mu_);
  const State& s = *s_;
  return s.management && !s.closed && !s.policy.MigrationIncomplete && PairingManagerPeer(s, peer) &&
         PairingPhase(s.phase);
}

Status Authority::SetMigration(const Context& ctx, bool incomplete) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (!s.denied || s.phase != Phase::kOff || s.closed || s.policy.Revision == kMaxU64) return Refused();
  if (Status live = ctx.Check(); !live) return live;
  Policy next = s.policy;
  next.Revision += 1;
  next.ResumeNativeRDP = false;
  next.MigrationIncomplete = incomplete;
  next.RunDirty = incomplete;
  if (Status committed = Impl::CommitPolicy(*this, l, ctx, next); !committed) return committed;
  s.policy = next;
  return Ok();
}

bool Authority::BackendAllowed(const Instance& runtime, uint64_t generation, Time now) {
  MuLock l(mu_);
  const State& s = *s_;
  bool lease = s.lastIssued != 0 && s.lastIssued == s.ackSequence && !s.leaseUntil.IsZero() && now < s.leaseUntil;
  if (s.policy.SelectedMode == kModeStream) {
    return Impl::streamServingLocked(s, now, true) && s.contained && runtime == s.runtime &&
           generation == s.generation && !s.waitingPair && lease;
  }
  if (s.waitingPair || s.denied || LockAwaitsProof(s.lockState) || !s.contained ||
      !(runtime == s.runtime) || generation != s.generation || !lease || !s.console.Certain) {
    return false;
  }
  if (s.console.Usable) return !s.visibilityAt.IsZero() && now >= s.visibilityAt && now - s.visibilityAt < 2s;
  return s.policy.SelectedMode == kModeNativeRDP && s.policy.ResumeNativeRDP;
}

bool Authority::LeaseAcknowledgmentPending(const Instance& runtime, uint64_t generation, Time now) {
  MuLock l(mu_);
  const State& s = *s_;
  return !s.denied && s.contained && runtime == s.runtime && generation == s.generation && s.lastIssued != 0 &&
         s.lastIssued != s.ackSequence && !s.leaseUntil.IsZero() && now < s.leaseUntil;
}

void Authority::Detach(const Instance& runtime) {
  MuLock l(mu_);
  State& s = *s_;
  if (!s.contained || !(runtime == s.runtime) || !s.denied) return;
  const StreamTransitionMachine::Record* t = s.transition.record();
  if (s.phase != Phase::kOff && !(t != nullptr && t->retired)) return;
  s.transition.ConnectorDrained();
  s.runtime = {};
  s.contained = false;
}

Authority::RecoveryDecision Authority::RuntimeRecoveryDecision() {
  MuLock l(mu_);
  const State& s = *s_;
  RecoveryDecision d;
  d.snapshot = Impl::SnapshotLocked(s);
  uint64_t serial = s.stopSerial;
  ID16 epoch = s.epoch;
  uint64_t revision = s.policy.Revision;
  uint64_t generation = s.generation;
  d.check = [this, serial, epoch, revision, generation] {
    MuLock l(mu_);
    const State& s = *s_;
    return s.stopSerial == serial && s.epoch == epoch && s.policy.Revision == revision &&
           s.generation == generation && !s.closed && !s.updateFence.Held() && !s.revoke.HoldsStream() &&
           (s.phase == Phase::kOff || (s.transition.Pending() && s.phase == Phase::kStreamTransition));
  };
  return d;
}

// ---- Update fence ----

int Authority::UpdateLiveCount() {
  MuLock l(mu_);
  return static_cast<int>(s_->connections.size());
}

void Authority::EnterUpdateValidation() {
  MuLock l(mu_);
  State& s = *s_;
  s.updateFence.EnterValidation();
  s.denied = true;
  Impl::EnterPhaseLocked(s, s.updateFence.HeldPhase(), s.awaited, s.phaseError);
  s.leaseUntil = Time();
}

Status Authority::SuspendUpdate(const Context& ctx, const UpdateFenceTransaction& transaction) {
  std::lock_guard<sync::RankedMutex> pub(publication_);
  MuLock l(mu_);
  State& s = *s_;
  if (!UpdateFence::SuspendAllowed(transaction, s.policy, s.phase, s.closed, s.generation)) return Refused();
  if (Status live = ctx.Check(); !live) return live;
  s.updateFence.Suspend();
  s.denied = true;
  Impl::EnterPhaseLocked(s, s.updateFence.HeldPhase(), s.awaited, s.phaseError);
  s.generation += 1;
  // The fence ends the generation a pending Stream transition was to replace: the transition goes
  // with it, or the generation that follows the update would start with it still pending and could
  // never be leased.
  s.transition.End();
  uint64_t generation = s.generation;
  Instance runtime = s.contained ? s.runtime : Instance{};
  s.leaseUntil = Time();
  s.visibilityAt = Time();
  Policy next = UpdateFence::SuspendPolicy(s.policy);
  auto fence = [&] {
    AssertMuReleased("Effects::Fence");
    effects_->Fence(generation);
    effects_->Cancel(runtime, generation);
  };
  if (Status committed = Impl::CommitPolicy(*this, l, ctx, next, {}, fence); !committed) return committed;
  s.policy = next;
  return Ok();
}

Status Authority::CompleteUpdate(const Context& ctx, const UpdateFenceTransaction& transaction) {
  Policy next;
  bool resume;
  bool stopping;
  ConsoleFacts console;
  {
    std::lock_guard<sync::RankedMutex> pub(publication_);
    MuLock l(mu_);
    State& s = *s_;
    if (!s.updateFence.CompletionAllowed(s.denied, s.closed, s.policy)) return Refused();
    if (Status live = ctx.Check(); !live) return live;
    resume = transaction.ResumeAllowed(s.policy);
    next = UpdateFence::CompletionPolicy(s.policy);
    if (Status committed = Impl::CommitPolicy(*this, l, ctx, next); !committed) return committed;
    s.policy = next;
    s.updateFence.Release();
    // A stop that runs while the fence is held (or began during this commit) still owns the phase:
    // its drain, reap and commits finish it into "off". Declaring "off" under it would let a new
    // generation start while that stop's backstop and reap still act on the old one, and no
    // sharing restarts over a stop.
    stopping = StopOwned(s.phase);
    if (!stopping) {
      Impl::EnterPhaseLocked(s, Phase::kOff, s.awaited, s.phaseError);
      s.durableOff = true;
    }
    s.inheritedDirty = false;
    s.failureDirty = false;
    s.bootProofAt = Time();
    console = s.console;
  }
  // The completion is durable and the fence released: the restart that follows belongs to the
  // authority, not to the request, which may already have gone. Under the request's context a
  // caller that went away would leave sharing off with no fence left to complete again.
  const Context& own = own_.first;
  switch (UpdateFence::RestartAfterCompletion(resume, stopping, next, transaction.Serving(), console)) {
    case UpdateFence::Restart::kNothing:
      return Ok();
    case UpdateFence::Restart::kBoot:
      return Boot(own);
    case UpdateFence::Restart::kAttendedStream:
      return StartAttendedStream(own, console.Identity);
    case UpdateFence::Restart::kStart:
      return Start(own, next.SelectedMode, false, console.Identity);
    case UpdateFence::Restart::kRefused:
      break;
  }
  return Refused();
}

}  // namespace kiv::host::authority
