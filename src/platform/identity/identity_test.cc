#include "platform/identity/identity.h"

#include <linux/capability.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/console/console.h"
#include "platform/console/login_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

class IdentityTest : public ::testing::Test {
 protected:
  IdentityConfig Config() {
    IdentityConfig c;
    c.machine = {111, 222, 333};
    c.admin_gids = {27};
    c.service_accounts = {{990, "RUZOzar"}};
    return c;
  }
};

TEST_F(IdentityTest, ServiceSidIsTheSystemsRule) {
  auto sid = ServiceSID("TrustedInstaller");
  ASSERT_TRUE(sid) << sid.error().Text();
  EXPECT_EQ(*sid, "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  auto lower = ServiceSID("trustedinstaller");
  ASSERT_TRUE(lower);
  EXPECT_EQ(*lower, *sid);
  auto other = ServiceSID("RUZOzar");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *sid);
  EXPECT_FALSE(ServiceSID("Tr\xc3\xbc"));
  EXPECT_FALSE(ServiceSID(std::string_view("A\0B", 3)));
}

TEST_F(IdentityTest, MachineSubAuthoritiesFromMachineId) {
  auto m = MachineSubAuthorities("3d1219c7c4c5404aaa1f6d2a48adfda4\n");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[0], 0x3d1219c7u);
  EXPECT_EQ((*m)[1], 0xc4c5404au);
  EXPECT_EQ((*m)[2], 0xaa1f6d2au);
  EXPECT_FALSE(MachineSubAuthorities("3d1219c7c4c5404aaa1f6d2a48adfda"));
  EXPECT_FALSE(MachineSubAuthorities("3D1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_FALSE(MachineSubAuthorities("zz1219c7c4c5404aaa1f6d2a48adfda4"));
}

TEST_F(IdentityTest, SessionFromCgroupPath) {
  struct Case {
    const char* path;
    uint32_t session;
  } cases[] = {
      {"/", 0},
      {"/user.slice/user-1000.slice/session-3.scope", 3},
      {"/kiv/session-12.scope/job", 12},
      {"/session-3.scope/session-4.scope", 4},
      {"/session-03.scope", 0},
      {"/session-0.scope", 0},
      {"/session-4294967295.scope", 0},
      {"/session-4294967296.scope", 0},
      {"/session-.scope", 0},
      {"/session-3.scopex", 0},
      {"/xsession-3.scope", 0},
      {"/session--3.scope", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SessionOfCgroup(c.path), c.session) << c.path;
}

TEST_F(IdentityTest, TheSessionOfALoginIsItsAuditSession) {
  struct Case {
    const char* name;
    uint32_t login_uid, audit_session;
    const char* cgroup;
    uint32_t session;
  } cases[] = {
      {"no login, in a session scope", kUnsetAuditId, kUnsetAuditId, "/kiv/session-4.scope/job-1", 4},
      {"no login, outside any scope", kUnsetAuditId, kUnsetAuditId, "/system.slice/x.service", 0},
      {"a login, in its own scope", 1000, 4, "/user.slice/user-1000.slice/session-4.scope", 4},
      {"a login, in a scope named after another session", 1000, 9, "/u/session-4.scope", 9},
      {"a login, outside any scope", 1000, 9, "/", 9},
      {"a login without a session id", 1000, kUnsetAuditId, "/session-4.scope", 0},
  };
  for (const Case& c : cases) {
    ProcessFacts f;
    f.login_uid = c.login_uid;
    f.audit_session = c.audit_session;
    f.cgroup = c.cgroup;
    EXPECT_EQ(SessionOfProcess(f), c.session) << c.name;
  }
}

ProcessFacts Facts(uid_t uid, std::vector<gid_t> groups, std::string cgroup) {
  ProcessFacts f;
  f.pid = 100;
  f.start = 5;
  f.ruid = f.euid = f.suid = uid;
  f.rgid = f.egid = f.sgid = uid;
  f.groups = std::move(groups);
  f.cgroup = std::move(cgroup);
  return f;
}

TEST_F(IdentityTest, TokenOfAnInteractiveUser) {
  auto t = TokenFromFacts(Config(), Facts(1000, {1000, 44}, "/kiv/session-5.scope"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user_sid, "S-1-5-21-111-222-333-1000");
  EXPECT_EQ(t->session, 5u);
  EXPECT_EQ(t->logon, 5u);
  EXPECT_EQ(t->integrity, kMediumIntegritySID);
  EXPECT_FALSE(t->elevated);
  EXPECT_EQ(t->elevation_type, 1u);
  ASSERT_NE(FindGroup(*t, kInteractiveSID), nullptr);
  EXPECT_EQ(FindGroup(*t, kServiceSID), nullptr);
  EXPECT_EQ(FindGroup(*t, kAdministratorsSID), nullptr);
  const TokenGroup* logon = FindGroup(*t, "S-1-5-5-0-5");
  ASSERT_NE(logon, nullptr);
  EXPECT_EQ(logon->attributes & kGroupLogonId, kGroupLogonId);
  EXPECT_NE(FindGroup(*t, GroupSID(Config(), 44)), nullptr);
  EXPECT_EQ(GroupSID(Config(), 44), "S-1-5-21-111-222-333-2147483692");
  ASSERT_EQ(t->privileges.size(), 1u);
  EXPECT_EQ(t->privileges[0].name, "SeChangeNotifyPrivilege");
}

TEST_F(IdentityTest, TokenOfAnAdministratorIsLimitedUnlessRoot) {
  auto member = TokenFromFacts(Config(), Facts(1000, {1000, 27}, "/session-2.scope"));
  ASSERT_TRUE(member);
  const TokenGroup* admins = FindGroup(*member, kAdministratorsSID);
  ASSERT_NE(admins, nullptr);
  EXPECT_EQ(admins->attributes, kGroupDenyOnly);
  EXPECT_FALSE(member->elevated);
  EXPECT_EQ(member->elevation_type, 3u);
  EXPECT_EQ(FindGroup(*member, GroupSID(Config(), 27)), nullptr);

  ProcessFacts root = Facts(0, {0}, "/");
  root.cap_permitted = (uint64_t{1} << 21) | (uint64_t{1} << 7) | (uint64_t{1} << 0);
  root.cap_effective = uint64_t{1} << 7;
  auto sys = TokenFromFacts(Config(), root);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->user_sid, kSystemSID);
  EXPECT_EQ(sys->session, 0u);
  EXPECT_EQ(sys->logon, kSystemLogon);
  EXPECT_TRUE(sys->elevated);
  EXPECT_EQ(sys->integrity, kSystemIntegritySID);
  ASSERT_NE(FindGroup(*sys, kAdministratorsSID), nullptr);
  EXPECT_NE(FindGroup(*sys, kAdministratorsSID)->attributes & kGroupEnabled, 0u);
  std::vector<TokenPrivilege> want = {{"SeChangeNotifyPrivilege", 3},
                                      {"SeAssignPrimaryTokenPrivilege", kPrivilegeEnabled},
                                      {"SeTcbPrivilege", 0}};
  EXPECT_EQ(sys->privileges, want);

  auto agent = TokenFromFacts(Config(), Facts(0, {0}, "/session-9.scope"));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->session, 9u);
  EXPECT_EQ(agent->logon, kSystemLogon);
}

// A uid-0 process started by an administrator's login, in that login's session: sudo from the
// administrator's own session.
ProcessFacts Elevated(uint32_t login_uid, uint32_t session) {
  ProcessFacts f = Facts(0, {0}, "/");
  f.login_uid = login_uid;
  f.audit_session = session;
  f.cap_permitted = f.cap_effective = uint64_t{1} << 21;
  return f;
}

TEST_F(IdentityTest, AnAdministratorsElevatedProcessHoldsTheFullToken) {
  const Account admin{1000, 1000, {1000, 27}};
  auto full = TokenFromFacts(Config(), Elevated(1000, 5), &admin);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->user_sid, UserSID(Config(), 1000));
  EXPECT_EQ(full->owner_sid, kAdministratorsSID);
  EXPECT_EQ(full->session, 5u);
  EXPECT_EQ(full->logon, kElevatedLogonBase + 5);
  EXPECT_TRUE(full->elevated);
  EXPECT_EQ(full->elevation_type, 2u);
  EXPECT_EQ(full->integrity, kHighIntegritySID);
  ASSERT_NE(FindGroup(*full, kAdministratorsSID), nullptr);
  EXPECT_EQ(FindGroup(*full, kAdministratorsSID)->attributes & (kGroupEnabled | kGroupDenyOnly), kGroupEnabled);
  EXPECT_NE(FindGroup(*full, LogonSIDOf(kElevatedLogonBase + 5)), nullptr);
  EXPECT_NE(FindGroup(*full, kInteractiveSID), nullptr);
  EXPECT_EQ(full->privileges.back(), (TokenPrivilege{"SeTcbPrivilege", kPrivilegeEnabled}));
  EXPECT_TRUE(HeldByUid(Config(), 0, *full));
  EXPECT_FALSE(HeldByUid(Config(), 1000, *full));

  // The linked token is the one the administrator's own processes hold in the session.
  ProcessFacts own = Facts(1000, {1000, 27}, "/");
  own.login_uid = 1000;
  own.audit_session = 5;
  auto limited = TokenFromFacts(Config(), own);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->elevation_type, 3u);
  ASSERT_EQ(full->linked.size(), 1u);
  EXPECT_EQ(full->linked[0], *limited);
  EXPECT_TRUE(HeldByUid(Config(), 1000, *limited));
  EXPECT_FALSE(HeldByUid(Config(), 0, *limited));

  // Every other uid-0 process is LocalSystem, in whatever session it is in.
  const Account user{1001, 1001, {1001}};
  const Account service{990, 990, {990, 27}};
  const Account other_admin{1002, 1002, {27}};
  ProcessFacts helper = Facts(0, {0}, "/kiv/session-5.scope");
  ProcessFacts in_no_session = Elevated(1000, kUnsetAuditId);
  struct Case {
    const char* name;
    ProcessFacts facts;
    const Account* login;
    uint32_t session;
  } cases[] = {
      {"a helper without a login, in a session scope", helper, &admin, 5},
      {"the login of root itself", Elevated(0, 5), nullptr, 5},
      {"a login that is no administrator", Elevated(1001, 5), &user, 5},
      {"a login whose account is unknown", Elevated(1000, 5), nullptr, 5},
      {"an account other than the login's", Elevated(1000, 5), &other_admin, 5},
      {"the login of a service account", Elevated(990, 5), &service, 5},
      {"a login without a session", in_no_session, &admin, 0},
  };
  for (const Case& c : cases) {
    auto t = TokenFromFacts(Config(), c.facts, c.login);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->user_sid, kSystemSID) << c.name;
    EXPECT_EQ(t->session, c.session) << c.name;
    EXPECT_EQ(t->logon, kSystemLogon) << c.name;
    EXPECT_EQ(t->elevation_type, 1u) << c.name;
    EXPECT_TRUE(t->linked.empty()) << c.name;
    EXPECT_TRUE(HeldByUid(Config(), 0, *t)) << c.name;
  }
}

TEST_F(IdentityTest, TokenOfAServiceAccountHoldsOnlyServiceGroups) {
  auto t = TokenFromFacts(Config(), Facts(990, {990, 44}, "/"));
  ASSERT_TRUE(t);
  auto sid = ServiceSID("RUZOzar");
  ASSERT_TRUE(sid);
  EXPECT_EQ(t->user_sid, *sid);
  EXPECT_EQ(t->owner_sid, *sid);
  EXPECT_EQ(t->session, 0u);
  EXPECT_EQ(t->logon, 0x100000000ull + 990);
  EXPECT_EQ(t->integrity, kSystemIntegritySID);
  ASSERT_NE(FindGroup(*t, *sid), nullptr);
  ASSERT_NE(FindGroup(*t, kServiceSID), nullptr);
  ASSERT_NE(FindGroup(*t, kAllServicesSID), nullptr);
  EXPECT_EQ(FindGroup(*t, GroupSID(Config(), 44)), nullptr);
  EXPECT_NE(FindGroup(*t, "S-1-5-5-1-990"), nullptr);
}

TEST_F(IdentityTest, ReadsTheTokenOfThisProcess) {
  auto self = Process::Self();
  ASSERT_TRUE(self);
  auto t = ReadProcessToken(Config(), *self);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(t->user_sid, UserSID(Config(), ::geteuid()));
}

constexpr uid_t kLoginUser = 54321;

// A process reads itself as elevated exactly when its token is: this process, and a child that
// took on an account of its own (which reads itself from inside).
TEST_F(IdentityTest, ProcessElevatedIsTheTokensElevation) {
  auto self = Process::Self();
  ASSERT_TRUE(self);
  auto own = ReadProcessToken(Config(), *self);
  ASSERT_TRUE(own) << own.error().Text();
  EXPECT_EQ(ProcessElevated(), own->elevated);
  if (::geteuid() != 0) GTEST_SKIP() << "needs to give a child another account";
  EXPECT_TRUE(ProcessElevated());
  HeldChild user([] {
    if (int e = BecomeUser(kLoginUser, kLoginUser); e != 0) return e;
    return ProcessElevated() ? EPERM : 0;
  });
  ASSERT_EQ(user.setup_error(), 0) << "the child reads itself as not elevated";
  auto child = Process::Open(user.pid());
  ASSERT_TRUE(child);
  auto token = ReadProcessToken(Config(), *child);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_FALSE(token->elevated);
}

// The console user logs in twice: at the console, and remotely into a session whose login tree
// the login manager delegated to them. In that tree the user makes a cgroup named after the
// console's session and enters it; the process is still in its own session.
TEST_F(IdentityTest, ASessionScopeInADelegatedTreeIsNotThatSession) {
  HeldChild console([] {
    if (int e = WriteLoginUid(kLoginUser); e != 0) return e;
    return BecomeUser(kLoginUser, kLoginUser);
  });
  ASSERT_EQ(console.setup_error(), 0) << "a login writes its login uid";
  auto console_session = ReadAuditId(console.pid(), "sessionid");
  ASSERT_TRUE(console_session) << console_session.error().Text();

  auto tree = DelegatedCgroup::Make("login", kLoginUser, kLoginUser);
  ASSERT_TRUE(tree) << tree.error().Text();
  const std::string tree_procs = tree->path() + "/cgroup.procs";
  const std::string forged = tree->path() + fmt::format("/session-{}.scope", *console_session);
  HeldChild remote([&] {
    if (int e = WriteLoginUid(kLoginUser); e != 0) return e;
    if (int e = JoinCgroupFromChild(tree_procs.c_str()); e != 0) return e;  // the login manager's placement
    if (int e = BecomeUser(kLoginUser, kLoginUser); e != 0) return e;
    return EnterCgroup(forged.c_str());  // the user's own doing
  });
  ASSERT_EQ(remote.setup_error(), 0) << "the user makes and enters a cgroup in their delegated tree";
  auto remote_session = ReadAuditId(remote.pid(), "sessionid");
  ASSERT_TRUE(remote_session);
  ASSERT_NE(*remote_session, *console_session);

  auto remote_process = Process::Open(remote.pid());
  ASSERT_TRUE(remote_process);
  auto facts = remote_process->Facts();
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->cgroup, tree->relative() + fmt::format("/session-{}.scope", *console_session));
  auto remote_token = ReadProcessToken(Config(), *remote_process);
  ASSERT_TRUE(remote_token) << remote_token.error().Text();
  EXPECT_EQ(remote_token->user_sid, UserSID(Config(), kLoginUser));
  EXPECT_NE(remote_token->session, *console_session);
  EXPECT_EQ(remote_token->session, *remote_session);

  auto console_process = Process::Open(console.pid());
  ASSERT_TRUE(console_process);
  auto console_token = ReadProcessToken(Config(), *console_process);
  ASSERT_TRUE(console_token) << console_token.error().Text();
  EXPECT_EQ(console_token->session, *console_session);
  EXPECT_NE(console_token->logon, remote_token->logon);
  EXPECT_EQ(FindGroup(*remote_token, LogonSIDOf(console_token->logon)), nullptr);
}

// sudo from an administrator's login: a uid-0 process that keeps the login's uid and session.
TEST_F(IdentityTest, ReadsTheElevatedTokenOfAnAdministratorsLogin) {
  const struct passwd* daemon = ::getpwnam("daemon");
  ASSERT_NE(daemon, nullptr) << "the daemon account stands for an administrator here";
  const uid_t admin = daemon->pw_uid;
  IdentityConfig config = Config();
  config.admin_gids = {daemon->pw_gid};
  HeldChild elevated([admin] { return WriteLoginUid(admin); });
  ASSERT_EQ(elevated.setup_error(), 0);
  auto session = ReadAuditId(elevated.pid(), "sessionid");
  ASSERT_TRUE(session);
  auto process = Process::Open(elevated.pid());
  ASSERT_TRUE(process);
  auto token = ReadProcessToken(config, *process);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->user_sid, UserSID(config, admin));
  EXPECT_EQ(token->session, *session);
  EXPECT_EQ(token->elevation_type, 2u);
  ASSERT_EQ(token->linked.size(), 1u);
  EXPECT_EQ(token->linked[0].user_sid, UserSID(config, admin));
  EXPECT_EQ(token->linked[0].session, *session);
  EXPECT_EQ(token->linked[0].elevation_type, 3u);

  // The same login under a mapping that lists no administrators group: LocalSystem.
  auto plain = ReadProcessToken(Config(), *process);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->user_sid, kSystemSID);
  EXPECT_EQ(plain->session, *session);
}


// Each case runs on a thread of its own: the change to that thread's rights is for good.
TEST_F(IdentityTest, AThreadKeepsOnlyTheBackupAndRestoreRights) {
  auto bit = [](int cap) { return uint64_t{1} << cap; };
  const uint64_t four = bit(CAP_DAC_READ_SEARCH) | bit(CAP_DAC_OVERRIDE) | bit(CAP_FOWNER) | bit(CAP_CHOWN);
  Result<ThreadCapabilities> before = GetThreadCapabilities();
  ASSERT_TRUE(before) << before.error().Text();
  if ((before->permitted & four) != four || (before->effective & bit(CAP_SYS_ADMIN)) == 0) {
    GTEST_SKIP() << "the test process lacks the rights";
  }
  struct Case {
    const char* name;
    uint64_t dropped;  // from the thread's permitted and effective sets first
    bool ok;
  };
  const Case cases[] = {
      {"every right held, more effective than the four", 0, true},
      {"another right not held", bit(CAP_SYS_PTRACE), true},
      {"the backup right not held", bit(CAP_DAC_READ_SEARCH), false},
      {"a restore right not held", bit(CAP_CHOWN), false},
  };
  for (const Case& c : cases) {
    ThreadCapabilities start, after;
    Status limited = Ok();
    bool prepared = false;
    std::thread([&] {
      Result<ThreadCapabilities> caps = GetThreadCapabilities();
      if (!caps) return;
      caps->permitted &= ~c.dropped;
      caps->effective &= ~c.dropped;
      if (!SetThreadCapabilities(*caps)) return;
      start = *GetThreadCapabilities();
      limited = LimitThreadToBackupAndRestore();
      after = *GetThreadCapabilities();
      prepared = true;
    }).join();
    ASSERT_TRUE(prepared) << c.name;
    EXPECT_EQ(after.permitted, start.permitted) << c.name << ": the permitted set is kept";
    EXPECT_EQ(after.inheritable, start.inheritable) << c.name;
    if (c.ok) {
      EXPECT_TRUE(limited) << c.name << ": " << limited.error().Text();
      EXPECT_EQ(after.effective, four) << c.name;
    } else {
      ASSERT_FALSE(limited) << c.name;
      EXPECT_TRUE(Is(limited.error(), ErrPrivilegeNotHeld())) << c.name << ": " << limited.error().Text();
      EXPECT_EQ(after.effective, start.effective) << c.name << ": nothing is changed";
    }
  }
  Result<ThreadCapabilities> now = GetThreadCapabilities();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->effective, before->effective) << "the calling thread keeps its rights";
}

// A thread acting under the process's identity has no token of its own; one that took another
// effective group for itself has.
TEST(ThreadToken, OnlyAThreadWithIdsOfItsOwnHasOne) {
  Status own = OpenThreadTokenForQuery();
  ASSERT_FALSE(own.has_value());
  EXPECT_TRUE(IsWinError(own.error(), kErrorNoToken));
  std::thread t([] {
    ASSERT_EQ(::syscall(SYS_setresgid, -1, 4242, -1), 0);
    EXPECT_TRUE(OpenThreadTokenForQuery().has_value());
    ASSERT_EQ(::syscall(SYS_setresgid, -1, ::getgid(), -1), 0);
    EXPECT_FALSE(OpenThreadTokenForQuery().has_value());
  });
  t.join();
}

}  // namespace
}  // namespace kiv::platform
