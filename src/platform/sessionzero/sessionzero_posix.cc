#include "platform/sessionzero/sessionzero.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/io/io.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// The child's own step before exec (Spawn numbers the rest).
constexpr int32_t kStepResume = 1;

std::string StepName(int32_t step) { return step == kStepResume ? "wait for resume" : "start"; }

Error ChildError(const ChildReport& r) { return ChildStartError("session zero", r, StepName); }

void Reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<SessionZeroChild> StartInSessionZero(const SessionZeroLaunch& launch) {
  if (launch.program_fd < 0 || launch.cwd_fd < 0 || launch.argv.empty()) {
    return Fail(WinError("session zero launch", kErrorInvalidParameter));
  }
  Result<Job> job = Job::Create(true, launch.cgroup_parent);
  if (!job) return Fail(job.error());
  int gate[2];
  if (::pipe2(gate, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  const Job* member_of = &*job;
  SpawnSpec spec;
  spec.image_fd = launch.program_fd;
  spec.argv = launch.argv;
  spec.env = launch.env;
  spec.clear_login = true;
  spec.join = [member_of] { return member_of->JoinFromChild(); };
  spec.cwd_fd = launch.cwd_fd;
  spec.null_input = true;
  spec.discard_output = true;
  // Nothing else of the starter's passes on: every descriptor but the standard ones is closed
  // before exec.
  spec.close_descriptors = true;
  // Held until the launcher resumes it; a launcher that lets go without resuming means: do not
  // run.
  spec.prepare = HoldUntilResumed(gate[0], gate[1], kStepResume);
  spec.new_session = !launch.cgroup_parent.empty();
  Result<SpawnedChild> spawned = Spawn(spec);
  ::close(gate[0]);
  if (!spawned) {
    ::close(gate[1]);
    return Fail(spawned.error());
  }
  durable::UniqueFd resume(gate[1]);
  const pid_t pid = spawned->pid();
  // A child that is let go without a resume exits without running; the kill makes sure.
  auto fail = [&](const Error& err) -> Result<SessionZeroChild> {
    resume.Reset();
    (void)job->Terminate();
    ::kill(pid, SIGKILL);
    Reap(pid);
    return Fail(err);
  };
  Status assigned = job->Assign(pid);
  if (!assigned) return fail(assigned.error());
  Result<Process> process = Process::OpenChild(pid);
  if (!process) return fail(process.error());
  Result<std::optional<ChildReport>> ready = spawned->NextReport(Context::Background());
  if (!ready) return fail(ready.error());
  if (!*ready) return fail(WinError("session zero: the child ended before it was ready", kErrorGenFailure));
  if ((*ready)->step != 0) return fail(ChildError(**ready));
  return SessionZeroChild{std::move(*job), std::move(*process), std::move(resume), std::move(*spawned)};
}

Status SessionZeroChild::Resume() {
  if (!gate.valid()) return Fail(WinError("resume", kErrorInvalidHandle));
  // A child that ended while held fails the resume, and never ends the launcher with a SIGPIPE.
  ssize_t n = WriteWithoutSigpipe(gate.get(), "g", 1);
  int e = errno;
  gate.Reset();
  if (n != 1) return Fail(ErrnoError("resume", e));
  return Ok();
}

Result<int> WaitSessionZero(const Context& ctx, SessionZeroChild& child) {
  if (!child.gate.valid()) return Fail(WinError("wait", kErrorInvalidHandle));
  auto abandon = [&child](const Error& err) -> Result<int> {
    (void)child.job.Terminate();
    (void)child.process.Signal(SIGKILL);
    Reap(child.process.pid());
    return Fail(err);
  };
  if (Status s = child.Resume(); !s) return abandon(s.error());
  Result<std::optional<ChildReport>> report = child.spawned.NextReport(ctx);
  if (!report) return abandon(report.error());
  if (*report) return abandon(ChildError(**report));
  Status waited = child.process.WaitExit(ctx);
  if (!waited) return abandon(waited.error());
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(child.process.pid(), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(ErrnoError("waitpid", errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace kiv::platform
