// Tokens and SIDs: the one place where kernel facts about a process become the identity the
// rest of the system reasons about.
//
// Every rule, diagnostic and file format of the host speaks in SID texts, so the data model
// keeps them, and this module maps the kernel's facts onto them once:
//   - uid 0 is LocalSystem, "S-1-5-18", unless it is an elevated administrator (below);
//   - a uid registered as a service account is that service's virtual account, whose SID is
//     computed from the service name (ServiceSID);
//   - any other uid is a machine-scoped user "S-1-5-21-<m1>-<m2>-<m3>-<uid>", the three machine
//     sub-authorities taken from the machine id;
//   - a supplementary gid is the machine-scoped group "S-1-5-21-<m1>-<m2>-<m3>-<2^31 + gid>".
//
// The login session comes from the kernel's audit ids. A login writes the login uid of its
// process (/proc/<pid>/loginuid), and the kernel then gives that process a fresh audit session
// id (/proc/<pid>/sessionid). Children inherit both. A process writes only its own login uid,
// and only while it is unset, unless it has the audit-control capability; every write gives a
// fresh session id that no other process is in. So no process enters a session it does not
// descend from:
//   - a process with a login uid is in its audit session, whatever cgroup holds it (a user whose
//     login tree is delegated to them may name a cgroup "session-N.scope"; their processes stay
//     in their own session);
//   - a process without a login uid descends from no login: the services and the programs they
//     start. It is in the session whose unified cgroup "session-<N>.scope" holds it (the login
//     manager names a session's scope after its audit session id, and the broker places the
//     programs it starts in a session there), and outside any such scope in session 0, the
//     services' session.
//
// An elevated administrator is a process whose effective uid is 0 and whose login uid is an
// administrator's (an account the user database lists in an admin gid), in that login's session:
// what an administrator's program that asked for elevation is. It holds that administrator's
// full token in the session, and its linked token is the limited token the administrator's own
// processes hold there. Every other uid-0 process is LocalSystem: the helpers the broker starts
// in a session inherit the service's unset login uid, so they are LocalSystem in that session.
// Session, logon id, logon SID, Administrators and elevation all follow from uid, groups, login
// and session, as TokenFromFacts states.
//
// Decision code takes TokenFacts records, so tests can state any identity.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "platform/process/process.h"

namespace kiv::platform {

// Group attribute bits, with the values the data model's rules use.
inline constexpr uint32_t kGroupMandatory = 0x1;
inline constexpr uint32_t kGroupEnabledByDefault = 0x2;
inline constexpr uint32_t kGroupEnabled = 0x4;
inline constexpr uint32_t kGroupOwner = 0x8;
inline constexpr uint32_t kGroupDenyOnly = 0x10;
inline constexpr uint32_t kGroupIntegrity = 0x20;
inline constexpr uint32_t kGroupIntegrityEnabled = 0x40;
inline constexpr uint32_t kGroupResource = 0x20000000;
inline constexpr uint32_t kGroupLogonId = 0xC0000000;
// Privilege attribute bits.
inline constexpr uint32_t kPrivilegeEnabledByDefault = 0x1;
inline constexpr uint32_t kPrivilegeEnabled = 0x2;
inline constexpr uint32_t kPrivilegeUsedForAccess = 0x80000000;

inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kUsersSID = "S-1-5-32-545";
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";
inline constexpr std::string_view kLocalSID = "S-1-2-0";
inline constexpr std::string_view kConsoleLogonSID = "S-1-2-1";
inline constexpr std::string_view kInteractiveSID = "S-1-5-4";
inline constexpr std::string_view kServiceSID = "S-1-5-6";
inline constexpr std::string_view kAuthenticatedUsersSID = "S-1-5-11";
inline constexpr std::string_view kThisOrganizationSID = "S-1-5-15";
inline constexpr std::string_view kAllServicesSID = "S-1-5-80-0";
inline constexpr std::string_view kMediumIntegritySID = "S-1-16-8192";
inline constexpr std::string_view kHighIntegritySID = "S-1-16-12288";
inline constexpr std::string_view kSystemIntegritySID = "S-1-16-16384";

// The logon id of LocalSystem's logon session (0x3e7).
inline constexpr uint64_t kSystemLogon = 0x3e7;

struct TokenGroup {
  std::string sid;
  uint32_t attributes = 0;
  bool operator==(const TokenGroup&) const = default;
};

struct TokenPrivilege {
  std::string name;  // e.g. "SeChangeNotifyPrivilege"
  uint32_t attributes = 0;
  bool operator==(const TokenPrivilege&) const = default;
};

// The facts of an access token: what every identity decision reads.
struct TokenFacts {
  std::string user_sid;
  std::string owner_sid;        // the default owner of objects the token creates
  uint32_t session = 0;         // 0 for services; the login session's number otherwise
  uint64_t logon = 0;           // the logon session id; never 0 for a real token
  uint32_t token_type = 1;      // 1 primary, 2 impersonation
  uint32_t impersonation_level = 0;  // for impersonation tokens: 0 anonymous ... 3 delegation
  uint32_t elevation_type = 1;  // 1 default, 2 full, 3 limited
  bool elevated = false;
  bool restricted = false;
  std::string integrity;        // the mandatory label SID
  std::vector<TokenGroup> groups;
  std::vector<TokenPrivilege> privileges;
  // The token's linked twin (the limited token of a full one, or the reverse); absent if none.
  std::vector<TokenFacts> linked;  // at most one entry

  bool operator==(const TokenFacts&) const = default;
};

// Identity mapping parameters. Machine sub-authorities come from the machine id; admin gids are
// the groups whose members administer the machine; service accounts name the uids that are
// services' virtual accounts.
struct IdentityConfig {
  std::array<uint32_t, 3> machine{};
  std::vector<gid_t> admin_gids;
  std::map<uid_t, std::string> service_accounts;
  // False when the machine id could not be read or names no machine: `machine` then names no
  // machine either, and file security refuses what would map an account of this machine.
  bool machine_known = true;
};

// The three machine sub-authorities from a 32-hex-digit machine id (the first 96 bits, as three
// big-endian u32 values).
Result<std::array<uint32_t, 3>> MachineSubAuthorities(std::string_view machine_id);
// Reads /etc/machine-id (or the given file) into MachineSubAuthorities.
Result<std::array<uint32_t, 3>> ReadMachineSubAuthorities(const std::string& path = "/etc/machine-id");

// The SID of a service's virtual account: the SHA-1 of the upper-cased name in UTF-16LE, read as
// five little-endian u32 values, as "S-1-5-80-a-b-c-d-e". The upper-casing is ASCII's; a name
// with a byte outside ASCII (or a NUL) is refused rather than hashed under a guessed mapping.
Result<std::string> ServiceSID(std::string_view service_name);

std::string UserSID(const IdentityConfig& config, uid_t uid);
std::string GroupSID(const IdentityConfig& config, gid_t gid);
// The logon SID "S-1-5-5-<high>-<low>" of a logon id.
std::string LogonSIDOf(uint64_t logon);

// The session number of a unified-cgroup path: N for the innermost component "session-N.scope"
// (N a canonical decimal u32 other than 0 and 0xFFFFFFFF), 0 otherwise.
uint32_t SessionOfCgroup(std::string_view cgroup_path);

// The session of a process (see above): its audit session when it has a login uid (0 should the
// kernel report none), else SessionOfCgroup.
uint32_t SessionOfProcess(const ProcessFacts& facts);

// An account of the user database: its uid, primary gid and every group that lists it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  bool operator==(const Account&) const = default;
};
// Looks the uid up; kErrorNoneMapped when no account has it.
Result<Account> LookupAccount(uid_t uid);

// The logon id of an elevated administrator's full token in a session (its limited token's is
// the session number).
inline constexpr uint64_t kElevatedLogonBase = 0x200000000ull;

// The token of a process with these kernel facts; `login` is the account of the login uid, which
// decides whether a uid-0 process is an elevated administrator (absent: LocalSystem):
//   - user: UserSID of the effective uid (LocalSystem for 0, the service SID for a service
//     account); owner: the user;
//   - session: SessionOfProcess; logon: LocalSystem's logon 0x3e7 for uid 0, the session number
//     for others in a session, and 0x100000000 + uid for services outside a session (each
//     account's own service logon);
//   - groups: Everyone, the session's groups (Interactive, Console logon, Local) or the service
//     groups (Service, All Services, the service SID), Authenticated Users, This Organization,
//     Users, Administrators (enabled for uid 0; deny-only for a member of an admin gid: a
//     limited token), every other supplementary gid, the logon SID and the integrity label;
//   - elevation: uid 0 is elevated (type 1, default); an admin member is limited (type 3);
//     others default (1); integrity: system for uid 0 and services, medium otherwise;
//   - privileges: SeChangeNotifyPrivilege (enabled) for everyone, and for a process with
//     capabilities the privilege each permitted capability stands for (enabled when effective):
//     CAP_SYS_ADMIN SeTcbPrivilege, and the two a start under another account needs,
//     CAP_SETUID SeAssignPrimaryTokenPrivilege and CAP_SETGID SeIncreaseQuotaPrivilege (the pair
//     a launch as another user needs on either system), CAP_SYS_PTRACE SeDebugPrivilege; other capabilities stand for
//     no privilege (what LocalSystem may do by its identity rather than by a privilege) and are
//     not listed.
// An elevated administrator's token is the administrator's, in the session: user and groups of
// the account, Administrators enabled and owner of what it creates (so also the token's owner),
// high integrity, elevated (type 2, full), the logon kElevatedLogonBase + session, the privileges
// of the process's capabilities; its linked token is the limited token (type 3) of a process of
// the account in the session.
Result<TokenFacts> TokenFromFacts(const IdentityConfig& config, const ProcessFacts& facts,
                                  const Account* login = nullptr);

// Whether a process whose effective uid is `uid` may hold this token: one of the uid's own SID,
// or, for uid 0, an elevated administrator's full token.
bool HeldByUid(const IdentityConfig& config, uid_t uid, const TokenFacts& token);

// The capability a named privilege stands for (see TokenFromFacts); kErrorNoSuchPrivilege for
// any other name.
Result<int> CapabilityOfPrivilege(std::string_view privilege);

// The calling thread's capability sets (capabilities are per thread: changing them here changes
// nothing for the process's other threads).
struct ThreadCapabilities {
  uint64_t effective = 0, permitted = 0, inheritable = 0;
};
Result<ThreadCapabilities> GetThreadCapabilities();
Status SetThreadCapabilities(const ThreadCapabilities& caps);

// "privilege not held": the process lacks a right the thread was to keep.
const Error& ErrPrivilegeNotHeld();
// Lowers the calling thread's rights to exactly the backup right and the restore rights, what a
// thread impersonating a copy of the process token that holds only SeBackupPrivilege and
// SeRestorePrivilege may do: its effective set becomes CAP_DAC_READ_SEARCH (backup) and
// CAP_DAC_OVERRIDE, CAP_FOWNER and CAP_CHOWN (restore), and is read back to prove it. Fails with
// ErrPrivilegeNotHeld, changing nothing, when the permitted set lacks one of the four, and when
// the set read back is not exactly those four; the other threads keep their sets.
Status LimitThreadToBackupAndRestore();

// Reads the token of a process pinned by `process` (looking up the account of a uid-0 process's
// login uid).
Result<TokenFacts> ReadProcessToken(const IdentityConfig& config, const Process& process);

// Whether the calling process's token is elevated (TokenFromFacts): its effective uid is 0, as
// LocalSystem's and an elevated administrator's is.
bool ProcessElevated();

// The group entry of sid in the token, or null.
const TokenGroup* FindGroup(const TokenFacts& token, std::string_view sid);

}  // namespace kiv::platform

namespace kiv::platform {

// Opening the calling thread's own token for query: a thread that acts under its process's
// identity has none, and the call fails with ERROR_NO_TOKEN (1008). Here a thread has a token of
// its own when its real, effective, saved and file-system uids (or gids) in
// /proc/thread-self/status differ; then the call succeeds. Any other failure is an error of its
// own.
Status OpenThreadTokenForQuery();

}  // namespace kiv::platform
