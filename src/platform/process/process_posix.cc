#include "platform/process/process.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <ctime>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/strings/strings.h"

namespace kiv::platform {
namespace {

// The whole of a small /proc file (at most `limit` bytes).
Result<std::string> ReadProcFile(const std::string& path, size_t limit = 1 << 16) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  std::string out;
  char buf[4096];
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return Fail(ErrnoError("read " + path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// The separators of a /proc answer's fields.
constexpr std::string_view kWhite = " \t\n";

const Error& ErrMalformed() {
  static const Error e = Error::New("process: malformed /proc answer");
  return e;
}
const Error& ErrExited() {
  static const Error e = Error::New("process: exited");
  return e;
}
const Error& ErrNotSame() {
  static const Error e = Error::New("process: instance changed");
  return e;
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

Status ParseStat(std::string_view text, ProcessFacts& out) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos || close + 2 > text.size()) return Fail(ErrMalformed());
  std::vector<std::string_view> f = strings::SplitFields(text.substr(close + 1), kWhite);
  // f[0] is field 3 (state); the start tick is field 22.
  if (f.size() < 20 || f[0].size() != 1) return Fail(ErrMalformed());
  out.state = f[0][0];
  if (!ParseNumber(f[1], out.ppid) || !ParseNumber(f[2], out.pgid) || !ParseNumber(f[3], out.sid) ||
      !ParseNumber(f[19], out.start)) {
    return Fail(ErrMalformed());
  }
  return Ok();
}

Status ParseStatus(std::string_view text, ProcessFacts& out) {
  bool have_uid = false, have_gid = false, have_groups = false;
  for (std::string_view line : strings::SplitLines(text)) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::vector<std::string_view> v = strings::SplitFields(line.substr(colon + 1), kWhite);
    if (key == "Uid" || key == "Gid") {
      if (v.size() != 4) return Fail(ErrMalformed());
      uint32_t a, b, c;
      if (!ParseNumber(v[0], a) || !ParseNumber(v[1], b) || !ParseNumber(v[2], c)) return Fail(ErrMalformed());
      if (key == "Uid") {
        out.ruid = a, out.euid = b, out.suid = c, have_uid = true;
      } else {
        out.rgid = a, out.egid = b, out.sgid = c, have_gid = true;
      }
    } else if (key == "Groups") {
      out.groups.clear();
      for (std::string_view g : v) {
        uint32_t n;
        if (!ParseNumber(g, n)) return Fail(ErrMalformed());
        out.groups.push_back(n);
      }
      have_groups = true;
    } else if (key == "CapPrm" || key == "CapEff" || key == "CapBnd" || key == "CapInh" || key == "CapAmb") {
      uint64_t n;
      if (v.size() != 1 || !ParseNumber(v[0], n, 16)) return Fail(ErrMalformed());
      if (key == "CapPrm") {
        out.cap_permitted = n;
      } else if (key == "CapEff") {
        out.cap_effective = n;
      } else if (key == "CapBnd") {
        out.cap_bounding = n;
      } else if (key == "CapInh") {
        out.cap_inheritable = n;
      } else {
        out.cap_ambient = n;
      }
    } else if (key == "NoNewPrivs") {
      out.no_new_privs = v.size() == 1 && v[0] == "1";
    }
  }
  if (!have_uid || !have_gid || !have_groups) return Fail(ErrMalformed());
  return Ok();
}

std::string ParseUnifiedCgroup(std::string_view text) {
  for (std::string_view line : strings::SplitLines(text)) {
    if (line.substr(0, 3) == "0::") return std::string(line.substr(3));
  }
  return "/";
}

Result<uint32_t> ParseAuditId(std::string_view text) {
  uint32_t v = 0;
  if (text.size() > 10 || (text.size() > 1 && text[0] == '0') || !ParseNumber(text, v)) return Fail(ErrMalformed());
  return v;
}

Result<uint64_t> ReadStartTick(pid_t pid) {
  auto text = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return Fail(text.error());
  ProcessFacts f;
  if (auto st = ParseStat(*text, f); !st) return Fail(st.error());
  if (f.start == 0) return Fail(ErrMalformed());
  return f.start;
}

Result<Process> Process::OpenPinned(pid_t pid, bool exited_is_fine) {
  if (pid <= 0) return Fail(ErrnoError("pidfd_open", ESRCH));
  int fd = PidfdOpen(pid);
  if (fd < 0) return Fail(ErrnoError("pidfd_open", errno));
  Process p(pid, fd, 0);
  auto text = ReadProcFile(fmt::format("/proc/{}/stat", pid));
  if (!text) return Fail(text.error());
  ProcessFacts f;
  if (auto st = ParseStat(*text, f); !st) return Fail(st.error());
  if (f.start == 0) return Fail(ErrMalformed());
  if (!exited_is_fine && (f.state == 'Z' || f.state == 'X' || !p.Alive())) return Fail(ErrExited());
  p.start_ = f.start;
  return p;
}

Result<Process> Process::Open(pid_t pid) { return OpenPinned(pid, false); }

Result<Process> Process::OpenChild(pid_t pid) { return OpenPinned(pid, true); }

Result<Process> Process::Self() { return Open(::getpid()); }

Process::Process(Process&& other) noexcept : pid_(other.pid_), fd_(other.fd_), start_(other.start_) {
  other.fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_, fd_ = other.fd_, start_ = other.start_;
    other.fd_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

bool Process::Alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

Status Process::CheckSame() const {
  if (!Alive()) return Fail(ErrExited());
  return Ok();
}

Result<ProcessFacts> Process::Facts() const {
  ProcessFacts f;
  f.pid = pid_;
  auto stat = ReadProcFile(fmt::format("/proc/{}/stat", pid_));
  if (!stat) return Fail(stat.error());
  if (auto st = ParseStat(*stat, f); !st) return Fail(st.error());
  auto status = ReadProcFile(fmt::format("/proc/{}/status", pid_));
  if (!status) return Fail(status.error());
  if (auto st = ParseStatus(*status, f); !st) return Fail(st.error());
  auto cg = ReadProcFile(fmt::format("/proc/{}/cgroup", pid_));
  if (!cg) return Fail(cg.error());
  f.cgroup = ParseUnifiedCgroup(*cg);
  for (auto [name, field] : {std::pair{"loginuid", &f.login_uid}, std::pair{"sessionid", &f.audit_session}}) {
    auto text = ReadProcFile(fmt::format("/proc/{}/{}", pid_, name), 32);
    if (!text) return Fail(text.error());
    auto id = ParseAuditId(*text);
    if (!id) return Fail(id.error());
    *field = *id;
  }
  // Still alive after reading, with the same start: what was read is this instance's.
  if (f.start != start_) return Fail(ErrNotSame());
  if (f.state == 'Z' || f.state == 'X') return Fail(ErrExited());
  if (auto st = CheckSame(); !st) return Fail(st.error());
  return f;
}

namespace {

// Runs fn (a system call giving -1 and errno on failure) and, when the kernel's ptrace read check
// refused it, once more with the calling thread's effective capabilities raised to its permitted
// ones, narrowed again right after. Another process's image link is behind that check, which
// compares the caller's effective set with the target's permitted set: a service whose effective
// set holds only its enabled privileges could otherwise never query the image of a process of its
// own account that it started, as a service queries its helpers' image names.
template <typename Fn>
auto WithPermittedEffective(Fn fn) -> decltype(fn()) {
  auto result = fn();
  if (result >= 0 || (errno != EACCES && errno != EPERM)) return result;
  const int refused = errno;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
  __user_cap_data_struct narrowed[2] = {};
  if (::syscall(SYS_capget, &header, narrowed) != 0) {
    errno = refused;
    return result;
  }
  __user_cap_data_struct raised[2] = {narrowed[0], narrowed[1]};
  raised[0].effective = raised[0].permitted;
  raised[1].effective = raised[1].permitted;
  if ((raised[0].effective == narrowed[0].effective && raised[1].effective == narrowed[1].effective) ||
      ::syscall(SYS_capset, &header, raised) != 0) {
    errno = refused;
    return result;
  }
  result = fn();
  const int after = errno;
  // The raw system call changes this thread only; narrowing what it raised cannot fail.
  (void)::syscall(SYS_capset, &header, narrowed);
  errno = after;
  return result;
}

// Runs fn once more, when it was refused, with the calling thread's file-system ids set to the
// target process's own user and group, the ids restored and the capabilities narrowed right
// after. The kernel's ptrace read check passes a caller whose file-system ids are the target's
// real, effective and saved ids without CAP_SYS_PTRACE, which a service holding only its required
// privileges lacks: so such a service still reads the image of another user's process, as a
// LocalSystem service queries any process's image name. A process whose ids differ (a set-id
// program) is left refused. Only the one call runs under the changed ids, on this thread alone.
template <typename Fn>
auto AsOwnerOf(pid_t pid, Fn fn) -> decltype(fn()) {
  auto result = fn();
  if (result >= 0 || (errno != EACCES && errno != EPERM)) return result;
  const int refused = errno;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  long uids[4] = {-1, -1, -1, -1}, gids[4] = {-1, -1, -1, -1};
  for (std::string line; std::getline(in, line);) {
    long* into = line.rfind("Uid:", 0) == 0 ? uids : line.rfind("Gid:", 0) == 0 ? gids : nullptr;
    if (into == nullptr) continue;
    std::istringstream fields(line.substr(4));
    for (int i = 0; i < 4; ++i) fields >> into[i];
  }
  const bool same = uids[0] > 0 && uids[0] == uids[1] && uids[0] == uids[2] && gids[0] >= 0 &&
                    gids[0] == gids[1] && gids[0] == gids[2];
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct narrowed[2] = {};
  if (!same || ::syscall(SYS_capget, &header, narrowed) != 0) {
    errno = refused;
    return result;
  }
  __user_cap_data_struct raised[2] = {narrowed[0], narrowed[1]};
  raised[0].effective = raised[0].permitted;
  raised[1].effective = raised[1].permitted;
  if (::syscall(SYS_capset, &header, raised) != 0) {
    errno = refused;
    return result;
  }
  const long old_gid = ::syscall(SYS_setfsgid, static_cast<gid_t>(gids[0]));
  const long old_uid = ::syscall(SYS_setfsuid, static_cast<uid_t>(uids[0]));
  if (::syscall(SYS_setfsuid, -1) == uids[0] && ::syscall(SYS_setfsgid, -1) == gids[0]) {
    result = fn();
  } else {
    errno = refused;
  }
  const int after = errno;
  (void)::syscall(SYS_setfsuid, static_cast<uid_t>(old_uid));
  (void)::syscall(SYS_setfsgid, static_cast<gid_t>(old_gid));
  (void)::syscall(SYS_capset, &header, narrowed);
  errno = after;
  return result;
}

// The images this process launched, newest last (RecordLaunchedImage).
struct LaunchedImage {
  pid_t pid;
  uint64_t start;
  ImageFile image;
};
constexpr size_t kLaunchedImages = 256;
std::mutex launched_mu;
std::deque<LaunchedImage>& Launched() {
  static std::deque<LaunchedImage> launched;
  return launched;
}

// The launch record of this instance, when the kernel refused its image link with `err`.
std::optional<ImageFile> LaunchedImageOf(pid_t pid, uint64_t start, int err) {
  if (err != EACCES && err != EPERM) return std::nullopt;
  std::lock_guard lock(launched_mu);
  const std::deque<LaunchedImage>& launched = Launched();
  for (auto it = launched.rbegin(); it != launched.rend(); ++it) {
    if (it->pid == pid && it->start == start) return it->image;
  }
  return std::nullopt;
}

}  // namespace

void RecordLaunchedImage(pid_t pid, uint64_t start, ImageFile image) {
  std::lock_guard lock(launched_mu);
  std::deque<LaunchedImage>& launched = Launched();
  std::erase_if(launched, [&](const LaunchedImage& l) { return l.pid == pid; });
  launched.push_back({pid, start, std::move(image)});
  while (launched.size() > kLaunchedImages) launched.pop_front();
}

Result<std::string> Process::ImagePath() const {
  std::string path = fmt::format("/proc/{}/exe", pid_);
  std::string buf(4096, '\0');
  ssize_t n = AsOwnerOf(pid_, [&] {
    return WithPermittedEffective([&] { return ::readlink(path.c_str(), buf.data(), buf.size()); });
  });
  if (n < 0) {
    const int err = errno;
    if (std::optional<ImageFile> launched = LaunchedImageOf(pid_, start_, err)) {
      if (auto st = CheckSame(); !st) return Fail(st.error());
      return launched->path;
    }
    return Fail(ErrnoError("readlink " + path, err));
  }
  if (static_cast<size_t>(n) >= buf.size()) return Fail(ErrMalformed());
  buf.resize(static_cast<size_t>(n));
  if (auto st = CheckSame(); !st) return Fail(st.error());
  return buf;
}

Result<ImageFile> Process::Image() const {
  Result<std::string> path = ImagePath();
  if (!path) return Fail(path.error());
  const std::string link = fmt::format("/proc/{}/exe", pid_);
  struct stat st {};
  if (AsOwnerOf(pid_, [&] { return WithPermittedEffective([&] { return ::stat(link.c_str(), &st); }); }) != 0) {
    const int err = errno;
    if (std::optional<ImageFile> launched = LaunchedImageOf(pid_, start_, err)) {
      if (auto same = CheckSame(); !same) return Fail(same.error());
      return *launched;
    }
    return Fail(ErrnoError("stat " + link, err));
  }
  if (auto same = CheckSame(); !same) return Fail(same.error());
  return ImageFile{std::move(*path), st.st_dev, st.st_ino};
}

Status Process::Signal(int sig) const {
  if (::syscall(SYS_pidfd_send_signal, fd_, sig, nullptr, 0) != 0) {
    return Fail(ErrnoError("pidfd_send_signal", errno));
  }
  return Ok();
}

bool Process::ReapIfEnded() const {
  if (fd_ < 0) return false;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PIDFD, static_cast<id_t>(fd_), &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  // WNOHANG leaves si_pid zero while the child runs on.
  return r == 0 && info.si_pid == pid_;
}

uint32_t CurrentProcessId() { return static_cast<uint32_t>(::getpid()); }

uint64_t TickCount64() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1'000'000;
}

Result<bool> SelfDumpable() {
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable < 0) return Fail(ErrnoError("prctl dumpable", errno));
  return dumpable != 0;
}

Status WithholdProcessMemory() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(ErrnoError("prctl dumpable", errno));
  const struct rlimit none{0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Fail(ErrnoError("setrlimit core", errno));
  return Ok();
}

void RemoveEnvironmentVariable(const std::string& name) { ::unsetenv(name.c_str()); }

void EndProcessNow(int code) { ::_exit(code); }

}  // namespace kiv::platform
