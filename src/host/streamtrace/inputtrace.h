// The stream input trace: an opt-in diagnostic line per step of the remote input path, written
// as information event 606 of the source "KIVHostBroker" under a budget. The broker, the sharing
// authority and the stream worker share it.
//
// Gate: the trace is on while the environment variable KIV_STREAM_INPUT_TRACE is exactly "1", or
// while the HKLM value "InputTrace" under "Software\KIV\Host\Diagnostics" is a REG_DWORD of 1. The
// environment is read once, at start, before the service secret scrub removes every "KIV_"
// variable (a scrubbed environment cannot be read again, and getenv beside another thread's
// unsetenv is not safe); the registry value is read again at most once a second.
//
// Budget: one enablement yields at most 8,192 lines and at most 128 in any one-second window;
// a change of the gate starts a new count. Lines over budget, and lines that find the queue of
// 128 full, are counted as dropped and reported by the next line written. A caller never waits
// for the event log: a writer thread, started with the first line, takes lines from the queue.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "platform/eventlog/eventlog.h"
#include "platform/registry/registry.h"

namespace kiv::host::streamtrace {

inline constexpr std::string_view kInputTraceEnvironment = "KIV_STREAM_INPUT_TRACE";
inline constexpr std::string_view kInputTraceKey = "Software\\KIV\\Host\\Diagnostics";
inline constexpr std::string_view kInputTraceValue = "InputTrace";
inline constexpr std::string_view kInputTraceSource = "KIVHostBroker";
inline constexpr uint32_t kInputTraceEvent = 606;

inline constexpr uint32_t kInputTraceWindowLines = 128;  // lines in one one-second window
inline constexpr uint64_t kInputTraceLines = 8192;       // lines in one enablement
inline constexpr size_t kInputTraceQueue = 128;          // lines waiting for the writer

// The 32-bit FNV-1a hash of a connection id, as the line prints it.
uint32_t ConnectionHash(const std::array<uint8_t, 16>& connection);

// The line's text: "KIV_STREAM_INPUT stage=%s event=%d generation=%d connection=%08x kind=%d
// accepted=%t ksa_sequence=%d dropped=%d".
std::string InputTraceLine(std::string_view stage, uint64_t event, uint64_t generation, uint32_t connection_hash,
                           uint32_t kind, bool accepted, uint64_t sequence, uint64_t dropped);

// The environment half of the gate: exactly "1" switches the trace on; anything else, or no
// variable, leaves it to the registry.
bool EnvironmentEnablesTrace(const std::optional<std::string>& value);

// The registry half: "InputTrace" of type REG_DWORD with value 1. A missing key or value, another
// type (REG_QWORD 1 included) or another value counts as off.
bool RegistryEnablesTrace(const platform::Registry& registry);

struct InputTraceGate {
  std::optional<std::string> environment;            // KIV_STREAM_INPUT_TRACE as read at start
  std::shared_ptr<const platform::Registry> registry;  // null: no registry switch
};

// Where written lines go: one event per line. A failure loses the line without count.
using InputTraceSink = std::function<Status(std::string_view line)>;
// The sink of an event log: information event 606 of "KIVHostBroker".
InputTraceSink EventLogSink(std::shared_ptr<const platform::EventLog> log);

class StreamInputTrace {
 public:
  // The budget's windows and the gate's once-a-second reading run on `clock`'s monotonic time,
  // so a step of the wall clock neither stretches a window nor freezes the gate.
  StreamInputTrace(Clock& clock, InputTraceGate gate, InputTraceSink sink);
  ~StreamInputTrace();  // stops the writer; lines still queued are discarded
  StreamInputTrace(const StreamInputTrace&) = delete;
  StreamInputTrace& operator=(const StreamInputTrace&) = delete;

  // One trace call. Never fails and never waits for the sink.
  void Trace(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, uint64_t sequence,
             const std::array<uint8_t, 16>& connection);

  // For tests: waits (on the real clock, at most `limit`) until the queue is empty and the writer
  // is not inside the sink. False on time-out.
  bool WaitIdle(std::chrono::milliseconds limit = std::chrono::milliseconds(10'000));
  uint64_t Dropped() const { return dropped_.load(); }

 private:
  void StartWriterLocked();
  void WriterLoop(std::stop_token stop, Context ctx);

  Clock* clock_;
  InputTraceGate gate_;
  InputTraceSink sink_;

  std::mutex mu_;  // the trace lock: gate, budget, formatting
  bool enabled_ = false;
  bool gate_read_ = false;
  MonoTime gate_time_;
  bool previous_enabled_ = false;
  uint64_t event_ = 0;
  MonoTime window_start_;
  uint32_t window_count_ = 0;
  std::atomic<uint64_t> dropped_{0};

  sync::BoundedQueue<std::string> queue_{kInputTraceQueue};
  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  size_t outstanding_ = 0;  // lines queued or inside the sink
  std::optional<Canceler> stop_writer_;
  std::jthread writer_;  // started with the first line
};

// ---- The process's trace ----
// Installed once by each program at start, before any other thread starts; its gate's
// environment half is ReadInputTraceEnvironment(). Until then the trace writes nothing.
// The sink is EventLogSink of the program's event log.
void InstallStreamInputTrace(InputTraceGate gate, InputTraceSink sink);
// KIV_STREAM_INPUT_TRACE as the process started with it (the service secret scrub keeps the
// values it removes).
std::optional<std::string> ReadInputTraceEnvironment();

// The process's trace call: stage, generation, input kind, accepted, agent-record sequence (or
// 0) and connection id (all zero when none).
void traceStreamInputSequence(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted,
                              uint64_t sequence, const std::array<uint8_t, 16>& connection);

}  // namespace kiv::host::streamtrace
