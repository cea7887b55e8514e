#include "platform/process/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <linux/securebits.h>
#include <stddef.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

constexpr int kExitBeforeExec = 126;
constexpr int kExitExec = 127;

// The report is a plain write, SIGPIPE at its default action in the child: its only reader is the
// starting process, and a child whose starter no longer reads has no one to report to and ends
// before exec either way; the signal ends it just the same.
[[noreturn]] void ReportAndExit(int report, int32_t step) {
  ChildReport r{step, errno};
  (void)!::write(report, &r, sizeof r);
  ::_exit(step == kChildStepExec ? kExitExec : kExitBeforeExec);
}

// What a started program begins with, whatever its parent set: SIGPIPE at its default action
// (an ignored signal stays ignored across exec) and no signal blocked (the mask passes through
// exec too). Async-signal-safe.
void ResetSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(SIGPIPE, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Writes text to a control file (of /proc or a cgroup); 0 or an errno. Async-signal-safe.
int WriteControl(const char* path, const char* text, size_t len) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text, len);
  int e = n == static_cast<ssize_t>(len) ? 0 : (n < 0 ? errno : EIO);
  ::close(fd);
  return e;
}

// Unsets the calling process's login uid when it has one; 0 or an errno. A kernel without
// audit support has no login uids at all. Async-signal-safe.
int ClearLogin() {
  constexpr char kPath[] = "/proc/self/loginuid";
  constexpr char kUnset[] = "4294967295";
  constexpr size_t kUnsetLength = sizeof kUnset - 1;
  int fd = ::open(kPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  char text[16];
  ssize_t n;
  do {
    n = ::read(fd, text, sizeof text);
  } while (n < 0 && errno == EINTR);
  int e = errno;
  ::close(fd);
  if (n < 0) return e;
  if (static_cast<size_t>(n) == kUnsetLength && std::memcmp(text, kUnset, kUnsetLength) == 0) return 0;
  return WriteControl(kPath, kUnset, kUnsetLength);
}

// Closes every descriptor from 3 up but `keep` (-1 entries, and those below 3, keep nothing).
// Async-signal-safe.
int CloseDescriptorsBut(int a, int b) {
  int keep[2] = {a < b ? a : b, a < b ? b : a};
  unsigned from = 3;
  for (int k : keep) {
    if (k < 0 || static_cast<unsigned>(k) < from) continue;
    if (static_cast<unsigned>(k) > from && ::syscall(SYS_close_range, from, static_cast<unsigned>(k) - 1, 0u) != 0) {
      return errno;
    }
    from = static_cast<unsigned>(k) + 1;
  }
  return ::syscall(SYS_close_range, from, ~0u, 0u) == 0 ? 0 : errno;
}

static_assert(kLockedSecurebits == (SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_NO_SETUID_FIXUP |
                                   SECBIT_NO_SETUID_FIXUP_LOCKED | SECBIT_KEEP_CAPS_LOCKED |
                                   SECBIT_NO_CAP_AMBIENT_RAISE | SECBIT_NO_CAP_AMBIENT_RAISE_LOCKED));

// The first half of drop_all_capabilities, while the child still holds CAP_SETPCAP: the locked
// securebits, then nothing left in the bounding set (a capability number the kernel does not know
// is past its last one) or the ambient set. Reports the failed step and exits. Async-signal-safe.
void LockCapabilities(int report) {
  if (::prctl(PR_SET_SECUREBITS, kLockedSecurebits, 0, 0, 0) != 0) ReportAndExit(report, kChildStepSecurebits);
  for (int cap = 0; cap < 64; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) {
      ReportAndExit(report, kChildStepDropCapabilities);
    }
  }
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) ReportAndExit(report, kChildStepDropCapabilities);
}

// The second half, after the account change: empty effective, permitted and inheritable sets,
// and no_new_privs. Async-signal-safe.
void EmptyCapabilities(int report) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (::syscall(SYS_capset, &header, none) != 0) ReportAndExit(report, kChildStepDropCapabilities);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ReportAndExit(report, kChildStepNoNewPrivileges);
}

// Taken from before a report pipe is made until the parent's write end is closed, so that no
// other start's child inherits it.
std::mutex& ReportPipeLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

// The filter of no_new_processes: fork, vfork and clone without CLONE_THREAD fail with EAGAIN;
// clone3, whose flags the filter cannot read, fails with ENOSYS, on which the C library starts
// threads through clone instead. Every call numbered from the x32 bit up fails with EAGAIN too.
#if defined(__x86_64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kAuditArch = AUDIT_ARCH_AARCH64;
#endif

// X32_SYSCALL_BIT, which only x86 headers define.
constexpr uint32_t kX32SyscallBit = 0x40000000;

int LimitToOneProcess() {
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kAgain = SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA);
  constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA);
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAgain),  // another architecture's calls: refused outright
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      // An x32 call arrives with the x86-64 architecture and its number ORed with the x32 bit,
      // so an x32 fork or clone would pass every number below: all such numbers are refused
      // first (no 64-bit program needs them, and no architecture numbers its own calls so high).
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kX32SyscallBit, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kAgain),
#ifdef __NR_fork
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kAgain),
#endif
#ifdef __NR_vfork
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kAgain),
#endif
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, kNoSys),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAgain),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return errno;
  return 0;
}

Result<SpawnedChild> Spawn(const SpawnSpec& spec) {
  if (spec.place.size() > size_t(kPlacedDescriptorCeiling)) return Fail(WinError("spawn", kErrorInvalidParameter));
  for (const PlacedDescriptor& p : spec.place) {
    if (p.from < 0 || p.at <= STDERR_FILENO || p.at >= kPlacedDescriptorCeiling) {
      return Fail(WinError("spawn", kErrorInvalidParameter));
    }
  }
  const bool by_path = spec.image_fd < 0;
  if (spec.argv.empty() || (by_path ? spec.image_path.empty() || spec.image_path[0] != '/' : !spec.image_path.empty())) {
    return Fail(WinError("spawn", kErrorInvalidParameter));
  }
  // Everything the child uses is built before the fork: it makes only async-signal-safe calls.
  std::vector<std::string> argv_s = spec.argv, env_s = spec.env;
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* path = spec.image_path.c_str();
  const char* procs = spec.cgroup_procs.empty() ? nullptr : spec.cgroup_procs.c_str();
  const SpawnAccount* account = spec.account ? &*spec.account : nullptr;
  const std::vector<gid_t> no_groups;
  const std::vector<gid_t>& groups = account != nullptr ? account->groups : no_groups;

  std::unique_lock lock(ReportPipeLock());
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(ErrnoError("pipe2", errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return Fail(ErrnoError("fork", e));
  }
  if (pid == 0) {
    // A starter that closed its standard descriptors may have been given 0, 1 or 2 for the report
    // pipe; it moves above them before the child's standard streams are set, or the report of a
    // failed exec would be written into one of them and the start read as a success.
    int out = report[1];
    if (out <= STDERR_FILENO) {
      out = ::fcntl(report[1], F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (out < 0) ::_exit(127);
      ::close(report[1]);
    }
    ResetSignals();
    ::close(report[0]);
    auto step = [out](int32_t which, int err) {
      if (err != 0) {
        errno = err;
        ReportAndExit(out, which);
      }
    };
    if (spec.clear_login) step(kChildStepLogin, ClearLogin());
    if (procs != nullptr) step(kChildStepCgroup, WriteControl(procs, "0", 1));
    if (spec.join) step(kChildStepJob, spec.join());
    for (int cap : spec.drop_capabilities) {
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL) ReportAndExit(out, kChildStepCapabilities);
    }
    if (spec.drop_all_capabilities) LockCapabilities(out);
    if (account != nullptr) {
      if (::setgroups(groups.size(), groups.data()) != 0) ReportAndExit(out, kChildStepGroups);
      if (::setresgid(account->gid, account->gid, account->gid) != 0) ReportAndExit(out, kChildStepGid);
      if (::setresuid(account->uid, account->uid, account->uid) != 0) ReportAndExit(out, kChildStepUid);
    }
    if (spec.drop_all_capabilities) EmptyCapabilities(out);
    if (spec.cwd_fd >= 0 && ::fchdir(spec.cwd_fd) != 0) ReportAndExit(out, kChildStepFolder);
    if (spec.null_input || spec.discard_output) {
      // Opened above the standard descriptors, so that each of them is a copy of it without
      // close-on-exec, and closing it closes none of them.
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0 && null <= STDERR_FILENO) {
        int high = ::fcntl(null, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        ::close(null);
        null = high;
      }
      if (null < 0 || (spec.null_input && ::dup2(null, 0) < 0) ||
          (spec.discard_output && (::dup2(null, 1) < 0 || ::dup2(null, 2) < 0))) {
        ReportAndExit(out, kChildStepOutput);
      }
      ::close(null);
    }
    if (spec.output_fd >= 0 || spec.error_fd >= 0) {
      // Both move above the standard numbers first, so that placing one never overwrites the
      // other (a parent may pass its own standard error as the child's output).
      int lifted_out = spec.output_fd >= 0 ? ::fcntl(spec.output_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
      int lifted_err = spec.error_fd >= 0 ? ::fcntl(spec.error_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : -1;
      if ((spec.output_fd >= 0 && (lifted_out < 0 || ::dup2(lifted_out, STDOUT_FILENO) < 0)) ||
          (spec.error_fd >= 0 && (lifted_err < 0 || ::dup2(lifted_err, STDERR_FILENO) < 0))) {
        ReportAndExit(out, kChildStepOutput);
      }
      if (lifted_out >= 0) ::close(lifted_out);
      if (lifted_err >= 0) ::close(lifted_err);
    }
    if (spec.prepare) {
      if (int32_t failed = spec.prepare(out); failed != 0) ReportAndExit(out, failed);
    }
    if (spec.new_session && ::setsid() < 0) ReportAndExit(out, kChildStepSession);
    if (spec.close_descriptors) {
      // With descriptors to place, every one from 3 up is made close-on-exec instead: the
      // sources, the image and the report stay usable until exec, and the placed copies, made
      // below without close-on-exec, are the only ones that pass on.
      if (spec.place.empty()) {
        step(kChildStepDescriptors, CloseDescriptorsBut(out, spec.image_fd));
      } else if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        ReportAndExit(out, kChildStepDescriptors);
      }
    }
    int image = spec.image_fd;
    if (!spec.place.empty()) {
      // Every source, the image and the report move above the placed numbers first, so no
      // placement overwrites one of them; the copies are close-on-exec, the placed ones are not.
      auto lift = [&](int fd) {
        int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kPlacedDescriptorCeiling);
        if (high < 0) ReportAndExit(out, kChildStepPlaceDescriptors);
        return high;
      };
      if (out < kPlacedDescriptorCeiling) out = lift(out);
      if (image >= 0 && image < kPlacedDescriptorCeiling) image = lift(image);
      int lifted[kPlacedDescriptorCeiling];
      size_t n = 0;
      for (const PlacedDescriptor& p : spec.place) lifted[n++] = lift(p.from);
      n = 0;
      for (const PlacedDescriptor& p : spec.place) {
        if (::dup2(lifted[n++], p.at) < 0) ReportAndExit(out, kChildStepPlaceDescriptors);
      }
    }
    if (spec.no_new_processes) step(kChildStepProcessLimit, LimitToOneProcess());
    if (by_path) {
      ::execve(path, argv.data(), envp.data());
    } else {
      ::syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    }
    ReportAndExit(out, kChildStepExec);
  }
  ::close(report[1]);
  lock.unlock();
  return SpawnedChild(pid, report[0]);
}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept : pid_(other.pid_), report_(other.report_) {
  other.report_ = -1;
}

SpawnedChild::~SpawnedChild() {
  if (report_ >= 0) ::close(report_);
}

Result<std::optional<ChildReport>> SpawnedChild::NextReport(const Context& ctx) {
  if (report_ < 0) return std::optional<ChildReport>();
  // The wait is woken by the context's stop through a descriptor of its own. A process that has
  // no descriptor left for it still waits for its child's report, and looks at the context
  // between short polls instead: a start that executed is not failed for want of a descriptor.
  StopFd stop(ctx);
  const int poll_ms = stop.ok() ? -1 : 10;
  for (;;) {
    pollfd p[2] = {{report_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, stop.ok() ? 2 : 1, poll_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) break;
    if ((stop.ok() && p[1].revents != 0) || ctx.Done()) return Fail(ctx.Err().value_or(Canceled()));
  }
  ChildReport r{};
  ssize_t got;
  do {
    got = ::read(report_, &r, sizeof r);
  } while (got < 0 && errno == EINTR);
  if (got == 0) {
    ::close(report_);
    report_ = -1;
    return std::optional<ChildReport>();
  }
  if (got < 0) return Fail(ErrnoError("read child report", errno));
  if (got != static_cast<ssize_t>(sizeof r)) return Fail(WinError("child report", kErrorGenFailure));
  return std::optional<ChildReport>(r);
}

Status SpawnedChild::WaitExec(const Context& ctx, std::string_view what) {
  Result<std::optional<ChildReport>> r = NextReport(ctx);
  if (!r) return Fail(r.error());
  if (!*r) return Ok();
  return Fail(ChildStartError(what, **r));
}

Error ChildStartError(std::string_view what, const ChildReport& report,
                      const std::function<std::string(int32_t)>& step_name) {
  // Spawn's own steps, by their negated number.
  static constexpr const char* kNames[] = {nullptr,         "exec",         "discard output",     "clear the login",
                                           "join the cgroup", "join the job", "bound capabilities", "set groups",
                                           "set gid",         "set uid",      "change folder",      "new session",
                                           "close descriptors", "lock securebits", "drop capabilities",
                                           "set no_new_privs", "place descriptors", "limit processes"};
  std::string step;
  if (report.step < 0 && static_cast<size_t>(-static_cast<int64_t>(report.step)) < std::size(kNames)) {
    step = kNames[-report.step];
  } else {
    step = step_name ? step_name(report.step) : "start";
  }
  return ErrnoError(std::string(what) + ": " + step, report.err);
}

std::function<int32_t(int report)> HoldUntilResumed(int resume_read, int resume_write, int32_t step) {
  return [resume_read, resume_write, step](int report) -> int32_t {
    ::close(resume_write);
    ChildReport ready{0, 0};
    // Plain, as every report (ReportAndExit): a starter that stopped reading ends the child.
    if (::write(report, &ready, sizeof ready) != static_cast<ssize_t>(sizeof ready)) return step;
    char go = 0;
    ssize_t n;
    do {
      n = ::read(resume_read, &go, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 0;
    if (n == 0) errno = EPIPE;
    return step;
  };
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] { ReapChild(pid); }).detach();
}

void ReapChild(pid_t pid) { (void)WaitChild(pid); }

Result<int> WaitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Fail(ErrnoError("waitpid", errno));
  }
  return status;
}

bool ReapChildIfEnded(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; }

void KillChild(pid_t pid) {
  if (pid > 0) (void)::kill(pid, SIGKILL);
}

int ProbeProcessCreation() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  if (pid < 0) return errno;
  ReapChild(pid);
  return 0;
}

}  // namespace kiv::platform
