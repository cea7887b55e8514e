#include "clients/taskdiagnostics/taskdiagnostics.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "base/error/error.h"

namespace kiv::clients::taskdiagnostics {

namespace {

constexpr Code kCancelEvent = 12;
constexpr Code kValidationEvent = 32;
constexpr size_t kMaxUnknownKey = 48;

struct Trace {
  uint64_t ordinal = 0;
  MonoTime started;
  Recorder recorder;
  std::atomic<uint32_t> first{0};
  std::atomic<uint32_t> refusal{0};
};

// The context key: its address is private to this file.
const char kTraceKey = 0;

std::atomic<uint64_t> next_ordinal{0};

std::shared_ptr<Trace> TraceOf(const Context& ctx) { return std::static_pointer_cast<Trace>(ctx.Value(&kTraceKey)); }

engine::DiagnosticWriter& ProcessLog() {
  static auto* writer = new engine::DiagnosticWriter(nullptr);  // lives for the whole process
  return *writer;
}

void Emit(const Row& row) {
  if (auto line = EmittedLine(row)) (void)ProcessLog().Emit("%s", {engine::DiagnosticValue{std::move(*line)}});
}

void Put(const Trace& trace, const Context& ctx, Code event, const Fields& fields, std::optional<std::string> unknown_key) {
  Row row;
  row.run = trace.ordinal;
  auto since = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock().Monotonic() - trace.started).count();
  row.mono_ms = since > 0 ? static_cast<uint64_t>(since) : 0;
  row.event = event;
  row.fields = fields;
  row.unknown_key = std::move(unknown_key);
  if (trace.recorder) {
    trace.recorder(row);
  } else {
    Emit(row);
  }
}

bool ReportableKey(std::string_view key) {
  if (key.empty() || key.size() > kMaxUnknownKey) return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string FormatFields(const Fields& f) {
  std::string out = "{";
  bool first = true;
  auto put = [&](std::string_view name, auto value) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    if constexpr (std::is_same_v<decltype(value), bool>) {
      out += value ? "true" : "false";
    } else {
      out += std::to_string(value);
    }
  };
#define KIV_TASK_FIELD(type, name) put(#name, f.name);
#include "clients/taskdiagnostics/fields.inc"
#undef KIV_TASK_FIELD
  out += '}';
  return out;
}

Context NewContext(const Context& ctx, Recorder recorder) {
  auto trace = std::make_shared<Trace>();
  trace->ordinal = next_ordinal.fetch_add(1) + 1;
  trace->started = ctx.clock().Monotonic();
  trace->recorder = std::move(recorder);
  return WithValue(ctx, &kTraceKey, std::move(trace));
}

Context Carry(const Context& dst, const Context& src) {
  auto trace = src.Value(&kTraceKey);
  if (!trace) return dst;
  return WithValue(dst, &kTraceKey, std::move(trace));
}

bool HasTrace(const Context& ctx) { return ctx.Value(&kTraceKey) != nullptr; }

void Record(const Context& ctx, Code event, const Fields& fields) {
  if (auto trace = TraceOf(ctx)) Put(*trace, ctx, event, fields, std::nullopt);
}

void Cancel(const Context& ctx, uint32_t source, Fields fields) {
  auto trace = TraceOf(ctx);
  if (!trace) return;
  uint32_t unset = 0;
  if (!trace->first.compare_exchange_strong(unset, source)) return;
  fields.Subreason = source;
  Put(*trace, ctx, kCancelEvent, fields, std::nullopt);
}

uint32_t First(const Context& ctx) {
  auto trace = TraceOf(ctx);
  return trace ? trace->first.load() : 0;
}

void RefuseOpening(const Context& ctx, uint32_t stage) {
  auto trace = TraceOf(ctx);
  if (!trace) return;
  uint32_t unset = 0;
  (void)trace->refusal.compare_exchange_strong(unset, stage);
}

uint32_t FirstOpeningRefusal(const Context& ctx) {
  auto trace = TraceOf(ctx);
  return trace ? trace->refusal.load() : 0;
}

Fields ContextFields(const Context& ctx) {
  Fields f;
  auto err = ctx.Err();
  f.Cancelled = err.has_value();
  f.Deadline = err && Is(*err, DeadlineExceeded());
  return f;
}

void RecordUnknownEnvelopeKey(const Context& ctx, std::string_view key) {
  auto trace = TraceOf(ctx);
  if (!trace || !ReportableKey(key)) return;
  Fields f;
  f.Stage = 6;
  Put(*trace, ctx, kValidationEvent, f, std::string(key));
}

std::optional<std::string> EmittedLine(const Row& row) {
  if (row.unknown_key) {
    return fmt::format("aitask.diagnostic run={} mono_ms={} event={} Stage:6 Rule:0 ignored=true unknown_key={}", row.run, row.mono_ms,
                       kValidationEvent, *row.unknown_key);
  }
  if (row.event != kValidationEvent || row.fields.Rule == 0) return std::nullopt;
  return fmt::format("aitask.diagnostic run={} mono_ms={} event={} fields={}", row.run, row.mono_ms, row.event, FormatFields(row.fields));
}

void SetTaskDiagnosticLogger(engine::DiagnosticLogger logger) { ProcessLog().SetLogger(std::move(logger)); }

}  // namespace kiv::clients::taskdiagnostics
