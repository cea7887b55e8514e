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
      state->running = true;
      state->runner = std::this_thread::get_id();
    }
    operation();
    std::lock_guard lock(state->mu);
    state->running = false;
    state->runner = {};
    state->idle.notify_all();
  });
}

void Debouncer::Stop() {
  std::unique_lock lock(state_->mu);
  ++state_->generation;
  if (state_->timer) state_->timer->Stop();
  state_->timer.reset();
  if (state_->runner == std::this_thread::get_id()) return;
  state_->idle.wait(lock, [this] { return !state_->running; });
}

Duration MoveDebounceInterval(uint16_t option_ms) { return std::chrono::milliseconds(option_ms == 0 ? 50 : option_ms); }

}  // namespace kiv::shell::application
