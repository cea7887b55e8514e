// Cancellation and deadlines. Every blocking call takes a Context; every wait ends when its
// context stops, and deadlines are timers of the context's Clock, so a FakeClock drives every
// time-out in tests.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv {

class Canceler;

class Context {
 public:
  // A root context that never stops by itself.
  static Context Background(Clock& clock = SystemClock());

  Clock& clock() const;
  std::stop_token StopToken() const;
  bool Done() const;
  // Canceled() or DeadlineExceeded() once done (a child reports its parent's reason); else none.
  std::optional<Error> Err() const;
  // Ok while running, else the error of Err().
  Status Check() const;
  std::optional<MonoTime> Deadline() const;
  // The value stored under `key` by WithValue on this context or an ancestor (the nearest wins),
  // or null. Keys are addresses private to the component that stores the value.
  std::shared_ptr<void> Value(const void* key) const;

  // Blocks for d on the context's clock; fails with the context's error if it stops first.
  Status Sleep(Duration d) const;
  // Waits on cv (with lock held by the caller) until pred() holds or the context stops.
  // Returns Ok when pred() holds (checked first), else the context's error.
  template <class Pred>
  Status Wait(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, Pred pred) const {
    if (cv.wait(lock, StopToken(), pred)) return Ok();
    return Fail(*Err());
  }

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state);
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, MonoTime deadline);
  friend Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);
  friend Context WithoutCancel(const Context& parent);
  friend class Canceler;
  std::shared_ptr<State> state_;
};

// Cancels its context when called or destroyed (move-only), like a scoped `defer cancel()`.
class Canceler {
 public:
  Canceler(Canceler&&) noexcept;
  Canceler& operator=(Canceler&&) noexcept;
  Canceler(const Canceler&) = delete;
  Canceler& operator=(const Canceler&) = delete;
  ~Canceler();
  void operator()() const;
  // Gives up cancel-on-destroy: the context then ends only with its parent or deadline.
  void Release();

 private:
  friend std::pair<Context, Canceler> WithCancel(const Context& parent);
  friend std::pair<Context, Canceler> WithDeadline(const Context& parent, MonoTime deadline);
  explicit Canceler(std::shared_ptr<Context::State> state);
  std::shared_ptr<Context::State> state_;
};

// A child that ends when cancelled or when its parent ends.
std::pair<Context, Canceler> WithCancel(const Context& parent);
// A child that also ends with DeadlineExceeded when the parent's clock reaches `deadline`
// (the earlier of this and the parent's deadline).
std::pair<Context, Canceler> WithDeadline(const Context& parent, MonoTime deadline);
std::pair<Context, Canceler> WithTimeout(const Context& parent, Duration timeout);
// A context on the parent's clock with the parent's values that never stops: neither the
// parent's end nor its deadline reaches it (work that must outlive the caller's cancellation
// derives its own bounds from it).
Context WithoutCancel(const Context& parent);
// A child that carries `value` under `key` and otherwise is its parent: it ends exactly when the
// parent ends, with the parent's reason and deadline.
Context WithValue(const Context& parent, const void* key, std::shared_ptr<void> value);

// An eventfd that becomes readable when the context stops, for waits on file descriptors
// (poll it beside the descriptor being waited on). Move-only; closes the eventfd on destruction.
class StopFd {
 public:
  explicit StopFd(const Context& ctx);
  StopFd(StopFd&&) noexcept;
  StopFd& operator=(StopFd&&) = delete;
  StopFd(const StopFd&) = delete;
  ~StopFd();
  int fd() const { return fd_; }
  // False if the eventfd could not be made (then the wait must not start).
  bool ok() const { return fd_ >= 0; }

 private:
  struct Callback;
  int fd_ = -1;
  std::unique_ptr<Callback> callback_;
};

}  // namespace kiv
