// Starting a program into a login session, suspended until the caller resumes it.
//
// The child is started through Spawn (platform/process): it leaves the login it descends from
// (a set login uid is cleared: the program stands for one a service starts into the session, and
// such a program has no login, so its session is the one whose cgroup holds it), moves itself
// into the session's cgroup and into the job, takes the session user's gids and uid, changes into
// the folder the caller holds (by its descriptor, never by path again), and then waits for the
// resume signal; only then does it exec, and it execs the image from the descriptor the caller
// verified, with SIGPIPE at its default action and no signal blocked. Until the resume it has
// run none of the image's code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/console/console.h"
#include "platform/job/job.h"
#include "platform/process/process.h"
#include "platform/process/spawn.h"

namespace kiv::platform {

struct LaunchSpec {
  int image_fd = -1;              // the verified executable, opened by the caller
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment
  int cwd_fd = -1;                // the working folder, held open by the caller; -1 keeps the caller's
  SessionUser user;               // uid, gids and the session's cgroup
  Job* job = nullptr;             // the job the child joins, right after the session's cgroup; a job
                                  // limited to one active process limits the child (Spawn's
                                  // no_new_processes)
  // The child and what it executes never hold a capability, whatever its uid (Spawn's
  // drop_all_capabilities): for a program that runs as LocalSystem with its privileges taken away.
  bool drop_all_capabilities = false;
  // Descriptors put at chosen numbers in the child, open across exec (Spawn's place).
  std::vector<PlacedDescriptor> place;
  // The child inherits no descriptor of the caller's, as a process created without handle
  // inheritance and without a console: its standard streams are /dev/null, and every other
  // descriptor is closed before exec (Spawn's null_input, discard_output and
  // close_descriptors); with `place`, the placed descriptors are the only others it holds.
  bool inherit_nothing = false;
};

class SuspendedProcess {
 public:
  SuspendedProcess(SuspendedProcess&&) noexcept;
  SuspendedProcess& operator=(SuspendedProcess&&) = delete;
  ~SuspendedProcess();  // a process never resumed is killed and reaped

  const Process& process() const { return process_; }
  pid_t pid() const { return process_.pid(); }

  // Lets the child exec and waits until it has (Ok: the image it runs is then this process's
  // record of its launch, RecordLaunchedImage), or reports why it could not.
  Status Resume(const Context& ctx);
  // Kills the child and reaps it (used on every failure path).
  void Kill();
  // Reaps the exited child; true once reaped.
  bool Reap();
  // Hands the process over to the caller once resumed (the caller then reaps it).
  Process TakeProcess();

 private:
  friend Result<SuspendedProcess> CreateSuspended(const Context& ctx, const LaunchSpec& spec);
  SuspendedProcess(Process p, int resume, SpawnedChild spawned, ImageFile image)
      : process_(std::move(p)), resume_(resume), spawned_(std::move(spawned)), image_(std::move(image)) {}
  Process process_;
  int resume_ = -1;        // write end: one byte resumes the child
  SpawnedChild spawned_;  // its report: EOF once exec succeeded, else the failing step and errno
  bool reaped_ = false;
  ImageFile image_;  // the file the child executes once resumed
};

// Creates the child and waits (under ctx) until it is in the session's cgroup and the job and
// runs as the session user, suspended. Fails when any of those cannot be taken on; the child then
// never runs the image.
Result<SuspendedProcess> CreateSuspended(const Context& ctx, const LaunchSpec& spec);

}  // namespace kiv::platform
