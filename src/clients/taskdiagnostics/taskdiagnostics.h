// Task traces: every AI task execution carries a trace inside its context, and any component on
// the task's path records numbered rows against it (run number, milliseconds since the trace
// began, event code, a fixed record of fields). The trace also keeps two first-wins markers: the
// first cancellation source and the first stage at which opening the automation session was
// refused. The process emitter writes only the rows about model-response validation (code 32
// with a non-zero Rule) to the process log; every other row is computed and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "clients/engine/diagnostic.h"

namespace kiv::clients::taskdiagnostics {

using Code = uint32_t;

// The fixed record of a row; a recorder fills the fields it knows, the rest stay zero or false.
struct Fields {
#define KIV_TASK_FIELD(type, name) type name = {};
#include "clients/taskdiagnostics/fields.inc"
#undef KIV_TASK_FIELD
  bool operator==(const Fields&) const = default;
};

// "{Cancelled:false Deadline:false ... ResourceExhausted:false}": every field in order, booleans
// as true or false, numbers in decimal.
std::string FormatFields(const Fields& fields);

// One computed row.
struct Row {
  uint64_t run = 0;      // the trace's run number
  uint64_t mono_ms = 0;  // whole milliseconds since the trace began, on the context's clock
  Code event = 0;
  Fields fields;
  std::optional<std::string> unknown_key;  // set on a row of RecordUnknownEnvelopeKey
};

// Where a trace's rows go: the process emitter unless the trace was made with another.
using Recorder = std::function<void(const Row&)>;

// A child of ctx carrying a new trace (the next run number, started now on ctx's clock). Rows go
// to `recorder`, or to the process emitter when it is absent.
Context NewContext(const Context& ctx, Recorder recorder = nullptr);
// dst with src's trace attached when src carries one, else dst unchanged.
Context Carry(const Context& dst, const Context& src);
// Whether ctx carries a trace.
bool HasTrace(const Context& ctx);

// Records one row when ctx carries a trace; otherwise does nothing.
void Record(const Context& ctx, Code event, const Fields& fields);
// When ctx's trace has no first cancellation source yet, sets it to `source` (the first caller
// wins) and records code 12 with Subreason = source; otherwise does nothing.
void Cancel(const Context& ctx, uint32_t source, Fields fields);
// The trace's first cancellation source; 0 without a trace or before any.
uint32_t First(const Context& ctx);
// Sets the trace's first opening-refusal stage when it is still 0.
void RefuseOpening(const Context& ctx, uint32_t stage);
uint32_t FirstOpeningRefusal(const Context& ctx);
// All zero except Cancelled (ctx has ended) and Deadline (it ended by its deadline).
Fields ContextFields(const Context& ctx);
// Records a member name the response parser met and ignored: only a name of 1 to 48 characters,
// each a lower-case letter, a digit or '_', on a context carrying a trace.
void RecordUnknownEnvelopeKey(const Context& ctx, std::string_view key);

// The process log line the emitter writes for a row, or none when the row is dropped.
std::optional<std::string> EmittedLine(const Row& row);
// Installs (or clears) the process log's logger; until one is set, emitted lines are not queued.
void SetTaskDiagnosticLogger(engine::DiagnosticLogger logger);

}  // namespace kiv::clients::taskdiagnostics
