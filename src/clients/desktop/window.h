// The desktop window's companions: the host keyboard watch and the one-time "Sessions
// unavailable" notice.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "clients/desktopstate/runtime.h"

namespace kiv::clients::desktop {

class hostKeyboardWatcher {
 public:
  virtual ~hostKeyboardWatcher() = default;
  virtual void SetKeyboardWatch(bool on) = 0;
};

// Turns the watch on now; the answer turns it off, once however often it is called.
std::function<void()> watchHostKeyboard(hostKeyboardWatcher& watcher);

// Shows the session protocols that are unavailable, at most once per notice; a call that finds
// none leaves the notice for a later call.
class sessionUnavailableNotice {
 public:
  using Presenter = std::function<void(const std::string& title, const std::string& message)>;
  void show(desktopstate::Runtime& runtime, const Presenter& present);

 private:
  std::once_flag once;
};

}  // namespace kiv::clients::desktop
