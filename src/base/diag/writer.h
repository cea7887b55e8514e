// The diagnostics writer: producers hand it lines and never block; one worker thread drains a
// bounded queue into a Sink. When the queue is full a line is dropped and counted.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/diag/sink.h"

namespace kiv::diag {

class Writer {
 public:
  // How long Close waits for queued lines to reach the sink.
  static constexpr Duration kCloseFlush = std::chrono::milliseconds(100);

  // Queues at most `capacity` lines (at least one). The clock times Close's flush.
  Writer(std::shared_ptr<Sink> sink, size_t capacity, Clock& clock = SystemClock());
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer();  // Close()

  // Queues one line and returns at once: false when it was dropped (queue full, or closed).
  // The line's format is the caller's; a CR or LF inside it is written as the two characters
  // "\r" or "\n", so no line can forge another.
  bool Write(std::string_view line);
  // Lines refused because the queue was full or the writer closed, plus lines still queued
  // when Close gave up.
  uint64_t Dropped() const;
  // Stops taking lines and waits up to kCloseFlush (on the clock) for the queue to drain.
  // If the sink is still busy then, the remaining lines are dropped and the worker is left to
  // finish its current line on its own. Idempotent.
  void Close();

 private:
  struct State;
  static void Run(std::shared_ptr<State> state);

  Clock& clock_;
  std::shared_ptr<State> state_;
  std::mutex close_mu_;
  std::thread worker_;  // guarded by close_mu_
};

}  // namespace kiv::diag
