#include "p2p/ruri/admission.h"

#include <gtest/gtest.h>

namespace kiv::p2p::ruri {
namespace {

TEST(AdmissionAuthorityOwner, AHostCodeAuthorityOutlivesAnUnattendedChange) {
  AdmissionAuthorityOwner owner;
  owner.Publish({true, "kiv-connect-factor-v1"});
  int cancelled = 0;
  owner.BeginAttempt([&] { ++cancelled; });
  ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, "rotate"));
  EXPECT_FALSE(owner.Retired());
  EXPECT_EQ(cancelled, 0);
}

TEST(AdmissionAuthorityOwner, AnyOtherAuthorityRetiresAndItsAttemptsAreCancelledOutsideTheLock) {
  for (const AdmissionAuthority& a : {AdmissionAuthority{true, "kiv-connect-unattended-v1"},
                                      AdmissionAuthority{false, "kiv-connect-factor-v1"}}) {
    AdmissionAuthorityOwner owner;
    owner.Publish(a);
    int cancelled = 0;
    std::uint64_t first = 0;
    // Each cancel function calls back into the owner, which would deadlock under its lock.
    first = owner.BeginAttempt([&] {
      ++cancelled;
      owner.EndAttempt(first);
      EXPECT_TRUE(owner.Retired());
    });
    owner.BeginAttempt([&] { ++cancelled; });
    const std::uint64_t ended = owner.BeginAttempt([&] { ++cancelled; });
    owner.EndAttempt(ended);
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 2, "clear"));
    EXPECT_TRUE(owner.Retired());
    EXPECT_EQ(cancelled, 2);
    ASSERT_TRUE(owner.RevokeUnattendedSecret("host", 3, "set"));
    EXPECT_EQ(cancelled, 2);  // each attempt is cancelled once
  }
}

TEST(AdmissionAuthorityOwner, WithoutAnOwnerTheHookRefuses) {
  auto s = RevokeUnattendedSecret(nullptr, "host", 1, "set");
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAdmissionRefused()));
}

}  // namespace
}  // namespace kiv::p2p::ruri
