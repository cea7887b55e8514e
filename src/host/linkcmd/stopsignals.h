// The stop signals of a command-line process: the first interrupt (SIGINT) or termination request
// (SIGTERM) ends the command's context, and a second from the same sender (a terminal's Ctrl-C
// again, the same process asking again) ends the process at once, so a command that does not heed
// its context cannot keep the process (and what it holds, such as a state folder's runtime lock)
// past a repeated Ctrl-C. One from another sender is the stop already under way: a supervisor that
// signals a whole group and the parent that asks its child to end (the host manager its connector)
// each ask once, and the orderly end they asked for goes on.
#pragma once

#include <signal.h>

#include <functional>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::linkcmd {

struct StopSignals {
  // Ends at the first signal.
  Context context;
  // The first signal's number; 0 before it came.
  std::function<int()> received;
};

// Starts the watch: one task reading `signals` through a signalfd, living until the process
// ends. Every thread must block `signals` (block them before any thread starts). At the second
// signal from the first one's sender the task writes "<program>: stopping at once (second signal)" to standard error and
// ends the process with 128 plus that signal's number, without exit handlers. Nothing of the
// program's diagnostics waits in a buffer then: standard error is unbuffered and the link's
// diagnostics lines are written whole as they come. Buffered standard output is left unflushed
// on purpose: its lock may be held by the very thread that does not heed its context (blocked
// writing to a pipe nobody reads), and a flush there could wait for good.
Result<StopSignals> WatchStopSignals(const sigset_t& signals, const char* program);

// "interrupt" for SIGINT, "termination request" for SIGTERM, else "signal".
const char* StopSignalName(int signo);

}  // namespace kiv::host::linkcmd
