#include "platform/sessionzero/sessionzero.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<SessionZeroChild> StartInSessionZero(const SessionZeroLaunch& launch) {
  if (launch.program_fd < 0 || launch.cwd_fd < 0 || launch.argv.empty()) {
    return Fail(WinError("session zero launch", kErrorInvalidParameter));
  }
  Result<Job> job = Job::Create(true, launch.cgroup_parent);
  if (!job) return Fail(job.error());
  std::vector<std::string> argv_s = launch.argv;
  std::vector<std::string> env_s = launch.env;
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  bool detach = !launch.cgroup_parent.empty();
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe", errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(gate[0]);
    close(gate[1]);
    return Fail(ErrnoError("fork", errno));
  }
  if (pid == 0) {
    close(gate[1]);
    if (job->JoinFromChild() != 0) _exit(126);
    // Wait until the parent has put this process into the job as well.
    char c = 0;
    ssize_t n;
    do {
      n = read(gate[0], &c, 1);
    } while (n < 0 && errno == EINTR);
    // A launcher that lets go without resuming means: do not run.
    if (n != 1 || c != 'g') _exit(126);
    if (detach && setsid() < 0) _exit(126);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
    }
    if (fchdir(launch.cwd_fd) != 0) _exit(126);
    syscall(SYS_execveat, launch.program_fd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    _exit(127);
  }
  close(gate[0]);
  Status assigned = job->Assign(pid);
  Result<Process> process = Process::Open(pid);
  if (!assigned || !process) {
    close(gate[1]);
    (void)job->Terminate();
    waitpid(pid, nullptr, 0);
    return Fail(!assigned ? assigned.error() : process.error());
  }
  return SessionZeroChild{std::move(*job), std::move(*process), durable::UniqueFd(gate[1])};
}

Status SessionZeroChild::Resume() {
  if (!gate.valid()) return Fail(WinError("resume", kErrorInvalidHandle));
  ssize_t n = write(gate.get(), "g", 1);
  int e = errno;
  gate.Reset();
  if (n != 1) return Fail(ErrnoError("resume", e));
  return Ok();
}

Result<int> WaitSessionZero(const Context& ctx, SessionZeroChild& child) {
  if (!child.gate.valid()) return Fail(WinError("wait", kErrorInvalidHandle));
  if (Status s = child.Resume(); !s) return Fail(s.error());
  Status waited = child.process.WaitExit(ctx);
  if (!waited) {
    (void)child.job.Terminate();
    int status = 0;
    waitpid(child.process.pid(), &status, 0);
    return Fail(waited.error());
  }
  int status = 0;
  pid_t r;
  do {
    r = waitpid(child.process.pid(), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Fail(ErrnoError("waitpid", errno));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace kiv::platform
