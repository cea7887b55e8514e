// A once-guard that remembers its outcome: the first caller runs the function, concurrent
// callers wait for it, and every later caller gets the same Status or Result.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::sync {

template <class T = void>
class Once {
 public:
  Once() = default;
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;

  // Runs fn (returning Result<T>) on the first call. A caller that finds it running waits for
  // its outcome, or fails with its own context's error if that stops first (fn keeps running
  // for whoever started it). The outcome is kept whatever it is, failures included. A run that
  // throws leaves no outcome: the exception goes to the caller whose fn threw, and the next
  // caller (one already waiting, or a later one) runs its own fn.
  template <class F>
  Result<T> Do(const Context& ctx, F&& fn) {
    std::unique_lock lock(mu_);
    while (!outcome_ && running_) {
      Status ready = ctx.Wait(lock, done_, [&] { return outcome_.has_value() || !running_; });
      if (!ready) return Fail(ready.error());
    }
    if (outcome_) return *outcome_;
    running_ = true;
    lock.unlock();
    // Ends the run on every way out, a throw included, and wakes the waiters.
    struct RunEnd {
      Once& once;
      std::unique_lock<std::mutex>& lock;
      ~RunEnd() {
        if (!lock.owns_lock()) lock.lock();
        once.running_ = false;
        once.done_.notify_all();
      }
    } end{*this, lock};
    Result<T> result = std::forward<F>(fn)();
    lock.lock();
    outcome_.emplace(result);
    return result;
  }

  bool Done() const {
    std::lock_guard lock(mu_);
    return outcome_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any done_;
  bool running_ = false;
  std::optional<Result<T>> outcome_;
};

}  // namespace kiv::sync
