#include "p2p/ruri/relaxation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "contract/contract.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace golden = ruzozarcontrolv1::testing;

SignedPolicyChangeChallenge GoldenChallenge() {
  auto tree = json::DecodeStrict(golden::Golden("challenge").json,
                                 json::Limits(1 << 16, 16, {json::DepthRule::Scalars::kDoNotCount,
                                                            json::DepthRule::Root::kLevel0}));
  return *json::FromValue<SignedPolicyChangeChallenge>(*tree->Find("body"));
}

// Signs a challenge's value with the generator's server key.
SignedPolicyChangeChallenge Resigned(PolicyChangeChallenge c) {
  const Secret seed(ByteView(golden::Hex(golden::kServerSeedHex)));
  const Bytes bytes = PolicyChangeChallengeBytes(c);
  auto sig = crypto::Ed25519Sign(seed, bytes);
  return SignedPolicyChangeChallenge{std::move(c), std::string(golden::kKid), encoding::Base64UrlEncode(*sig)};
}

class Relaxation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(contract::InitializeContracts());
    Bytes secret_key = golden::Hex(golden::kConnectorSeedHex);
    const Bytes pub = golden::Hex(golden::kConnectorPubHex);
    secret_key.insert(secret_key.end(), pub.begin(), pub.end());
    connector_ = Secret(ByteView(secret_key));
    secret_.s.State = pairing::UnattendedSecretState::kPresent;
    secret_.s.HostID = std::string(golden::kHostID);
    secret_.s.PasswordGeneration = 4;
    secret_.s.KDFSaltBase64 = std::string(golden::kSalt);
    secret_.s.Token = "unattended:4:salt:true";
  }

  RelaxationInput Input() {
    RelaxationInput in;
    in.reauth_binding_digest = std::string(golden::kBindingDigest);
    in.ServerKeys.emplace(std::string(golden::kKid), golden::Hex(golden::kServerPubHex));
    in.ConnectorKey = &connector_;
    in.Secrets = &secret_;
    in.Challenge = GoldenChallenge();
    in.Principal = "0f8fad5b-d9cb-469f-a165-70867728950e:7c9e6679-7425-40de-944b-e07fc1f90ae7";
    in.HostID = std::string(golden::kHostID);
    in.HostChannelID = std::string(golden::kChannel);
    in.AssociationGeneration = 3;
    in.PolicyRevision = 9;
    in.Now = static_cast<std::int64_t>(golden::kNow);
    return in;
  }

  PolicyStateSnapshot Pending() {
    PolicyStateSnapshot v{std::string(golden::kHostID), 3, 10};
    v.V = 1;
    v.State = "pending-off";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    v.TransactionDigest = std::string(golden::kTransactionDigest);
    v.RelaxationExpiresAt = golden::kNow + 60;
    v.PasswordGeneration = 4;
    v.KdfSaltBase64 = std::string(golden::kSalt);
    return v;
  }

  Secret connector_;
  testing::FixedSecret secret_;
};

TEST_F(Relaxation, ChallengeBytesAgreeWithTheGenerator) {
  const Bytes bytes = PolicyChangeChallengeBytes(GoldenChallenge().Value);
  EXPECT_EQ(bytes.size(), 360u);
  EXPECT_EQ(golden::HexOf(bytes), golden::kChallengeBytesHex);
  for (const std::function<void(PolicyChangeChallenge&)>& edit :
       std::vector<std::function<void(PolicyChangeChallenge&)>>{
           [](auto& c) { c.PasswordGeneration = 0; }, [](auto& c) { c.IssuedAt = c.ExpiresAt; },
           [](auto& c) { c.V = 2; }, [](auto& c) { c.Nonce += "A"; },
           [](auto& c) { c.KdfSaltBase64.back() = 'B'; }}) {
    PolicyChangeChallenge c = GoldenChallenge().Value;
    edit(c);
    EXPECT_TRUE(PolicyChangeChallengeBytes(c).empty());
  }
}

TEST_F(Relaxation, PreparesTheGeneratorsSetRequestAndTransaction) {
  auto prepared = PreparePolicyRelaxation(Input());
  ASSERT_TRUE(prepared) << prepared.error().Text();
  EXPECT_EQ(prepared->Request.V, 1);
  EXPECT_EQ(prepared->Request.ChallengeID, golden::kChallengeID);
  EXPECT_EQ(prepared->Request.ChallengeDigestBase64, golden::kChallengeDigest);
  EXPECT_EQ(prepared->Request.ReauthBindingDigestBase64, golden::kBindingDigest);
  EXPECT_EQ(prepared->Request.ConnectorSigBase64, golden::kSetSig);
  EXPECT_EQ(prepared->Record->TransactionDigest(), golden::kTransactionDigest);
  EXPECT_EQ(prepared->Record->SecretToken(), "unattended:4:salt:true");
  EXPECT_EQ(prepared->Record->ChallengeExpiresAt(), golden::kNow + 60);
  EXPECT_EQ(secret_.calls, 1);
}

TEST_F(Relaxation, Refusals) {
  const std::uint64_t now = golden::kNow;
  struct Case {
    std::string_view what;
    std::function<void(RelaxationInput&, testing::FixedSecret&)> edit;
  };
  auto challenge = [](std::function<void(PolicyChangeChallenge&)> f) {
    return [f](RelaxationInput& in, testing::FixedSecret&) {
      PolicyChangeChallenge c = in.Challenge.Value;
      f(c);
      in.Challenge = Resigned(c);
    };
  };
  const Case cases[] = {
      {"short connector key", [](auto& in, auto&) { in.ConnectorKey = nullptr; }},
      {"no server keys", [](auto& in, auto&) { in.ServerKeys.clear(); }},
      {"not a contract record", [](auto& in, auto&) { in.Challenge.Kid = "bad kid"; }},
      {"negative time", [](auto& in, auto&) { in.Now = -1; }},
      {"another host", [](auto& in, auto&) { in.HostID = "33x6gb4at4th75ryhdb8g6nbhfbg5ew0"; }},
      {"two factors desired", [](auto& in, auto&) { in.Challenge.Value.DesiredTwoFactorRequired = true; }},
      {"another principal", [](auto& in, auto&) { in.Principal.back() = '8'; }},
      {"another channel", [](auto& in, auto&) { in.HostChannelID = "AgICAgICAgICAgICAgICAg"; }},
      {"another revision", [](auto& in, auto&) { in.PolicyRevision = 8; }},
      {"lifetime 61", challenge([&](auto& c) { c.ExpiresAt = c.IssuedAt + 61; })},
      {"at expiry", [&](auto& in, auto&) { in.Now = static_cast<std::int64_t>(now + 60); }},
      {"before issue", [&](auto& in, auto&) { in.Now = static_cast<std::int64_t>(now - 1); }},
      {"password absent", [](auto&, auto& s) { s.s.State = pairing::UnattendedSecretState::kAbsent; }},
      {"password unavailable", [](auto& in, auto&) { in.Secrets = nullptr; }},
      {"password of another generation", [](auto&, auto& s) { s.s.PasswordGeneration = 5; }},
      {"password with another salt", [](auto&, auto& s) { s.s.KDFSaltBase64 = "CAgICAgICAgICAgICAgICA"; }},
      {"password without token", [](auto&, auto& s) { s.s.Token.clear(); }},
      {"unpinned kid", [](auto& in, auto&) { in.ServerKeys = {{"other", golden::Hex(golden::kServerPubHex)}}; }},
      {"short server key", [](auto& in, auto&) { in.ServerKeys.begin()->second.pop_back(); }},
      {"bad signature", [](auto& in, auto&) { in.Challenge.SigBase64 = std::string(golden::kSetSig); }},
      {"binding with spare bits", [](auto& in, auto&) { in.reauth_binding_digest.back() = 'B'; }},
      {"binding padded", [](auto& in, auto&) { in.reauth_binding_digest += "="; }},
      {"revision that wraps", [](auto& in, auto&) {
         in.PolicyRevision = std::numeric_limits<std::uint64_t>::max();
         in.Challenge.Value.ExpectedPolicyRevision = in.PolicyRevision;
       }},
  };
  for (const Case& c : cases) {
    RelaxationInput in = Input();
    testing::FixedSecret secret;
    secret.s = secret_.s;
    in.Secrets = &secret;
    c.edit(in, secret);
    auto prepared = PreparePolicyRelaxation(in);
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_TRUE(Is(prepared.error(), ErrPolicyUnavailable())) << c.what;
    EXPECT_EQ(prepared.error().Text(), "ruri: policy unavailable") << c.what;
  }
  // A challenge issued at the current time is accepted.
  RelaxationInput issued_now = Input();
  EXPECT_TRUE(PreparePolicyRelaxation(issued_now));
}

TEST_F(Relaxation, ConsumeOnce) {
  auto prepared = PreparePolicyRelaxation(Input());
  ASSERT_TRUE(prepared);
  PreparedPolicyRelaxation* record = prepared->Record.get();
  const auto now = static_cast<std::int64_t>(golden::kNow);
  struct Case {
    std::string_view what;
    std::function<void(PolicyStateSnapshot&)> edit;
  } mismatches[] = {
      {"expiry past the challenge's", [](auto& v) { *v.RelaxationExpiresAt += 1; }},
      {"another revision", [](auto& v) { v.PolicyRevision = 9; }},
      {"another transaction", [](auto& v) { v.TransactionDigest = std::string(golden::kStateDigest); }},
      {"no salt", [](auto& v) { v.KdfSaltBase64.reset(); }},
      {"another generation", [](auto& v) { v.PasswordGeneration = 5; }},
      {"another host", [](auto& v) { v.HostID = "x"; }},
  };
  for (const Case& c : mismatches) {
    PolicyStateSnapshot v = Pending();
    c.edit(v);
    const auto r = PreparedPolicyRelaxation::consume(record, golden::kChannel, now, v);
    EXPECT_FALSE(r.Done) << c.what;
    EXPECT_EQ(r.ChallengeExpiresAt, 0u) << c.what;
  }
  EXPECT_FALSE(PreparedPolicyRelaxation::consume(record, "AgICAgICAgICAgICAgICAg", now, Pending()).Done);
  EXPECT_FALSE(PreparedPolicyRelaxation::consume(record, golden::kChannel, -1, Pending()).Done);
  EXPECT_FALSE(PreparedPolicyRelaxation::consume(nullptr, golden::kChannel, now, Pending()).Done);

  // After the challenge's expiry an otherwise matching state is consumed, late.
  const auto late = PreparedPolicyRelaxation::consume(record, golden::kChannel, now + 60, Pending());
  EXPECT_TRUE(late.Done);
  EXPECT_FALSE(late.in_time);
  EXPECT_EQ(late.ChallengeExpiresAt, golden::kNow + 60);
  const auto again = PreparedPolicyRelaxation::consume(record, golden::kChannel, now, Pending());
  EXPECT_FALSE(again.Done);
  EXPECT_EQ(again.ChallengeExpiresAt, 0u);
}

TEST_F(Relaxation, ConcurrentConsumersConsumeOnce) {
  auto prepared = PreparePolicyRelaxation(Input());
  ASSERT_TRUE(prepared);
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  const PolicyStateSnapshot v = Pending();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      const auto r = PreparedPolicyRelaxation::consume(prepared->Record.get(), golden::kChannel,
                                                       static_cast<std::int64_t>(golden::kNow), v);
      if (r.Done && r.in_time) done.fetch_add(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace kiv::p2p::ruri
