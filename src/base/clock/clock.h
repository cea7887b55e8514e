// Time sources. Every timer, lease, deadline and back-off in the system goes through a Clock, so
// that tests drive time with a FakeClock instead of sleeping.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace kiv {

using Duration = std::chrono::nanoseconds;

// Wall-clock time: nanoseconds since the Unix epoch, UTC. The one time type of the project;
// its RFC 3339 text forms live in base/timefmt.
class Time {
 public:
  constexpr Time() = default;
  static constexpr Time FromUnixNanos(int64_t ns) { return Time(ns); }
  // For seconds the program itself produced (constants, its own clock's readings): s must lie
  // within what a Time holds.
  static constexpr Time FromUnixSeconds(int64_t s) { return Time(s * 1'000'000'000); }
  // For seconds read from outside (a file, a peer, a record): the time, or nothing when s lies
  // outside what a Time holds (about the years 1677 to 2262).
  static constexpr std::optional<Time> FromUnixSecondsChecked(int64_t s) {
    int64_t ns = 0;
    if (__builtin_mul_overflow(s, int64_t{1'000'000'000}, &ns)) return std::nullopt;
    return Time(ns);
  }
  static constexpr Time Max() { return Time(std::numeric_limits<int64_t>::max()); }
  static constexpr Time Min() { return Time(std::numeric_limits<int64_t>::min()); }
  static constexpr Time FromUnixMillis(int64_t ms) { return Time(ms * 1'000'000); }
  constexpr int64_t UnixNanos() const { return ns_; }
  // Floor division, so times before the epoch round down.
  constexpr int64_t UnixSeconds() const { return ns_ >= 0 ? ns_ / 1'000'000'000 : -((-ns_ - 1) / 1'000'000'000) - 1; }
  constexpr int64_t UnixMillis() const { return ns_ >= 0 ? ns_ / 1'000'000 : -((-ns_ - 1) / 1'000'000) - 1; }
  constexpr bool IsZero() const { return ns_ == 0; }

  constexpr Time operator+(Duration d) const { return Time(ns_ + d.count()); }
  constexpr Time operator-(Duration d) const { return Time(ns_ - d.count()); }
  constexpr Duration operator-(Time o) const { return Duration(ns_ - o.ns_); }
  constexpr auto operator<=>(const Time&) const = default;

 private:
  constexpr explicit Time(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// Monotonic time: only differences mean anything.
class MonoTime {
 public:
  constexpr MonoTime() = default;
  static constexpr MonoTime FromNanos(int64_t ns) { return MonoTime(ns); }
  constexpr int64_t Nanos() const { return ns_; }
  constexpr MonoTime operator+(Duration d) const { return MonoTime(ns_ + d.count()); }
  constexpr MonoTime operator-(Duration d) const { return MonoTime(ns_ - d.count()); }
  constexpr Duration operator-(MonoTime o) const { return Duration(ns_ - o.ns_); }
  constexpr auto operator<=>(const MonoTime&) const = default;

 private:
  constexpr explicit MonoTime(int64_t ns) : ns_(ns) {}
  int64_t ns_ = 0;
};

// A scheduled callback. Destroying the handle does not stop the timer; Stop does.
class Timer {
 public:
  virtual ~Timer() = default;
  // Prevents the callback from running if it has not started; true if this call stopped it.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  virtual MonoTime Monotonic() const = 0;
  // Runs fn once, when the clock's monotonic time reaches Monotonic() + d (at once for d <= 0),
  // on a thread of the clock's own. Callbacks must be short and must not block: they set a
  // signal, notify a waiter or stop a context. The clock's internal lock is not held while
  // fn runs.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
};

// The real clocks (CLOCK_REALTIME and CLOCK_MONOTONIC), with one timer thread for the process.
Clock& SystemClock();

// A clock that moves only when a test advances it. Due callbacks run on the advancing thread,
// in deadline order (ties in scheduling order), with no lock held. A timer armed with d <= 0 is
// due at once and runs at the next Advance (Advance(0) runs it), never inside AfterFunc.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start = Time::FromUnixSeconds(1'700'000'000));
  ~FakeClock() override;

  Time Now() const override;
  MonoTime Monotonic() const override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;

  // Moves both times forward by d, running every callback that falls due, each at its own time
  // (a callback that schedules another timer inside the span sees it run within the same call).
  void Advance(Duration d);
  // Moves the wall time only (as when the system clock is set); monotonic time and timers stay.
  void SetWallTime(Time t);
  // Number of timers scheduled and neither fired nor stopped.
  size_t PendingTimers() const;
  // Blocks (on the real clock, bounded by `limit`) until at least n timers are pending: lets a
  // test wait until a worker has armed its timer before advancing. False on time-out.
  bool WaitForTimers(size_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;
  // Blocks likewise until a pending timer falls due exactly d after the current time: lets a test
  // wait until a worker that sleeps in steps of d has armed its next step, whatever else is armed.
  bool WaitForTimerDueIn(Duration d, std::chrono::milliseconds limit = std::chrono::milliseconds(10'000)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kiv
