// Internal: the ordered set of armed timers shared by the real and the fake clock.
#pragma once

#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/clock/clock.h"

namespace kiv::clock_internal {

struct TimerSet {
  // Deadline first, then scheduling order, so ties run in the order they were armed.
  struct Key {
    MonoTime when;
    uint64_t seq = 0;
    auto operator<=>(const Key&) const = default;
  };

  // Arms fn at `when`.
  static std::shared_ptr<Timer> Add(const std::shared_ptr<TimerSet>& self, MonoTime when,
                                    std::function<void()> fn);
  // Arms fn at `when` with mu held by the caller (who then notifies `changed`), so that the
  // deadline can be read from state mu guards in the same critical section.
  Key AddLocked(MonoTime when, std::function<void()> fn);
  // The handle of an armed timer.
  static std::shared_ptr<Timer> Handle(const std::shared_ptr<TimerSet>& self, Key key);
  // True if the timer was still armed (it is now disarmed and will not run).
  bool Remove(Key key);

  std::mutex mu;
  std::condition_variable changed;  // an entry was added or removed
  std::map<Key, std::function<void()>> entries;
  uint64_t next_seq = 0;
};

}  // namespace kiv::clock_internal
