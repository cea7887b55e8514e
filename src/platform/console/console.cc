#include "platform/console/console.h"

#include <utility>

#include "platform/winerror/winerror.h"

namespace kiv::platform {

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
  f.login_uid = user_.login_uid;
  f.audit_session = user_.audit_session;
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
