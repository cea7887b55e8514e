#include "host/machineservice/pipeidentity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "host/machineservice/refusal.h"
#include "platform/console/login_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::machineservice {
namespace {

using K = PipeIdentity::Principal::Kind;

platform::IdentityConfig Config() {
  platform::IdentityConfig c;
  c.machine = {11, 22, 33};
  c.admin_gids = {27, 1500};
  c.service_accounts = {{4242, "RUZOzar"}};
  return c;
}

bool Holds(const std::vector<std::string>& sids, std::string_view sid) {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

TEST(TokenPipeIdentityTest, Resolve) {
  TokenPipeIdentity id(Config());
  auto ruri = platform::ServiceSID("RUZOzar");
  ASSERT_TRUE(ruri.has_value());
  const struct {
    std::string sid;
    std::vector<PipeIdentity::Principal> want;  // empty: refused
  } rows[] = {
      {"S-1-5-18", {{K::User, 0}}},
      {"S-1-5-11", {{K::Everyone, 0}}},
      {"S-1-1-0", {{K::Everyone, 0}}},
      {"S-1-5-32-544", {{K::User, 0}, {K::Group, 27}, {K::Group, 1500}}},
      {*ruri, {{K::User, 4242}}},
      {"S-1-5-21-11-22-33-1000", {{K::User, 1000}}},
      {"S-1-5-21-11-22-33-2147483675", {{K::Group, 27}}},
      {"S-1-5-21-11-22-34-1000", {}},
      {"S-1-5-21-11-22-33-01000", {}},
      {"S-1-5-21-11-22-33-", {}},
      {"S-1-5-21-11-22-33-4294967296", {}},
      {"S-1-5-80-1-2-3-4-5", {}},
  };
  for (const auto& r : rows) {
    auto got = id.Resolve(r.sid);
    if (r.want.empty()) {
      ASSERT_FALSE(got.has_value()) << r.sid;
      EXPECT_TRUE(got.error().SameAs(ErrAuthorityRefused())) << r.sid;
    } else {
      ASSERT_TRUE(got.has_value()) << r.sid;
      EXPECT_EQ(*got, r.want) << r.sid;
    }
  }
  EXPECT_EQ(*id.UserSID(0), "S-1-5-18");
  EXPECT_EQ(*id.UserSID(1000), "S-1-5-21-11-22-33-1000");
}

TEST(TokenPipeIdentityTest, RuntimeSIDIsLookedUpByName) {
  auto want = platform::ServiceSID("RUZOzar");
  ASSERT_TRUE(want.has_value());
  auto got = RuntimeSID(Config());
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, *want);
  platform::IdentityConfig other = Config();
  other.service_accounts = {{4243, "ruzozar"}};
  ASSERT_TRUE(RuntimeSID(other).has_value());
  EXPECT_EQ(*RuntimeSID(other), *want);
  other.service_accounts = {{4244, "KIVHostStreamWorker"}};
  auto none = RuntimeSID(other);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(platform::IsWinError(none.error(), platform::kErrorNoneMapped));
}

TEST(TokenPipeIdentityTest, SIDsOfAProcessFromItsToken) {
  TokenPipeIdentity id(Config());
  auto self = id.SIDsOf(platform::PeerCredentials{::getpid(), ::geteuid(), ::getegid()});
  ASSERT_TRUE(self.has_value()) << self.error().Text();
  if (::geteuid() == 0) {
    EXPECT_EQ((*self)[0], "S-1-5-18");
    EXPECT_TRUE(Holds(*self, "S-1-5-32-544"));
  }
  EXPECT_TRUE(Holds(*self, "S-1-5-11"));
  // The kernel recorded another uid for the connection than the process now has: refused.
  auto mismatch = id.SIDsOf(platform::PeerCredentials{::getpid(), 54321, 54321});
  EXPECT_FALSE(mismatch.has_value());

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) _exit(1);
    char c = 1;
    if (::write(ready[1], &c, 1) != 1) _exit(2);
    ::pause();
    _exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  auto other = id.SIDsOf(platform::PeerCredentials{child, 54321, 54321});
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ASSERT_TRUE(other.has_value()) << other.error().Text();
  EXPECT_EQ((*other)[0], "S-1-5-21-11-22-33-54321");
  EXPECT_FALSE(Holds(*other, "S-1-5-32-544"));
  EXPECT_FALSE(Holds(*other, "S-1-5-18"));
  // A process that is gone has no SIDs.
  EXPECT_FALSE(id.SIDsOf(platform::PeerCredentials{child, 54321, 54321}).has_value());
}

// A uid-0 process of an administrator's login connects with the administrator's full token: the
// kernel records uid 0 for the connection, which is the uid that holds that token.
TEST(TokenPipeIdentityTest, SIDsOfAnElevatedAdministrator) {
  const struct passwd* account = ::getpwnam("daemon");
  ASSERT_NE(account, nullptr) << "the daemon account stands for an administrator here";
  const uid_t admin = account->pw_uid;
  platform::IdentityConfig config = Config();
  config.admin_gids = {account->pw_gid};
  TokenPipeIdentity id(config);
  platform::HeldChild elevated([admin] { return platform::WriteLoginUid(admin); });
  ASSERT_EQ(elevated.setup_error(), 0);
  auto sids = id.SIDsOf(platform::PeerCredentials{elevated.pid(), 0, 0});
  ASSERT_TRUE(sids.has_value()) << sids.error().Text();
  EXPECT_EQ((*sids)[0], *id.UserSID(admin));
  EXPECT_TRUE(Holds(*sids, "S-1-5-32-544"));
  EXPECT_FALSE(Holds(*sids, "S-1-5-18"));
  EXPECT_FALSE(id.SIDsOf(platform::PeerCredentials{elevated.pid(), admin, account->pw_gid}).has_value());
}

}  // namespace
}  // namespace kiv::host::machineservice
