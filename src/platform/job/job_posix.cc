#include "platform/job/job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// The anchor's commands on its pipe.
constexpr char kKillOnClose = 'k';
constexpr char kNoKillOnClose = 'n';
constexpr char kRelease = 'r';

// The anchor: leads the group and waits on the pipe. Runs between fork and exec in a child of a
// multi-threaded process, so only async-signal-safe calls are made.
[[noreturn]] void RunAnchor(int control, bool kill_on_close) {
  // Hold nothing of the owner's but the pipe: another job's pipe end held here would keep that
  // job's anchor from ever seeing its owner die.
  if (control != 3) {
    if (::dup2(control, 3) < 0) ::_exit(1);
  }
  ::syscall(SYS_close_range, 4u, ~0u, 0u);
  ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  for (;;) {
    char c;
    ssize_t n = ::read(3, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1) {
      if (c == kKillOnClose) kill_on_close = true;
      if (c == kNoKillOnClose) kill_on_close = false;
      if (c == kRelease) ::_exit(0);
      continue;
    }
    // The owner is gone (or closed the job without a release).
    if (kill_on_close) ::kill(0, SIGKILL);
    ::_exit(0);
  }
}

}  // namespace

Result<Job> Job::Create(bool kill_on_close) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    return Fail(ErrnoError("fork", e));
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    RunAnchor(p[0], kill_on_close);
  }
  ::close(p[0]);
  // Make the group now, from this side too, so it exists before Create returns.
  if (::setpgid(pid, pid) != 0 && errno != EACCES) {
    int e = errno;
    ::close(p[1]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(ErrnoError("setpgid", e));
  }
  auto anchor = Process::Open(pid);
  if (!anchor) {
    ::close(p[1]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(anchor.error());
  }
  return Job(pid, p[1], std::move(*anchor), kill_on_close);
}

Job::Job(Job&& other) noexcept
    : pgid_(other.pgid_), control_(other.control_), anchor_(std::move(other.anchor_)),
      kill_on_close_(other.kill_on_close_), terminated_(other.terminated_) {
  other.pgid_ = 0;
  other.control_ = -1;
}

Job::~Job() { (void)Close(); }

bool Job::kill_on_close() const { return kill_on_close_; }

Status Job::SetKillOnClose(bool on) {
  if (control_ < 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  char c = on ? kKillOnClose : kNoKillOnClose;
  if (::write(control_, &c, 1) != 1) return Fail(ErrnoError("job control write", errno));
  kill_on_close_ = on;
  return Ok();
}

int Job::JoinFromChild() const noexcept {
  if (pgid_ <= 0 || terminated_) return ESRCH;
  if (::setpgid(0, pgid_) != 0) return errno;
  return 0;
}

Status Job::Assign(pid_t child) {
  if (pgid_ <= 0 || terminated_) return Fail(WinError("job closed", kErrorInvalidHandle));
  if (::setpgid(child, pgid_) == 0) return Ok();
  int e = errno;
  if (e == EACCES && ::getpgid(child) == pgid_) return Ok();
  return Fail(ErrnoError("setpgid", e));
}

Result<bool> Job::Contains(const Process& process) const {
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  auto facts = process.Facts();
  if (!facts) return Fail(facts.error());
  return facts->pgid == pgid_;
}

Status Job::Terminate() {
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  // The whole group goes, the anchor with it: a terminated job takes no new members, and Close
  // only reaps the anchor.
  terminated_ = true;
  if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH) return Fail(ErrnoError("killpg", errno));
  return Ok();
}

Status Job::Close() {
  if (pgid_ <= 0) return Ok();
  Status result = Ok();
  if (kill_on_close_ || terminated_) {
    if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH) result = Fail(ErrnoError("killpg", errno));
  } else {
    char c = kRelease;
    (void)!::write(control_, &c, 1);
  }
  ::close(control_);
  control_ = -1;
  ::waitpid(anchor_.pid(), nullptr, 0);
  pgid_ = 0;
  return result;
}

}  // namespace kiv::platform
