#include "base/sync/signal.h"

namespace kiv::sync {

// Notifies with the lock held: a waiter may destroy the signal as soon as its Wait returns.
bool Signal::Fire() {
  std::lock_guard lock(mu_);
  if (fired_) return false;
  fired_ = true;
  waiters_.NotifyAll();
  cv_.notify_all();
  return true;
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

Status Signal::Wait(const Context& ctx) const {
  std::unique_lock lock(mu_);
  return ctx.Wait(lock, cv_, [&] { return fired_; });
}

bool Signal::AddWaiter(Waiter* w, size_t index) {
  std::lock_guard lock(mu_);
  if (fired_) return true;
  waiters_.Add(w, index);
  return false;
}

void Signal::RemoveWaiter(const Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.Remove(w);
}

}  // namespace kiv::sync
