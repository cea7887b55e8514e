#include "platform/job/job.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>
#include <sys/stat.h>

#include <dirent.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "base/durable/durable.h"

#include "platform/io/io.h"
#include "platform/process/spawn.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

// The anchor's commands on its pipe. The anchor can end before its owner (a kill of a delegated
// cgroup above the job's reaches it too), so they are written without the SIGPIPE its closed end
// would raise: a command to an ended anchor fails and leaves the owner running.
constexpr char kKillOnClose = 'k';
constexpr char kNoKillOnClose = 'n';
constexpr char kRelease = 'r';

// The anchor: leads the group and waits on the pipe. Runs between fork and exec in a child of a
// multi-threaded process, so only async-signal-safe calls are made.
// Writes text to a cgroup control file. Async-signal-safe; returns 0 or an errno.
int WriteControl(const char* path, const char* text, size_t len) noexcept {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text, len);
  int e = n == static_cast<ssize_t>(len) ? 0 : errno;
  ::close(fd);
  return e;
}

[[noreturn]] void RunAnchor(int control, bool kill_on_close, const char* cgroup_kill) {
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
    if (kill_on_close) {
      if (cgroup_kill != nullptr) WriteControl(cgroup_kill, "1", 1);
      ::kill(0, SIGKILL);
    }
    ::_exit(0);
  }
}

}  // namespace

std::string JobCgroupParentOf(const std::string& mount, const std::string& own) {
  if (mount.empty() || own.empty() || own[0] != '/') return {};
  for (size_t at = own.find(".."); at != std::string::npos; at = own.find("..", at + 1)) {
    const bool starts = own[at - 1] == '/';
    const bool ends = at + 2 == own.size() || own[at + 2] == '/';
    if (starts && ends) return {};
  }
  const std::string folder = own == "/" ? mount : mount + own;
  for (const std::string& path : {folder, folder + "/cgroup.procs"}) {
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) return {};
  }
  return folder;
}

Result<Job> Job::Create(bool kill_on_close, const std::string& cgroup_parent) {
  std::string dir, procs, kill;
  if (!cgroup_parent.empty()) {
    static std::atomic<uint64_t> counter{0};
    dir = fmt::format("{}/job-{}-{}", cgroup_parent, ::getpid(), ++counter);
    if (::mkdir(dir.c_str(), 0755) != 0) return Fail(ErrnoError("mkdir " + dir, errno));
    procs = dir + "/cgroup.procs";
    kill = dir + "/cgroup.kill";
  }
  auto undo_dir = [&] {
    if (!dir.empty()) ::rmdir(dir.c_str());
  };
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    int e = errno;
    undo_dir();
    return Fail(ErrnoError("pipe2", e));
  }
  const char* procs_c = procs.empty() ? nullptr : procs.c_str();
  const char* kill_c = kill.empty() ? nullptr : kill.c_str();
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(p[0]);
    ::close(p[1]);
    undo_dir();
    return Fail(ErrnoError("fork", e));
  }
  if (pid == 0) {
    if (procs_c != nullptr && WriteControl(procs_c, "0", 1) != 0) ::_exit(1);
    ::setpgid(0, 0);
    RunAnchor(p[0], kill_on_close, kill_c);
  }
  ::close(p[0]);
  // Make the group now, from this side too, so it exists before Create returns.
  int err = 0;
  if (::setpgid(pid, pid) != 0 && errno != EACCES) err = errno;
  // The anchor is in the job's cgroup before Create returns, from this side too.
  if (err == 0 && !procs.empty()) err = WriteControl(procs.c_str(), std::to_string(pid).c_str(), std::to_string(pid).size());
  auto anchor = err == 0 ? Process::OpenChild(pid) : Result<Process>(Fail(ErrnoError("job anchor", err)));
  if (!anchor) {
    ::close(p[1]);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    undo_dir();
    return Fail(anchor.error());
  }
  return Job(pid, p[1], std::move(*anchor), kill_on_close, dir);
}

Job::Job(Job&& other) noexcept
    : pgid_(other.pgid_), control_(other.control_), anchor_(std::move(other.anchor_)),
      kill_on_close_(other.kill_on_close_), terminated_(other.terminated_),
      active_process_limit_(other.active_process_limit_), kill_exit_code_(other.kill_exit_code_),
      killed_(other.killed_), adopted_(other.adopted_), cgroup_dir_(std::move(other.cgroup_dir_)),
      cgroup_procs_(std::move(other.cgroup_procs_)) {
  other.pgid_ = 0;
  other.control_ = -1;
  other.cgroup_dir_.clear();
  other.cgroup_procs_.clear();
}

Job::~Job() { (void)Close(); }

bool Job::kill_on_close() const { return kill_on_close_; }

Status Job::SetKillOnClose(bool on) {
  if (control_ < 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  char c = on ? kKillOnClose : kNoKillOnClose;
  if (WriteWithoutSigpipe(control_, &c, 1) != 1) return Fail(ErrnoError("job control write", errno));
  kill_on_close_ = on;
  return Ok();
}

int Job::JoinFromChild() const noexcept {
  if (pgid_ <= 0 || terminated_) return ESRCH;
  if (!cgroup_procs_.empty()) {
    if (int e = WriteControl(cgroup_procs_.c_str(), "0", 1); e != 0) return e;
  }
  if (::setpgid(0, pgid_) != 0) return errno;
  return 0;
}

Status Job::Assign(pid_t child) {
  if (pgid_ <= 0 || terminated_) return Fail(WinError("job closed", kErrorInvalidHandle));
  if (!cgroup_procs_.empty()) {
    std::string text = std::to_string(child);
    if (int e = WriteControl(cgroup_procs_.c_str(), text.c_str(), text.size()); e != 0) {
      return Fail(ErrnoError("cgroup.procs", e));
    }
  }
  if (::setpgid(child, pgid_) == 0) return Ok();
  int e = errno;
  if (e == EACCES && ::getpgid(child) == pgid_) return Ok();
  return Fail(ErrnoError("setpgid", e));
}

Result<bool> Job::Contains(const Process& process) const {
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  if (!cgroup_procs_.empty()) {
    // The cgroup is the membership: a member that left the process group is still in it.
    auto text = durable::ReadFileBounded(cgroup_procs_, 1u << 20);
    if (!text) return Fail(text.error());
    std::string_view rest = AsText(*text);
    const std::string want = std::to_string(process.pid());
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      if (rest.substr(0, nl) == want) return process.Alive();
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return false;
  }
  auto facts = process.Facts();
  if (!facts) return Fail(facts.error());
  return facts->pgid == pgid_;
}

namespace {

// The facts of /proc/<pid>/stat, or nullopt when the process is gone (or the text unreadable).
std::optional<ProcessFacts> StatOf(std::string_view pid) {
  auto text = durable::ReadFileBounded("/proc/" + std::string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  ProcessFacts facts;
  if (!ParseStat(AsText(*text), facts)) return std::nullopt;
  return facts;
}

bool Digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::vector<pid_t>> Job::ProcessIDs() const {
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  std::vector<pid_t> ids;
  const std::string anchor = std::to_string(pgid_);
  auto take = [&](std::string_view pid, bool need_group) {
    if (pid == anchor || !Digits(pid)) return;
    std::optional<ProcessFacts> facts = StatOf(pid);
    if (facts && facts->state != 'Z' && facts->state != 'X' && (!need_group || facts->pgid == pgid_)) {
      ids.push_back(static_cast<pid_t>(std::stoi(std::string(pid))));
    }
  };
  if (!cgroup_procs_.empty()) {
    auto text = durable::ReadFileBounded(cgroup_procs_, 1u << 20);
    if (!text) return Fail(text.error());
    std::string_view rest = AsText(*text);
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      take(rest.substr(0, nl), false);
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
    return ids;
  }
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return Fail(ErrnoError("opendir /proc", errno));
  while (dirent* e = ::readdir(proc)) take(e->d_name, true);
  ::closedir(proc);
  return ids;
}

Result<uint32_t> Job::ActiveProcesses() const {
  Result<std::vector<pid_t>> ids = ProcessIDs();
  if (!ids) return Fail(ids.error());
  return static_cast<uint32_t>(ids->size());
}

Result<JobHandedOff> Job::HandOff() {
  if (pgid_ <= 0 || terminated_) return Fail(WinError("job closed", kErrorInvalidHandle));
  JobHandedOff out;
  out.job = {pgid_, anchor_.start(), cgroup_dir_, kill_on_close_};
  out.control = control_;
  control_ = -1;
  if (!adopted_) ReapInBackground(anchor_.pid());
  pgid_ = 0;
  cgroup_dir_.clear();
  cgroup_procs_.clear();
  return out;
}

Result<Job> Job::Adopt(const JobHandOff& from, int control) {
  auto refuse = [control](Error e) -> Result<Job> {
    if (control >= 0) ::close(control);
    return Fail(std::move(e));
  };
  if (from.pgid <= 0 || control < 0) return refuse(WinError("job hand-off", kErrorInvalidParameter));
  auto anchor = Process::Open(from.pgid);
  if (!anchor) return refuse(anchor.error());
  if (anchor->start() != from.anchor_start) return refuse(WinError("job anchor", kErrorInvalidHandle));
  return Job(from.pgid, control, std::move(*anchor), from.kill_on_close, from.cgroup, true);
}

Status Job::Terminate() {
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  // The whole group goes, the anchor with it: a terminated job takes no new members, and Close
  // only reaps the anchor.
  terminated_ = true;
  return KillAll();
}

Status Job::LimitActiveProcesses(uint32_t limit) {
  if (limit != 1) return Fail(WinError("job limit", kErrorInvalidParameter));
  if (pgid_ <= 0) return Fail(WinError("job closed", kErrorInvalidHandle));
  active_process_limit_ = limit;
  return Ok();
}

int Job::ExitCodeOf(int wait_status) const {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) {
    if (WTERMSIG(wait_status) == SIGKILL && killed_) return kill_exit_code_;
    return 128 + WTERMSIG(wait_status);
  }
  return -1;
}

Status Job::KillAll() {
  killed_ = true;
  Status result = Ok();
  if (!cgroup_dir_.empty()) {
    std::string kill = cgroup_dir_ + "/cgroup.kill";
    if (int e = WriteControl(kill.c_str(), "1", 1); e != 0) result = Fail(ErrnoError("cgroup.kill", e));
  }
  if (::kill(-pgid_, SIGKILL) != 0 && errno != ESRCH && result) result = Fail(ErrnoError("killpg", errno));
  return result;
}

void Job::RemoveCgroup() {
  if (cgroup_dir_.empty()) return;
  // Killed members leave the cgroup as they exit; cgroup.events signals each change.
  std::string events = cgroup_dir_ + "/cgroup.events";
  int fd = ::open(events.c_str(), O_RDONLY | O_CLOEXEC);
  for (int i = 0; i < 30 && ::rmdir(cgroup_dir_.c_str()) != 0 && errno == EBUSY; ++i) {
    if (fd < 0) break;
    pollfd p{fd, POLLPRI, 0};
    ::poll(&p, 1, 100);
    char buf[256];
    (void)!::pread(fd, buf, sizeof buf, 0);
  }
  if (fd >= 0) ::close(fd);
  cgroup_dir_.clear();
  cgroup_procs_.clear();
}

Status Job::Close() {
  if (pgid_ <= 0) return Ok();
  Status result = Ok();
  if (kill_on_close_ || terminated_) {
    result = KillAll();
  } else {
    char c = kRelease;
    (void)!WriteWithoutSigpipe(control_, &c, 1);
  }
  ::close(control_);
  control_ = -1;
  // The anchor ends once its pipe closed (or its group was killed); its maker reaps it.
  if (!adopted_) ::waitpid(anchor_.pid(), nullptr, 0);
  pgid_ = 0;
  // A job whose members run on keeps its cgroup (they are still in it).
  if (kill_on_close_ || terminated_) {
    RemoveCgroup();
  } else {
    cgroup_dir_.clear();
    cgroup_procs_.clear();
  }
  return result;
}

Result<bool> InJob(const Process& process) {
  auto facts = process.Facts();
  if (!facts) return Fail(facts.error());
  const std::string_view cgroup = facts->cgroup;
  const size_t slash = cgroup.rfind('/');
  const std::string_view innermost = slash == std::string_view::npos ? cgroup : cgroup.substr(slash + 1);
  if (innermost.size() > 4 && innermost.substr(0, 4) == "job-") return true;
  if (facts->pgid <= 0 || facts->pgid == facts->pid) return false;
  auto leader = Process::Open(facts->pgid);
  return leader.has_value() && leader->Alive();
}

}  // namespace kiv::platform
