#include "shell/application/debouncer.h"

namespace kiv::shell::application {

void Debouncer::Trigger(std::function<void()> operation) {
  std::lock_guard lock(state_->mu);
  if (state_->timer) state_->timer->Stop();
  uint64_t mine = ++state_->generation;
  // A timer that had already started when it was stopped finds a later generation and does
  // nothing, so only the latest operation ever runs.
  state_->timer = clock_.AfterFunc(interval_, [state = state_, mine, operation = std::move(operation)] {
    {
      std::lock_guard lock(state->mu);
      if (state->generation != mine) return;
      state->timer.reset();
    }
    operation();
  });
}

void Debouncer::Stop() {
  std::lock_guard lock(state_->mu);
  ++state_->generation;
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
}

Duration MoveDebounceInterval(uint16_t option_ms) { return std::chrono::milliseconds(option_ms == 0 ? 50 : option_ms); }

}  // namespace kiv::shell::application
