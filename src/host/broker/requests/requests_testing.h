// Shared by the request tests: tokens stated per process, a child process that lives until it is
// killed, and tokens of the usual callers.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "host/machineservice/peer.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace kiv::host::broker::testing {

// Tokens stated per pid; the processes themselves are real. Every uid may hold any stated token.
class StatedTokens final : public machineservice::TokenSource {
 public:
  void Set(pid_t pid, platform::TokenFacts token) {
    std::lock_guard l(mu_);
    tokens_[pid] = std::move(token);
  }
  // The token of every process not stated.
  void SetDefault(platform::TokenFacts token) {
    std::lock_guard l(mu_);
    default_ = std::move(token);
  }
  Result<platform::TokenFacts> ProcessToken(const platform::Process& p) const override {
    std::lock_guard l(mu_);
    auto it = tokens_.find(p.pid());
    if (it != tokens_.end()) return it->second;
    if (default_) return *default_;
    return Fail(Error::New("no token"));
  }
  std::string UserSIDOf(uid_t uid) const override { return "S-1-5-21-1-2-3-" + std::to_string(uid); }
  bool HeldBy(uid_t, const platform::TokenFacts&) const override { return true; }

 private:
  mutable std::mutex mu_;
  std::map<pid_t, platform::TokenFacts> tokens_;
  std::optional<platform::TokenFacts> default_;
};

inline platform::TokenFacts UserToken(const std::string& sid, uint32_t session, uint64_t logon, bool elevated = false) {
  platform::TokenFacts t;
  t.user_sid = sid;
  t.owner_sid = sid;
  t.session = session;
  t.logon = logon;
  t.elevated = elevated;
  t.elevation_type = elevated ? 2 : 1;
  t.groups = {{"S-1-1-0", 0x7}, {platform::LogonSIDOf(logon), 0xC0000007}};
  if (elevated) t.groups.push_back({std::string(platform::kAdministratorsSID), 0x7});
  return t;
}

// A child that sleeps until it is killed.
class SleepingChild {
 public:
  SleepingChild() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    if (pid_ < 0) std::abort();
  }
  ~SleepingChild() { Kill(); }
  SleepingChild(const SleepingChild&) = delete;
  SleepingChild& operator=(const SleepingChild&) = delete;

  pid_t pid() const { return pid_; }
  machineservice::Instance Instance() const {
    auto p = platform::Process::Open(pid_);
    return p ? machineservice::Instance{static_cast<uint32_t>(pid_), p->start()} : machineservice::Instance{};
  }
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kiv::host::broker::testing
