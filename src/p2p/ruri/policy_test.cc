#include "p2p/ruri/policy.h"

#include <gtest/gtest.h>

#include "p2p/ruri/policy_testing.h"

namespace kiv::p2p::ruri {
namespace {

TEST(PolicySeam, StatusWords) {
  const std::pair<PolicyStatus, std::string_view> words[] = {
      {PolicyStatus::UNAVAILABLE, "UNAVAILABLE"},       {PolicyStatus::PENDING_TIGHTEN, "PENDING_TIGHTEN"},
      {PolicyStatus::PENDING_OFF, "PENDING_OFF"},       {PolicyStatus::ABSENT_NEW, "ABSENT_NEW"},
      {PolicyStatus::READY_REQUIRED, "READY_REQUIRED"}, {PolicyStatus::READY_OFF, "READY_OFF"},
  };
  for (const auto& [status, word] : words) EXPECT_EQ(PolicyStatusWord(status), word);
}

// Until the resolution rules are in place, nothing resolves as ready, whatever the inputs: a
// caller admits only on a ready answer, and falls back to the host code.
TEST(PolicySeam, ResolutionIsNotReadyYet) {
  testing::FakePolicyStore store;
  PolicyAvailability ready{PolicyStatus::READY_OFF, SignedPolicyStateSnapshot{{"host", 1, 2}, "kid", "sig"}, "digest",
                           1, ""};
  store.Set(ready);
  for (const PolicyAvailability& a : {PolicyAvailability{}, store.Availability()}) {
    const PolicyResolution r = ResolvePolicy(a, a);
    EXPECT_EQ(r.Code, "REQUIRED");
    EXPECT_FALSE(r.Ready);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Err.error().Text(), "ruri: policy unavailable");
    EXPECT_TRUE(Is(r.Err.error(), ErrPolicyUnavailable()));
  }
  EXPECT_EQ(store.ConfirmedOffDigest(), std::nullopt);
  store.SetConfirmedOff("digest");
  EXPECT_EQ(store.ConfirmedOffDigest(), "digest");
}

}  // namespace
}  // namespace kiv::p2p::ruri
