#include "cmd/desktop/local_fullscreen.h"

#include <utility>

namespace kiv::cmd::desktop {

std::function<void()> LocalFullscreenRegistry::RegisterLocalFullscreen(const void* handle,
                                                                       std::function<void()> toggle) {
  {
    std::lock_guard lock(mu_);
    entries_[handle] = Entry{std::move(toggle), false};
  }
  // The platform's key watch and its stop do nothing here.
  return [this, handle] {
    std::lock_guard lock(mu_);
    entries_.erase(handle);
  };
}

bool LocalFullscreenRegistry::Registered(const void* handle) const {
  std::lock_guard lock(mu_);
  return entries_.count(handle) != 0;
}

bool LocalFullscreenRegistry::Toggle(const void* handle) const {
  std::function<void()> toggle;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(handle);
    if (it == entries_.end()) return false;
    toggle = it->second.toggle;
  }
  if (toggle) toggle();
  return true;
}

std::size_t LocalFullscreenRegistry::Size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

LocalFullscreenRegistry& LocalFullscreen() {
  static LocalFullscreenRegistry* registry = new LocalFullscreenRegistry();
  return *registry;
}

}  // namespace kiv::cmd::desktop
