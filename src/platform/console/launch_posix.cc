#include "platform/console/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/io/io.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// The child's own step before exec (Spawn numbers the rest).
constexpr int32_t kStepResume = 1;

std::string StepName(int32_t step) { return step == kStepResume ? "wait for resume" : "start"; }

Error ChildError(const ChildReport& r) { return ChildStartError("launch", r, StepName); }

}  // namespace

Result<SuspendedProcess> CreateSuspended(const Context& ctx, const LaunchSpec& spec) {
  if (spec.image_fd < 0 || spec.argv.empty() || spec.job == nullptr || spec.user.cgroup.empty()) {
    return Fail(WinError("launch spec", kErrorInvalidParameter));
  }
  // The file the child will execute, as the kernel names it.
  ImageFile image;
  {
    const std::string link = "/proc/self/fd/" + std::to_string(spec.image_fd);
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    struct stat st {};
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() || ::fstat(spec.image_fd, &st) != 0) {
      return Fail(WinError("launch image", kErrorInvalidParameter));
    }
    buf.resize(static_cast<size_t>(n));
    image = ImageFile{std::move(buf), st.st_dev, st.st_ino};
  }
  auto mount = UnifiedCgroupMount();
  if (!mount) return Fail(mount.error());
  int resume[2];
  if (::pipe2(resume, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  const Job* job = spec.job;
  SpawnSpec start;
  start.image_fd = spec.image_fd;
  start.argv = spec.argv;
  start.env = spec.env;
  start.clear_login = true;
  start.cgroup_procs = *mount + spec.user.cgroup + "/cgroup.procs";
  start.join = [job] { return job->JoinFromChild(); };
  start.account = SpawnAccount{spec.user.uid, spec.user.gid, spec.user.groups};
  start.drop_all_capabilities = spec.drop_all_capabilities;
  start.cwd_fd = spec.cwd_fd;
  start.prepare = HoldUntilResumed(resume[0], resume[1], kStepResume);
  start.place = spec.place;
  start.null_input = spec.inherit_nothing;
  start.discard_output = spec.inherit_nothing;
  start.close_descriptors = spec.inherit_nothing;
  start.no_new_processes = job->active_process_limit() == 1;
  Result<SpawnedChild> spawned = Spawn(start);
  ::close(resume[0]);
  if (!spawned) {
    ::close(resume[1]);
    return Fail(spawned.error());
  }
  const pid_t pid = spawned->pid();
  (void)spec.job->Assign(pid);
  auto process = Process::OpenChild(pid);
  if (!process) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(resume[1]);
    return Fail(process.error());
  }
  SuspendedProcess child(std::move(*process), resume[1], std::move(*spawned), std::move(image));
  // The child reports once it is in the session, in the job and under the user's identity.
  auto ready = child.spawned_.NextReport(ctx);
  if (!ready) return Fail(ready.error());
  if (!*ready) return Fail(WinError("launch: the child ended before it was ready", kErrorGenFailure));
  if ((*ready)->step != 0) return Fail(ChildError(**ready));
  return child;
}

SuspendedProcess::SuspendedProcess(SuspendedProcess&& o) noexcept
    : process_(std::move(o.process_)),
      resume_(o.resume_),
      spawned_(std::move(o.spawned_)),
      reaped_(o.reaped_),
      image_(std::move(o.image_)) {
  o.resume_ = -1;
  o.reaped_ = true;
}

SuspendedProcess::~SuspendedProcess() {
  if (resume_ >= 0) Kill();  // never resumed
  if (resume_ >= 0) ::close(resume_);
}

Status SuspendedProcess::Resume(const Context& ctx) {
  if (resume_ < 0) return Fail(WinError("resume", kErrorInvalidHandle));
  char go = 1;
  // The child already runs as the session user, who can end it before the resume: its closed
  // end fails the resume, and never ends this process with a SIGPIPE.
  ssize_t w = WriteWithoutSigpipe(resume_, &go, 1);
  ::close(resume_);
  resume_ = -1;
  if (w != 1) return Fail(ErrnoError("resume", errno));
  auto report = spawned_.NextReport(ctx);
  if (!report) return Fail(report.error());
  if (!*report) {
    // The report pipe closed on exec: the child runs the image.
    RecordLaunchedImage(process_.pid(), process_.start(), image_);
    return Ok();
  }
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
