// The agent's own restricted-token check over token facts.
#include "native/streamagent/helperchecks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "platform/roots/temp_root_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::native::streamagent {
namespace {

constexpr uint32_t kSession = 7;

// A LocalSystem token in session 7 as the kernel facts of a restricted helper read.
platform::TokenFacts HelperToken() {
  platform::TokenFacts t;
  t.user_sid = t.owner_sid = "S-1-5-18";
  t.session = kSession;
  t.token_type = 1;
  t.elevation_type = 1;
  t.integrity = "S-1-16-16384";
  t.privileges = {{"SeChangeNotifyPrivilege", 3}};
  t.groups = {{"S-1-1-0", 7},       {"S-1-5-4", 7},         {"S-1-2-1", 7},  {"S-1-2-0", 7},
              {"S-1-5-11", 7},      {"S-1-5-15", 7},        {"S-1-5-32-545", 7}, {"S-1-5-32-544", 15},
              {"S-1-5-5-0-999", 7 | platform::kGroupLogonId}, {"S-1-16-16384", 0x60}};
  return t;
}

TEST(AgentTokenTest, TheRulesOverARestrictedHelpersToken) {
  struct Case {
    const char* what;
    std::function<void(platform::TokenFacts&)> change;
    bool restricted;
    uint32_t session;
    bool holds;
  };
  const Case cases[] = {
      {"a restricted helper", [](platform::TokenFacts&) {}, true, kSession, true},
      {"the same process not restricted: Administrators stays enabled", [](platform::TokenFacts&) {}, false, kSession,
       false},
      {"another session", [](platform::TokenFacts&) {}, true, 8, false},
      {"session 0", [](platform::TokenFacts& t) { t.session = 0; }, true, 0, false},
      {"a second enabled privilege", [](platform::TokenFacts& t) { t.privileges.push_back({"SeTcbPrivilege", 3}); },
       true, kSession, false},
      {"the one privilege disabled", [](platform::TokenFacts& t) { t.privileges[0].attributes = 1; }, true, kSession,
       false},
      {"the one privilege used for access", [](platform::TokenFacts& t) { t.privileges[0].attributes = 0x80000003u; },
       true, kSession, true},
      {"another user", [](platform::TokenFacts& t) { t.user_sid = "S-1-5-19"; }, true, kSession, false},
      {"another owner", [](platform::TokenFacts& t) { t.owner_sid = "S-1-5-32-544"; }, true, kSession, false},
      {"high integrity", [](platform::TokenFacts& t) { t.integrity = "S-1-16-12288"; }, true, kSession, false},
      {"an impersonation token", [](platform::TokenFacts& t) { t.token_type = 2; }, true, kSession, false},
      {"a full elevation", [](platform::TokenFacts& t) { t.elevation_type = 2; }, true, kSession, false},
      {"SERVICE with attributes 7", [](platform::TokenFacts& t) { t.groups.push_back({"S-1-5-6", 7}); }, false,
       kSession, false /* Administrators */},
      {"SERVICE with attributes 3", [](platform::TokenFacts& t) { t.groups.push_back({"S-1-5-6", 3}); }, true,
       kSession, false},
      {"SERVICE deny-only", [](platform::TokenFacts& t) { t.groups.push_back({"S-1-5-6", 16}); }, true, kSession,
       true},
      {"a logon SID without the logon flag", [](platform::TokenFacts& t) { t.groups[8].attributes = 7; }, true,
       kSession, false},
      {"no groups", [](platform::TokenFacts& t) { t.groups.clear(); }, true, kSession, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::TokenFacts t = HelperToken();
    c.change(t);
    EXPECT_EQ(TokenRulesHold(AgentTokenOf(t, c.restricted), c.session), c.holds);
  }
}

TEST(AgentTokenTest, ARestrictedHelperKeepsItsContextGroupsAndLosesTheRest) {
  platform::TokenFacts t = AgentTokenOf(HelperToken(), true);
  for (const platform::TokenGroup& g : t.groups) {
    SCOPED_TRACE(g.sid);
    const bool outside = g.sid == "S-1-5-4" || g.sid == "S-1-5-32-544";
    EXPECT_EQ(g.attributes == 0x10, outside);
  }
  // A group of the context set that is deny-only already passes; one enabled outside it fails.
  platform::TokenFacts plain = HelperToken();
  plain.groups = {{"S-1-1-0", 7}, {"S-1-5-99", 7}};
  EXPECT_FALSE(TokenRulesHold(plain, kSession));
  plain.groups[1].attributes = 0x10;
  EXPECT_TRUE(TokenRulesHold(plain, kSession));
  plain.groups[1].attributes = 0x14;
  EXPECT_FALSE(TokenRulesHold(plain, kSession)) << "deny-only and enabled at once";
}

// Each failed check reports the step it failed at with that step's own OS error: a step that
// fails without one reports 0, whatever an earlier check's failure left.
TEST(ConsoleCurrentTest, EachFailureCarriesOnlyItsOwnOSError) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string sessions = root->roots().Under("/run/systemd") + "/sessions";
  std::filesystem::create_directories(sessions);
  const std::string file = sessions + "/" + std::to_string(kSession);
  auto write = [&](const std::string& remote) {
    std::ofstream(file) << "UID=0\nUSER=root\nACTIVE=1\nSTATE=active\nREMOTE=" << remote << "\n";
  };
  HelperChecks checks(root->roots(), HelperArgs{});
  uint32_t vanish_at = 0;  // a step before which the session's file goes away
  checks.SetStepHook([&](uint32_t step) {
    if (step == vanish_at) std::filesystem::remove(file);
  });
  const struct {
    const char* what;
    std::function<void()> arrange;
    uint32_t step;
    uint32_t os_error;
  } cases[] = {
      {"no session", [&] { std::filesystem::remove(file); }, 23, platform::kErrorFileNotFound},
      {"a remote session", [&] { write("1"); }, 24, 0},
      {"the session ends between its two queries", [&] { write("0"); vanish_at = 25; }, 25,
       platform::kErrorFileNotFound},
      {"a remote session again", [&] { write("1"); vanish_at = 0; }, 24, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    EXPECT_FALSE(checks.ConsoleSessionCurrent(kSession));
    EXPECT_EQ(CheckStep(), c.step);
    EXPECT_EQ(checks.os_error(), c.os_error);
  }
}

}  // namespace
}  // namespace kiv::native::streamagent
