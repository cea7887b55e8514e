// What every program of the system does first, before it starts a thread.
//
// A write to a pipe or socket whose reading end has gone must come back as an error of that write
// (EPIPE), never end the writing process: BeginProgram sets SIGPIPE to be ignored for the whole
// process. Children are not affected: Spawn puts SIGPIPE back to its default action in the child
// before exec, so a program started by this one begins with the signal state it expects.
#pragma once

#include "base/error/error.h"

namespace kiv::platform {

// Ignores SIGPIPE for the process. Fails only if the signal disposition cannot be set.
Status BeginProgram();

}  // namespace kiv::platform
