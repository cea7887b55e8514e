// Diagnostic facilities that never block the code that reports.
//
// DiagnosticWriter: a bounded queue (128 items) of diagnostic lines and deferred calls, drained by
// one writer task that hands each line to a pluggable logger. A full queue costs one count in
// Dropped(), never a wait; the writer reports the new total in its own stream, as the line
// "KIV_DIAGNOSTIC_QUEUE omitted-total=N", before the next line it writes. Lines are formatted on
// the writer task: producers only hand over the format and its values.
//
// Session traces: a per-session diagnostic identity (a process-wide ordinal and a per-profile
// alias, never the profile id) and Event, which writes one "session.trace" line from closed
// vocabularies of steps, results, reasons and initiators.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/sync/queue.h"
#include "base/sync/ranked_mutex.h"
#include "base/sync/worker_group.h"

namespace kiv::clients::engine {

inline constexpr size_t kDiagnosticQueueCapacity = 128;

// One value of a diagnostic line: a %d (signed or unsigned) or a %s.
using DiagnosticValue = std::variant<int64_t, uint64_t, std::string>;
// The logging function: a printf-style format ("%d", "%s", "%%") and its values.
using DiagnosticLogger = std::function<void(std::string_view format, std::span<const DiagnosticValue> values)>;

// Renders a format with its values, as a logger does ("%d" and "%s" take the next value, "%%" is
// a percent sign; a missing value renders as "%!").
std::string FormatDiagnostic(std::string_view format, std::span<const DiagnosticValue> values);

class DiagnosticWriter {
 public:
  // Starts the writer task, a worker that ends only when the writer is destroyed.
  explicit DiagnosticWriter(DiagnosticLogger logger, Clock& clock = SystemClock());
  DiagnosticWriter(const DiagnosticWriter&) = delete;
  DiagnosticWriter& operator=(const DiagnosticWriter&) = delete;
  ~DiagnosticWriter();

  // Installs a new logger, or clears it when absent. Queued items keep the logger that was
  // current when they were queued.
  void SetLogger(DiagnosticLogger logger);
  // Queues a line for the current logger without waiting. False when no logger is installed
  // (nothing counted) or the queue is full (one drop counted).
  bool Emit(std::string format, std::vector<DiagnosticValue> values);
  // Queues a call to run on the writer task; false (one drop counted) when the queue is full.
  bool Submit(std::function<void()> call);
  // Waits until everything queued before it has been written, at most `limit` on the clock; fn
  // (may be absent) runs on the writer task first. False at once for a limit of zero or less,
  // false with one drop counted when the queue is full, false when the limit passes.
  bool Flush(Duration limit, std::function<void()> fn = nullptr);
  uint64_t Dropped() const { return dropped_.load(); }
  // Whether a logger is installed: a caller may skip building a line that nothing would take.
  bool HasLogger() const { return has_logger_.load(std::memory_order_relaxed); }

 private:
  struct LoggerRecord {
    DiagnosticLogger fn;
  };
  struct Item {
    std::shared_ptr<const LoggerRecord> logger;
    std::string format;
    std::vector<DiagnosticValue> values;
    std::function<void()> call;
  };
  std::shared_ptr<const LoggerRecord> Logger() const;
  bool Queue(Item item);
  void Run(const Context& ctx);

  Clock& clock_;
  mutable sync::RankedMutex logger_mu_{950, "engine.diagnostic.logger"};
  std::shared_ptr<const LoggerRecord> logger_;  // guarded by logger_mu_
  std::atomic<bool> has_logger_{false};
  sync::BoundedQueue<Item> pending_{kDiagnosticQueueCapacity};
  std::atomic<uint64_t> dropped_{0};
  sync::WorkerGroup task_;  // last: joined first
};

// A session's diagnostic identity.
struct SessionDiagnostic {
  uint64_t Ordinal = 0;     // process-wide session number from 1
  uint64_t Profile = 0;     // the profile's alias
  uint64_t Generation = 0;  // 0 unless the caller sets it
  // "session=<ordinal> profile-alias=<alias>".
  std::string String() const;
  // SessionTraces::Event on the process's session traces.
  void Event(std::string_view step, std::string_view result, std::string_view reason, std::string_view initiator,
             uint64_t generation, uint64_t fact) const;
};

// The session-trace state of a process: aliases, ordinals, the event sequence and the writer.
class SessionTraces {
 public:
  explicit SessionTraces(Clock& clock = SystemClock());
  SessionTraces(const SessionTraces&) = delete;
  SessionTraces& operator=(const SessionTraces&) = delete;

  // The next ordinal, with the profile's alias (made on first sight and never forgotten).
  SessionDiagnostic NewSessionDiagnostic(const std::string& profile_id);
  // Writes one "session.trace" line when every label is in its closed list; otherwise nothing
  // (and no sequence number is used). A generation of 0 takes the diagnostic's own.
  void Event(const SessionDiagnostic& d, std::string_view step, std::string_view result, std::string_view reason,
             std::string_view initiator, uint64_t generation, uint64_t fact);
  void SetLogger(DiagnosticLogger logger) { writer_.SetLogger(std::move(logger)); }
  DiagnosticWriter& Writer() { return writer_; }
  uint64_t Sequence() const { return sequence_.load(); }

 private:
  Clock& clock_;
  const MonoTime start_;
  sync::RankedMutex mu_{960, "engine.sessiontraces"};
  std::unordered_map<std::string, uint64_t> aliases_;  // guarded by mu_
  uint64_t next_alias_ = 0;                             // guarded by mu_
  uint64_t next_ordinal_ = 0;                           // guarded by mu_
  std::atomic<uint64_t> sequence_{0};
  DiagnosticWriter writer_;
};

// The process's session traces (created on first use, without a logger).
SessionTraces& ProcessSessionTraces();
SessionDiagnostic NewSessionDiagnostic(const std::string& profile_id);
void SetSessionDiagnosticLogger(DiagnosticLogger logger);

// A child of ctx carrying d; SessionDiagnosticFrom gives it back (the zero one when none).
Context WithSessionDiagnostic(const Context& ctx, const SessionDiagnostic& d);
SessionDiagnostic SessionDiagnosticFrom(const Context* ctx);

}  // namespace kiv::clients::engine
