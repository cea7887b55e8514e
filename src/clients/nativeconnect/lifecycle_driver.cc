#include "clients/nativeconnect/lifecycle_driver.h"

#include <utility>

namespace kiv::clients::nativeconnect {

// The driver's lock for one operation: Lock (a change on the driver frontier) or, for the duty
// snapshot, ReadLock; Unlock may come early.
class LifecycleDriver::Locked {
 public:
  explicit Locked(CurrentnessMutex& mu, bool change = true) : mu_(mu) {
    if (change) {
      mu_.Lock();
    } else {
      mu_.ReadLock();
    }
  }
  ~Locked() { Unlock(); }
  void Unlock() {
    if (held_) mu_.Unlock();
    held_ = false;
  }

 private:
  CurrentnessMutex& mu_;
  bool held_ = true;
};

LifecycleDriver::LifecycleDriver(std::shared_ptr<LifecycleCoordinator> coordinator, LifecycleDriverHooks hooks,
                                 std::shared_ptr<NativeActivitySource> source)
    : coordinator_(std::move(coordinator)), hooks_(std::move(hooks)), source_(std::move(source)) {}

BeginResult LifecycleDriver::Admit() {
  Locked lock(mu_);
  if (closed_ || live_ != 0 || retiring_ || retirement_failed_) return {};
  if (prepared_ == 0) {
    const BeginResult begun = coordinator_->Begin();
    if (begun.ok) live_ = begun.generation;
    return begun;
  }
  if (!coordinator_->ActiveLive(prepared_)) return {};
  live_ = prepared_;
  prepared_ = 0;
  replacement_claimed_ = replacement_posted_ = false;
  restrictive_ = false;
  return {live_, true};
}

void LifecycleDriver::AdmissionFailed(std::uint64_t generation) {
  if (generation == 0) return;
  {
    Locked lock(mu_);
    if (live_ == generation) live_ = 0;
    if (prepared_ == generation) {
      prepared_ = 0;
      replacement_claimed_ = replacement_posted_ = false;
    }
  }
  coordinator_->Retire(generation);
}

bool LifecycleDriver::AllowFrameworkReplacement() {
  {
    Locked lock(mu_);
    if (closed_) return false;
    if (prepared_ != 0) return coordinator_->ActiveLive(prepared_);
  }
  retireCurrent(true);
  return false;
}

void LifecycleDriver::retireCurrent(bool replace) {
  Locked lock(mu_);
  if (closed_ || retiring_) {
    if (replace && !closed_) coordinator_->RequestReplacement();
    return;
  }
  const std::uint64_t generation = live_ != 0 ? live_ : prepared_;
  if (generation == 0) {
    if (replace) coordinator_->RequestReplacement();
    if (retirement_done_) {
      lock.Unlock();
      tryScheduleReplacement();
      return;
    }
  } else {
    const bool retired =
        replace ? coordinator_->RetireAndRequestReplacement(generation) : coordinator_->Retire(generation);
    if (!retired) return;
  }
  live_ = prepared_ = 0;
  replacement_claimed_ = replacement_posted_ = false;
  retiring_ = true;
  retirement_done_ = retirement_failed_ = false;
  ++retirement_revision_;
  const bool recovery = replace && !restrictive_ && recover_eligible_ && recover_retire_;
  const std::function<bool()> eligible = recover_eligible_;
  const std::function<void()> recover = recover_retire_;
  lock.Unlock();
  if (recovery && eligible()) {
    recover();
  } else if (hooks_.retire) {
    hooks_.retire();
  }
  StartFinishRetirement();
}

void LifecycleDriver::StartFinishRetirement() {
  auto self = shared_from_this();
  auto task = [self] { self->finishRetirement(); };
  // Without a task of its own the wait runs on the caller, never on a thread nobody joins.
  if (hooks_.spawn) {
    hooks_.spawn(std::move(task));
  } else {
    task();
  }
}

void LifecycleDriver::finishRetirement() {
  Status outcome = Ok();
  for (;;) {
    std::shared_future<void> signal;
    std::uint64_t revision = 0;
    {
      Locked lock(mu_);
      signal = restriction_signal_;
      revision = retirement_revision_;
    }
    if (signal.valid()) signal.wait();
    outcome = hooks_.barrier ? hooks_.barrier() : Ok();
    mu_.Lock();
    if (retirement_revision_ == revision) break;
    mu_.Unlock();
  }
  retiring_ = false;
  retirement_done_ = static_cast<bool>(outcome);
  retirement_failed_ = !outcome;
  std::vector<std::function<void()>> releases = std::move(close_releases_);
  close_releases_.clear();
  mu_.Unlock();
  for (const auto& release : releases) {
    if (release) release();
  }
  if (outcome) tryScheduleReplacement();
}

void LifecycleDriver::escalateRestrictive() {
  std::shared_ptr<std::promise<void>> ready;
  {
    Locked lock(mu_);
    const bool was = restrictive_;
    restrictive_ = true;
    if (!was && retiring_) {
      ++retirement_revision_;
      ready = std::make_shared<std::promise<void>>();
      restriction_ready_ = ready;
      restriction_signal_ = ready->get_future().share();
    }
  }
  if (!ready) return;
  if (hooks_.retire) hooks_.retire();
  ready->set_value();
}

void LifecycleDriver::tryScheduleReplacement() {
  {
    Locked lock(mu_);
    if (closed_ || retiring_ || retirement_failed_ || !retirement_done_ || live_ != 0 || replacement_claimed_ ||
        replacement_posted_) {
      return;
    }
    if (prepared_ == 0) {
      const BeginResult begun = coordinator_->BeginReplacement();
      if (!begun.ok) return;
      prepared_ = begun.generation;
    } else if (!coordinator_->ActiveLive(prepared_)) {
      return;
    }
    replacement_posted_ = true;
  }
  if (hooks_.replace) hooks_.replace();
}

void LifecycleDriver::Inactive() {
  coordinator_->SetActive(false);
  Locked lock(mu_);
  if (prepared_ != 0) replacement_claimed_ = replacement_posted_ = false;
}

void LifecycleDriver::Background() {
  escalateRestrictive();
  coordinator_->SetActive(false);
  retireCurrent(true);
}

void LifecycleDriver::Active() {
  coordinator_->SetActive(true);
  {
    Locked lock(mu_);
    if (!closed_ && !retiring_ && retirement_failed_) {
      retiring_ = true;
      retirement_failed_ = false;
      lock.Unlock();
      StartFinishRetirement();
      return;
    }
  }
  tryScheduleReplacement();
}

void LifecycleDriver::NativeRetired() {
  escalateRestrictive();
  retireCurrent(false);
}

void LifecycleDriver::NativeProcessLost() { retireCurrent(true); }
void LifecycleDriver::RequestReplacement() { retireCurrent(true); }
void LifecycleDriver::RecoverableDetach() { retireCurrent(true); }
void LifecycleDriver::Close() { CloseAfter(nullptr); }

void LifecycleDriver::CloseAfter(std::function<void()> release) {
  escalateRestrictive();
  Locked lock(mu_);
  if (release) close_releases_.push_back(std::move(release));
  if (closed_) {
    if (retiring_) return;
    std::vector<std::function<void()>> releases = std::move(close_releases_);
    close_releases_.clear();
    lock.Unlock();
    for (const auto& r : releases) {
      if (r) r();
    }
    return;
  }
  closed_ = true;
  live_ = prepared_ = 0;
  replacement_claimed_ = replacement_posted_ = false;
  if (retiring_) {
    lock.Unlock();
    coordinator_->Close();
    return;
  }
  retiring_ = true;
  retirement_done_ = false;
  lock.Unlock();
  coordinator_->Close();
  if (hooks_.retire) hooks_.retire();
  StartFinishRetirement();
}

bool LifecycleDriver::Live(std::uint64_t generation) { return coordinator_->Live(generation); }

bool LifecycleDriver::InputReady() {
  Locked lock(mu_);
  return !closed_ && !retiring_ && !retirement_failed_ && live_ != 0 && coordinator_->Live(live_);
}

std::uint64_t LifecycleDriver::ReplacementGeneration() {
  Locked lock(mu_);
  return prepared_;
}

bool LifecycleDriver::ClaimReplacement(std::uint64_t generation) {
  Locked lock(mu_);
  if (generation == 0 || generation != prepared_ || closed_ || retiring_ || retirement_failed_ ||
      replacement_claimed_ || !coordinator_->ActiveLive(generation)) {
    return false;
  }
  replacement_claimed_ = true;
  return true;
}

void LifecycleDriver::ConfigurePresentationRecovery(std::function<bool()> eligible,
                                                    std::function<void()> recover_retire) {
  Locked lock(mu_);
  recover_eligible_ = std::move(eligible);
  recover_retire_ = std::move(recover_retire);
}

LifecycleNativeDutySnapshot LifecycleDriver::NativeDutySnapshot() {
  Locked lock(mu_, false);
  LifecycleNativeDutySnapshot s;
  s.SourceGeneration = source_generation_;
  s.SourceRevision = source_revision_;
  s.PendingRestrictiveRevision = pending_restrictive_;
  s.PreparedGeneration = prepared_;
  s.Retiring = retiring_;
  s.Failed = retirement_failed_;
  s.Closed = closed_;
  return s;
}

void LifecycleDriver::ReconcileNativeActivity() {
  if (!source_ || !source_->observe || (source_->closed && source_->closed())) return;
  const NativeActivityObservation observed = source_->observe();
  bool rose = false, mismatch = false;
  {
    Locked lock(mu_);
    if (closed_ || observed.Generation == 0 ||
        (observed.Generation == source_generation_ && source_revision_ >= observed.Revision)) {
      return;
    }
    mismatch = source_generation_ != 0 && observed.Generation != source_generation_;
    source_generation_ = observed.Generation;
    source_revision_ = observed.Revision;
    if (observed.LastRestrictiveRevision > pending_restrictive_) {
      pending_restrictive_ = observed.LastRestrictiveRevision;
      rose = true;
    }
  }
  if (rose || mismatch || observed.Terminal) {
    Inactive();
    if (hooks_.beforeRestrictive) (void)hooks_.beforeRestrictive();
  }
}

bool LifecycleLive(const std::shared_ptr<LifecycleDriver>& driver, std::uint64_t generation) {
  return driver && driver->Live(generation);
}

LifecycleNativeDutySnapshot LifecycleDuty(const std::shared_ptr<LifecycleDriver>& driver) {
  return driver ? driver->NativeDutySnapshot() : LifecycleNativeDutySnapshot{};
}

void LifecycleCloseAfter(const std::shared_ptr<LifecycleDriver>& driver, std::function<void()> release) {
  if (!driver) {
    if (release) release();
    return;
  }
  driver->CloseAfter(std::move(release));
}

}  // namespace kiv::clients::nativeconnect
