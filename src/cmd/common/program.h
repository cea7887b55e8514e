// What every main under src/cmd does first, before anything else of the program runs:
//   1. SIGPIPE is ignored for the process (platform::BeginProgram), so a write nobody reads is an
//      error of that write; each child the system starts gets SIGPIPE back at its default action
//      before its exec (platform Spawn, and the group database's programs).
//   2. The embedded contract set is installed (InitializeContracts), so no inbound check ever runs
//      against a half-built table; a set whose numeric policy, schema registry or schema assets
//      are missing stops the program. What a check reads is built on its first use (an entry's
//      policy rows, the schema documents), so a program pays only for what it checks.
//   3. The program's one diagnostics writer is set up: single lines to standard error through a
//      bounded queue drained by one worker thread (Diagnostics); at exit queued lines are flushed
//      for at most 100 ms. The worker starts with the first line, not here: a main still changes
//      its environment, or blocks the signals it takes with sigwait, before any thread of its
//      runs, and a thread started later inherits that mask.
// The contract set sits above the platform layer, so this entry lives beside the mains, not in
// src/platform.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "base/diag/writer.h"

namespace kiv::cmd {

inline constexpr size_t kDiagnosticsQueue = 256;

// Runs the three steps. When one fails it prints "<program>: <why>" on standard error and gives
// the exit code the program stops with (failure_code; host programs exit with 2); otherwise
// nothing.
[[nodiscard]] std::optional<int> BeginProgram(std::string_view program, int failure_code = 2);

// The program's diagnostics writer, made on first use.
diag::Writer& Diagnostics();

}  // namespace kiv::cmd
