// The program's diagnostic lines on standard error, each one text line (the stack line spans
// several): the process lifecycle and web view failures through the lifecycle writer, every
// other event (among them the shutdown cleanup steps) through the event writer. Both writers are
// bounded queues of 128 lines drained by one worker each; no caller ever waits, a line that does
// not fit is dropped and counted. Only the lifecycle writer is flushed at exit, for at most
// 100 ms. A cleanup step that runs longer than 5 s gets a stalled line and a snapshot of the
// process's threads, one snapshot request queued at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "base/sync/worker_group.h"
#include "clients/engine/diagnostic.h"

namespace kiv::cmd {

using DiagnosticValue = clients::engine::DiagnosticValue;

// A flag for "%t": true when not zero.
inline DiagnosticValue Flag(bool b) { return DiagnosticValue{int64_t{b ? 1 : 0}}; }

// Renders a format with its values: "%d" a decimal number, "%s" a text (a number as its
// decimal), "%t" true or false, "%08x" a number in lower-case hexadecimal zero-padded to eight
// digits (any "%0<width>x" or "%x"), "%%" a percent sign; a missing value renders as "%!".
std::string RenderDiagnostic(std::string_view format, const std::vector<DiagnosticValue>& values);

// The stack snapshot's cap, and how long a cleanup step runs before it is reported stalled.
inline constexpr size_t kStackBytesCap = 65536;
inline constexpr Duration kCleanupStall = std::chrono::seconds(5);
inline constexpr Duration kLifecycleFlush = std::chrono::milliseconds(100);

// A byte buffer that keeps at most kStackBytesCap bytes; a write always reports all of its bytes.
class boundedStack {
 public:
  size_t Write(std::string_view bytes);
  const std::string& Text() const { return text_; }
  bool truncated() const { return truncated_; }

 private:
  std::string text_;
  bool truncated_ = false;
};

// What the lines stand on. Every member may be left empty.
struct LifecycleDeps {
  std::function<void(std::string_view text)> sink;  // none: standard error
  Clock* clock = &SystemClock();
  std::function<int64_t()> pid;                      // none: getpid
  std::function<std::string()> stacks;              // none: the process's threads, grouped
  std::function<int64_t()> pending_dispatch;         // none: 0
  std::function<void()> sync_streams;               // the flush action; none: fflush stderr, stdout
};

// The end function of a cleanup step: takes the step's outcome.
using CleanupEnd = std::function<void(const Status& outcome)>;

class LifecycleDiagnostics {
 public:
  // The initialisation, in its order: snapshot queue, lifecycle writer, the two start
  // instants, event writer, snapshot worker.
  explicit LifecycleDiagnostics(LifecycleDeps deps = {});
  LifecycleDiagnostics(const LifecycleDiagnostics&) = delete;
  LifecycleDiagnostics& operator=(const LifecycleDiagnostics&) = delete;
  ~LifecycleDiagnostics();

  // One event line: the format (one trailing line feed dropped) with " source-utc=%s
  // source-elapsed-ms=%d\n" behind it. True when the line was queued.
  bool Emit(std::string format, std::vector<DiagnosticValue> values);
  // One KIV_LIFECYCLE line; the sequence advances even when the line is then dropped.
  bool LifecycleBreadcrumb(std::string_view step, std::string_view reason, uint32_t code);
  void LifecycleWebViewFailure(bool kind_present, uint32_t kind, bool exit_code_present, uint32_t exit_code);
  // One message of the process entry through the lifecycle writer, as it is (no suffix), so it
  // is ordered with the lifecycle lines and covered by their flush.
  bool LifecycleMessage(std::string text);
  // True when the lifecycle writer ran the flush action within 100 ms.
  bool FlushLifecycle();
  // Emits the begin line and arms the 5 s stall watchdog; the end function (call it once)
  // stops it and emits the end line.
  CleanupEnd BeginCleanupStep(std::string step, int64_t index);
  // A writer for components that need an output stream: each write is one "%s" event line.
  size_t scalarOutput(std::string_view bytes);

  uint64_t OmittedSnapshots() const { return omitted_.load(); }
  uint64_t LifecycleDropped() const { return lifecycle_.Dropped(); }
  uint64_t EventDropped() const { return events_.Dropped(); }

 private:
  struct snapshotRequest {
    std::string step;
    int64_t index = 0;
    Time source;
  };
  int64_t Pid() const;
  int64_t PendingDispatch() const;
  int64_t ElapsedMs(MonoTime from) const;
  void Stalled(const std::string& step, int64_t index, MonoTime start);
  void Snapshots(const Context& ctx);

  LifecycleDeps deps_;
  Clock& clock_;
  sync::BoundedQueue<snapshotRequest> requests_{1};
  clients::engine::DiagnosticWriter lifecycle_;
  MonoTime lifecycle_start_;
  MonoTime event_start_;
  clients::engine::DiagnosticWriter events_;
  std::atomic<uint64_t> sequence_{0};
  std::atomic<uint64_t> omitted_{0};
  sync::WorkerGroup snapshot_worker_;  // last: joined first
};

// The process's diagnostics on standard error, made on first use (the process entry uses it
// first) and never destroyed, so lines may still be queued while the process exits.
LifecycleDiagnostics& ProcessLifecycle();
// The pending-dispatch count the cleanup lines print; the window shell's count once a program
// installs it (before any cleanup step begins).
void SetPendingDispatchSource(std::function<int64_t()> source);

bool Emit(std::string format, std::vector<DiagnosticValue> values);
bool LifecycleBreadcrumb(std::string_view step, std::string_view reason, uint32_t code);
void LifecycleWebViewFailure(bool kind_present, uint32_t kind, bool exit_code_present, uint32_t exit_code);
bool FlushLifecycle();
CleanupEnd BeginCleanupStep(std::string step, int64_t index);

// The process's threads read from /proc/self/task: one line per distinct (name, state, wait
// channel) with the count of threads in it.
std::string ThreadStacks();

}  // namespace kiv::cmd
