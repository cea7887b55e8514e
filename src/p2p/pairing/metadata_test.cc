#include "p2p/pairing/metadata.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/pairing/factor_testing.h"
#include "p2p/pairing/metadata_testing.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/preflight.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {

using ruzozarwirev3::AssociatedHostPayloadV3;
using ruzozarwirev3::UnattendedPreflightSetupV3;

namespace {

using namespace testing;  // NOLINT
using ruzozarwirev3::UnattendedHostMetadata;
using ruzozarwirev3::UnattendedHostMetadataFrameV3;

constexpr std::uint64_t kSetupExpiry = kIssued + 300;

// One unattended factor attempt with the session's preflight setup and the metadata the host
// signs for it.
struct Session {
  Host h{true};
  UnattendedPreflightSetupV3 setup;
  UnattendedHostMetadata meta;

  Session() {
    setup.V = 3;
    setup.SID = h.binding.SID;
    setup.AttemptIDBase64 = h.binding.AttemptIDBase64;
    setup.Principal = h.binding.Principal;
    setup.HostID = h.binding.HostID;
    setup.Target = "rdp";
    setup.AssociationGeneration = 7;
    setup.PolicyRevision = 9;
    setup.SecondFactor = "unattended-password";
    setup.PasswordGeneration = 3;
    setup.KDFSaltBase64 = kSalt;
    setup.IssuedAt = kIssued - 10;
    setup.ExpiresAt = kSetupExpiry;
    meta.V = 1;
    meta.ContextDigestBase64 = B64(crypto::Sha256(*ConnectFactorContextBytes(h.challenge.Context)));
    meta.HostPayload = {3, "associated", h.binding.HostID, "1.4.0", "linux", "lab-box", {"rdp", "vnc"},
                        {false, 9, 7, "unattended-password", 3, kSalt}};
    SignWith(h.key);
  }
  void SignWith(const crypto::Ed25519KeyPair& signer) {
    meta.ConnectorSigBase64 = B64(Bytes(64));  // the signed bytes leave the signature out, but its shape is checked
    auto bytes = ruzozarwirev3::UnattendedMetadataBytes(meta);
    ASSERT_TRUE(bytes) << bytes.error().Text();
    meta.ConnectorSigBase64 = B64(*crypto::Ed25519Sign(signer.secret_key, *bytes));
  }
  std::string Frame() const {
    auto m = ruzozarwirev3::internal::Checked("unattended-host-metadata-v3", UnattendedHostMetadataFrameV3{meta});
    EXPECT_TRUE(m) << m.error().Text();
    return m ? *ruzozarwirev3::Encode(*m) : std::string();
  }
  // A client that has confirmed the factor, with the session's setup as its route.
  std::unique_ptr<ConnectFactorClient> Confirmed(Time now, bool route = true) {
    auto c = ConnectFactorClient::NewUnattendedFactorClient(AsBytes(kUnattendedPassword), h.challenge, h.binding, 3,
                                                            kSalt, h.key.public_key, now);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_TRUE(h.Confirm(**c, now));
    if (route) FactorMetadataRouteForTest::Attach(**c, setup);
    return std::move(*c);
  }
};

TEST(UnattendedMetadata, VerifiedOnceAndConsumedOnce) {
  Session s;
  const Time now = At(kIssued + 5);
  auto client = s.Confirmed(now);
  auto receipt = client->VerifyUnattendedMetadataAt(s.Frame(), now);
  ASSERT_TRUE(receipt);
  EXPECT_EQ(client->Stage(), ConnectFactorStage::kConfirmed);
  // The route is spent: a second verification fails and ends the client.
  EXPECT_FALSE(client->VerifyUnattendedMetadataAt(s.Frame(), now));
  EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);

  // The receipt outlives the client and hands out the payload once, across its copies.
  client.reset();
  UnattendedMetadataReceipt copy = *receipt;
  auto payload = copy.Consume(now + 1s);
  ASSERT_TRUE(payload);
  EXPECT_EQ(*payload, s.meta.HostPayload);
  auto again = receipt->Consume(now + 1s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), ErrPairingFailed()));
  EXPECT_FALSE(UnattendedMetadataReceipt().Consume(now));
}

TEST(UnattendedMetadata, ClientsOfTheConstructorsHaveNoRouteAndRefuse) {
  Session s;
  const Time now = At(kIssued + 5);
  auto client = s.Confirmed(now, /*route=*/false);
  ASSERT_EQ(client->Stage(), ConnectFactorStage::kConfirmed);
  auto receipt = client->VerifyUnattendedMetadataAt(s.Frame(), now);
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(Is(receipt.error(), ErrPairingFailed()));
  EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
}

TEST(UnattendedMetadata, OnlyAConfirmedUnattendedFactorAcceptsMetadata) {
  const Time now = At(kIssued + 5);
  {
    Session s;  // fresh
    auto c = *ConnectFactorClient::NewUnattendedFactorClient(AsBytes(kUnattendedPassword), s.h.challenge,
                                                             s.h.binding, 3, kSalt, s.h.key.public_key, now);
    FactorMetadataRouteForTest::Attach(*c, s.setup);
    EXPECT_FALSE(c->VerifyUnattendedMetadataAt(s.Frame(), now));
    EXPECT_EQ(c->Stage(), ConnectFactorStage::kFailed);
  }
  {
    Session s;  // keyed
    auto c = *ConnectFactorClient::NewUnattendedFactorClient(AsBytes(kUnattendedPassword), s.h.challenge,
                                                             s.h.binding, 3, kSalt, s.h.key.public_key, now);
    auto a = c->MessageAAt(now);
    ASSERT_TRUE(c->ConsumeBAt(now, s.h.AnswerA(*a)));
    FactorMetadataRouteForTest::Attach(*c, s.setup);
    EXPECT_FALSE(c->VerifyUnattendedMetadataAt(s.Frame(), now));
    EXPECT_EQ(c->Stage(), ConnectFactorStage::kFailed);
    EXPECT_FALSE(c->HoldsSecretsForTest());
  }
  {
    // A confirmed host-code factor, metadata signed over its context.
    Session s;
    Host code;
    auto c = *code.Client("1K3MQ8ZP4X0D", now);
    ASSERT_TRUE(code.Confirm(*c, now));
    FactorMetadataRouteForTest::Attach(*c, s.setup);
    s.meta.ContextDigestBase64 = B64(crypto::Sha256(*ConnectFactorContextBytes(code.challenge.Context)));
    s.SignWith(code.key);
    EXPECT_FALSE(c->VerifyUnattendedMetadataAt(s.Frame(), now));
    EXPECT_EQ(c->Stage(), ConnectFactorStage::kFailed);
  }
  {
    // The context's window has closed by the time the metadata arrives.
    Session s;
    auto c = s.Confirmed(now);
    EXPECT_FALSE(c->VerifyUnattendedMetadataAt(s.Frame(), At(kIssued + 60)));
    EXPECT_EQ(c->Stage(), ConnectFactorStage::kFailed);
  }
}

TEST(UnattendedMetadata, FramesThatDoNotBindToTheFactorAndSetupAreRefused) {
  struct Case {
    std::string name;
    void (*change)(Session&);
  };
  const Case cases[] = {
      {"digest of another attempt's context",
       [](Session& s) {
         Host other(true);
         other.challenge.Context.Unattended->AttemptIDBase64 = B64(Bytes(16, std::byte{9}));
         s.meta.ContextDigestBase64 = B64(crypto::Sha256(*ConnectFactorContextBytes(other.challenge.Context)));
         s.SignWith(s.h.key);
       }},
      {"targets without the setup's target",
       [](Session& s) {
         s.meta.HostPayload.Targets = {"vnc"};
         s.SignWith(s.h.key);
       }},
      {"another association generation",
       [](Session& s) {
         s.meta.HostPayload.AccessPolicy.AssociationGeneration = 8;
         s.SignWith(s.h.key);
       }},
      {"another password generation",
       [](Session& s) {
         s.meta.HostPayload.AccessPolicy.PasswordGeneration = 4;
         s.SignWith(s.h.key);
       }},
      {"another salt",
       [](Session& s) {
         s.meta.HostPayload.AccessPolicy.KdfSaltBase64 = B64(Bytes(16, std::byte{7}));
         s.SignWith(s.h.key);
       }},
      {"another host id, in the setup as in the payload",
       [](Session& s) {
         const std::string other = DeriveHostID(KeyFromSeed(0x55).public_key);
         s.meta.HostPayload.HostID = other;
         s.setup.HostID = other;
         s.SignWith(s.h.key);
       }},
      {"signed by another key", [](Session& s) { s.SignWith(KeyFromSeed(0x55)); }},
      {"changed after signing", [](Session& s) { s.meta.HostPayload.HostName = "other-box"; }},
      {"a signature of zeros", [](Session& s) { s.meta.ConnectorSigBase64 = B64(Bytes(64)); }},
  };
  for (const Case& c : cases) {
    Session s;
    c.change(s);
    const Time now = At(kIssued + 5);
    auto client = s.Confirmed(now);
    const std::string frame = s.Frame();
    auto receipt = client->VerifyUnattendedMetadataAt(frame, now);
    EXPECT_FALSE(receipt) << c.name;
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed) << c.name;
  }
  // Bytes that are no metadata frame at all.
  for (const std::string& frame : {std::string("{}"), std::string("not json"),
                                   std::string(R"({"v":3,"type":"session-cancel-v3"})")}) {
    Session s;
    auto client = s.Confirmed(At(kIssued + 5));
    EXPECT_FALSE(client->VerifyUnattendedMetadataAt(frame, At(kIssued + 5))) << frame;
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed) << frame;
  }
}

TEST(UnattendedMetadata, PayloadAgainstSetupTable) {
  struct Case {
    std::string name;
    void (*change)(AssociatedHostPayloadV3&, UnattendedPreflightSetupV3&);
    bool ok;
  };
  const Case cases[] = {
      {"as the host sends it", [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3&) {}, true},
      {"the setup's target among several",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.Targets = {"vnc", "stream", "rdp"}; }, true},
      {"two factors required",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.AccessPolicy.TwoFactorRequired = true; },
       false},
      {"another second factor",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.AccessPolicy.SecondFactor = "host-code"; },
       false},
      {"no password generation",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.AccessPolicy.PasswordGeneration.reset(); },
       false},
      {"no salt",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.AccessPolicy.KdfSaltBase64.reset(); }, false},
      {"target missing", [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.Targets = {"vnc"}; }, false},
      {"no targets", [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.Targets.clear(); }, false},
      {"version 2", [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.V = 2; }, false},
      {"not associated",
       [](AssociatedHostPayloadV3& p, UnattendedPreflightSetupV3&) { p.AssociationState = "unassociated"; }, false},
      {"another host", [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3& s) { s.HostID[0] = 'z'; }, false},
      {"another policy revision",
       [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3& s) { s.PolicyRevision = 10; }, false},
      {"another association generation",
       [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3& s) { s.AssociationGeneration = 6; }, false},
      {"another password generation",
       [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3& s) { s.PasswordGeneration = 2; }, false},
      {"another salt text", [](AssociatedHostPayloadV3&, UnattendedPreflightSetupV3& s) { s.KDFSaltBase64 += "A"; },
       false},
  };
  for (const Case& c : cases) {
    Session s;
    AssociatedHostPayloadV3 payload = s.meta.HostPayload;
    c.change(payload, s.setup);
    EXPECT_EQ(metadataPayloadMatches(payload, s.setup), c.ok) << c.name;
  }
}

TEST(UnattendedMetadata, ConsumeFallsWithinTheContextAndBeforeTheSetupsDeadline) {
  struct Case {
    std::string name;
    std::uint64_t setup_expiry;
    std::uint64_t consume_at;
    bool ok;
  };
  const Case cases[] = {
      {"inside both", kSetupExpiry, kIssued + 59, true},
      {"at the context's expiry", kSetupExpiry, kIssued + 60, false},
      {"one second before the setup's deadline", kIssued + 30, kIssued + 29, true},
      {"at the setup's deadline", kIssued + 30, kIssued + 30, false},
  };
  for (const Case& c : cases) {
    Session s;
    s.setup.ExpiresAt = c.setup_expiry;
    auto client = s.Confirmed(At(kIssued + 5));
    auto receipt = client->VerifyUnattendedMetadataAt(s.Frame(), At(kIssued + 5));
    ASSERT_TRUE(receipt) << c.name;
    EXPECT_EQ(bool(receipt->Consume(At(c.consume_at))), c.ok) << c.name;
    // Spent either way, even by a call that failed its time checks.
    EXPECT_FALSE(receipt->Consume(At(kIssued + 6))) << c.name;
  }
  {
    // Half a second before the setup's deadline is still before it.
    Session s;
    s.setup.ExpiresAt = kIssued + 30;
    auto client = s.Confirmed(At(kIssued + 5));
    auto receipt = client->VerifyUnattendedMetadataAt(s.Frame(), At(kIssued + 5));
    ASSERT_TRUE(receipt);
    EXPECT_TRUE(receipt->Consume(At(kIssued + 29) + 500ms));
  }
}

TEST(UnattendedMetadata, CopiesUsedFromSeveralTasksConsumeOnce) {
  Session s;
  auto client = s.Confirmed(At(kIssued + 5));
  auto receipt = client->VerifyUnattendedMetadataAt(s.Frame(), At(kIssued + 5));
  ASSERT_TRUE(receipt);
  std::atomic<int> given{0};
  std::vector<std::thread> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.emplace_back([copy = *receipt, &given] {
      if (copy.Consume(At(kIssued + 6))) ++given;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(given.load(), 1);
}

}  // namespace
}  // namespace kiv::p2p::pairing
