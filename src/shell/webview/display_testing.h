// An X display of a test binary's own: Xvfb on a free display number with openbox on it, and
// GTK initialised there (hardware acceleration and accessibility off), for the real-window tests
// and the message benchmark.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

namespace kiv::shell::webview {

class TestDisplay {
 public:
  // Starts the display; "" on success, else what failed.
  std::string Start();
  // Ends openbox and Xvfb.
  void Stop();
  ~TestDisplay() { Stop(); }

 private:
  std::string StartXvfb();
  pid_t xvfb_ = -1, wm_ = -1;
};

// Runs the GLib main loop until `done` holds, at most `limit` (a bound for a stuck web process).
bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kiv::shell::webview
