#include "platform/helpertoken/helpertoken.h"

#include <gtest/gtest.h>
#include <linux/capability.h>

#include <atomic>
#include <thread>

#include "platform/identity/identity.h"
#include "platform/winerror/winerror.h"

namespace kiv::platform {
namespace {

ProcessFacts Restricted() {
  ProcessFacts f;
  f.pid = 10;
  f.start = 1;
  f.no_new_privs = true;
  return f;
}

TEST(HelperTokenTest, RestrictedHelperFacts) {
  EXPECT_TRUE(IsRestrictedHelper(Restricted()));
  struct Case {
    const char* name;
    void (*change)(ProcessFacts&);
  } cases[] = {
      {"another uid", [](ProcessFacts& f) { f.euid = 1000; }},
      {"a saved uid", [](ProcessFacts& f) { f.suid = 1000; }},
      {"a gid", [](ProcessFacts& f) { f.egid = 5; }},
      {"a supplementary group", [](ProcessFacts& f) { f.groups = {27}; }},
      {"an effective capability", [](ProcessFacts& f) { f.cap_effective = 1; }},
      {"a permitted capability", [](ProcessFacts& f) { f.cap_permitted = 1u << CAP_SYS_ADMIN; }},
      {"a bounding capability", [](ProcessFacts& f) { f.cap_bounding = 1u << CAP_SETUID; }},
      {"an inheritable capability", [](ProcessFacts& f) { f.cap_inheritable = 1; }},
      {"an ambient capability", [](ProcessFacts& f) { f.cap_ambient = 1; }},
      {"no no_new_privs", [](ProcessFacts& f) { f.no_new_privs = false; }},
  };
  for (const Case& c : cases) {
    ProcessFacts f = Restricted();
    c.change(f);
    EXPECT_FALSE(IsRestrictedHelper(f)) << c.name;
  }
}

// The launch rights are raised on the launch thread for its step only, and on no other thread.
TEST(HelperTokenTest, TheLaunchThreadAloneHoldsTheLaunchRights) {
  auto mine = GetThreadCapabilities();
  ASSERT_TRUE(mine);
  // As the broker runs: launch rights permitted, not effective.
  ThreadCapabilities lowered = *mine;
  lowered.effective &= ~LaunchCapabilities();
  ASSERT_TRUE(SetThreadCapabilities(lowered));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> other_effective{0};
  std::thread other([&] {
    while (!stop) {
      if (auto c = GetThreadCapabilities()) other_effective |= c->effective & LaunchCapabilities();
    }
  });
  uint64_t during = 0;
  std::thread::id step_thread;
  Status s = OnLaunchThread([&]() -> Status {
    step_thread = std::this_thread::get_id();
    if (auto c = GetThreadCapabilities()) during = c->effective;
    return Fail(WinError("the step's own", kErrorBusy));
  });
  stop = true;
  other.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(IsWinError(s.error(), kErrorBusy)) << "the step's error comes back unchanged";
  EXPECT_EQ(during & LaunchCapabilities(), LaunchCapabilities());
  EXPECT_NE(step_thread, std::this_thread::get_id());
  EXPECT_EQ(other_effective.load(), 0u);
  auto after = GetThreadCapabilities();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->effective & LaunchCapabilities(), 0u);
  ASSERT_TRUE(SetThreadCapabilities(*mine));
}

TEST(HelperTokenTest, WithoutTheLaunchRightsTheStepNeverRuns) {
  std::thread t([] {
    auto mine = GetThreadCapabilities();
    ASSERT_TRUE(mine);
    // A thread whose permitted set lost the rights starts launch threads without them.
    ThreadCapabilities less = *mine;
    less.effective &= ~(uint64_t{1} << CAP_SETUID);
    less.permitted &= ~(uint64_t{1} << CAP_SETUID);
    less.inheritable &= ~(uint64_t{1} << CAP_SETUID);
    ASSERT_TRUE(SetThreadCapabilities(less));
    bool ran = false;
    Status s = OnLaunchThread([&]() -> Status {
      ran = true;
      return Ok();
    });
    ASSERT_FALSE(s);
    EXPECT_TRUE(IsWinError(s.error(), kErrorPrivilegeNotHeld));
    EXPECT_FALSE(ran);
  });
  t.join();
}

}  // namespace
}  // namespace kiv::platform
