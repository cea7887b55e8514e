#include "p2p/ownerauth/grants.h"
#include "p2p/ownerauth/grants_testing.h"

#include <gtest/gtest.h>

#include "p2p/pairing/spake2.h"

namespace kiv::p2p::ownerauth {
namespace {

constexpr std::string_view kHost = "0123456789abcdefghjkmnpqrstvwxyz";

TEST(Grants, EachArmedActionAllowsExactlyOneChangeInOrder) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));  // nothing armed
  ASSERT_TRUE(g.arm({"set", "rotate"}, std::chrono::seconds(120)));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "rotate"));  // not the next one
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "set"));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));  // used up
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "rotate"));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "rotate"));
}

TEST(Grants, RefusalTable) {
  struct Case {
    std::string name;
    std::string host;
    std::string action;
    Duration after;
  };
  const Case cases[] = {
      {"another host", "1123456789abcdefghjkmnpqrstvwxyz", "clear", Duration::zero()},
      {"unlock", std::string(kHost), "unlock", Duration::zero()},
      {"expired", std::string(kHost), "clear", std::chrono::seconds(120)},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Grants g(std::string(kHost), clock);
    ASSERT_TRUE(g.arm({"clear"}, std::chrono::seconds(120)));
    clock.Advance(c.after);
    auto s = g.AuthorizeUnattendedSecretChange(c.host, c.action);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), pairing::ErrUnattendedUnavailable())) << c.name;
  }
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  ASSERT_TRUE(g.arm({"clear"}, std::chrono::seconds(120)));
  clock.Advance(std::chrono::seconds(120) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "clear"));
}

TEST(Grants, ArmRefusesWhatNoOwnerCanApprove) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  EXPECT_FALSE(g.arm({"unlock"}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.arm({"set", "bogus"}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.arm({}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.arm({"set"}, Duration::zero()));
  EXPECT_FALSE(g.arm({"set"}, std::chrono::seconds(120) + std::chrono::nanoseconds(1)));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));  // nothing was armed
  auto refused = g.arm({"set"}, Duration::zero());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), pairing::ErrUnattendedUnavailable()));
  EXPECT_TRUE(g.arm({"set"}, std::chrono::nanoseconds(1)));
}

// A direct approval replaces what is armed, for as long as it says.
TEST(Grants, ADirectApprovalReplacesWhatIsArmed) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  ASSERT_TRUE(GrantsTesting::Arm(g, {"set"}, std::chrono::hours(1)));
  ASSERT_TRUE(GrantsTesting::Arm(g, {"clear"}, std::chrono::hours(1)));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));
  clock.Advance(std::chrono::minutes(59));
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "clear"));
  EXPECT_FALSE(GrantsTesting::Arm(g, {"unlock"}, std::chrono::hours(1)));
  EXPECT_FALSE(GrantsTesting::Arm(g, {"set"}, Duration::zero()));
}

// An owner action arms once at a time; its release ends only its own arming, and an
// invalidation (the server closing) makes every earlier release a no-op.
TEST(Grants, ArmingIsExclusiveAndEachReleaseEndsOnlyItsOwn) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  const std::uint64_t e0 = g.Epoch();
  auto first = g.arm({"clear", "rotate"}, std::chrono::seconds(120));
  ASSERT_TRUE(first);
  EXPECT_EQ(g.Epoch(), e0 + 1);
  EXPECT_FALSE(g.arm({"set"}, std::chrono::seconds(120))) << "armed already";
  // A store before the clear is refused: "rotate" clears first.
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "rotate"));
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "clear"));
  EXPECT_EQ(g.Epoch(), e0 + 1) << "using a grant keeps the epoch";
  (*first)();
  EXPECT_EQ(g.Epoch(), e0 + 2);
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "rotate")) << "released";
  auto second = g.arm({"set"}, std::chrono::seconds(120));
  ASSERT_TRUE(second);
  (*first)();  // stale: the second arming stands
  EXPECT_EQ(g.Epoch(), e0 + 3);
  g.invalidate();
  EXPECT_EQ(g.Epoch(), e0 + 4);
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));
  (*second)();
  EXPECT_EQ(g.Epoch(), e0 + 4);
  // A grant used 120 s after arming is refused.
  auto third = g.arm({"set"}, std::chrono::seconds(120));
  ASSERT_TRUE(third);
  clock.Advance(std::chrono::seconds(120));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));
}

}  // namespace
}  // namespace kiv::p2p::ownerauth
