#include "platform/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "platform/winerror/winerror.h"

namespace kiv::platform {

Result<std::string> UnifiedCgroupMount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [optional...] - <type> <source> ..."
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string id, parent, dev, root, mount;
    head >> id >> parent >> dev >> root >> mount;
    if (root == "/" && !mount.empty()) return mount;
  }
  return Fail(WinError("no unified cgroup hierarchy", kErrorFileNotFound));
}

int JoinCgroupFromChild(const char* procs_file) noexcept {
  int fd = ::open(procs_file, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  // "0" names the writing process itself.
  ssize_t n = ::write(fd, "0", 1);
  int e = n == 1 ? 0 : errno;
  ::close(fd);
  return e;
}

namespace {

// KEY=value lines of a login manager state file.
Result<std::map<std::string, std::string>> ReadStateFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(WinError("state file " + path, kErrorFileNotFound));
  std::map<std::string, std::string> out;
  std::string line;
  size_t total = 0;
  while (std::getline(in, line)) {
    total += line.size();
    if (total > 65536) return Fail(WinError("state file " + path, kErrorInvalidParameter));
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

bool Canonical(const std::string& s, uint32_t& out) {
  if (s.empty() || s.size() > 10 || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// 0 (the console) for a local session, 2 (a remote protocol) for any other.
uint32_t ProtocolOf(const std::string& remote) { return remote == "0" ? 0 : 2; }

}  // namespace

uint64_t FileTimeOfUnixMicros(uint64_t micros) {
  // 11,644,473,600 s lie between 1601-01-01 and 1970-01-01.
  constexpr uint64_t kEpochDifference = 116444736000000000ull;
  if (micros == 0) return 0;
  if (micros > (~uint64_t{0} - kEpochDifference) / 10) return 0;  // beyond what a FILETIME holds
  return micros * 10 + kEpochDifference;
}

std::string LocalComputerName() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return {};
  std::string name;
  for (const char* p = host; *p != 0 && *p != '.' && name.size() < 15; ++p) {
    const char c = *p;
    name.push_back(c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
  }
  return name;
}

uint32_t LogindConsole::ActiveConsoleSession() const {
  auto seat = ReadStateFile(run_ + "/seats/seat0");
  if (!seat) return kNoConsoleSession;
  auto it = seat->find("ACTIVE");
  if (it == seat->end() || it->second.empty()) return kNoConsoleSession;
  uint32_t n = 0;
  if (!Canonical(it->second, n) || n == kNoConsoleSession) return 0;
  return n;
}

Result<uint32_t> LogindConsole::QueryProtocol(uint32_t session) const {
  auto f = ReadStateFile(run_ + "/sessions/" + std::to_string(session));
  if (!f) return Fail(f.error());
  auto it = f->find("REMOTE");
  return ProtocolOf(it == f->end() ? std::string() : it->second);
}

Result<ConsoleSessionInfo> LogindConsole::QuerySession(uint32_t session) const {
  auto f = ReadStateFile(run_ + "/sessions/" + std::to_string(session));
  if (!f) return Fail(f.error());
  auto get = [&](const char* key) {
    auto it = f->find(key);
    return it == f->end() ? std::string() : it->second;
  };
  ConsoleSessionInfo info;
  info.protocol = ProtocolOf(get("REMOTE"));
  info.connect_state = get("ACTIVE") == "1" && get("STATE") == "active" ? 0 : 1;
  info.user = get("USER");
  switch (lock_.Read(std::to_string(session))) {
    case SessionLock::kLocked: info.lock_flags = 0; break;
    case SessionLock::kUnlocked: info.lock_flags = 1; break;
    case SessionLock::kUnknown: info.lock_flags = 0xFFFFFFFF; break;
  }
  if (!info.user.empty()) {
    uint64_t micros = 0;
    const std::string realtime = get("REALTIME");
    auto [p, ec] = std::from_chars(realtime.data(), realtime.data() + realtime.size(), micros);
    if (ec == std::errc() && p == realtime.data() + realtime.size()) info.logon_time = FileTimeOfUnixMicros(micros);
    info.domain = LocalComputerName();
  }
  return info;
}

Result<SessionUser> LogindConsole::QuerySessionUser(uint32_t session) const {
  auto f = ReadStateFile(run_ + "/sessions/" + std::to_string(session));
  if (!f) return Fail(f.error());
  uint32_t uid = 0;
  auto uid_it = f->find("UID");
  auto scope = f->find("SCOPE");
  if (uid_it == f->end() || !Canonical(uid_it->second, uid) || scope == f->end()) {
    return Fail(WinError("session user", kErrorNoToken));
  }
  auto account = LookupAccount(uid);
  if (!account) return Fail(WinError("session user", kErrorNoToken));
  SessionUser user{account->uid, account->gid, std::move(account->groups), {}};
  // The session scope lives under its user's slice.
  user.cgroup = fmt::format("/user.slice/user-{}.slice/{}", uid, scope->second);
  return user;
}

Result<TokenFacts> LogindConsole::QueryUserToken(uint32_t session) const {
  auto f = ReadStateFile(run_ + "/sessions/" + std::to_string(session));
  if (!f) return Fail(f.error());
  uint32_t leader = 0;
  auto it = f->find("LEADER");
  if (it == f->end() || !Canonical(it->second, leader) || leader == 0) {
    return Fail(WinError("session token", kErrorNoToken));
  }
  auto process = Process::Open(static_cast<pid_t>(leader));
  if (!process) return Fail(process.error());
  return ReadProcessToken(config_, *process);
}

// The login manager records no desktop of its own; the active console session's lock state
// tells which one takes input: the signed-in user's ("Default") while the session is unlocked,
// the lock screen, the sign-in desktop ("Winlogon"), while it is locked. A session without a user
// or whose lock state is unknown has no known input desktop (a screen saver is never reported).
Result<std::string> LogindConsole::InputDesktopName() const {
  const uint32_t session = ActiveConsoleSession();
  if (session == 0 || session == kNoConsoleSession) return Fail(WinError("input desktop", kErrorFileNotFound));
  auto info = QuerySession(session);
  if (!info) return Fail(info.error());
  if (info->user.empty()) return Fail(WinError("input desktop", kErrorFileNotFound));
  if (info->lock_flags == 1) return std::string("Default");
  if (info->lock_flags == 0) return std::string("Winlogon");
  return Fail(WinError("input desktop", kErrorFileNotFound));
}

}  // namespace kiv::platform
