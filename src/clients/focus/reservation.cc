// Owned automation reservations and the background transition with a receipt.
//
// An AI task takes a session's input from the user: reserve (automation mode, the manual holder
// revoked), join the manual input (wait until the user's input there is proved released), act
// with automation grants, then release the joined input (the automation lease's own input proved
// released too). When no proof comes, the session's input path is retired outright.
#include <algorithm>
#include <mutex>
#include <set>
#include <utility>

#include "clients/focus/arbiter.h"

namespace kiv::clients::focus {

using sessions::CompletionState;
using sessions::ResourceIdentity;

namespace {

using currentstate::BeginChange;
using currentstate::Change;

}  // namespace

bool AutomationReservation::Covers(const ResourceIdentity& identity) const {
  if (identity.ResourceID == 0) return false;
  if (identity == predecessor_) return true;
  return identity.Document == scope_.Document &&
         (identity.DocumentEpoch == scope_.DocumentEpoch || identity.DocumentEpoch == 0) &&
         identity.Session == scope_.Session && identity.SessionGeneration == scope_.Generation;
}

std::shared_ptr<AutomationReservation> FocusArbiter::ReserveAutomationOwned(const std::optional<InputOwner>& scope) {
  return Reserve(nullptr, scope);
}

std::shared_ptr<AutomationReservation> FocusArbiter::ReserveAutomationOwnedAdmitted(
    const Admission& admission, const std::optional<InputOwner>& scope) {
  if (!admission) return nullptr;
  return Reserve(&admission, scope);
}

std::shared_ptr<AutomationReservation> FocusArbiter::Reserve(const Admission* admission,
                                                             const std::optional<InputOwner>& scope) {
  Lock lock(mu_);
  if (!active_ || protected_ > 0 || automation_) return nullptr;

  std::shared_ptr<AutomationReservation> made;
  std::optional<ReleaseAttempt> attempt;
  Change change;
  bool ran = false;
  // The reservation step, under the arbiter lock; it runs at most once and changes nothing
  // unless it succeeds.
  const std::function<bool()> step = [&]() -> bool {
    if (ran) return false;
    ran = true;
    auto reservation = std::make_shared<AutomationReservation>();
    reservation->arbiter_ = this;
    if (scope) {
      if (scope->Document.empty() || scope->DocumentEpoch == 0 || scope->Session.empty() || scope->Generation == 0) {
        return false;
      }
      reservation->scope_ = *scope;
    } else if (HeldLocked()) {
      reservation->scope_ = owner_;
    }
    const bool covered = HeldLocked() && reservation->Covers(identity_);
    if (covered) reservation->predecessor_ = identity_;
    // Input that can neither be released nor proved ended blocks the reservation.
    if (covered && !owner_.ReleaseHeldInput && !(owner_.InputTerminal != nullptr && owner_.InputTerminal->Fired())) {
      return false;
    }
    for (const auto& [identity, history] : releases_) {
      if (!reservation->Covers(identity) || !UnsettledLocked(identity) || releaseInFlight_.count(identity) != 0) {
        continue;
      }
      auto kept = releaseOwners_.find(identity);
      if (kept == releaseOwners_.end() || !Releasable(kept->second)) return false;
    }
    change = BeginChange(currentness_);
    automation_ = true;
    automationOwner_ = reservation;
    attempt = RevokeLocked();
    made = std::move(reservation);
    return true;
  };
  // The step's own outcome decides: it has changed the arbiter exactly when it succeeded, whatever
  // an admission function answers.
  if (admission != nullptr) {
    (void)(*admission)(step);
  } else {
    step();
  }
  lock.unlock();
  if (made == nullptr) return nullptr;
  StartAttempt(attempt);  // the reservation does not wait for the holder's release
  change.End();
  return made;
}

Status AutomationReservation::JoinManual(const Context& ctx) {
  if (arbiter_ == nullptr) return Fail(ErrReleaseIncomplete());
  FocusArbiter& a = *arbiter_;
  std::set<ResourceIdentity, IdentityLess> retried;  // each unsettled identity is retried once per call
  for (;;) {
    if (Status s = ctx.Check(); !s) return s;
    std::shared_ptr<ReleaseCompletion> awaited;
    std::optional<ReleaseAttempt> opened;
    bool blocked = false;
    {
      FocusArbiter::Lock lock(a.mu_);
      if (a.automationOwner_.get() != this) return Fail(ErrReservationRetired());
      for (const auto& [identity, history] : a.releases_) {
        if (!Covers(identity) || !a.UnsettledLocked(identity)) continue;
        if (auto f = a.releaseInFlight_.find(identity); f != a.releaseInFlight_.end()) {
          awaited = f->second.completion;
          break;
        }
        auto kept = a.releaseOwners_.find(identity);
        if (kept != a.releaseOwners_.end() && retried.count(identity) == 0 && FocusArbiter::Releasable(kept->second)) {
          const ResourceIdentity id = identity;
          const InputOwner owner = kept->second;
          retried.insert(id);
          opened = a.NewReleaseLocked(id, owner);
          break;
        }
        blocked = true;
      }
      if (!awaited && !opened && !blocked) {
        manualJoined_ = true;
        return Ok();
      }
    }
    if (awaited) {
      if (Status s = awaited->done.Wait(ctx); !s) return s;
      continue;
    }
    if (opened) {
      a.StartAttempt(opened, ctx);  // the next pass finds it in flight and waits for it
      continue;
    }
    return Fail(ErrReleaseIncomplete());
  }
}

Status AutomationReservation::ReleaseJoined(const Context& ctx) {
  if (arbiter_ == nullptr) return Fail(ErrReleaseIncomplete());
  FocusArbiter& a = *arbiter_;
  Change change;  // open until the release has been awaited: no stamp meanwhile
  std::optional<ReleaseAttempt> attempt;
  {
    FocusArbiter::Lock lock(a.mu_);
    if (a.automationOwner_.get() != this) return Fail(ErrReservationRetired());
    manualJoined_ = false;
    change = BeginChange(a.currentness_);
    attempt = a.RevokeLocked();
  }
  a.StartAttempt(attempt, ctx);
  if (Status s = JoinManual(ctx); !s) {
    change.End();
    return s;  // the reservation stays in force, unjoined
  }
  FocusArbiter::Lock lock(a.mu_);
  if (a.automationOwner_.get() == this) {
    a.automation_ = false;
    std::shared_ptr<AutomationReservation> ended = std::move(a.automationOwner_);
    a.automationOwner_.reset();
    lock.unlock();
    change.End();
    return Ok();
  }
  lock.unlock();
  change.End();
  return Fail(ErrReleaseIncomplete());
}

bool AutomationReservation::Release() {
  if (arbiter_ == nullptr) return false;
  auto [ctx, cancel] = WithTimeout(Context::Background(arbiter_->clock_), Duration(2'000'000'000));
  const bool ok = ReleaseJoined(ctx).has_value();
  cancel();
  return ok;
}

Result<std::vector<std::shared_ptr<sync::Signal>>> AutomationReservation::RetireUnsettled() {
  if (arbiter_ == nullptr) return Fail(ErrReleaseIncomplete());
  FocusArbiter& a = *arbiter_;
  std::vector<InputOwner> owners;
  {
    FocusArbiter::Lock lock(a.mu_);
    for (const auto& [identity, history] : a.releases_) {
      if (!Covers(identity) || !a.UnsettledLocked(identity)) continue;
      if (auto kept = a.releaseOwners_.find(identity); kept != a.releaseOwners_.end()) {
        owners.push_back(kept->second);
      } else if (auto f = a.releaseInFlight_.find(identity); f != a.releaseInFlight_.end()) {
        owners.push_back(f->second.owner);
      } else {
        owners.emplace_back();
      }
    }
  }
  std::vector<std::shared_ptr<sync::Signal>> terminals;
  for (const InputOwner& owner : owners) {
    if (owner.InputTerminal == nullptr) return Fail(ErrReleaseIncomplete());
    if (std::find(terminals.begin(), terminals.end(), owner.InputTerminal) == terminals.end()) {
      terminals.push_back(owner.InputTerminal);
    }
    if (!owner.InputTerminal->Fired() && owner.TerminateInput) {
      a.workers_.Go([terminate = owner.TerminateInput](const Context&) { (void)terminate(); });
    }
  }
  return terminals;
}

FocusBackgroundReceipt FocusArbiter::BeginBackground() {
  FocusBackgroundReceipt receipt;
  receipt.done_ = std::make_shared<sync::Signal>();
  receipt.arbiter_ = this;
  std::optional<ReleaseAttempt> attempt;
  {
    Lock lock(mu_);
    if (active_) {
      Change change = BeginChange(currentness_);
      active_ = false;
      AdvanceProtectionCycleLocked();
      change.End();
    }
    attempt = RevokeLocked();
    for (const auto& [identity, in_flight] : releaseInFlight_) {
      ReleaseAttempt copy = in_flight;
      copy.owner = InputOwner{};
      receipt.attempts_.push_back(std::move(copy));
    }
  }
  StartAttempt(attempt);
  const bool started = workers_.Go([done = receipt.done_, attempts = receipt.attempts_](const Context& ctx) {
    for (const ReleaseAttempt& a : attempts) {
      if (!a.completion->done.Wait(ctx)) return;
    }
    done->Fire();
  });
  (void)started;  // refused only while the arbiter is torn down; the receipt then stays pending
  return receipt;
}

std::optional<Error> FocusBackgroundReceipt::Result() const {
  if (done_ == nullptr) return ErrReleaseIncomplete();
  if (!done_->Fired()) return ErrReleasePending();
  std::vector<Error> errors;
  for (const ReleaseAttempt& a : attempts_) {
    if (a.completion->err) errors.push_back(*a.completion->err);
    const CompletionState state = a.completion->outcome.InputReleased.State;
    if (state != CompletionState::kSucceeded && state != CompletionState::kUnsupported) {
      errors.push_back(ErrReleaseIncomplete());
    }
  }
  if (errors.empty()) return std::nullopt;
  return Error::Join(std::move(errors));
}

}  // namespace kiv::clients::focus
