#include "host/broker/streamagent/token.h"

#include <gtest/gtest.h>
#include <linux/capability.h>

#include "base/error/error.h"
#include "host/machineservice/refusal.h"
#include "platform/helpertoken/helpertoken.h"

namespace kiv::host::broker {
namespace {

using platform::TokenFacts;

TokenFacts Valid() {
  TokenFacts t;
  t.user_sid = t.owner_sid = "S-1-5-18";
  t.session = 5;
  t.token_type = 1;
  t.elevation_type = 1;
  t.integrity = "S-1-16-16384";
  t.privileges = {{"SeChangeNotifyPrivilege", 3}};
  t.groups = {{"S-1-1-0", 7},           {"S-1-5-4", 16}, {"S-1-5-32-544", 16}, {"S-1-5-11", 7},
              {"S-1-5-5-0-999", 0xC0000007}, {"S-1-16-16384", 0x60}};
  return t;
}

void SetGroup(TokenFacts& t, const std::string& sid, uint32_t attributes) {
  for (auto& g : t.groups) {
    if (g.sid == sid) {
      g.attributes = attributes;
      return;
    }
  }
  t.groups.push_back({sid, attributes});
}

TEST(StreamAgentTokenTest, Rules) {
  struct Case {
    const char* name;
    void (*change)(TokenFacts&, uint32_t&, uint32_t&, uint32_t&);
    bool ok;
  } cases[] = {
      {"the valid token", [](TokenFacts&, uint32_t&, uint32_t&, uint32_t&) {}, true},
      {"a second privilege, even disabled",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.privileges.push_back({"SeTcbPrivilege", 0}); }, false},
      {"change-notify disabled", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.privileges[0].attributes = 1; },
       false},
      {"change-notify used for access",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.privileges[0].attributes = 0x80000003; }, true},
      {"change-notify with another bit",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.privileges[0].attributes = 0x7; }, false},
      {"Administrators enabled", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { SetGroup(t, "S-1-5-32-544", 7); },
       false},
      {"Administrators deny-only but enabled by default",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { SetGroup(t, "S-1-5-32-544", 18); }, false},
      {"SERVICE with 7", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { SetGroup(t, "S-1-5-6", 7); }, true},
      {"SERVICE with 16", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { SetGroup(t, "S-1-5-6", 16); }, true},
      {"SERVICE with 4", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { SetGroup(t, "S-1-5-6", 4); }, false},
      {"a logon SID with a leading zero, enabled",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.groups[4].sid = "S-1-5-5-0-0999"; }, false},
      {"a logon SID with a leading zero, deny-only",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) {
         t.groups[4].sid = "S-1-5-5-0-0999";
         t.groups[4].attributes = 0xC0000010;
       },
       true},
      {"a logon SID past 32 bits",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.groups[4].sid = "S-1-5-5-4294967296-1"; }, false},
      {"the same SID twice",
       [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.groups.push_back({"S-1-1-0", 7}); }, false},
      {"an empty SID", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.groups.push_back({"", 16}); }, false},
      {"no groups", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.groups.clear(); }, false},
      {"expected session 0 for a session-0 token",
       [](TokenFacts& t, uint32_t& s, uint32_t&, uint32_t&) {
         t.session = 0;
         s = 0;
       },
       false},
      {"expected session none", [](TokenFacts&, uint32_t& s, uint32_t&, uint32_t&) { s = 0xFFFFFFFF; }, false},
      {"another session", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.session = 6; }, false},
      {"another user", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.user_sid = "S-1-5-19"; }, false},
      {"another owner", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.owner_sid = "S-1-5-32-544"; }, false},
      {"an impersonation token", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.token_type = 2; }, false},
      {"high integrity", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.integrity = "S-1-16-12288"; }, false},
      {"elevation full", [](TokenFacts& t, uint32_t&, uint32_t&, uint32_t&) { t.elevation_type = 2; }, false},
      {"UIAccess", [](TokenFacts&, uint32_t&, uint32_t& ui, uint32_t&) { ui = 1; }, false},
      {"sandbox inert", [](TokenFacts&, uint32_t&, uint32_t&, uint32_t& sb) { sb = 1; }, false},
  };
  for (const Case& c : cases) {
    TokenFacts t = Valid();
    uint32_t session = 5, ui = 0, sb = 0;
    c.change(t, session, ui, sb);
    Status s = ValidateStreamAgentToken(session, ui, sb, t);
    EXPECT_EQ(s.has_value(), c.ok) << c.name;
    if (!s) {
      EXPECT_TRUE(Is(s.error(), machineservice::ErrStreamSecurityBoundary())) << c.name;
      EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused())) << c.name;
    }
  }
}

TEST(StreamAgentTokenTest, ContextGroups) {
  for (const char* sid : {"S-1-1-0", "S-1-2-0", "S-1-2-1", "S-1-5-6", "S-1-5-11", "S-1-5-15", "S-1-5-18",
                          "S-1-16-16384", "S-1-5-32-545"}) {
    EXPECT_TRUE(streamAgentContextGroup(sid, "")) << sid;
  }
  for (const char* sid : {"S-1-5-32-544", "S-1-5-4", "S-1-5-80-0", "s-1-1-0", "S-1-1-0 "}) {
    EXPECT_FALSE(streamAgentContextGroup(sid, "")) << sid;
  }
  EXPECT_TRUE(streamAgentContextGroup("S-1-5-5-0-999", "S-1-5-5-0-999"));
  EXPECT_FALSE(streamAgentContextGroup("S-1-5-5-0-999", "S-1-5-5-0-998"));
  EXPECT_FALSE(streamAgentContextGroup("S-1-5-5-00-999", "S-1-5-5-00-999"));
  EXPECT_FALSE(streamAgentContextGroup("S-1-5-5-0-+9", "S-1-5-5-0-+9"));
  EXPECT_FALSE(streamAgentContextGroup("S-1-5-5-0", "S-1-5-5-0"));
  EXPECT_FALSE(streamAgentContextGroup("S-1-5-5-0-1-2", "S-1-5-5-0-1-2"));
}

// The kernel's facts of a helper: a restricted uid-0 process in session 5 passes; the same
// process holding any capability, a group, or without no_new_privs is read as plain LocalSystem,
// whose enabled Administrators group fails.
TEST(StreamAgentTokenTest, KernelFactsOfAHelper) {
  platform::IdentityConfig config;
  config.machine = {1, 2, 3};
  platform::ProcessFacts restricted;
  restricted.pid = 100;
  restricted.start = 7;
  restricted.no_new_privs = true;
  restricted.cgroup = "/kiv/session-5.scope";
  auto check = [&](const platform::ProcessFacts& f) {
    auto t = platform::TokenFromFacts(config, f);
    EXPECT_TRUE(t.has_value());
    return ValidateStreamAgentToken(5, platform::kHelperUIAccess, platform::kHelperSandboxInert,
                                    HelperTokenOf(*t, f))
        .has_value();
  };
  EXPECT_TRUE(check(restricted));
  platform::ProcessFacts bounded = restricted;
  bounded.cap_bounding = uint64_t{1} << CAP_SYS_ADMIN;
  EXPECT_FALSE(check(bounded));
  platform::ProcessFacts grouped = restricted;
  grouped.groups = {27};
  EXPECT_FALSE(check(grouped));
  platform::ProcessFacts privileged = restricted;
  privileged.no_new_privs = false;
  EXPECT_FALSE(check(privileged));
  platform::ProcessFacts elsewhere = restricted;
  elsewhere.cgroup = "/kiv/session-6.scope";
  EXPECT_FALSE(check(elsewhere));

  // The restricted identity is checked before anything starts.
  auto planned = restrictedStreamAgentToken(config, *platform::TokenFromFacts(config, platform::ProcessFacts{}), 5,
                                            "/kiv/session-5.scope");
  ASSERT_TRUE(planned.has_value()) << planned.error().Text();
  EXPECT_EQ(planned->user.uid, 0u);
  EXPECT_TRUE(planned->user.groups.empty());
  EXPECT_FALSE(restrictedStreamAgentToken(config, *platform::TokenFromFacts(config, platform::ProcessFacts{}), 6,
                                          "/kiv/session-5.scope"));
}

}  // namespace
}  // namespace kiv::host::broker
