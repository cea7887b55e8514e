// The agent's two statistics lines, each written every 5 s while frames flow, straight to the
// event log (event 606, information, "KIVHostStreamAgent") whether or not the input trace is on:
//
//   KIV_STREAM_PERF stage=capture window_ms=%llu calls=%llu system_memory=%u direct=%llu gpu=%llu
//     bytes=%llu acquire_us_avg=%llu query_us_avg=%llu metadata_us_avg=%llu map_us_avg=%llu
//     copy_us_avg=%llu release_us_avg=%llu
//   KIV_STREAM_PERF stage=agent window_ms=%llu calls=%llu acquired=%llu published=%llu
//     capture_us_avg=%llu current_us_avg=%llu publish_us_avg=%llu input_us_avg=%llu
//     loopwait_us_avg=%llu
//
// (each one line). A step's average is its summed microseconds over its count, 0 without one;
// both go back to 0 with each line, as do the line's counts. Only the agent thread measures.
#pragma once

#include <cstdint>

#include "base/clock/clock.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::native::streamagent {

// One measured step: its time summed in microseconds, and how often it ran.
class StepTime {
 public:
  void Add(Duration d) {
    sum_us_ += static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
    ++count_;
  }
  // The average, and starts again.
  uint64_t TakeAverage() {
    const uint64_t avg = count_ == 0 ? 0 : sum_us_ / count_;
    sum_us_ = count_ = 0;
    return avg;
  }

 private:
  uint64_t sum_us_ = 0;
  uint64_t count_ = 0;
};

// Times one step on the clock from its construction to its end.
class Timed {
 public:
  Timed(StepTime* step, const Clock& clock) : step_(step), clock_(clock), start_(step ? clock.Monotonic() : MonoTime()) {}
  ~Timed() {
    if (step_ != nullptr) step_->Add(clock_.Monotonic() - start_);
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  StepTime* step_;
  const Clock& clock_;
  MonoTime start_;
};

// A 5 s window: the first Due only starts it; later ones are true once 5,000 ms have passed,
// with the window's length in ms, and start the next.
class PerfWindow {
 public:
  bool Due(MonoTime now, uint64_t* window_ms);
  // Starts the window unless it runs already.
  void Open(MonoTime now) {
    if (!open_) {
      open_ = true;
      start_ = now;
    }
  }

 private:
  bool open_ = false;
  MonoTime start_;
};

// The fast source's capture calls. On X the steps are: acquire, the source's capture call (the
// server's drawing or reading of what changed); query, checking the frame's monitor against the
// recorded one; metadata, taking the damage notices that came. The source maps nothing per frame
// and releases nothing, so map and release stay 0, as copy does (the copy of rows is part of
// the source's call).
class CaptureStats {
 public:
  CaptureStats(const platform::EventLog& log, const Clock& clock) : log_(log), clock_(clock) {}

  const Clock& clock() const { return clock_; }
  StepTime acquire, query, metadata, map, copy, release;
  uint64_t calls = 0;
  uint32_t system_memory = 0;
  uint64_t direct = 0;  // frames the server wrote where they are published (nothing copied)
  uint64_t gpu = 0;     // staging copies: none on X
  uint64_t bytes = 0;   // bytes of the boxes written

  // After each capture call of the fast source: writes the line when its window has run out.
  void AfterCall();

 private:
  const platform::EventLog& log_;
  const Clock& clock_;
  PerfWindow window_;
};

// The serving loop's work: frame captures, publications, input records and its waits.
class AgentStats {
 public:
  AgentStats(const platform::EventLog& log, const Clock& clock) : log_(log), clock_(clock) {}

  const Clock& clock() const { return clock_; }
  StepTime capture, current, publish, input, loopwait;
  uint64_t calls = 0;     // frame captures attempted
  uint64_t acquired = 0;  // new frames
  uint64_t published = 0;

  // Starts the window with the first capture attempted.
  void Started();
  // After each publication: writes the line when its window has run out.
  void AfterPublication();

 private:
  const platform::EventLog& log_;
  const Clock& clock_;
  PerfWindow window_;
};

}  // namespace kiv::native::streamagent
