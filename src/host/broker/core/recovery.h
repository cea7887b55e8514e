// The link runtime's start and recovery state: at most one start attempt in flight, a deadline
// by which the started runtime must have attached, and a back-off after consecutive failures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "host/broker/core/ranks.h"

namespace kiv::host::broker {

inline constexpr Duration kRuntimeStartDeadline = std::chrono::seconds(25);
inline constexpr uint32_t kRuntimeMaxFailures = 6;
// The failure count resets once the runtime has run for longer than this.
inline constexpr Duration kRuntimeStableAfter = std::chrono::nanoseconds(29'999'999'999);

// The outcome of one recovery step: pending, or not pending with an error or without one (the
// runtime runs and is attached).
struct RecoveryStep {
  bool pending = false;
  Status err = Ok();
};

class runtimeRecovery {
 public:
  // go runs a start attempt on a task of its own. Times come from the callers of poll and lost.
  runtimeRecovery(Clock& clock, std::function<void(std::function<void()>)> go);

  // One recovery step with whether the attached runtime runs now and the start function.
  RecoveryStep poll(bool running, Time now, const std::function<Status()>& start);
  // Counts one failure; the service loop calls it when the attached runtime's exit was handled.
  void lost(Time now);

  // For diagnostics and tests.
  uint32_t Failures() const;
  Time RetryAt() const;

 private:
  // Counts one failure (mu held).
  void failed(Time now);

  std::function<void(std::function<void()>)> go_;
  mutable sync::RankedMutex mu{kRankRecovery, "broker.recovery"};
  Time deadline;
  // The in-flight attempt's outcome; null when none is in flight.
  std::shared_ptr<sync::BoundedQueue<Status>> result;
  bool stalled = false;
  Time retryAt;
  uint32_t failures = 0;
  Time stableAt;
};

}  // namespace kiv::host::broker
