// Console sessions: who is logged on at the physical console, whether that session is local,
// active and unlocked, which desktop takes input, and the facts needed to start a program in it.
//
// A login session is the audit session the kernel gave its login; a program without a login that
// the broker starts in a session is placed by the session's unified cgroup "session-<N>.scope"
// (see platform/identity), so a program is started into a session by moving it into that cgroup.
// ConsoleSource is what the host's console observation asks. ScriptedConsole states every
// answer, for tests: a test makes a real login or session cgroup and scripts the rest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "platform/console/logind_lock.h"
#include "platform/identity/identity.h"

namespace kiv::platform {

inline constexpr uint32_t kNoConsoleSession = 0xFFFFFFFF;

// What the session query answers.
struct ConsoleSessionInfo {
  uint16_t protocol = 0;       // 0 local console; anything else a remote protocol
  uint32_t connect_state = 0;  // 0 active; anything else not
  std::string user;            // the logged-on user's name, empty when none
  uint32_t lock_flags = 1;     // 0 locked, 1 unlocked, anything else unknown
  std::string domain;          // the user's domain (a local account's is the computer's name); empty when none
  uint64_t logon_time = 0;     // when the user logged on, as a FILETIME (100 ns since 1601); 0 when none
};

// A Unix time in microseconds as a FILETIME (100 ns units since 1601-01-01); 0 stays 0.
uint64_t FileTimeOfUnixMicros(uint64_t micros);
// The computer's name as a local account's domain: the host name's first label in upper case,
// at most 15 characters (a NetBIOS name's length).
std::string LocalComputerName();

// The account of a session's user, as a launch into the session needs it.
struct SessionUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  std::string cgroup;  // the session's cgroup path in the unified hierarchy ("/.../session-N.scope")
  // The audit ids the kernel gave the session's login (its audit session id is the session's
  // number); kUnsetAuditId for a session that only its cgroup describes.
  uint32_t login_uid = kUnsetAuditId;
  uint32_t audit_session = kUnsetAuditId;
};

class ConsoleSource {
 public:
  virtual ~ConsoleSource() = default;
  // The session attached to the physical console, or kNoConsoleSession.
  virtual uint32_t ActiveConsoleSession() const = 0;
  virtual Result<ConsoleSessionInfo> QuerySession(uint32_t session) const = 0;
  // The token of the session's user. May block for as long as the system takes.
  virtual Result<TokenFacts> QueryUserToken(uint32_t session) const = 0;
  virtual Result<SessionUser> QuerySessionUser(uint32_t session) const = 0;
  // The input desktop's name ("Default", "Winlogon", "Screen-saver"); kErrorAccessDenied when
  // it may not be read.
  virtual Result<std::string> InputDesktopName() const = 0;
};

// The unified cgroup hierarchy's mount point ("/sys/fs/cgroup" or "/sys/fs/cgroup/unified"),
// from /proc/self/mountinfo.
Result<std::string> UnifiedCgroupMount();

// Moves the calling process into the cgroup whose "cgroup.procs" file is `procs_file`.
// Async-signal-safe (for a child between fork and exec); returns 0 or an errno.
int JoinCgroupFromChild(const char* procs_file) noexcept;

// The login manager's view of the machine, from its state files: "<run>/seats/seat0" names the
// seat's active session (ACTIVE=), "<run>/sessions/<id>" describes a session (UID, USER,
// ACTIVE, STATE, REMOTE, SCOPE, LEADER). Session ids that are not canonical decimal numbers
// cannot be session numbers here and report session 0 (an uncertain answer). A session with a
// user reports its REALTIME (the login's moment) as the logon time and the computer's name as the
// domain, as a local account's session does. The state files do not say whether a session is
// locked: the lock state is the session's LockedHint as the login manager publishes it on the bus
// at `bus_address` (see LogindLockSource), and unknown when the bus or the manager does not answer
// in time or knows no such session, so an observation over this source then fails closed at the
// lock step. The session's token is that of its leader process.
class LogindConsole final : public ConsoleSource {
 public:
  LogindConsole(IdentityConfig config, std::string run_dir = "/run/systemd",
                std::string bus_address = kSystemBusAddress)
      : config_(std::move(config)), run_(std::move(run_dir)), lock_(std::move(bus_address)) {}

  uint32_t ActiveConsoleSession() const override;
  Result<ConsoleSessionInfo> QuerySession(uint32_t session) const override;
  // The session's protocol alone (QuerySession's `protocol`), from its state file, without the
  // lock state's bus.
  Result<uint32_t> QueryProtocol(uint32_t session) const;
  Result<TokenFacts> QueryUserToken(uint32_t session) const override;
  Result<SessionUser> QuerySessionUser(uint32_t session) const override;
  Result<std::string> InputDesktopName() const override;

 private:
  IdentityConfig config_;
  std::string run_;
  LogindLockSource lock_;
};

class ScriptedConsole final : public ConsoleSource {
 public:
  explicit ScriptedConsole(IdentityConfig config) : config_(std::move(config)) {}

  // The script. The token of the session is the token a process of `user` with the session's
  // audit ids in the session's cgroup has (TokenFromFacts), unless a token is stated. A session
  // whose login the kernel recorded is numbered by the audit session id recorded for it.
  void SetSession(uint32_t session, ConsoleSessionInfo info, SessionUser user);
  void SetNoConsole();
  void SetInfo(ConsoleSessionInfo info);
  void SetToken(std::optional<TokenFacts> token);
  void SetDesktop(Result<std::string> name);
  // Runs before every token query (a test can block in it to make the query hang).
  void SetTokenHook(std::function<void()> hook);

  uint32_t ActiveConsoleSession() const override;
  Result<ConsoleSessionInfo> QuerySession(uint32_t session) const override;
  Result<TokenFacts> QueryUserToken(uint32_t session) const override;
  Result<SessionUser> QuerySessionUser(uint32_t session) const override;
  Result<std::string> InputDesktopName() const override;

 private:
  IdentityConfig config_;
  mutable std::mutex mu_;
  uint32_t session_ = kNoConsoleSession;
  ConsoleSessionInfo info_;
  SessionUser user_;
  std::optional<TokenFacts> token_;
  Result<std::string> desktop_ = std::string("Default");
  std::function<void()> hook_;
};

}  // namespace kiv::platform
