// Session zero: the services' session, where maintenance verbs must run. Linux has no such
// thing; a verb started from a login session re-executes its own program detached from that
// session, inside a kill job, and waits for its outcome.
//
// The child is started through Spawn (platform/process) and runs the held program descriptor
// (never the name again) with a given argument list, environment and working folder (by its
// descriptor), SIGPIPE at its default action and no signal blocked, its standard streams on
// /dev/null and no other descriptor of the caller's open. It leaves the caller's login:
// a set login uid is cleared, since a process with one is in its login's session whatever its
// cgroup (platform/identity). With a delegated cgroup folder the job gets a cgroup of its own:
// the child leaves the login session's cgroup (which is what makes a process without a login
// uid part of a session) and calls setsid, and the job's kill still reaches it. Without one the
// job is a process group; the child then keeps the caller's session id (setsid would take it
// out of the job's reach), which is weaker and said so here.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "platform/job/job.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"

namespace kiv::platform {

struct SessionZeroLaunch {
  int program_fd = -1;  // the program to run, as an open descriptor
  int cwd_fd = -1;      // the working folder, as an open descriptor
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cgroup_parent;  // a delegated cgroup v2 folder, or empty
};

struct SessionZeroChild {
  Job job;
  Process process;
  durable::UniqueFd gate;  // write end the child waits on before it runs the program
  SpawnedChild spawned;    // its report: EOF once exec succeeded, else the failing step and errno

  // Lets the child go on to run the program (once). WaitSessionZero resumes the child itself.
  Status Resume();
};

// Starts the child inside a new kill job, held before it runs the program (as a process created
// suspended) until Resume. Returns once the child is held, having taken every step but exec; a
// step it could not take fails the start, and the child then never runs the program. The wait
// for the child is bounded by its own steps (none of them waits on anything), since no other
// start's child holds its report pipe (Spawn).
Result<SessionZeroChild> StartInSessionZero(const SessionZeroLaunch& launch);

// Resumes the held child and waits, while ctx runs, until it has executed the program (a program
// it could not execute fails the wait with the reason) and for its exit code; when ctx ends the
// job is terminated. A child already let go (gate closed) is an error: it exits without running.
Result<int> WaitSessionZero(const Context& ctx, SessionZeroChild& child);

}  // namespace kiv::platform
