// The badge program's ways out: the user's stop (a click on the badge), a failed start-up, and
// the session-ending query of a shutdown. Each names what it does to the machine through StopDeps
// so that every order and refusal can be shown.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/frame.h"
#include "host/machineservice/pipe.h"

namespace kiv::host::badge {

struct StopDeps {
  machineservice::Frame session_hello;
  const std::atomic<bool>* session_ending = nullptr;
  // Connects to the Stop pipe (a context without deadline).
  std::function<Result<std::unique_ptr<machineservice::Client>>()> connect_stop;
  // Event 606 at error level with the path and the error.
  std::function<void(std::string_view path, const std::optional<Error>& err)> report;
  std::function<void()> cancel_run;
  // On the UI thread: close the badge and end the application loop.
  std::function<void()> close_and_end;
  // The report that the badge is gone: operation 8 within 1 s, sequence 1, window 1, value 0,
  // not visible, on the Session client.
  std::function<Status()> send_not_visible;
  // Whether the Session client's run context is still live (no timer fired, nothing cancelled).
  std::function<bool()> run_live;
};

// The user stop: cancels the run, then asks the broker on the Stop pipe to stop sharing
// (operation 4) unless that broker's epoch or generation moved on ("session-exit" with
// "request-stale-epoch" or "request-stale-generation", then the program ends). Writes
// "session-user-stop" before the request (the broker's stop may end this program before its
// reply is read); ends the program only when the stop request went through, else the badge
// stays, without renewals, until the broker ends it.
void UserStop(const StopDeps& deps);

// A failed start-up with its path ("session-desktop-readiness" or "session-badge-create"): the
// failure event, then, while the run is still live, the not-visible report (so it can reach the
// broker before the run's client ends), the run cancelled, the second event with both errors,
// and the end of the program. After a deadline timer fired nothing is sent; during a shutdown
// query neither the report nor the second event is made.
void StartupFailed(const StopDeps& deps, std::string_view path, const Error& failure);

// The session-ending handler: for a shutdown or restart query (lParam 0) the first time, sends
// operation 35, writes "session-ending-pending" with the send's error and cancels the run; it
// answers "handled, may end" (1) to every shutdown query, and leaves every other message to the
// shell.
class SessionEndingHandler {
 public:
  struct Answer {
    intptr_t result = 0;
    bool handled = false;
  };
  SessionEndingHandler(std::atomic<bool>& flag, std::function<Status()> send_session_ending,
                       std::function<void(std::string_view path, const std::optional<Error>& err)> report,
                       std::function<void()> cancel_run);
  Answer OnQueryEndSession(intptr_t lparam);

 private:
  std::atomic<bool>& flag_;
  std::function<Status()> send_;
  std::function<void(std::string_view, const std::optional<Error>&)> report_;
  std::function<void()> cancel_run_;
};

}  // namespace kiv::host::badge
