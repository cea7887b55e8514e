#include "p2p/ruri/policystate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "contract/contract.h"
#include "p2p/ruri/accesspolicy_testing.h"
#include "p2p/ruri/policystate_testing.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruri {
namespace {

namespace golden = ruzozarcontrolv1::testing;

using testing::GoldenTree;
PolicyStateSnapshot Pending() { return testing::GoldenPending(); }
SignedPolicyStateSnapshot SignedPending() { return testing::GoldenSignedPending(); }
HostPolicyAck Ack() { return testing::GoldenAck(); }
PolicyStateSnapshot Required() { return testing::GoldenRequired(); }
PolicyStateSnapshot Effective() { return testing::GoldenEffective(); }

TEST(PolicyState, BytesAndDigestsAgreeWithTheGenerator) {
  auto bytes = PolicyStateBytes(Pending());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(golden::HexOf(*bytes), golden::kStateBytesHex);
  EXPECT_EQ(*PolicyStateDigestText(Pending()), golden::kStateDigest);
  EXPECT_EQ(golden::HexOf(HostPolicyAckBytes(Ack())), golden::kAckBytesHex);
  // The REQUIRED value frames its five absent members as single zero bytes.
  auto required = PolicyStateBytes(Required());
  ASSERT_TRUE(required);
  std::string five_nulls;
  for (int i = 0; i < 5; ++i) five_nulls += "010000000000000000";
  const std::string hex = golden::HexOf(*required);
  EXPECT_EQ(hex.substr(hex.size() - five_nulls.size()), five_nulls);
  // The version item is always 1, and a value's digest follows its revision.
  PolicyStateSnapshot next = Pending();
  next.PolicyRevision += 1;
  EXPECT_NE(*PolicyStateDigestText(next), golden::kStateDigest);
  EXPECT_NE(*PolicyStateDigestText(Effective()), golden::kStateDigest);
}

TEST(PolicyState, Shapes) {
  auto from = [](std::function<PolicyStateSnapshot()> base, std::function<void(PolicyStateSnapshot&)> edit) {
    PolicyStateSnapshot v = base();
    edit(v);
    return v;
  };
  const struct {
    std::string_view what;
    PolicyStateSnapshot v;
    bool required, pending, effective;
  } cases[] = {
      {"required", Required(), true, false, false},
      {"pending", Pending(), false, true, false},
      {"effective", Effective(), false, false, true},
      {"required of v 7", from(Required, [](auto& v) { v.V = 7; }), false, false, false},
      {"required with a salt", from(Required, [](auto& v) { v.KdfSaltBase64 = std::string(golden::kSalt); }), false,
       false, false},
      {"required without host", from(Required, [](auto& v) { v.HostID.clear(); }), false, false, false},
      {"pending of generation 0", from(Pending, [](auto& v) { v.PasswordGeneration = 0; }), false, false, false},
      {"pending of expiry 0", from(Pending, [](auto& v) { v.RelaxationExpiresAt = 0; }), false, false, false},
      {"pending with an ack digest", from(Pending, [](auto& v) { v.HostAckDigest = v.TransactionDigest; }), false,
       false, false},
      {"pending digest padded", from(Pending, [](auto& v) { *v.TransactionDigest += "="; }), false, false, false},
      {"pending digest with +",
       from(Pending, [](auto& v) { (*v.TransactionDigest)[0] = '+'; }), false, false, false},
      {"pending digest with spare bits",
       from(Pending, [](auto& v) { v.TransactionDigest->back() = 'B'; }), false, false, false},
      {"pending salt short", from(Pending, [](auto& v) { v.KdfSaltBase64->pop_back(); }), false, false, false},
      {"effective with two factors", from(Effective, [](auto& v) { v.TwoFactorRequired = true; }), false, false,
       false},
      {"effective without ack digest", from(Effective, [](auto& v) { v.HostAckDigest.reset(); }), false, false,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidRequiredShape(c.v), c.required) << c.what;
    EXPECT_EQ(validPendingOff(c.v), c.pending) << c.what;
    EXPECT_EQ(validEffectiveOff(c.v), c.effective) << c.what;
    auto bytes = PolicyStateBytes(c.v);
    EXPECT_EQ(static_cast<bool>(bytes), c.required || c.pending || c.effective) << c.what;
    if (!bytes) {
      EXPECT_TRUE(Is(bytes.error(), ErrPolicyUnavailable())) << c.what;
    }
  }
}

class PolicyStateContract : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};

TEST_F(PolicyStateContract, SignedSnapshotCheck) {
  EXPECT_TRUE(validSignedPolicySnapshot(SignedPending()));
  SignedPolicyStateSnapshot effective{Effective(), std::string(golden::kKid), SignedPending().SigBase64};
  EXPECT_TRUE(validSignedPolicySnapshot(effective));
  SignedPolicyStateSnapshot required{Required(), "k1", SignedPending().SigBase64};
  EXPECT_TRUE(validSignedPolicySnapshot(required));
  const std::function<void(SignedPolicyStateSnapshot&)> refused[] = {
      [](auto& s) { s.Kid.clear(); },
      [](auto& s) { s.Kid = "bad kid"; },
      [](auto& s) { s.SigBase64.pop_back(); },
      [](auto& s) { s.Value.HostID = "22x6gb4at4th75ryhdb8g6nbhfbg5ewi"; },
      [](auto& s) { s.Value.PolicyRevision = 0; },
      [](auto& s) { s.Value.PasswordGeneration.reset(); },
      [](auto& s) { s.Value.V = 2; },
      [](auto& s) { s.Value.TransactionDigest->pop_back(); },
      [](auto& s) { s.Value.RelaxationExpiresAt = 9007199254740992ULL; },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    SignedPolicyStateSnapshot s = SignedPending();
    refused[i](s);
    EXPECT_FALSE(validSignedPolicySnapshot(s)) << i;
  }
}

TEST(PolicyState, AcknowledgementDigestAndMatching) {
  const HostPolicyAck ack = Ack();
  auto digest = HostPolicyAckDigest(ack);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->size(), 43u);
  // The signature is inside the digest.
  HostPolicyAck resigned = ack;
  resigned.ConnectorSigBase64 = std::string(golden::kSetSig);
  EXPECT_NE(*HostPolicyAckDigest(resigned), *digest);
  for (std::string sig : {std::string(), std::string("AAAA"), ack.ConnectorSigBase64 + "AA"}) {
    HostPolicyAck bad = ack;
    bad.ConnectorSigBase64 = sig;
    EXPECT_TRUE(Is(HostPolicyAckDigest(bad).error(), ErrPolicyUnavailable())) << sig;
  }
  HostPolicyAck zero = ack;
  zero.PasswordGeneration = 0;
  EXPECT_TRUE(HostPolicyAckBytes(zero).empty());
  EXPECT_FALSE(HostPolicyAckDigest(zero));

  EXPECT_TRUE(ackMatchesPolicySnapshot(false, ack, Pending()));
  EXPECT_FALSE(ackMatchesPolicySnapshot(true, ack, Pending()));
  EXPECT_TRUE(ackMatchesPolicySnapshot(true, ack, Effective()));
  EXPECT_FALSE(ackMatchesPolicySnapshot(true, resigned, Effective()));
  // A pending value whose ack carries the state digest of another revision.
  HostPolicyAck other = ack;
  PolicyStateSnapshot next = Pending();
  next.PolicyRevision = 11;
  other.PreparedStateDigest = *PolicyStateDigestText(next);
  EXPECT_FALSE(ackMatchesPolicySnapshot(false, other, Pending()));
  const std::function<void(PolicyStateSnapshot&)> mismatches[] = {
      [](auto& v) { v.AssociationGeneration = 4; },
      [](auto& v) { v.TransactionDigest.reset(); },
      [](auto& v) { v.RelaxationExpiresAt = *v.RelaxationExpiresAt + 1; },
      [](auto& v) { v.PasswordGeneration = 5; },
      [](auto& v) { v.KdfSaltBase64 = "CAgICAgICAgICAgICAgICA"; },
  };
  for (std::size_t i = 0; i < std::size(mismatches); ++i) {
    PolicyStateSnapshot v = Pending();
    mismatches[i](v);
    EXPECT_FALSE(ackMatchesPolicySnapshot(false, ack, v)) << i;
  }
}

using testing::FixedSecret;

TEST(PolicyState, SecretMatchesPolicy) {
  FixedSecret secret;
  secret.s.State = pairing::UnattendedSecretState::kPresent;
  secret.s.HostID = std::string(golden::kHostID);
  secret.s.PasswordGeneration = 4;
  secret.s.KDFSaltBase64 = std::string(golden::kSalt);
  secret.s.Token = "unattended:4:salt:true";
  EXPECT_TRUE(secretMatchesPolicy(&secret, "", Pending()));
  EXPECT_TRUE(secretMatchesPolicy(&secret, "unattended:4:salt:true", Pending()));
  EXPECT_FALSE(secretMatchesPolicy(&secret, "unattended:4:salt:truE", Pending()));
  EXPECT_EQ(secret.calls, 3);
  EXPECT_FALSE(secretMatchesPolicy(nullptr, "", Pending()));
  EXPECT_FALSE(secretMatchesPolicy(&secret, "", Required()));
  const std::function<void(pairing::UnattendedSecretSnapshot&)> refused[] = {
      [](auto& s) { s.State = pairing::UnattendedSecretState::kAbsent; },
      [](auto& s) { s.HostID = "other"; },
      [](auto& s) { s.PasswordGeneration = 5; },
      [](auto& s) { s.KDFSaltBase64 = "CAgICAgICAgICAgICAgICA"; },
      [](auto& s) { s.Token.clear(); },
  };
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    FixedSecret changed;
    changed.s = secret.s;
    refused[i](changed.s);
    EXPECT_FALSE(secretMatchesPolicy(&changed, "", Pending())) << i;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
