#include "platform/process/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

[[noreturn]] void ReportAndExit(int report, int32_t step) {
  ChildReport r{step, errno};
  (void)!::write(report, &r, sizeof r);
  ::_exit(127);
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

}  // namespace

Result<SpawnedChild> Spawn(const SpawnSpec& spec) {
  if (spec.image_fd < 0 || spec.argv.empty()) return Fail(WinError("spawn", kErrorInvalidParameter));
  // Everything the child uses is built before the fork: it makes only async-signal-safe calls.
  std::vector<std::string> argv_s = spec.argv, env_s = spec.env;
  std::vector<char*> argv, envp;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int image = spec.image_fd;
  const bool discard = spec.discard_output;
  const std::function<int32_t(int)>& prepare = spec.prepare;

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
    ResetSignals();
    ::close(report[0]);
    if (discard) {
      int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ReportAndExit(report[1], kChildStepOutput);
    }
    if (prepare) {
      if (int32_t step = prepare(report[1]); step != 0) ReportAndExit(report[1], step);
    }
    ::syscall(SYS_execveat, image, "", argv.data(), envp.data(), AT_EMPTY_PATH);
    ReportAndExit(report[1], kChildStepExec);
  }
  ::close(report[1]);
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
  StopFd stop(ctx);
  if (!stop.ok()) return Fail(ErrnoError("eventfd", EMFILE));
  for (;;) {
    pollfd p[2] = {{report_, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("poll", errno));
    }
    if (p[0].revents != 0) break;
    if (p[1].revents != 0) return Fail(ctx.Err().value_or(Canceled()));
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
  std::string step;
  if (report.step == kChildStepExec) {
    step = "exec";
  } else if (report.step == kChildStepOutput) {
    step = "discard output";
  } else {
    step = step_name ? step_name(report.step) : "start";
  }
  return ErrnoError(std::string(what) + ": " + step, report.err);
}

void ReapInBackground(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace kiv::platform
