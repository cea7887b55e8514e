#include "platform/identity/identity.h"

#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kiv::platform
