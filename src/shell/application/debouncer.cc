#include "shell/application/debouncer.h"

namespace kiv::shell::application {

void Debouncer::Trigger(std::function<void()> operation) {
  std::lock_guard lock(mu_);
  if (timer_) timer_->Stop();
  uint64_t mine = ++generation_;
  // A timer that had already started when it was stopped finds a later generation and does
  // nothing, so only the latest operation ever runs.
  timer_ = clock_.AfterFunc(interval_, [this, mine, operation = std::move(operation)] {
    {
      std::lock_guard lock(mu_);
      if (generation_ != mine) return;
      timer_.reset();
    }
    operation();
  });
}

void Debouncer::Stop() {
  std::lock_guard lock(mu_);
  ++generation_;
  if (timer_) timer_->Stop();
  timer_.reset();
}

Duration MoveDebounceInterval(uint16_t option_ms) { return std::chrono::milliseconds(option_ms == 0 ? 50 : option_ms); }

}  // namespace kiv::shell::application
