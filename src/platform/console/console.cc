#include "platform/console/console.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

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

void ScriptedConsole::SetSession(uint32_t session, ConsoleSessionInfo info, SessionUser user) {
  std::lock_guard lock(mu_);
  session_ = session;
  info_ = std::move(info);
  user_ = std::move(user);
}

void ScriptedConsole::SetNoConsole() {
  std::lock_guard lock(mu_);
  session_ = kNoConsoleSession;
}

void ScriptedConsole::SetInfo(ConsoleSessionInfo info) {
  std::lock_guard lock(mu_);
  info_ = std::move(info);
}

void ScriptedConsole::SetToken(std::optional<TokenFacts> token) {
  std::lock_guard lock(mu_);
  token_ = std::move(token);
}

void ScriptedConsole::SetDesktop(Result<std::string> name) {
  std::lock_guard lock(mu_);
  desktop_ = std::move(name);
}

void ScriptedConsole::SetTokenHook(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  hook_ = std::move(hook);
}

uint32_t ScriptedConsole::ActiveConsoleSession() const {
  std::lock_guard lock(mu_);
  return session_;
}

Result<ConsoleSessionInfo> ScriptedConsole::QuerySession(uint32_t session) const {
  std::lock_guard lock(mu_);
  if (session != session_ || session == kNoConsoleSession) return Fail(WinError("session", kErrorFileNotFound));
  return info_;
}

Result<TokenFacts> ScriptedConsole::QueryUserToken(uint32_t session) const {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  if (session != session_ || session == kNoConsoleSession || info_.user.empty()) {
    return Fail(WinError("session token", kErrorNoToken));
  }
  if (token_) return *token_;
  ProcessFacts f;
  f.ruid = f.euid = f.suid = user_.uid;
  f.rgid = f.egid = f.sgid = user_.gid;
  f.groups = user_.groups;
  f.cgroup = user_.cgroup;
  return TokenFromFacts(config_, f);
}

Result<SessionUser> ScriptedConsole::QuerySessionUser(uint32_t session) const {
  std::lock_guard lock(mu_);
  if (session != session_ || session == kNoConsoleSession || info_.user.empty()) {
    return Fail(WinError("session user", kErrorNoToken));
  }
  return user_;
}

Result<std::string> ScriptedConsole::InputDesktopName() const {
  std::lock_guard lock(mu_);
  return desktop_;
}

}  // namespace kiv::platform
