// The ceremony's deadline timers: each delivers the time it fired into a one-place queue, which
// the ceremony's receive loop waits on beside the signalling wire.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/sync/queue.h"

namespace kiv::p2p::clientpairing {

class DeadlineTimer {
 public:
  virtual ~DeadlineTimer() = default;
  // Holds the time of the last firing until it is taken.
  virtual sync::BoundedQueue<Time>& C() = 0;
  // Stops the timer; true when this call kept it from firing.
  virtual bool Stop() = 0;
  // Re-arms the timer to fire `d` from now. A firing of the earlier deadline not yet taken is
  // dropped: the new deadline replaces it.
  virtual void Reset(Duration d) = 0;
};

// A timer on `clock` that fires once, `d` from now.
std::unique_ptr<DeadlineTimer> NewDeadlineTimer(Clock& clock, Duration d);

}  // namespace kiv::p2p::clientpairing
