#include "platform/console/launch.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// What the child reports when it cannot go on: the step and its errno.
struct ChildFailure {
  int32_t step;
  int32_t err;
};
enum ChildStep : int32_t { kStepCgroup = 1, kStepJob, kStepGroups, kStepGid, kStepUid, kStepCwd, kStepResume, kStepExec };

[[noreturn]] void ChildFail(int report, int32_t step) {
  ChildFailure f{step, errno};
  (void)!::write(report, &f, sizeof f);
  ::_exit(127);
}

const char* StepName(int32_t step) {
  switch (step) {
    case kStepCgroup: return "join the session";
    case kStepJob: return "join the job";
    case kStepGroups: return "set groups";
    case kStepGid: return "set gid";
    case kStepUid: return "set uid";
    case kStepCwd: return "change folder";
    case kStepResume: return "wait for resume";
    case kStepExec: return "exec";
    default: return "start";
  }
}

}  // namespace

namespace {

// Waits for one report record from the child (or EOF) under ctx.
Result<std::optional<ChildFailure>> ReadReport(int fd, const Context& ctx) {
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(ErrnoError("eventfd", EMFILE));
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
  }
  ChildFailure f{};
  ssize_t r = ::read(fd, &f, sizeof f);
  if (r == 0) return std::optional<ChildFailure>();
  if (r != static_cast<ssize_t>(sizeof f)) return Fail(WinError("launch report", kErrorGenFailure));
  return std::optional<ChildFailure>(f);
}

Error ChildError(const ChildFailure& f) { return ErrnoError(std::string("launch: ") + StepName(f.step), f.err); }

}  // namespace

Result<SuspendedProcess> CreateSuspended(const Context& ctx, const LaunchSpec& spec) {
  if (spec.image_fd < 0 || spec.argv.empty() || spec.job == nullptr || spec.user.cgroup.empty()) {
    return Fail(WinError("launch spec", kErrorInvalidParameter));
  }
  auto mount = UnifiedCgroupMount();
  if (!mount) return Fail(mount.error());
  // Everything is built before fork: the child makes only async-signal-safe calls.
  std::string procs = *mount + spec.user.cgroup + "/cgroup.procs";
  std::vector<std::string> argv_s = spec.argv, env_s = spec.env;
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> groups = spec.user.groups;
  const uid_t uid = spec.user.uid;
  const gid_t gid = spec.user.gid;
  const std::string cwd = spec.cwd;
  const int image = spec.image_fd;
  Job* job = spec.job;

  int resume[2], report[2];
  if (::pipe2(resume, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(resume[0]);
    ::close(resume[1]);
    return Fail(ErrnoError("pipe2", e));
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {resume[0], resume[1], report[0], report[1]}) ::close(fd);
    return Fail(ErrnoError("fork", e));
  }
  if (pid == 0) {
    ::close(resume[1]);
    ::close(report[0]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (int e = JoinCgroupFromChild(procs.c_str()); e != 0) {
      errno = e;
      ChildFail(report[1], kStepCgroup);
    }
    if (int e = job->JoinFromChild(); e != 0) {
      errno = e;
      ChildFail(report[1], kStepJob);
    }
    if (::setgroups(groups.size(), groups.data()) != 0) ChildFail(report[1], kStepGroups);
    if (::setresgid(gid, gid, gid) != 0) ChildFail(report[1], kStepGid);
    if (::setresuid(uid, uid, uid) != 0) ChildFail(report[1], kStepUid);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ChildFail(report[1], kStepCwd);
    ChildFailure ready{0, 0};
    if (::write(report[1], &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) ::_exit(127);
    char go = 0;
    ssize_t n;
    do {
      n = ::read(resume[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n != 1) ChildFail(report[1], kStepResume);
    ::syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ChildFail(report[1], kStepExec);
  }
  ::close(resume[0]);
  ::close(report[1]);
  (void)job->Assign(pid);
  auto process = Process::Open(pid);
  if (!process) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(resume[1]);
    ::close(report[0]);
    return Fail(process.error());
  }
  SuspendedProcess child(std::move(*process), resume[1], report[0]);
  // The child reports once it is in the session, in the job and under the user's identity.
  auto ready = ReadReport(child.report_, ctx);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail(WinError("launch: the child ended before it was ready", kErrorGenFailure));
  if ((*ready)->step != 0) return Fail(ChildError(**ready));
  return child;
}

SuspendedProcess::SuspendedProcess(SuspendedProcess&& o) noexcept
    : process_(std::move(o.process_)), resume_(o.resume_), report_(o.report_), reaped_(o.reaped_) {
  o.resume_ = -1;
  o.report_ = -1;
  o.reaped_ = true;
}

SuspendedProcess::~SuspendedProcess() {
  if (resume_ >= 0) Kill();  // never resumed
  if (resume_ >= 0) ::close(resume_);
  if (report_ >= 0) ::close(report_);
}

Status SuspendedProcess::Resume(const Context& ctx) {
  if (resume_ < 0) return Fail(WinError("resume", kErrorInvalidHandle));
  char go = 1;
  ssize_t w = ::write(resume_, &go, 1);
  ::close(resume_);
  resume_ = -1;
  if (w != 1) return Fail(ErrnoError("resume", errno));
  auto report = ReadReport(report_, ctx);
  if (!report) return Fail(report.error());
  if (!*report) return Ok();  // the report pipe closed on exec
  return Fail(ChildError(**report));
}

void SuspendedProcess::Kill() {
  if (reaped_) return;
  (void)process_.Signal(SIGKILL);
  ::waitpid(process_.pid(), nullptr, 0);
  reaped_ = true;
}

Process SuspendedProcess::TakeProcess() {
  reaped_ = true;
  return std::move(process_);
}

bool SuspendedProcess::Reap() {
  if (reaped_) return true;
  if (::waitpid(process_.pid(), nullptr, WNOHANG) == process_.pid()) reaped_ = true;
  return reaped_;
}

}  // namespace kiv::platform
