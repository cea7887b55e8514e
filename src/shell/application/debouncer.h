// A debouncer: given an operation, runs the latest one once the calls have stopped for the
// interval. The window's moved events go through one, so a drag raises one event at its end.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"

namespace kiv::shell::application {

class Debouncer {
 public:
  // The operation runs on the clock's thread (it should only queue its work elsewhere).
  Debouncer(Clock& clock, Duration interval) : clock_(clock), interval_(interval) {}
  ~Debouncer() { Stop(); }
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces the pending operation, if any, and starts the interval again.
  void Trigger(std::function<void()> operation);
  // Drops the pending operation, and waits for one already running on another thread to return
  // (called from the operation itself, it returns at once), so that nothing the operation
  // reaches is let go under it.
  void Stop();

 private:
  // Shared with the armed timer, which may still run after the debouncer is gone.
  struct State {
    std::mutex mu;
    std::shared_ptr<Timer> timer;  // guarded by mu
    uint64_t generation = 0;       // guarded by mu; the trigger whose operation may run
    bool running = false;          // guarded by mu; an operation is running on `runner`
    std::thread::id runner;        // guarded by mu
    std::condition_variable idle;  // notified when an operation returns
  };
  Clock& clock_;
  const Duration interval_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The moved-window interval: the option's milliseconds, 50 when 0.
Duration MoveDebounceInterval(uint16_t option_ms);

}  // namespace kiv::shell::application
