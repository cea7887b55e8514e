#include "p2p/clientpairing/timer.h"

#include <cstdint>
#include <mutex>

namespace kiv::p2p::clientpairing {

namespace {

// What a timer's callback reaches: it may run after the timer is gone, or after a Reset.
struct TimerState {
  explicit TimerState(Clock& c) : clock(c) {}
  Clock& clock;
  sync::BoundedQueue<Time> c{1};
  std::mutex mu;
  std::uint64_t generation = 0;  // guarded by mu: bumped by every Stop and Reset
};

class ClockTimer final : public DeadlineTimer {
 public:
  ClockTimer(Clock& clock, Duration d) : state_(std::make_shared<TimerState>(clock)) { Arm(d); }
  ~ClockTimer() override { Stop(); }

  sync::BoundedQueue<Time>& C() override { return state_->c; }

  bool Stop() override {
    std::lock_guard lock(state_->mu);
    ++state_->generation;
    return timer_ && timer_->Stop();
  }

  void Reset(Duration d) override {
    Stop();
    // A firing of the old deadline still queued is dropped; one that raced with Stop finds its
    // generation gone and queues nothing.
    (void)state_->c.TryReceive();
    Arm(d);
  }

 private:
  void Arm(Duration d) {
    std::lock_guard lock(state_->mu);
    const std::uint64_t generation = state_->generation;
    std::weak_ptr<TimerState> weak = state_;
    timer_ = state_->clock.AfterFunc(d, [weak, generation] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard inner(s->mu);
      if (s->generation == generation) (void)s->c.TrySend(s->clock.Now());
    });
  }

  std::shared_ptr<TimerState> state_;
  std::shared_ptr<Timer> timer_;  // guarded by state_->mu
};

}  // namespace

std::unique_ptr<DeadlineTimer> NewDeadlineTimer(Clock& clock, Duration d) {
  return std::make_unique<ClockTimer>(clock, d);
}

}  // namespace kiv::p2p::clientpairing
