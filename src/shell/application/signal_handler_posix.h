// The default console-signal handler: an interrupt (SIGINT, Ctrl+C in the terminal) writes the
// exit message through the logger and runs the clean-up on a thread of its own instead of
// ending the process at once. SIGTERM is the platform application's (the end of the session).
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "shell/application/diagnostics.h"

namespace kiv::shell::application {

class SignalHandler {
 public:
  SignalHandler(std::function<void()> cleanup, LogSink logger, std::string exit_message);
  ~SignalHandler();
  SignalHandler(const SignalHandler&) = delete;
  SignalHandler& operator=(const SignalHandler&) = delete;

  // Hears interrupts from now on; the previous disposition comes back at Stop. One handler of
  // the process listens at a time: a second Start fails while another one listens.
  Status Start();
  // Stops listening (waits for a clean-up in progress); nothing when not started.
  void Stop();

 private:
  void Watch(int read_fd);

  std::function<void()> cleanup_;
  LogSink logger_;
  std::string exit_message_;
  std::mutex mu_;
  std::thread watcher_;  // guarded by mu_
  int stop_fd_ = -1;     // guarded by mu_; write end that ends the watcher
};

}  // namespace kiv::shell::application
