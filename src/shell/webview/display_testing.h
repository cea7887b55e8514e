// An X display of a test binary's own: Xvfb on a free display number with openbox on it, and
// GTK initialised there (hardware acceleration and accessibility off), for the real-window tests
// and the message benchmark.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "platform/desktop/xvfb_testing.h"

namespace kiv::shell::webview {

class TestDisplay {
 public:
  // Starts the display; "" on success, else what failed (the platform's test Xvfb, which takes
  // the display's lock file for it).
  std::string Start();
  // Starts the display for a test binary's environment, or ends the program with exit code 1
  // and what failed: a failed environment would have every test reported as skipped, and a test
  // without its server must fail.
  void StartOrExit();
  // Ends openbox and Xvfb and gives the lock file back.
  void Stop();
  ~TestDisplay();

  // The display number, or -1 before a successful start.
  int number() const { return number_; }

 private:
  std::unique_ptr<platform::desktop::testing::Xvfb> xvfb_;
  pid_t wm_ = -1;
  int number_ = -1;
};

// The display of a test binary, as a global test environment: `before` (setting the
// environment GTK reads, say) runs first, then the display starts or the program ends.
class TestDisplayEnvironment : public ::testing::Environment {
 public:
  explicit TestDisplayEnvironment(std::function<void()> before = {}) : before_(std::move(before)) {}
  void SetUp() override;
  void TearDown() override;

 private:
  std::function<void()> before_;
  TestDisplay display_;
};

// What a test's handlers and drivers saw, in order, from any thread.
class Journal {
 public:
  void Add(std::string line);
  std::vector<std::string> Get();
  bool Has(const std::string& line);
  // Waits on real time (another process acts), at most 10 s, until the line is there.
  bool WaitFor(const std::string& line);
  // An application's error handler that notes each error as "error <text>".
  std::function<void(const Error&)> Errors();
  // The same for every error but the steps of the web view's start-up ("webview startup: ..."),
  // which the host reports through the error handling too.
  std::function<void(const Error&)> ErrorsButStartupSteps();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// Ends the test program when it is still running `limit` after this was made and not yet
// destroyed, writing `what` and `state()` to standard error first and ending the display's
// Xvfb and openbox (they would outlive it and hold its output open): a test caught in a wait that
// no quit reaches then fails at once with where it was, instead of waiting out ctest's limit.
class Deadline {
 public:
  Deadline(std::string what, std::chrono::seconds limit, std::function<std::string()> state = {});
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<Timer> timer_;
};

// Gives every test of the binary a `Deadline` of `limit` from its start.
void AddDeadlinePerTest(std::chrono::seconds limit);

// A second X client of the test display that holds the pointer grab (as a window manager or
// another program's menu may) until it is destroyed.
class OtherClientPointerGrab {
 public:
  OtherClientPointerGrab();
  ~OtherClientPointerGrab();
  bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

// The leak checker's suppressions (its file's lines) of the toolkit's, the engine's, the fonts'
// and the bus's own caches, which live as long as the process: every window test has them, and a
// program a window test starts is given them in a file its LSAN_OPTIONS names.
const char* WindowLeakSuppressions();

// Runs the GLib main loop until `done` holds, at most `limit` (a bound for a stuck web process).
bool RunMainLoopUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60));

}  // namespace kiv::shell::webview
