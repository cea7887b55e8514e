// A pipe standing for a console in the pairing tests: the test types into its write end, and
// reads what a command printed line by line from its read end. Beside it, the task a test runs
// next to itself, and the typed answer to an approval prompt.
#pragma once

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "base/context/context.h"

namespace kiv::host::linkpair::testing {

struct ConsolePipe {
  int r = -1, w = -1;
  ConsolePipe() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    r = fds[0];
    w = fds[1];
  }
  ~ConsolePipe() {
    if (r >= 0) ::close(r);
    CloseWrite();
  }
  ConsolePipe(const ConsolePipe&) = delete;
  ConsolePipe& operator=(const ConsolePipe&) = delete;

  void Type(const std::string& text) const { ASSERT_EQ(::write(w, text.data(), text.size()), ssize_t(text.size())); }
  void CloseWrite() {
    if (w >= 0) ::close(w);
    w = -1;
  }
  // The next line written, without its line feed (what there is when the writer closes); a
  // line put back with Hold comes first.
  std::string Line() const {
    if (!held_.empty()) {
      std::string s = std::move(held_.front());
      held_.pop_front();
      return s;
    }
    return ReadLine();
  }
  // The next line from the pipe itself, passing over held lines.
  std::string ReadLine() const {
    std::string s;
    char c;
    while (::read(r, &c, 1) == 1 && c != '\n') s.push_back(c);
    return s;
  }
  // Keeps a line read by ReadLine for Line to give, in order.
  void Hold(std::string line) const { held_.push_back(std::move(line)); }
  // Whether the pipe has bytes to read within `limit` (held lines aside).
  bool Readable(std::chrono::milliseconds limit) const {
    pollfd p{r, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  // Waits (10 s at most) until the reader has taken every byte written so far.
  bool Drained() const {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
      int n = 0;
      if (::ioctl(r, FIONREAD, &n) == 0 && n == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  mutable std::deque<std::string> held_;
};

// A task the test runs beside itself, on a context of its own. However the test ends, the
// context is cancelled before the task is waited for: a failed check ends the test instead of
// leaving it waiting for a task that waits for the test. A task still running 30 s after the
// cancel aborts the test program, which would otherwise hang.
template <class T>
class BesideTask {
 public:
  template <class Fn>
  BesideTask(const Context& parent, Fn fn) : ctx_(WithCancel(parent)) {
    done_ = std::async(std::launch::async, [ctx = ctx_.first, fn = std::move(fn)]() mutable { return fn(ctx); });
  }
  ~BesideTask() {
    if (!done_.valid()) return;
    ctx_.second();
    if (done_.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "a task beside the test did not end once cancelled\n");
      std::abort();
    }
  }
  BesideTask(const BesideTask&) = delete;
  BesideTask& operator=(const BesideTask&) = delete;

  template <class Rep, class Period>
  std::future_status wait_for(std::chrono::duration<Rep, Period> limit) const {
    return done_.wait_for(limit);
  }
  T get() { return done_.get(); }

 private:
  std::pair<Context, Canceler> ctx_;
  std::future<T> done_;
};

// Types `answer` at the console and waits (10 s at most) for `task`. An approval prompt notes
// its time only once it was written, so an answer typed as soon as the prompt was read may
// count as typed before it: the prompt then asks again ("Please enter ..."), and the answer is
// typed again, as an operator would. Other lines shown meanwhile stay for screen.Line. True
// once the task ended.
template <class Task>
bool AnswerPrompt(const ConsolePipe& console, const ConsolePipe& screen, const std::string& answer, Task& task) {
  console.Type(answer);
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    if (task.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready) return true;
    if (!screen.Readable(std::chrono::milliseconds(0))) continue;
    std::string line = screen.ReadLine();
    if (line.rfind("Please enter ", 0) == 0) {
      console.Type(answer);
    } else {
      screen.Hold(std::move(line));
    }
  }
  return task.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace kiv::host::linkpair::testing
