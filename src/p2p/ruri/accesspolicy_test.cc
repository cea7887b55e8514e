#include "p2p/ruri/accesspolicy.h"

#include <gtest/gtest.h>

#include "p2p/ruri/accesspolicy_testing.h"

namespace kiv::p2p::ruri {
namespace {

TEST(PolicySeam, StatusWords) {
  const std::pair<PolicyStatus, std::string_view> words[] = {
      {PolicyStatus::kUnavailable, "UNAVAILABLE"},       {PolicyStatus::kPendingTighten, "PENDING_TIGHTEN"},
      {PolicyStatus::kPendingOff, "PENDING_OFF"},       {PolicyStatus::kAbsentNew, "ABSENT_NEW"},
      {PolicyStatus::kReadyRequired, "READY_REQUIRED"}, {PolicyStatus::kReadyOff, "READY_OFF"},
  };
  for (const auto& [status, word] : words) EXPECT_EQ(PolicyStatusWord(status), word);
}

// Until the resolution rules are in place, nothing resolves as ready, whatever the inputs: a
// caller admits only on a ready answer, and falls back to the host code.
TEST(PolicySeam, ResolutionIsNotReadyYet) {
  testing::FakePolicyStore store;
  PolicyAvailability ready{PolicyStatus::kReadyOff, SignedPolicyStateSnapshot{{"host", 1, 2}, "kid", "sig"}, "digest",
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
