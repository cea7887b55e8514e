// The main window's page-ready listener. Every page load of the window asks for its document
// source, and each ask would otherwise add one more listener to the window (and lose the way to
// remove it), so reloads would multiply the listeners. The watch keeps at most one registration:
// a window that has its listener keeps it, another window's listener is removed before a new one
// is added, and the last one is removed with the watch.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace kiv::cmd::desktop {

class PageReadyWatch {
 public:
  // Adds the listener of a window and answers the function that removes it.
  using Register = std::function<std::function<void()>()>;

  PageReadyWatch() = default;
  PageReadyWatch(const PageReadyWatch&) = delete;
  PageReadyWatch& operator=(const PageReadyWatch&) = delete;
  ~PageReadyWatch();

  // Registers through `add` unless the window `window_id` has its listener already.
  void Watch(std::uint64_t window_id, const Register& add);

 private:
  std::mutex mu_;
  std::uint64_t window_ = 0;       // guarded by mu_; 0: none
  std::function<void()> remove_;   // guarded by mu_
};

}  // namespace kiv::cmd::desktop
