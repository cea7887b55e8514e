#include "clients/focus/arbiter.h"

#include <limits>
#include <mutex>
#include <utility>

namespace kiv::clients::focus {

using sessions::ResourceIdentity;

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
using currentstate::BeginChange;
using currentstate::Change;

}  // namespace

const Error& ErrIncompleteLeaseIdentity() {
  static const Error e = Error::New("incomplete input lease identity");
  return e;
}
const Error& ErrReleaseIdentityMismatch() {
  static const Error e = Error::New("input release identity mismatch");
  return e;
}
const Error& ErrReservationRetired() {
  static const Error e = Error::New("automation reservation retired");
  return e;
}
const Error& ErrReleaseIncomplete() {
  static const Error e = Error::New("original focus release incomplete");
  return e;
}
const Error& ErrReleasePending() {
  static const Error e = Error::New("original focus release pending");
  return e;
}

FocusArbiter::FocusArbiter(Clock& clock)
    : clock_(clock), currentness_(currentstate::NewFrontier()), workers_(Context::Background(clock)) {}

FocusArbiter::~FocusArbiter() { workers_.Close(); }

// ---- counters ----

void FocusArbiter::PoisonLocked() {
  if (!qualificationPoison_) qualificationPoison_ = BeginChange(currentness_);
}

bool FocusArbiter::AdvanceEpochLocked(uint64_t n) {
  if (!epochExhausted_ && n > 0 && n <= kMax - epoch_) {
    epoch_ += n;
    return true;
  }
  epochExhausted_ = true;
  PoisonLocked();
  return false;
}

bool FocusArbiter::AdvanceRevisionLocked() {
  if (!revisionExhausted_ && revision_ < kMaxRevision) {
    ++revision_;
    return true;
  }
  revisionExhausted_ = true;
  PoisonLocked();
  return false;
}

void FocusArbiter::AdvanceProtectionCycleLocked() {
  if (!protectionCycleExhausted_ && protectionCycle_ < kMaxRevision) {
    ++protectionCycle_;
  } else {
    protectionCycleExhausted_ = true;
    PoisonLocked();
  }
  AdvanceRevisionLocked();
}

bool FocusArbiter::GrantNumberAvailableLocked() {
  if (resourceIDExhausted_) return false;
  if (resourceID_ == kMax) {
    resourceIDExhausted_ = true;
    PoisonLocked();
    AdvanceRevisionLocked();
    return false;
  }
  return true;
}

uint64_t FocusArbiter::ReserveGrantNumberLocked() {
  if (!GrantNumberAvailableLocked()) return 0;
  ++resourceID_;
  if (resourceID_ == kMax) {  // the last number is issued; none comes after it
    resourceIDExhausted_ = true;
    PoisonLocked();
  }
  return resourceID_;
}

uint64_t FocusArbiter::NextOperationLocked() {
  if (operationIDExhausted_) return 0;
  if (operationID_ == kMax) {
    operationIDExhausted_ = true;
    PoisonLocked();
    return 0;
  }
  ++operationID_;
  if (operationID_ == kMax) {
    operationIDExhausted_ = true;
    PoisonLocked();
  }
  return operationID_;
}

void FocusArbiter::SetCountersForTesting(const Counters& c) {
  Lock lock(mu_);
  epoch_ = c.epoch;
  resourceID_ = c.resourceID;
  operationID_ = c.operationID;
  revision_ = c.revision;
  protectionCycle_ = c.protectionCycle;
  protected_ = c.protectedDepth;
}

FocusArbiter::Counters FocusArbiter::CountersForTesting() {
  Lock lock(mu_);
  return Counters{epoch_, resourceID_, operationID_, revision_, protectionCycle_, protected_};
}

size_t FocusArbiter::ReleasesInFlightForTesting() {
  Lock lock(mu_);
  return releaseInFlight_.size();
}

// ---- grants ----

std::optional<InputLease> FocusArbiter::Grant(const InputOwner& owner) { return GrantKind(Kind::kManual, owner, nullptr); }

std::optional<InputLease> FocusArbiter::GrantAutomation(const InputOwner& owner) {
  return GrantKind(Kind::kAutomation, owner, nullptr);
}

std::optional<InputLease> FocusArbiter::GrantAutomationDiagnostic(
    const InputOwner& owner, const std::function<void(const FocusGrantDiagnostic&)>& observer) {
  return GrantKind(Kind::kAutomation, owner, &observer);
}

std::optional<InputLease> GrantAutomationDiagnostic(FocusArbiter* arbiter, const InputOwner& owner,
                                                    const std::function<void(const FocusGrantDiagnostic&)>& observer) {
  if (arbiter != nullptr) return arbiter->GrantAutomationDiagnostic(owner, observer);
  FocusGrantDiagnostic diagnostic;
  diagnostic.Reason = kGrantNoArbiter;
  if (observer) observer(diagnostic);
  return std::nullopt;
}

std::optional<InputLease> FocusArbiter::GrantKind(Kind kind, const InputOwner& owner,
                                                  const std::function<void(const FocusGrantDiagnostic&)>* observer) {
  FocusGrantDiagnostic d;
  d.Reason = kGrantNoArbiter;
  d.ArbiterPresent = true;
  // The observer hears of every way out, last: after the lock is released and the change ended.
  auto report = [&](std::optional<InputLease> lease) {
    if (observer != nullptr && *observer) (*observer)(d);
    return lease;
  };

  d.VisibilityChecked = owner.Complete();
  d.OwnerCurrent = owner.current();  // Visible runs outside the arbiter lock
  if (!d.OwnerCurrent) {
    d.Reason = kGrantOwnerNotCurrent;
    return report(std::nullopt);
  }

  Lock lock(mu_);
  const bool held = HeldLocked();
  d.LockSnapshot = true;
  d.Active = active_;
  d.Protected = protected_ > 0;
  d.AutomationReserved = automation_;
  d.SessionMatch = owner_.Session == owner.Session;
  d.GenerationMatch = owner_.Generation == owner.Generation;
  d.OwnerMatch = owner_.Document == owner.Document && owner_.DocumentEpoch == owner.DocumentEpoch && d.GenerationMatch &&
                 d.SessionMatch;
  d.ReleaseOwners = releaseOwners_.size();
  d.ReleaseInflight = releaseInFlight_.size();
  d.Reserved = d.ReleaseOwners + (held ? 1 : 0);
  auto copy_flags = [&] {
    d.EpochExhausted = epochExhausted_;
    d.RevisionExhausted = revisionExhausted_;
    d.ResourceExhausted = resourceIDExhausted_;
  };
  copy_flags();

  FocusGrantReason refusal = kGrantGranted;
  if (!active_) {
    refusal = kGrantBackground;
  } else if (protected_ > 0) {
    refusal = kGrantProtected;
  } else if ((kind == Kind::kAutomation) != automation_) {
    refusal = kGrantModeMismatch;
  } else if (kind == Kind::kAutomation && automationOwner_ != nullptr && !automationOwner_->manualJoined_) {
    refusal = kGrantModeMismatch;
  } else if (owner.RequireDrained && (held || !releaseOwners_.empty() || !releaseInFlight_.empty())) {
    refusal = kGrantNotDrained;
  }
  if (refusal != kGrantGranted) {
    d.Reason = refusal;
    lock.unlock();
    return report(std::nullopt);
  }

  // From here on even a refusal is a custody change for holders of earlier stamps.
  Change change = BeginChange(currentness_);
  auto refuse = [&](FocusGrantReason reason) {
    d.Reason = reason;
    copy_flags();
    lock.unlock();
    change.End();
    return report(std::nullopt);
  };
  if (d.Reserved >= kMaxReleaseOwners) return refuse(kGrantNotDrained);
  if (!GrantNumberAvailableLocked()) return refuse(kGrantNoNumber);
  // Room for every step this grant takes: the revocation and the grant itself each advance the
  // epoch and the revision; revoking a holder opens its release, one more revision step, and the
  // grant returns only after that release has run, which records its receipt in a fourth. An
  // exhausted counter has no room at all.
  bool room = true;
  if (epochExhausted_ || epoch_ > kMax - 2) {
    epochExhausted_ = true;
    PoisonLocked();
    room = false;
  }
  const uint64_t revision_steps = held ? 4 : 2;
  if (revisionExhausted_ || revision_ > kMaxRevision - revision_steps) {
    revisionExhausted_ = true;
    PoisonLocked();
    room = false;
  }
  if (!room) return refuse(kGrantNoRoom);
  const uint64_t number = ReserveGrantNumberLocked();
  if (number == 0) return refuse(kGrantReserveFailed);

  std::optional<ReleaseAttempt> attempt = RevokeLocked();
  AdvanceEpochLocked(1);
  AdvanceRevisionLocked();
  owner_ = owner;
  identity_ = ResourceIdentity{owner.Document, owner.DocumentEpoch, owner.Session, owner.Generation, number};
  InputLease lease;
  lease.arbiter_ = this;
  lease.epoch_ = epoch_;
  lease.owner_ = owner;
  lease.identity_ = identity_;
  d.Reason = kGrantGranted;
  lock.unlock();

  // The grant returns only once the previous holder's input is released (or its release failed).
  RunAttempt(workers_.context(), attempt);
  change.End();
  return report(std::move(lease));
}

std::optional<ReleaseAttempt> FocusArbiter::RevokeLocked() {
  Change change = BeginChange(currentness_);
  InputOwner owner = std::move(owner_);
  ResourceIdentity identity = std::move(identity_);
  owner_ = InputOwner{};
  identity_ = ResourceIdentity{};
  AdvanceEpochLocked(1);
  AdvanceRevisionLocked();
  std::optional<ReleaseAttempt> attempt;
  if (identity.ResourceID != 0) attempt = NewReleaseLocked(identity, owner);
  change.End();
  return attempt;
}

bool FocusArbiter::MatchLocked(const InputLease& lease) const {
  return lease.epoch_ == epoch_ && lease.identity_ == identity_ && lease.owner_.Document == owner_.Document &&
         lease.owner_.DocumentEpoch == owner_.DocumentEpoch && lease.owner_.Generation == owner_.Generation &&
         lease.owner_.Session == owner_.Session;
}

bool InputLease::Current() const {
  if (arbiter_ == nullptr) return false;
  bool matched;
  {
    std::lock_guard lock(arbiter_->mu_);
    matched = arbiter_->active_ && arbiter_->protected_ == 0 && arbiter_->MatchLocked(*this);
  }
  return matched && owner_.current();
}

bool InputLease::Execute(const std::function<bool()>& action) const {
  if (arbiter_ == nullptr || !action) return false;
  // The owner's visibility is asked before the arbiter's lock, as Current asks it: it may read
  // state under locks of lower rank (a VNC viewer's asks the session manager).
  if (!owner_.current()) return false;
  // The lock is kept through the action: no grant, revocation, protected UI or background change
  // takes effect in the middle of it.
  std::lock_guard lock(arbiter_->mu_);
  if (!arbiter_->active_ || arbiter_->protected_ != 0 || !arbiter_->MatchLocked(*this)) return false;
  return action();
}

std::optional<currentstate::Stamp> FocusArbiter::CurrentnessStamp() { return currentness_->Capture(); }

// ---- protected UI, window and mode ----

void FocusArbiter::ProtectedUI() {
  Lock lock(mu_);
  Change change = BeginChange(currentness_);  // open until the release has run
  if (protected_ == kMax) {
    protectionCycleExhausted_ = true;
    PoisonLocked();
  } else {
    ++protected_;
  }
  AdvanceProtectionCycleLocked();
  std::optional<ReleaseAttempt> attempt = RevokeLocked();
  std::function<void()> observer = protectedObserver_;
  lock.unlock();
  RunAttempt(workers_.context(), attempt);
  change.End();
  if (observer) observer();
}

void FocusArbiter::DismissProtectedUI() {
  Lock lock(mu_);
  if (protected_ > 0) {
    Change change = BeginChange(currentness_);
    --protected_;
    AdvanceProtectionCycleLocked();
    change.End();
  }
  std::function<void()> observer = protectedObserver_;
  lock.unlock();
  if (observer) observer();  // told even when the depth was already 0
}

bool FocusArbiter::ObserveProtectedUI(std::function<void()> observer) {
  Lock lock(mu_);
  if (!observer || protectedObserver_) return false;
  protectedObserver_ = std::move(observer);
  return true;
}

bool FocusArbiter::ProtectedUIActive() {
  Lock lock(mu_);
  return protected_ > 0;
}

void FocusArbiter::Background() {
  Lock lock(mu_);
  if (active_) {
    Change change = BeginChange(currentness_);
    active_ = false;
    AdvanceProtectionCycleLocked();
    change.End();
  }
  std::optional<ReleaseAttempt> attempt = RevokeLocked();  // also when already in background
  lock.unlock();
  RunAttempt(workers_.context(), attempt);
}

void FocusArbiter::Foreground() {
  Lock lock(mu_);
  if (active_) return;
  Change change = BeginChange(currentness_);
  active_ = true;
  AdvanceProtectionCycleLocked();
  change.End();
}

void FocusArbiter::RevokeDocument(const std::string& document, uint64_t epoch) {
  Lock lock(mu_);
  if (!HeldLocked()) return;  // only the current lease is touched; without one nothing is
  const uint64_t holder_epoch = owner_.DocumentEpoch != 0 ? owner_.DocumentEpoch : owner_.Generation;
  if (owner_.Document != document || holder_epoch != epoch) return;
  std::optional<ReleaseAttempt> attempt = RevokeLocked();
  lock.unlock();
  RunAttempt(workers_.context(), attempt);
}

bool FocusArbiter::ReserveAutomation() {
  Lock lock(mu_);
  if (!active_ || protected_ > 0 || automation_) return false;
  Change change = BeginChange(currentness_);
  automation_ = true;
  std::optional<ReleaseAttempt> attempt = RevokeLocked();
  lock.unlock();
  RunAttempt(workers_.context(), attempt);
  change.End();
  return true;
}

void FocusArbiter::ReleaseAutomation() {
  Lock lock(mu_);
  if (automationOwner_ != nullptr) return;  // an owned reservation ends only through its own operations
  Change change = BeginChange(currentness_);
  std::optional<ReleaseAttempt> attempt = RevokeLocked();
  automation_ = false;
  lock.unlock();
  RunAttempt(workers_.context(), attempt);
  change.End();
}

}  // namespace kiv::clients::focus
