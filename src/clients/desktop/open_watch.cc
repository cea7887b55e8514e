#include "clients/desktop/open_watch.h"

namespace kiv::clients::desktop {

std::shared_ptr<OpenWatch> OpenWatch::Arm(const Context& lifetime, Canceler cancel) {
  auto state = std::make_shared<OpenWatch>();
  state->cancel.emplace(std::move(cancel));
  std::weak_ptr<OpenWatch> weak = state;
  std::lock_guard lock(state->mu);
  state->watch = std::make_unique<std::stop_callback<std::function<void()>>>(
      lifetime.StopToken(), std::function<void()>([weak] {
        if (auto held = weak.lock()) {
          std::lock_guard inner(held->mu);
          if (held->cancel) (*held->cancel)();
        }
      }));
  return state;
}

void OpenWatch::Cancel() {
  std::lock_guard lock(mu);
  if (cancel) (*cancel)();
}

void OpenWatch::Stop() {
  // Destroyed after the lock is let go: a running callback takes it.
  std::unique_ptr<std::stop_callback<std::function<void()>>> gone;
  std::lock_guard lock(mu);
  gone = std::move(watch);
}

}  // namespace kiv::clients::desktop
