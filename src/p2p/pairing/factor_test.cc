#include "p2p/pairing/factor.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/pairing/factor_testing.h"

using namespace std::chrono_literals;

namespace kiv::p2p::pairing {

using ruzozarwirev3::ConnectFactorPakeA;
using ruzozarwirev3::ConnectFactorPakeB;

namespace {

using namespace testing;  // NOLINT
using ruzozarwirev3::UnattendedFactorContext;

TEST(ConnectFactor, HostCodeAndUnattendedPasswordLegsConfirm) {
  for (bool unattended : {false, true}) {
    Host h(unattended);
    const Time now = At(kIssued + 1);
    auto c = unattended ? ConnectFactorClient::NewUnattendedFactorClient(AsBytes(kUnattendedPassword), h.challenge,
                                                                          h.binding, 3, kSalt, h.key.public_key, now)
                        : h.Client("1K3M-Q8ZP-4X0D", now);
    ASSERT_TRUE(c) << unattended;
    auto a = (*c)->MessageAAt(now);
    ASSERT_TRUE(a);
    EXPECT_TRUE(ValidConnectFactorMessage(*a));
    auto confirm_a = (*c)->ConsumeBAt(now + 1s, h.AnswerA(*a));
    ASSERT_TRUE(confirm_a);
    EXPECT_EQ(confirm_a->Type, "confirm-a");
    EXPECT_EQ(confirm_a->Mac, B64(ConfirmationMAC(h.kca, h.t.View())));
    ASSERT_TRUE((*c)->VerifyConfirmBAt(now + 2s, h.ConfirmB(h.kcb)));
    EXPECT_EQ((*c)->Stage(), ConnectFactorStage::kConfirmed);
    EXPECT_FALSE((*c)->HoldsSecretsForTest());
    // A confirmed client turns failed on any further leg.
    EXPECT_FALSE((*c)->MessageAAt(now + 3s));
    EXPECT_EQ((*c)->Stage(), ConnectFactorStage::kFailed);
  }
}

TEST(ConnectFactor, TypedCodeTable) {
  struct Case {
    std::string typed;
    bool ok;
  };
  const Case cases[] = {
      {"1K3MQ8ZP4X0D", true},
      {"lk3m-q8zp-4xod", true},  // l for 1, o for 0, lower case, hyphens
      {"ik3m-q8zp-4xOd", true},
      {std::string(53, '-') + "1K3MQ8ZP4X0D", false},  // 65 bytes
      {"1K3M Q8ZP4X0D", false},
      {"1K3MQ8ZP4XUD", false},
      {"1K3MQ8ZP4X0\xC3\x89", false},
      {"1K3MQ8ZP4X0", false},    // 11 symbols
      {"1K3MQ8ZP4X0DD", false},  // 13
      {"2K3MQ8ZP4X0D", false},   // a code shown for another rendezvous
  };
  Host h;
  for (const Case& c : cases) {
    auto client = h.Client(c.typed, At(kIssued));
    ASSERT_EQ(bool(client), c.ok) << c.typed;
    if (!c.ok) {
      EXPECT_TRUE(Is(client.error(), ErrPairingFailed()));
      continue;
    }
    auto a = (*client)->MessageAAt(At(kIssued));
    ASSERT_TRUE((*client)->ConsumeBAt(At(kIssued), h.AnswerA(*a)));
    EXPECT_TRUE((*client)->VerifyConfirmBAt(At(kIssued), h.ConfirmB(h.kcb))) << c.typed;
  }
}

TEST(ConnectFactor, LivenessIsTheContextsWindowOfAtMostSixtySeconds) {
  struct Case {
    std::uint64_t lifetime;
    std::uint64_t at;  // seconds after issuance
    bool ok;
  };
  const Case cases[] = {{60, 0, true}, {60, 59, true}, {60, 60, false}, {61, 0, false}, {30, 30, false}};
  for (const Case& c : cases) {
    Host h(false, c.lifetime);
    const Time now = At(kIssued + c.at);
    EXPECT_EQ(bool(VerifyConnectFactorChallenge(h.challenge, h.binding, h.key.public_key, 0, "", now)), c.ok)
        << c.lifetime << " " << c.at;
  }
  // One second before issuance is not live either.
  Host h;
  EXPECT_FALSE(VerifyConnectFactorChallenge(h.challenge, h.binding, h.key.public_key, 0, "", At(kIssued - 1)));
  // A leg at the expiry fails the client, even a correct confirm-b.
  auto c = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
  auto a = c->MessageAAt(At(kIssued + 10));
  ASSERT_TRUE(c->ConsumeBAt(At(kIssued + 59), h.AnswerA(*a)));
  EXPECT_FALSE(c->VerifyConfirmBAt(At(kIssued + 60), h.ConfirmB(h.kcb)));
  EXPECT_EQ(c->Stage(), ConnectFactorStage::kFailed);
  EXPECT_FALSE(c->HoldsSecretsForTest());
}

TEST(ConnectFactor, ChallengeRefusals) {
  struct Case {
    std::string name;
    void (*change)(Host&);
  };
  const Case cases[] = {
      {"expiry a second after the setup deadline", [](Host& h) { h.binding.SetupExpiresAt = At(kIssued + 59); }},
      {"another session id", [](Host& h) { h.binding.SID = "ffffffffffffffffffffffffffffffff"; }},
      {"another principal", [](Host& h) { h.binding.Principal[0] = '9'; }},
      {"another target", [](Host& h) { h.binding.Target = "vnc"; }},
      {"signed by another key",
       [](Host& h) { h.Sign(KeyFromSeed(0x55)); }},
      {"signature not base64url", [](Host& h) { h.challenge.ConnectorSigBase64 = "**"; }},
      {"type other than challenge", [](Host& h) { h.challenge.Type = "pake-b"; }},
      {"route differs from the context", [](Host& h) { h.challenge.AttemptIDBase64 = B64(Bytes(16, std::byte{9})); }},
      {"v 2", [](Host& h) { h.challenge.V = 2; }},
      {"both forms", [](Host& h) { h.challenge.Context.Unattended = UnattendedFactorContext{}; }},
  };
  for (const Case& c : cases) {
    Host h;
    c.change(h);
    EXPECT_FALSE(VerifyConnectFactorChallenge(h.challenge, h.binding, h.key.public_key, 0, "", At(kIssued)))
        << c.name;
    EXPECT_FALSE(h.Client("1K3MQ8ZP4X0D", At(kIssued))) << c.name;
  }
  Host h;
  ASSERT_TRUE(VerifyConnectFactorChallenge(h.challenge, h.binding, h.key.public_key, 0, "", At(kIssued)));
  EXPECT_FALSE(VerifyConnectFactorChallenge(h.challenge, h.binding, h.key.public_key, 1, "", At(kIssued)));
  // Pinned to another host's key: its host id is not the context's.
  const auto other = KeyFromSeed(0x55);
  Host signed_by_other;
  signed_by_other.Sign(other);
  EXPECT_FALSE(VerifyConnectFactorChallenge(signed_by_other.challenge, signed_by_other.binding, other.public_key, 0,
                                            "", At(kIssued)));

  Host u(true);
  EXPECT_TRUE(VerifyConnectFactorChallenge(u.challenge, u.binding, u.key.public_key, 3, kSalt, At(kIssued)));
  EXPECT_FALSE(VerifyConnectFactorChallenge(u.challenge, u.binding, u.key.public_key, 4, kSalt, At(kIssued)));
  EXPECT_FALSE(VerifyConnectFactorChallenge(u.challenge, u.binding, u.key.public_key, 3, kSalt + "A", At(kIssued)));
  // The unattended constructor takes only the unattended form, the host-code one only the other.
  EXPECT_FALSE(ConnectFactorClient::NewUnattendedFactorClient(AsBytes(kUnattendedPassword), h.challenge, h.binding, 3,
                                                              kSalt, h.key.public_key, At(kIssued)));
  EXPECT_FALSE(u.Client("1K3MQ8ZP4X0D", At(kIssued)));
}

TEST(ConnectFactor, LegOrderAndBadPakeBEndTheClient) {
  struct Case {
    std::string name;
    void (*change)(ConnectFactorPakeB&);
  };
  const Case cases[] = {
      {"not a point", [](ConnectFactorPakeB& b) { b.PB = B64(*encoding::HexDecode(
                                                    "0200000000000000000000000000000000000000000000000000000000000000")); }},
      {"non-canonical", [](ConnectFactorPakeB& b) { b.PB = B64(*encoding::HexDecode(
                                                      "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f")); }},
      {"31 bytes", [](ConnectFactorPakeB& b) { b.PB = B64(Bytes(31)); }},
      {"another session", [](ConnectFactorPakeB& b) { b.SID = "ffffffffffffffffffffffffffffffff"; }},
      {"another purpose", [](ConnectFactorPakeB& b) { b.Purpose = std::string(kConnectUnattendedPurpose); }},
  };
  for (const Case& c : cases) {
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    auto a = client->MessageAAt(At(kIssued));
    ConnectFactorPakeB b = h.AnswerA(*a);
    c.change(b);
    EXPECT_FALSE(client->ConsumeBAt(At(kIssued), b)) << c.name;
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed) << c.name;
    EXPECT_FALSE(client->HoldsSecretsForTest()) << c.name;
  }
  {
    // Y = w*N + a point of order 2: Y - w*N has small order, so K is the identity.
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    ASSERT_TRUE(client->MessageAAt(At(kIssued)));
    const Point wn = *crypto::Ed25519ScalarMult(h.w, SpakeN());
    const Point order2 = *DecodeCanonicalPoint(
        *encoding::HexDecode("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
    // order2 is its own negative, so wn - order2 = wn + order2.
    auto b = h.Route<ConnectFactorPakeB>("pake-b");
    b.PB = B64(*crypto::Ed25519CurvePointSub(wn, order2));
    EXPECT_FALSE(client->ConsumeBAt(At(kIssued), b));
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
  }
  {
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    ASSERT_TRUE(client->MessageAAt(At(kIssued)));
    EXPECT_FALSE(client->MessageAAt(At(kIssued)));
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
  }
  {
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    ConnectFactorPakeA a = h.Route<ConnectFactorPakeA>("pake-a");
    a.PA = B64(*PublicValue(*MintScalar(), h.w, SpakeM()));
    EXPECT_FALSE(client->ConsumeBAt(At(kIssued), h.AnswerA(a)));  // before its own pake-a
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
  }
  {
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    auto a = client->MessageAAt(At(kIssued));
    ASSERT_TRUE(client->ConsumeBAt(At(kIssued), h.AnswerA(*a)));
    EXPECT_FALSE(client->VerifyConfirmBAt(At(kIssued), h.ConfirmB(h.kca)));  // KcA's MAC
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
  }
}

TEST(ConnectFactor, CancelFailsAndWipes) {
  Host h;
  auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
  auto a = client->MessageAAt(At(kIssued));
  ASSERT_TRUE(client->ConsumeBAt(At(kIssued), h.AnswerA(*a)));
  ASSERT_TRUE(client->HoldsSecretsForTest());
  client->Cancel();
  Cancel(nullptr);
  EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
  EXPECT_FALSE(client->HoldsSecretsForTest());
  EXPECT_FALSE(client->VerifyConfirmBAt(At(kIssued), h.ConfirmB(h.kcb)));
}

// Printed by testdata/spake2_vectors.py from the layout alone.
TEST(ConnectFactorContextBytes, BothFormsMatchTheIndependentScript) {
  EXPECT_EQ(encoding::HexEncode(*ConnectFactorContextBytes(Host(false).challenge.Context)),
      "15000000000000006b69762d636f6e6e6563742d666163746f722d7631200000000000000030313233343536373839616263"
      "6465663031323334353637383961626364656610000000000000000101010101010101010101010101010120000000000000"
      "00346b7665747470627a7238306b673167747a3535637a316b733934333134386d490000000000000030313233343536372d"
      "383961622d636465662d303132332d3435363738396162636465663a66656463626139382d373635342d333231302d666564"
      "632d626139383736353433323130030000000000000072647020000000000000000202020202020202020202020202020202"
      "0202020202020202020202020202020600000000000000736e61702d31050000000000000067656e2d311000000000000000"
      "030303030303030303030303030303030400000000000000314b334d0800000000000000000000006b49d200080000000000"
      "0000000000006b49d23c");
  EXPECT_EQ(encoding::HexEncode(*ConnectFactorContextBytes(Host(true).challenge.Context)),
      "19000000000000006b69762d636f6e6e6563742d756e617474656e6465642d76312000000000000000303132333435363738"
      "3961626364656630313233343536373839616263646566100000000000000001010101010101010101010101010101200000"
      "0000000000346b7665747470627a7238306b673167747a3535637a316b733934333134386d49000000000000003031323334"
      "3536372d383961622d636465662d303132332d3435363738396162636465663a66656463626139382d373635342d33323130"
      "2d666564632d6261393837363534333231300300000000000000726470200000000000000002020202020202020202020202"
      "020202020202020202020202020202020202020600000000000000736e61702d31050000000000000067656e2d3110000000"
      "0000000003030303030303030303030303030303080000000000000000000000000000031000000000000000a0a1a2a3a4a5"
      "a6a7a8a9aaabacadaeaf0800000000000000000000006b49d2000800000000000000000000006b49d23c");
}

TEST(ConnectFactor, CancelFromAnotherTaskEndsTheLegsWhereverTheyAre) {
  for (int round = 0; round < 3; ++round) {
    Host h;
    auto client = *h.Client("1K3MQ8ZP4X0D", At(kIssued));
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < round * 50; ++i) std::this_thread::yield();
      client->Cancel();
    });
    go.store(true);
    if (auto a = client->MessageAAt(At(kIssued))) {
      if (client->ConsumeBAt(At(kIssued), h.AnswerA(*a))) (void)client->VerifyConfirmBAt(At(kIssued), h.ConfirmB(h.kcb));
    }
    canceller.join();
    EXPECT_EQ(client->Stage(), ConnectFactorStage::kFailed);
    EXPECT_FALSE(client->HoldsSecretsForTest());
    EXPECT_FALSE(client->MessageAAt(At(kIssued)));
  }
}

TEST(ConnectFactorContextBytes, HostCodeFormHasThirteenFieldsWithTheRendezvousFramed) {
  Host h;
  const Bytes bytes = *ConnectFactorContextBytes(h.challenge.Context);
  // Walk the frames.
  std::size_t fields = 0;
  std::size_t at = 0;
  std::vector<Bytes> parts;
  while (at < bytes.size()) {
    ASSERT_LE(at + 8, bytes.size());
    std::uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    at += 8;
    ASSERT_LE(at + n, bytes.size());
    parts.emplace_back(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(at + n));
    at += n;
    ++fields;
  }
  ASSERT_EQ(fields, 13u);
  EXPECT_EQ(ToString(parts[0]), kConnectFactorPurpose);
  EXPECT_EQ(parts[2].size(), 16u);
  EXPECT_EQ(ToString(parts[10]), "1K3M");
  const std::string hex = encoding::HexEncode(bytes);
  EXPECT_NE(hex.find("0400000000000000" + encoding::HexEncode(AsBytes("1K3M"))), std::string::npos);
  EXPECT_EQ(encoding::HexEncode(parts[11]), "000000006b49d200");  // issued at, big-endian
  Host u(true);
  auto unattended = ConnectFactorContextBytes(u.challenge.Context);
  ASSERT_TRUE(unattended);
  EXPECT_GT(unattended->size(), bytes.size());
  // A host-code rendezvous of 3 symbols, and an unattended form with a generation of 0, refuse.
  Host short_rendezvous;
  short_rendezvous.challenge.Context.Required->Rendezvous = "1K3";
  EXPECT_FALSE(ConnectFactorContextBytes(short_rendezvous.challenge.Context));
  Host no_generation(true);
  no_generation.challenge.Context.Unattended->PasswordGeneration = 0;
  EXPECT_FALSE(ConnectFactorContextBytes(no_generation.challenge.Context));
  Host issued_at_expiry;
  issued_at_expiry.challenge.Context.Required->ExpiresAt = kIssued;
  EXPECT_FALSE(ConnectFactorContextBytes(issued_at_expiry.challenge.Context));
}

}  // namespace
}  // namespace kiv::p2p::pairing
