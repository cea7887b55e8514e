// The main window's close while its UI documents own sessions: the first close request is
// cancelled and the sessions are disconnected in a task (for at most 4 s), further requests
// meanwhile are cancelled too, and then the window is closed again, which now goes through.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/desktop/window_close.h"

namespace kiv::cmd::desktop {

inline constexpr Duration kWindowDisconnectDeadline = std::chrono::seconds(4);

using TaskStarter = std::function<void(std::function<void()>)>;

// Runs the disconnect in a task of its own under a 4 s deadline on `clock` and answers once it
// has answered or the deadline has passed: none for a clean disconnect (or, without
// report_deadline, an overrun), else the log line, `failed` followed by the error text.
std::optional<std::string> RunWindowDisconnect(const TaskStarter& start, clients::desktop::WindowDisconnect completion,
                                               Clock& clock, std::string_view failed, bool report_deadline);

// Made with std::make_shared: the disconnect task holds the gate.
class WindowCloseGate : public std::enable_shared_from_this<WindowCloseGate> {
 public:
  struct Deps {
    // The disconnect of this window's sessions, none when they own no open session.
    std::function<std::optional<clients::desktop::WindowDisconnect>()> prepare;
    TaskStarter start;
    std::function<void(const std::string&)> log;
    // Asks the window to close again.
    std::function<void()> close_again;
    Clock* clock = &SystemClock();
  };
  explicit WindowCloseGate(Deps deps) : deps_(std::move(deps)) {}

  // Whether this close request may proceed; false cancels it.
  bool OnCloseRequest();

 private:
  Deps deps_;
  std::atomic<bool> approved_{false};
  std::atomic<bool> disconnecting_{false};
};

}  // namespace kiv::cmd::desktop
