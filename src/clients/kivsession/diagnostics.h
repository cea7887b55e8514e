// The process-wide diagnostic writer of the native session adapter, and the program's line
// form that carries the source time fields.
#pragma once

#include <string>

#include "clients/engine/diagnostic.h"

namespace kiv::clients::kivsession {

// One writer for the process, started without a logger (lines are then not queued).
engine::DiagnosticWriter& Diagnostics();

// Queues `line` with " source-utc=<UTC, nanoseconds, Z> source-elapsed-ms=<ms since the process
// started>" appended (one trailing line break dropped first), without waiting. False when the
// writer has no logger or its queue is full.
bool EmitWithSource(std::string line);

}  // namespace kiv::clients::kivsession
