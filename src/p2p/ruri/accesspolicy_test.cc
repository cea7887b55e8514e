#include "p2p/ruri/accesspolicy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "contract/contract.h"
#include "p2p/ruri/policystate.h"
#include "p2p/ruri/policystate_testing.h"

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

TEST(PolicySeam, FakeStoreAnswers) {
  testing::FakePolicyStore store;
  PolicyAvailability ready{PolicyStatus::kReadyOff, SignedPolicyStateSnapshot{{"host", 1, 2}, "kid", "sig"}, "digest",
                           1, ""};
  store.Set(ready);
  EXPECT_EQ(store.Availability().Status, PolicyStatus::kReadyOff);
  EXPECT_EQ(store.ConfirmedOffDigest(), std::nullopt);
  store.SetConfirmedOff("digest");
  EXPECT_EQ(store.ConfirmedOffDigest(), "digest");
}

class Resolution : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }

  static PolicyAvailability Ready(PolicyStatus status, const PolicyStateSnapshot& v) {
    PolicyAvailability a;
    a.Status = status;
    a.Snapshot = SignedPolicyStateSnapshot{v, std::string(testing::golden::kKid), testing::GoldenSignedPending().SigBase64};
    a.StateDigest = *PolicyStateDigestText(v);
    a.ProcessObservationGeneration = 4;
    return a;
  }
  static PolicyAvailability Required() { return Ready(PolicyStatus::kReadyRequired, testing::GoldenRequired()); }
  static PolicyAvailability Off() { return Ready(PolicyStatus::kReadyOff, testing::GoldenEffective()); }
};

void ExpectRefused(const PolicyResolution& r, const std::string& what) {
  EXPECT_EQ(r.Code, "REQUIRED") << what;
  EXPECT_FALSE(r.Ready) << what;
  ASSERT_FALSE(r.Err) << what;
  EXPECT_TRUE(Is(r.Err.error(), ErrPolicyUnavailable())) << what;
  EXPECT_EQ(r.Err.error().Text(), "ruri: policy unavailable") << what;
}

TEST_F(Resolution, BothRequiredOrBothOffAreReady) {
  const PolicyResolution required = ResolvePolicy(Required(), Required());
  EXPECT_EQ(required.Code, "REQUIRED");
  EXPECT_TRUE(required.Ready);
  EXPECT_TRUE(required.Err);
  const PolicyResolution off = ResolvePolicy(Off(), Off());
  EXPECT_EQ(off.Code, "OFF");
  EXPECT_TRUE(off.Ready);
  EXPECT_TRUE(off.Err);
}

// One change to a ready pair that must make it not ready: {name, change to the first, change to
// the second}. Changes to the value keep the digest in step unless the case is about the digest.
TEST_F(Resolution, RefusedPairs) {
  using Change = std::function<void(PolicyAvailability&)>;
  const Change none = [](PolicyAvailability&) {};
  auto value = [](std::function<void(PolicyStateSnapshot&)> f) {
    return [f](PolicyAvailability& a) {
      f(a.Snapshot->Value);
      a.StateDigest = PolicyStateDigestText(a.Snapshot->Value).value_or("");
      // A changed value of a ready shape stays ready on its own, so the pair is refused for
      // disagreeing and not for a broken side.
      if (a.Snapshot->Value.HostAckDigest || a.Status == PolicyStatus::kReadyRequired) {
        EXPECT_TRUE(ResolvePolicy(a, a).Ready) << a.StateDigest;
      }
    };
  };
  struct Case {
    std::string name;
    bool off;
    Change first, second;
  };
  const Case cases[] = {
      {"unavailable", false, [](auto& a) { a.Status = PolicyStatus::kUnavailable; }, none},
      {"pending off", true, none, [](auto& a) { a.Status = PolicyStatus::kPendingOff; }},
      {"pending tighten", false, [](auto& a) { a.Status = PolicyStatus::kPendingTighten; }, none},
      {"absent new", false, none, [](auto& a) { a.Status = PolicyStatus::kAbsentNew; }},
      {"no snapshot", false, [](auto& a) { a.Snapshot.reset(); }, none},
      {"generation 0", false, none, [](auto& a) { a.ProcessObservationGeneration = 0; }},
      {"digest one character off", true, [](auto& a) { a.StateDigest.back() = a.StateDigest.back() == 'A' ? 'B' : 'A'; },
       none},
      {"empty digest", false, [](auto& a) { a.StateDigest.clear(); }, none},
      {"bad kid", false, [](auto& a) { a.Snapshot->Kid = "bad kid"; }, none},
      {"short signature", true, none, [](auto& a) { a.Snapshot->SigBase64.pop_back(); }},
      {"required paired with off", false, none, [](auto& a) { a = Off(); }},
      {"off paired with required", true, [](auto& a) { a = Required(); }, none},
      {"off status on a required value", false,
       [](auto& a) { a.Status = PolicyStatus::kReadyOff; }, [](auto& a) { a.Status = PolicyStatus::kReadyOff; }},
      {"required status on an off value", true, [](auto& a) { a.Status = PolicyStatus::kReadyRequired; },
       [](auto& a) { a.Status = PolicyStatus::kReadyRequired; }},
      {"revisions differ", false, none, value([](auto& v) { ++v.PolicyRevision; })},
      {"association differs", true, value([](auto& v) { ++v.AssociationGeneration; }), none},
      {"password generation differs", true, none, value([](auto& v) { ++*v.PasswordGeneration; })},
      {"salt differs", true, none,
       value([](auto& v) { v.KdfSaltBase64 = std::string(v.KdfSaltBase64->size() - 1, 'A') + "Q"; })},
      {"acknowledgements differ", true, none, value([](auto& v) {
         std::string& d = *v.HostAckDigest;
         d[0] = d[0] == 'A' ? 'B' : 'A';
       })},
      {"off without acknowledgement", true, value([](auto& v) { v.HostAckDigest.reset(); }),
       value([](auto& v) { v.HostAckDigest.reset(); })},
  };
  for (const Case& c : cases) {
    PolicyAvailability first = c.off ? Off() : Required();
    PolicyAvailability second = first;
    c.first(first);
    c.second(second);
    ExpectRefused(ResolvePolicy(first, second), c.name);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
