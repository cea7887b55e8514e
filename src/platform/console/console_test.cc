#include "platform/console/console.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/console/login_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

void Write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

TEST(LogindConsoleTest, ReadsTheSeatsActiveSession) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string run = root->path() + "/run";
  IdentityConfig config;
  LogindConsole console(config, run, UnixBusAddress(root->path() + "/no-bus"));
  EXPECT_EQ(console.ActiveConsoleSession(), kNoConsoleSession);  // no seat at all

  Write(run + "/seats/seat0", "# comment\nACTIVE=3\nCAN_GRAPHICAL=1\n");
  Write(run + "/sessions/3", fmt::format("UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-3.scope\n"
                                         "REALTIME=1700000000123456\nLEADER={}\n",
                                         ::getpid()));
  EXPECT_EQ(console.ActiveConsoleSession(), 3u);
  auto info = console.QuerySession(3);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, 0);
  EXPECT_EQ(info->connect_state, 0u);
  EXPECT_EQ(info->user, "root");
  EXPECT_EQ(info->lock_flags, 0xFFFFFFFFu);  // unknown: no login manager answers on the bus
  // The login's moment as a FILETIME, and the computer's name as a local account's domain.
  EXPECT_EQ(info->logon_time, 1700000000123456ull * 10 + 116444736000000000ull);
  EXPECT_EQ(info->domain, LocalComputerName());
  EXPECT_FALSE(info->domain.empty());
  EXPECT_LE(info->domain.size(), 15u);
  EXPECT_EQ(info->domain.find_first_of("abcdefghijklmnopqrstuvwxyz."), std::string::npos);
  auto user = console.QuerySessionUser(3);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 0u);
  EXPECT_EQ(user->cgroup, "/user.slice/user-0.slice/session-3.scope");
  auto token = console.QueryUserToken(3);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->user_sid, kSystemSID);
  EXPECT_FALSE(console.QuerySession(4));
  EXPECT_FALSE(console.InputDesktopName());

  Write(run + "/sessions/3", "UID=0\nUSER=root\nACTIVE=1\nSTATE=online\nREMOTE=1\nSCOPE=session-3.scope\nLEADER=0\n");
  info = console.QuerySession(3);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol, 2);
  EXPECT_EQ(info->connect_state, 1u);
  EXPECT_EQ(info->logon_time, 0u);  // no REALTIME recorded
  EXPECT_FALSE(console.QueryUserToken(3));
  Write(run + "/sessions/3", "UID=0\nACTIVE=1\nSTATE=online\nREMOTE=0\nREALTIME=1700000000123456\n");
  info = console.QuerySession(3);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->user.empty());  // nobody logged on: no logon time, no domain
  EXPECT_EQ(info->logon_time, 0u);
  EXPECT_TRUE(info->domain.empty());

  for (const char* active : {"c1", "03", "4294967295", "-1"}) {
    Write(run + "/seats/seat0", std::string("ACTIVE=") + active + "\n");
    EXPECT_EQ(console.ActiveConsoleSession(), 0u) << active;  // uncertain, not "no console"
  }
  Write(run + "/seats/seat0", "ACTIVE=\n");
  EXPECT_EQ(console.ActiveConsoleSession(), kNoConsoleSession);
}

// The protocol alone, read without the bus, is the one the whole query gives.
TEST(LogindConsoleTest, TheProtocolAloneIsTheQuerysProtocol) {
  auto root = TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string run = root->path() + "/run";
  LogindConsole console(IdentityConfig{}, run, UnixBusAddress(root->path() + "/no-bus"));
  const auto missing = console.QueryProtocol(3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(WinErrorOf(missing.error()), kErrorFileNotFound);
  for (const char* remote : {"REMOTE=0\n", "REMOTE=1\n", "REMOTE=\n", "", "REMOTE=00\n"}) {
    Write(run + "/sessions/3", std::string("UID=0\nUSER=root\nACTIVE=1\nSTATE=active\n") + remote);
    auto alone = console.QueryProtocol(3);
    auto info = console.QuerySession(3);
    ASSERT_TRUE(alone) << remote;
    ASSERT_TRUE(info) << remote;
    EXPECT_EQ(*alone, info->protocol) << remote;
    EXPECT_EQ(*alone, std::string(remote) == "REMOTE=0\n" ? 0u : 2u) << remote;
  }
}

TEST(ScriptedConsoleTest, TheTokenFollowsTheScript) {
  IdentityConfig config;
  config.machine = {1, 2, 3};
  ScriptedConsole console(config);
  EXPECT_EQ(console.ActiveConsoleSession(), kNoConsoleSession);
  console.SetSession(5, {0, 0, "u", 1}, {1000, 1000, {1000}, "/s/session-5.scope"});
  auto t = console.QueryUserToken(5);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user_sid, "S-1-5-21-1-2-3-1000");
  EXPECT_EQ(t->session, 5u);
  EXPECT_FALSE(console.QueryUserToken(6));
  console.SetInfo({0, 0, "", 1});
  EXPECT_FALSE(console.QueryUserToken(5));  // nobody logged on
}

// The stand-in records the ids the kernel gave a login; its session token is then the token the
// login's own processes have.
TEST(ScriptedConsoleTest, ARecordedLoginIsNumberedByItsAuditSession) {
  constexpr uid_t kUser = 54321;
  IdentityConfig config;
  config.machine = {1, 2, 3};
  HeldChild login([] {
    if (int e = WriteLoginUid(kUser); e != 0) return e;
    return BecomeUser(kUser, kUser);
  });
  ASSERT_EQ(login.setup_error(), 0);
  auto session = ReadAuditId(login.pid(), "sessionid");
  ASSERT_TRUE(session);
  ScriptedConsole console(config);
  SessionUser user{kUser, kUser, {kUser}, "/", kUser, *session};
  console.SetSession(*session, {0, 0, "u", 1}, user);
  auto stated = console.QueryUserToken(*session);
  ASSERT_TRUE(stated) << stated.error().Text();
  EXPECT_EQ(stated->session, *session);

  auto process = Process::Open(login.pid());
  ASSERT_TRUE(process);
  auto kernel = ReadProcessToken(config, *process);
  ASSERT_TRUE(kernel) << kernel.error().Text();
  EXPECT_EQ(kernel->user_sid, stated->user_sid);
  EXPECT_EQ(kernel->session, stated->session);
  EXPECT_EQ(kernel->logon, stated->logon);
  EXPECT_EQ(kernel->groups, stated->groups);
}

}  // namespace
}  // namespace kiv::platform
