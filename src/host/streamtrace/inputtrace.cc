#include "host/streamtrace/inputtrace.h"

#include <utility>

#include <fmt/format.h>

#include "host/streamtarget/secretpolicy.h"

namespace kiv::host::streamtrace {

uint32_t ConnectionHash(const std::array<uint8_t, 16>& connection) {
  uint32_t h = 2166136261u;
  for (uint8_t b : connection) {
    h ^= b;
    h *= 16777619u;
  }
  return h;
}

std::string InputTraceLine(std::string_view stage, uint64_t event, uint64_t generation, uint32_t connection_hash,
                           uint32_t kind, bool accepted, uint64_t sequence, uint64_t dropped) {
  return fmt::format(
      "KIV_STREAM_INPUT stage={} event={} generation={} connection={:08x} kind={} accepted={} ksa_sequence={} "
      "dropped={}",
      stage, event, generation, connection_hash, kind, accepted ? "true" : "false", sequence, dropped);
}

bool EnvironmentEnablesTrace(const std::optional<std::string>& value) { return value && *value == "1"; }

bool RegistryEnablesTrace(const platform::Registry& registry) {
  Result<platform::RegistryKey> key = registry.Open(platform::Hive::LocalMachine(), kInputTraceKey);
  if (!key) return false;
  Result<platform::RegistryValue> value = key->Query(kInputTraceValue);
  if (!value || value->type != platform::kRegDword) return false;
  return value->data == platform::RegistryValue::Dword(1).data;
}

InputTraceSink EventLogSink(std::shared_ptr<const platform::EventLog> log) {
  return [log = std::move(log)](std::string_view line) -> Status {
    if (!log) return Fail(platform::ErrEventSource());
    return log->ReportEvent(kInputTraceSource, kInputTraceEvent, platform::EventType::Information, line);
  };
}

StreamInputTrace::StreamInputTrace(Clock& clock, InputTraceGate gate, InputTraceSink sink)
    : clock_(&clock), gate_(std::move(gate)), sink_(std::move(sink)) {}

StreamInputTrace::~StreamInputTrace() {
  if (writer_.joinable()) writer_.request_stop();
  queue_.Close();
  if (stop_writer_) (*stop_writer_)();
  if (writer_.joinable()) writer_.join();
}

void StreamInputTrace::Trace(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted,
                             uint64_t sequence, const std::array<uint8_t, 16>& connection) {
  std::lock_guard lock(mu_);
  MonoTime mono = clock_->Monotonic();
  if (!gate_read_ || mono - gate_time_ > Duration(999'999'999)) {
    enabled_ = EnvironmentEnablesTrace(gate_.environment) || (gate_.registry && RegistryEnablesTrace(*gate_.registry));
    gate_time_ = mono;
    gate_read_ = true;
  }
  if (enabled_ != previous_enabled_) {
    previous_enabled_ = enabled_;
    event_ = 0;
    window_start_ = mono;
    window_count_ = 0;
  }
  if (!enabled_) return;
  if (mono - window_start_ > Duration(999'999'999)) {
    window_start_ = mono;
    window_count_ = 0;
  }
  if (event_ >= kInputTraceLines || window_count_ >= kInputTraceWindowLines) {
    dropped_.fetch_add(1);
    return;
  }
  ++window_count_;
  ++event_;
  if (!writer_.joinable()) StartWriterLocked();
  uint64_t dropped = dropped_.exchange(0);
  std::string line =
      InputTraceLine(stage, event_, generation, ConnectionHash(connection), kind, accepted, sequence, dropped);
  {
    std::lock_guard idle(idle_mu_);
    ++outstanding_;
  }
  if (!queue_.TrySend(std::move(line))) {
    // The line is lost, and with it the count it carried: both go back to the dropped counter,
    // so the next line written still reports every line lost since the last one.
    dropped_.fetch_add(dropped + 1);
    std::lock_guard idle(idle_mu_);
    --outstanding_;
    idle_cv_.notify_all();
  }
}

void StreamInputTrace::StartWriterLocked() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  stop_writer_.emplace(std::move(cancel));
  writer_ = std::jthread([this, ctx = std::move(ctx)](std::stop_token stop) { WriterLoop(stop, ctx); });
}

void StreamInputTrace::WriterLoop(std::stop_token stop, Context ctx) {
  while (!stop.stop_requested()) {
    Result<std::string> line = queue_.Receive(ctx);
    if (!line) return;
    if (!stop.stop_requested()) (void)sink_(*line);
    std::lock_guard idle(idle_mu_);
    --outstanding_;
    idle_cv_.notify_all();
  }
}

bool StreamInputTrace::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock idle(idle_mu_);
  return idle_cv_.wait_for(idle, limit, [&] { return outstanding_ == 0; });
}

// ---- The process's trace ----

namespace {

// Installed once and never destroyed: a trace call may come from any thread until the process
// ends, and the writer runs for the life of the process.
std::atomic<StreamInputTrace*> process_trace{nullptr};

}  // namespace

void InstallStreamInputTrace(InputTraceGate gate, InputTraceSink sink) {
  auto* trace = new StreamInputTrace(SystemClock(), std::move(gate), std::move(sink));
  StreamInputTrace* none = nullptr;
  if (!process_trace.compare_exchange_strong(none, trace)) delete trace;  // the first one stays
}

std::optional<std::string> ReadInputTraceEnvironment() {
  return streamtarget::StartupValue(kInputTraceEnvironment);
}

void traceStreamInputSequence(std::string_view stage, uint64_t generation, uint32_t kind, bool accepted,
                              uint64_t sequence, const std::array<uint8_t, 16>& connection) {
  if (StreamInputTrace* trace = process_trace.load()) trace->Trace(stage, generation, kind, accepted, sequence, connection);
}

}  // namespace kiv::host::streamtrace
