#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace kiv::cmd::desktop {

// Full-screen key watching of local windows, by native window handle. On this platform the key
// watch itself does nothing, so only the registry of each window's toggle is kept.
class LocalFullscreenRegistry {
 public:
  // Stores {toggle, held false} for the handle, replacing an earlier entry for it, and starts the
  // window's key watch. The answer stops the watch and removes the handle's entry.
  std::function<void()> RegisterLocalFullscreen(const void* handle, std::function<void()> toggle);
  // Whether the handle has an entry.
  bool Registered(const void* handle) const;
  // Runs the handle's toggle; false when it has no entry.
  bool Toggle(const void* handle) const;
  std::size_t Size() const;

 private:
  struct Entry {
    std::function<void()> toggle;
    bool held = false;
  };
  mutable std::mutex mu_;
  std::unordered_map<const void*, Entry> entries_;  // guarded by mu_
};

// The process's registry.
LocalFullscreenRegistry& LocalFullscreen();

}  // namespace kiv::cmd::desktop
