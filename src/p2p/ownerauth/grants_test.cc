#include "p2p/ownerauth/grants.h"

#include <gtest/gtest.h>

#include "p2p/pairing/spake2.h"

namespace kiv::p2p::ownerauth {
namespace {

constexpr std::string_view kHost = "0123456789abcdefghjkmnpqrstvwxyz";

TEST(Grants, EachArmedActionAllowsExactlyOneChangeInOrder) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));  // nothing armed
  ASSERT_TRUE(g.Arm({"set", "rotate"}, std::chrono::minutes(5)));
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
      {"expired", std::string(kHost), "clear", std::chrono::minutes(5)},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Grants g(std::string(kHost), clock);
    ASSERT_TRUE(g.Arm({"clear"}, std::chrono::minutes(5)));
    clock.Advance(c.after);
    auto s = g.AuthorizeUnattendedSecretChange(c.host, c.action);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), pairing::ErrUnattendedUnavailable())) << c.name;
  }
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  ASSERT_TRUE(g.Arm({"clear"}, std::chrono::minutes(5)));
  clock.Advance(std::chrono::minutes(5) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(g.AuthorizeUnattendedSecretChange(kHost, "clear"));
}

TEST(Grants, ArmRefusesWhatNoOwnerCanApprove) {
  FakeClock clock;
  Grants g(std::string(kHost), clock);
  EXPECT_FALSE(g.Arm({"unlock"}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.Arm({"set", "bogus"}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.Arm({}, std::chrono::minutes(1)));
  EXPECT_FALSE(g.Arm({"set"}, Duration::zero()));
  EXPECT_FALSE(g.AuthorizeUnattendedSecretChange(kHost, "set"));  // nothing was armed
}

}  // namespace
}  // namespace kiv::p2p::ownerauth
