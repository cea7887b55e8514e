// The stream agent's diagnostics, all event 606 of the source "KIVHostStreamAgent": the opt-in
// input trace, queued by the agent thread and written by a writer thread, and the warning a
// failed serving loop leaves.
//
// A trace line:
//   KIV_STREAM_INPUT stage=%s event=%llu generation=%llu connection=%08x kind=%u reason=%s
//   attempted=%u inserted=%u desktop=%u session=%u ksa_sequence=%llu os_error=%u route=%s
//   dropped=%llu
// (one line), event counting the lines of the process from 1, generation the bootstrap's
// desktopEpoch, connection the FNV-1a hash of the 16-byte connection id, dropped the lines lost
// since the last one written.
//
// The trace is on while KIV_STREAM_INPUT_TRACE is exactly "1" or HKLM
// "Software\KIV\Host\Diagnostics" holds InputTrace as REG_DWORD 1, read at most once a second.
// At most 128 lines are written in a second, 8,192 in the process, and 128 wait in the queue;
// a line over any bound is counted as dropped. The agent thread never waits for the writer:
// when the queue is busy the line is skipped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "native/streamagent/record.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace kiv::native::streamagent {

inline constexpr std::string_view kAgentSource = "KIVHostStreamAgent";
inline constexpr uint32_t kAgentEvent = 606;

// FNV-1a over the 16 bytes (offset basis 2,166,136,261, prime 16,777,619).
uint32_t ConnectionHash(const Id16& connection);

class TraceSwitch {
 public:
  // registry may be null (then only the environment counts).
  TraceSwitch(const platform::Registry* registry, const Clock& clock) : registry_(registry), clock_(clock) {}
  bool On();
  // True once after the switch turned from off to on.
  bool TurnedOn();

 private:
  bool Read() const;
  const platform::Registry* registry_;
  const Clock& clock_;
  bool evaluated_ = false;
  bool on_ = false;
  bool turned_on_ = false;
  MonoTime last_;
};

struct TraceLine {
  std::string_view stage;
  std::string_view reason;
  uint32_t kind = 0;
  Id16 connection{};
  uint32_t attempted = 0, inserted = 0;
  uint64_t sequence = 0;
  uint32_t os_error = 0;
  std::string_view route = "none";
};

class InputTrace {
 public:
  static constexpr size_t kQueueSize = 128;
  static constexpr uint64_t kPerSecond = 128;
  static constexpr uint64_t kPerProcess = 8192;

  // The writer thread starts with the first queued line when start_writer is set; without it
  // the caller writes the queue out with WriteQueued.
  InputTrace(const AgentRecord& bootstrap, TraceSwitch& on, const platform::EventLog& log, const Clock& clock,
             bool start_writer = true);
  ~InputTrace();
  InputTrace(const InputTrace&) = delete;
  InputTrace& operator=(const InputTrace&) = delete;

  // Called by the agent thread.
  void Trace(const TraceLine& line);
  // Writes every queued line to the event log; the number written.
  size_t WriteQueued();
  // Lines queued so far in this process (agent thread).
  uint64_t queued() const { return written_; }
  // Waits (bounded) until the writer has emptied the queue.
  bool WaitEmpty(std::chrono::milliseconds limit);

 private:
  void Writer();
  const AgentRecord bootstrap_;
  TraceSwitch& switch_;
  const platform::EventLog& log_;
  const Clock& clock_;
  const bool start_writer_;

  std::mutex mu_;  // the queue; the agent thread only ever tries it once
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  int writing_ = 0;  // lines taken from the queue and not yet written
  bool stop_ = false;
  std::thread writer_;

  // The agent thread's own counters.
  uint64_t written_ = 0;  // lines queued in this process
  uint64_t event_ = 0;
  uint64_t dropped_ = 0;
  uint64_t in_window_ = 0;
  MonoTime window_start_;
  bool window_open_ = false;
};

// "KIVHost Stream agent runtime refused: native_check=%lu native_os=%lu", a warning.
Status ReportRuntimeRefused(const platform::EventLog& log, uint32_t native_check, uint32_t native_os);

}  // namespace kiv::native::streamagent
