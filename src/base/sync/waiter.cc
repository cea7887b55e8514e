#include "base/sync/waiter.h"

namespace kiv::sync {

bool Waiter::Notify(size_t index) {
  std::lock_guard lock(mu_);
  if (fired_ != kNone) return false;
  fired_ = index;
  cv_.notify_all();
  return true;
}

std::optional<size_t> Waiter::Fired() const {
  std::lock_guard lock(mu_);
  if (fired_ == kNone) return std::nullopt;
  return fired_;
}

size_t Waiter::WaitFired() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return fired_ != kNone; });
  return fired_;
}

}  // namespace kiv::sync
