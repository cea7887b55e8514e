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
  // for whoever started it). The outcome is kept whatever it is, failures included.
  template <class F>
  Result<T> Do(const Context& ctx, F&& fn) {
    std::unique_lock lock(mu_);
    if (!outcome_ && !running_) {
      running_ = true;
      lock.unlock();
      Result<T> result = std::forward<F>(fn)();
      lock.lock();
      outcome_.emplace(result);
      running_ = false;
      done_.notify_all();
      return result;
    }
    Status ready = ctx.Wait(lock, done_, [&] { return outcome_.has_value(); });
    if (!ready) return Fail(ready.error());
    return *outcome_;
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
