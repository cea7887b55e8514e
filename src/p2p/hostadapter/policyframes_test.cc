#include "p2p/hostadapter/policyframes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "contract/contract.h"
#include "p2p/pairing/code.h"
#include "p2p/ruri/policystore.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::hostadapter {
namespace {

namespace golden = ruzozarcontrolv1::testing;
#include "p2p/hostadapter/testdata/policy_frames.inc"

std::string Rid(int n) { return encoding::Base64UrlEncode(Bytes(16, std::byte(0x80 + n))); }

Secret HostKey() {
  Bytes key = golden::Hex(golden::kConnectorSeedHex);
  const Bytes pub = golden::Hex(golden::kConnectorPubHex);
  key.insert(key.end(), pub.begin(), pub.end());
  return Secret(ByteView(key));
}

class PolicyFramesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.host = std::string(golden::kHostID);
    f.channel = std::string(golden::kChannel);
    f.a = 3;
    f.r = 9;
    f.priv = std::make_shared<const Secret>(HostKey());
    f.frameKeys.emplace(std::string(golden::kKid), golden::Hex(golden::kServerPubHex));
    f.policyKeys = f.frameKeys;
    f.verifier = *ruri::PinnedPolicySnapshotVerifier::New(f.policyKeys);
    f.urls = {"https://account.example.test/reauth"};
    f.now = [this] { return now; };
    f.random_id = [this]() -> Result<std::string> { return Rid(next++); };
  }
  // Each builder call draws its ids from the start of the sequence.
  template <class F>
  auto Fresh(F&& call) {
    next = 0;
    return call();
  }
  pairing::UnattendedSecretSnapshot SecretOf(pairing::UnattendedSecretState state, std::uint64_t generation) const {
    pairing::UnattendedSecretSnapshot s;
    s.State = state;
    s.HostID = std::string(golden::kHostID);
    s.PasswordGeneration = generation;
    if (state == pairing::UnattendedSecretState::kPresent) s.KDFSaltBase64 = std::string(golden::kSalt);
    return s;
  }
  ruri::PolicyAvailability Required() const {
    ruri::PolicyAvailability a;
    a.Status = ruri::PolicyStatus::kReadyRequired;
    ruri::PolicyStateSnapshot v{std::string(golden::kHostID), 3, 9};
    v.V = 1;
    v.State = "required";
    v.TwoFactorRequired = true;
    v.SecondFactor = "host-code";
    a.Snapshot = ruri::SignedPolicyStateSnapshot{v, std::string(golden::kKid), "sig"};
    a.StateDigest = *ruri::PolicyStateDigestText(v);
    a.ProcessObservationGeneration = 1;
    return a;
  }
  ruzozarcontrolv1::HostPasswordObservation PresentObservation() const {
    ruzozarcontrolv1::HostPasswordObservation o;
    o.PasswordGeneration = 4;
    o.KdfSaltBase64 = std::string(golden::kSalt);
    return o;
  }

  policyFrames f;
  std::int64_t now = static_cast<std::int64_t>(golden::kNow);
  int next = 0;
};

using pairing::UnattendedSecretState;

TEST_F(PolicyFramesTest, BuildersWriteTheFramesTheLayoutsGive) {
  struct Row {
    const char* name;
    std::function<Result<policyRequest>()> build;
    std::string_view want;
    std::string want_id;
    std::optional<std::string> digest;
    bool absent;
  };
  const Row rows[] = {
      {"set", [&] { return f.observation(SecretOf(UnattendedSecretState::kPresent, 4)).transform([](auto o) { return o.request; }); },
       kObservationSet, Rid(1), std::string(kFramesPresentDigest), false},
      {"absent", [&] { return f.observation(SecretOf(UnattendedSecretState::kAbsent, 5)).transform([](auto o) { return o.request; }); },
       kObservationAbsent, Rid(1), std::string(kFramesAbsentDigest), true},
      {"metadata", [&] { return f.metadata(Required(), "linux", "B\u00fcro <lab> & co", {"rdp", "vnc"}); }, kMetadata, Rid(1),
       std::string(kFramesMetadataDigest), false},
      {"tighten", [&] { return f.tighten(SecretOf(UnattendedSecretState::kAbsent, 5)); }, kTighten, Rid(2), std::nullopt, false},
      {"challenge request", [&] { return f.challengeRequest(kFramesPresentDigest); }, kChallengeRequest, Rid(0),
       std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto request = Fresh(row.build);
    ASSERT_TRUE(request) << request.error().Text();
    EXPECT_EQ(request->raw, row.want);
    EXPECT_EQ(request->requestID, row.want_id);
    EXPECT_EQ(request->observationDigest, row.digest);
    EXPECT_EQ(request->absent, row.absent);
  }
}

TEST_F(PolicyFramesTest, EveryBuilderAndCheckerHoldsToTheClockRange) {
  const std::int64_t top = static_cast<std::int64_t>(kLatestFrameSecond);
  ASSERT_EQ(static_cast<std::uint64_t>(top), (std::uint64_t{1} << 53) - 61);
  std::vector<std::pair<const char*, std::function<Status()>>> calls = {
      {"observation", [&] { return f.observation(SecretOf(UnattendedSecretState::kPresent, 4)).transform([](auto) {}); }},
      {"metadata", [&] { return f.metadata(Required(), "linux", "h", {"rdp"}).transform([](auto) {}); }},
      {"tighten", [&] { return f.tighten(SecretOf(UnattendedSecretState::kAbsent, 5)).transform([](auto) {}); }},
      {"challenge request", [&] { return f.challengeRequest(kFramesPresentDigest).transform([](auto) {}); }},
      {"result", [&] { return f.result(kResultStoredSet, "required", policyRequest{}).err; }},
      {"state", [&] { return f.state(kStateRequired9, 0, 0, nullptr).transform([](auto) {}); }},
      {"challenge", [&] { return f.challenge(kChallenge, PresentObservation()).err; }},
      {"reauth", [&] { return f.reauth(kReauthStart, ruzozarcontrolv1::kKindReauthStart, {}).err; }},
  };
  for (const auto& [name, call] : calls) {
    for (std::int64_t t : {std::int64_t{0}, top + 1, top + 1000}) {
      SCOPED_TRACE(std::string(name) + " at " + std::to_string(t));
      now = t;
      Status s = call();
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), ErrServerAgreementRequired())) << s.error().Text();
    }
  }
  // At the last second the builders still work, and the frame expires at 2^53 - 1.
  now = top;
  auto request = f.observation(SecretOf(UnattendedSecretState::kPresent, 4));
  ASSERT_TRUE(request) << request.error().Text();
  EXPECT_NE(request->request.raw.find("\"expiresAt\":9007199254740991"), std::string::npos);
  EXPECT_EQ(request->value.ExpiresAt, ruzozarcontrolv1::kMaxSafeInteger);
  for (const auto& [name, call] : calls) {
    if (std::string_view(name) == "result") break;  // the service's frames below have expired by then
    SCOPED_TRACE(name);
    EXPECT_TRUE(call());
  }
}

TEST_F(PolicyFramesTest, ObservationsAndTightenRefuseSecretsTheyCannotReport) {
  struct Row {
    const char* name;
    pairing::UnattendedSecretSnapshot secret;
    bool observation_ok;
    bool tighten_ok;
  };
  pairing::UnattendedSecretSnapshot other = SecretOf(UnattendedSecretState::kAbsent, 5);
  other.HostID = "someone-else";
  const Row rows[] = {
      {"present", SecretOf(UnattendedSecretState::kPresent, 4), true, false},
      {"absent", SecretOf(UnattendedSecretState::kAbsent, 5), true, true},
      {"unavailable", SecretOf(UnattendedSecretState::kUnavailable, 4), false, false},
      {"generation 0", SecretOf(UnattendedSecretState::kAbsent, 0), false, false},
      {"other host", other, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto o = f.observation(row.secret);
    EXPECT_EQ(o.has_value(), row.observation_ok);
    if (!o) {
      EXPECT_TRUE(Is(o.error(), ErrServerAgreementRequired()));
    }
    auto t = f.tighten(row.secret);
    EXPECT_EQ(t.has_value(), row.tighten_ok);
    if (!t) {
      EXPECT_TRUE(Is(t.error(), ErrServerAgreementRequired()));
    }
  }
}

TEST_F(PolicyFramesTest, MetadataNeedsAnAvailabilityThatProjects) {
  struct Row {
    const char* name;
    std::function<void(ruri::PolicyAvailability&)> edit;
  };
  const Row rows[] = {
      {"pending off", [](ruri::PolicyAvailability& a) { a.Status = ruri::PolicyStatus::kPendingOff; }},
      {"unavailable", [](ruri::PolicyAvailability& a) { a.Status = ruri::PolicyStatus::kUnavailable; }},
      {"no snapshot", [](ruri::PolicyAvailability& a) { a.Snapshot.reset(); }},
      {"digest of another value", [](ruri::PolicyAvailability& a) { a.StateDigest = std::string(kFramesPresentDigest); }},
      {"ready off over a required value", [](ruri::PolicyAvailability& a) { a.Status = ruri::PolicyStatus::kReadyOff; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ruri::PolicyAvailability a = Required();
    row.edit(a);
    auto m = f.metadata(a, "linux", "h", {});
    ASSERT_FALSE(m);
    EXPECT_TRUE(Is(m.error(), ErrServerAgreementRequired()));
  }
}

TEST_F(PolicyFramesTest, TwoFramesInARowDifferInRequestIdAndNonce) {
  f.random_id = nullptr;
  auto first = f.observation(SecretOf(UnattendedSecretState::kPresent, 4));
  auto second = f.observation(SecretOf(UnattendedSecretState::kPresent, 4));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->request.requestID, second->request.requestID);
  EXPECT_NE(first->value.Nonce, second->value.Nonce);
  EXPECT_EQ(first->request.requestID.size(), 22u);
}

TEST_F(PolicyFramesTest, ResultRevisionFollowsWhatTheRequestChanges) {
  const policyRequest set{"", Rid(1), std::string(ruzozarcontrolv1::kKindPasswordObservation),
                          std::string(kFramesPresentDigest), false};
  const policyRequest absent{"", Rid(1), std::string(ruzozarcontrolv1::kKindPasswordObservation),
                             std::string(kFramesAbsentDigest), true};
  const policyRequest tighten{"", Rid(2), std::string(ruzozarcontrolv1::kKindTighten), std::nullopt, false};
  policyRequest other_id = set;
  other_id.requestID = Rid(5);
  struct Row {
    const char* name;
    std::string_view frame;
    policyRequest request;
    std::string_view state;
    bool ok;
    std::string_view outcome;
  };
  const Row rows[] = {
      {"present report keeps r", kResultStoredSet, set, "required", true, "stored"},
      {"conflict on a present report", kResultConflictSet, set, "effective-off", true, "conflict"},
      {"absent report under OFF moves to r + 1", kResultStoredAbsentNext, absent, "effective-off", true, "stored"},
      {"absent report under REQUIRED must keep r", kResultStoredAbsentNext, absent, "required", false, "stored"},
      {"tighten moves to r + 1", kResultStoredTighten, tighten, "effective-off", true, "stored"},
      {"answer to another request", kResultStoredSet, other_id, "required", false, "stored"},
      {"answer echoing another digest", kResultStoredSet, absent, "required", false, "stored"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    policyFrames::Checked c = f.result(row.frame, row.state, row.request);
    EXPECT_EQ(c.err.has_value(), row.ok) << (c.err ? "" : c.err.error().Text());
    EXPECT_EQ(c.result.Outcome, row.outcome);  // decoded even when refused
  }
  // A frame of another kind is refused with the fixed error, not the contract's.
  policyFrames::Checked wrong = f.result(kStateRequired9, "required", set);
  ASSERT_FALSE(wrong.err);
  EXPECT_TRUE(Is(wrong.err.error(), ErrServerAgreementRequired()));
}

TEST_F(PolicyFramesTest, StateBindsHostGenerationAndRevision) {
  // The snapshot's own contract check needs the contract set (the program loads it first).
  ASSERT_TRUE(contract::InitializeContracts());
  struct Row {
    const char* name;
    std::string_view frame;
    std::uint64_t a, r;
    bool ok;
    bool fixed_error;
  };
  const Row rows[] = {
      {"any", kStateRequired9, 0, 0, true, false},
      {"exact", kStateRequired9, 3, 9, true, false},
      {"other revision", kStateRequired9, 3, 10, false, true},
      {"other generation, any asked", kStateRequired10Assoc4, 0, 0, true, false},
      {"other generation", kStateRequired10Assoc4, 3, 0, false, true},
      {"other host, signature good", kStateOtherHost, 0, 0, false, false},
      {"not a state", kChallenge, 0, 0, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = f.state(row.frame, row.a, row.r, nullptr);
    ASSERT_EQ(s.has_value(), row.ok) << (s ? "" : s.error().Text());
    if (!s && row.fixed_error) {
      EXPECT_TRUE(Is(s.error(), ErrServerAgreementRequired())) << s.error().Text();
    }
  }
  const Error mine = Error::New("check refused");
  auto checked = f.state(kStateRequired9, 0, 0, [&](const ruri::SignedPolicyStateSnapshot&) -> Status { return Fail(mine); });
  ASSERT_FALSE(checked);
  EXPECT_TRUE(Is(checked.error(), mine));
  // A verifier holding another key refuses the snapshot whose frame signature is good.
  f.verifier = *ruri::PinnedPolicySnapshotVerifier::New({{std::string(golden::kKid), golden::Hex(golden::kConnectorPubHex)}});
  EXPECT_FALSE(f.state(kStateRequired9, 0, 0, nullptr));
}

TEST_F(PolicyFramesTest, ChallengeMustAnswerTheObservationSent) {
  policyFrames::Challenged ok = f.challenge(kChallenge, PresentObservation());
  ASSERT_TRUE(ok.err) << ok.err.error().Text();
  EXPECT_EQ(ok.transaction.ChallengeDigestBase64, kFramesChallengeDigest);
  EXPECT_EQ(ok.transaction.ChallengeID, golden::kChallengeID);
  EXPECT_EQ(ok.transaction.ExpiresAt, golden::kNow + 60);
  EXPECT_TRUE(ok.transaction.ReauthBindingDigestBase64.empty());
  ruzozarcontrolv1::HostPasswordObservation no_salt = PresentObservation();
  no_salt.KdfSaltBase64.reset();
  struct Row {
    const char* name;
    std::string_view frame;
    ruzozarcontrolv1::HostPasswordObservation sent;
  };
  const Row rows[] = {
      {"other generation", kChallengeOtherGeneration, PresentObservation()},
      {"other salt", kChallengeOtherSalt, PresentObservation()},
      {"observation without salt", kChallenge, no_salt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    policyFrames::Challenged c = f.challenge(row.frame, row.sent);
    ASSERT_FALSE(c.err);
    EXPECT_TRUE(Is(c.err.error(), ErrServerAgreementRequired())) << c.err.error().Text();
    EXPECT_EQ(c.transaction.ChallengeID, golden::kChallengeID);  // still handed back
  }
  // One that desires two-factor never reaches the checks: the contract refuses it as it decodes.
  policyFrames::Challenged desired = f.challenge(kChallengeDesiresTwoFactor, PresentObservation());
  ASSERT_FALSE(desired.err);
  EXPECT_TRUE(Is(desired.err.error(), ErrServerAgreementRequired()));
  // Bound to the revision: a challenge for r = 9 fails once the frames sit at 10.
  f.r = 10;
  EXPECT_FALSE(f.challenge(kChallenge, PresentObservation()).err);
}

TEST_F(PolicyFramesTest, ReauthChecksTheKindAsked) {
  const policyTransaction tx{std::string(golden::kChallengeID), std::string(kFramesChallengeDigest), "", golden::kNow + 60};
  policyFrames::Reauth start = f.reauth(kReauthStart, ruzozarcontrolv1::kKindReauthStart, tx);
  EXPECT_TRUE(start.err) << start.err.error().Text();
  auto body = bodyOf<SignedHostPolicyReauthStart>(start.value);
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->Value.AuthorizationURL, kFramesAuthorizationURL);
  EXPECT_TRUE(f.reauth(kReauthReady, ruzozarcontrolv1::kKindReauthReady, tx).err);
  policyFrames::Reauth wrong = f.reauth(kReauthReady, ruzozarcontrolv1::kKindReauthStart, tx);
  ASSERT_FALSE(wrong.err);
  EXPECT_TRUE(Is(wrong.err.error(), ErrServerAgreementRequired()));
  policyTransaction other = tx;
  other.ChallengeDigestBase64 = std::string(kFramesPresentDigest);
  EXPECT_FALSE(f.reauth(kReauthStart, ruzozarcontrolv1::kKindReauthStart, other).err);
  f.urls = {"https://elsewhere.example.test/"};
  EXPECT_FALSE(f.reauth(kReauthStart, ruzozarcontrolv1::kKindReauthStart, tx).err);
}

TEST_F(PolicyFramesTest, ConnectorSignerRefusesAKeyOfTheWrongLength) {
  connectorSigner short_key(std::make_shared<const kiv::Secret>(ByteView(golden::Hex(golden::kConnectorSeedHex))));
  auto sig = short_key.Sign(AsBytes("x"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(Is(sig.error(), ErrServerAgreementRequired()));
  connectorSigner good(f.priv);
  auto ok = good.Sign(AsBytes("x"));
  ASSERT_TRUE(ok);
  EXPECT_TRUE(crypto::Ed25519Verify(golden::Hex(golden::kConnectorPubHex), AsBytes("x"), *ok));
  EXPECT_EQ(pairing::DeriveHostID(golden::Hex(golden::kConnectorPubHex)), golden::kHostID);
}

}  // namespace
}  // namespace kiv::p2p::hostadapter
