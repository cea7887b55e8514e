// The host side of the connect factor against the device's real client: both factors end to end,
// the context it mints, the start rules and rate limits, the attempt's stages, the unattended
// budget and secret, and the result's reservation.
#include "p2p/pairing/factorhost.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/crypto/crypto.h"
#include "p2p/pairing/factorhost_testing.h"

namespace kiv::p2p::pairing {
namespace {

using namespace testing;  // NOLINT
using ruzozarwirev3::ConnectFactorConfirmA;
using ruzozarwirev3::ConnectFactorPakeA;
using ruzozarwirev3::FactorContext;

bool IsError(const Status& s, const Error& want) { return !s && Is(s.error(), want); }
template <class T>
bool IsError(const Result<T>& r, const Error& want) {
  return !r && Is(r.error(), want);
}

// A pake-a routed to the challenge's attempt, its pA left to the test.
ConnectFactorPakeA Routed(const ruzozarwirev3::ConnectFactorChallenge& c) {
  ConnectFactorPakeA m;
  m.V = 1;
  m.Purpose = c.Purpose;
  m.SID = c.SID;
  m.AttemptIDBase64 = c.AttemptIDBase64;
  m.Type = "pake-a";
  return m;
}

TEST(ConnectFactorManager, AHostCodeExchangeVerifiesWithTheDeviceAndIsReservedOnce) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  ASSERT_TRUE(begun) << begun.error().Text();
  const DisplayCode& code = begun->Code;
  EXPECT_EQ(code.Rendezvous.size(), 4u);
  EXPECT_EQ(code.Secret.size(), 8u);
  EXPECT_EQ(code.Typed, code.Rendezvous + "-" + code.Secret.substr(0, 4) + "-" + code.Secret.substr(4));
  EXPECT_TRUE(code.QR.empty());
  const auto& ctx = *begun->Challenge.Context.Required;
  EXPECT_EQ(ctx.Rendezvous, code.Rendezvous);
  EXPECT_EQ(ctx.IssuedAt, kIssued);
  EXPECT_EQ(ctx.ExpiresAt, kIssued + 60);
  EXPECT_TRUE(ValidB64Len(ctx.HostNonceBase64, 16));
  EXPECT_EQ(begun->Challenge.Type, "challenge");
  EXPECT_EQ(begun->Challenge.Purpose, kConnectFactorPurpose);

  auto client = h.CodeClient(*begun, binding);  // checks the signature under the pinned key
  ASSERT_TRUE(client);
  auto result = h.Run(*client, *h.manager);
  ASSERT_TRUE(result) << result.error().Text();
  EXPECT_EQ(client->Stage(), ConnectFactorStage::kConfirmed);
  EXPECT_EQ((*result)->Context(), begun->Challenge.Context);
  EXPECT_FALSE(h.manager->HoldsSecretsForTest());
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent) << "taken: no attempt is left";

  auto reservation = Reserve(*result, begun->Challenge.Context, h.Now());
  ASSERT_TRUE(reservation);
  EXPECT_EQ(reservation->Deadline(), At(kIssued + 60));
  EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kReserved);
  EXPECT_TRUE(reservation->Consume(h.Now()));
  EXPECT_TRUE(IsError(reservation->Consume(h.Now()), ErrPairingFailed()));
  EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kSpent);
  EXPECT_TRUE(IsError(Reserve(*result, begun->Challenge.Context, h.Now()), ErrPairingFailed())) << "once";
  EXPECT_TRUE(IsError(Reserve(nullptr, begun->Challenge.Context, h.Now()), ErrPairingFailed()));
  EXPECT_EQ(ConnectFactorReservation().Deadline(), Time());
  EXPECT_TRUE(IsError(ConnectFactorReservation().Consume(h.Now()), ErrPairingFailed()));
}

TEST(ConnectFactorManager, AWrongHostCodeFailsAtConfirmation) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  ASSERT_TRUE(begun);
  std::string typed = begun->Code.Typed;
  typed.back() = typed.back() == '0' ? '1' : '0';
  auto client =
      ConnectFactorClient::NewConnectFactorClient(typed, begun->Challenge, binding, h.key.public_key, h.Now());
  ASSERT_TRUE(client);
  auto result = h.Run(**client, *h.manager);
  EXPECT_TRUE(IsError(result, ErrPairingFailed()));
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent);
  EXPECT_FALSE(h.manager->HoldsSecretsForTest());
  EXPECT_TRUE(IsError(h.manager->TakeVerified(binding.SID, binding.AttemptIDBase64, h.Now()), ErrPairingFailed()));
}

TEST(ConnectFactorManager, AnUnattendedExchangeSettlesItsDebitAsASuccess) {
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  auto challenge = h.manager->BeginUnattended(h.Now(), binding);
  ASSERT_TRUE(challenge) << challenge.error().Text();
  EXPECT_EQ(challenge->Context.Unattended->PasswordGeneration, binding.PasswordGeneration);
  EXPECT_EQ(challenge->Context.Unattended->KdfSaltBase64, binding.KdfSaltBase64);
  EXPECT_EQ(challenge->Purpose, kConnectUnattendedPurpose);
  auto client = h.PasswordClient(*challenge, binding);
  ASSERT_TRUE(client);
  auto result = h.Run(*client, *h.manager);
  ASSERT_TRUE(result) << result.error().Text();
  const unattendedBudgetRecord r = h.Budget();
  EXPECT_EQ(r.Generation, binding.PasswordGeneration);
  EXPECT_EQ(r.consecutive_failures, 0u);
  EXPECT_EQ(r.pending_debits, 0u);
  EXPECT_EQ(r.next_attempt_unix, static_cast<std::int64_t>(kIssued + 1)) << "the debit was written";
  auto reservation = Reserve(*result, challenge->Context, h.Now());
  ASSERT_TRUE(reservation);
  EXPECT_TRUE(reservation->Consume(h.Now()));
}

TEST(ConnectFactorManager, TheContextEndsWithTheSessionSetup) {
  FactorHost h;
  ConnectFactorBinding b = h.Binding();
  b.SetupExpiresAt = h.Now() + std::chrono::seconds(20);
  auto begun = h.manager->Begin(h.Now(), b);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->Challenge.Context.Required->ExpiresAt - begun->Challenge.Context.Required->IssuedAt, 20u);
  h.manager->Cancel(b.SID, b.AttemptIDBase64);
  b.SetupExpiresAt = h.Now();
  EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), b), ErrPairingFailed()));
}

TEST(ConnectFactorManager, EveryBindingMemberIsChecked) {
  struct Case {
    const char* name;
    std::function<void(ConnectFactorBinding&)> spoil;
  };
  const Case cases[] = {
      {"sid upper case", [](auto& b) { b.SID = "0123456789ABCDEF0123456789abcdef"; }},
      {"sid short", [](auto& b) { b.SID = "0123456789abcdef"; }},
      {"attempt of 15 bytes", [](auto& b) { b.AttemptIDBase64 = B64(Bytes(15, std::byte{1})); }},
      {"attempt padded", [](auto& b) { b.AttemptIDBase64 += "=="; }},
      {"attempt not canonical", [](auto& b) { b.AttemptIDBase64.back() = 'B'; }},
      {"no host id", [](auto& b) { b.HostID.clear(); }},
      {"principal of one uuid", [](auto& b) { b.Principal = b.Principal.substr(0, 36); }},
      {"principal upper case", [](auto& b) { b.Principal[0] = 'A'; }},
      {"target", [](auto& b) { b.Target = "ssh"; }},
      {"digest of 31 bytes", [](auto& b) { b.AuthorizationDigestBase64 = B64(Bytes(31, std::byte{2})); }},
      {"no snapshot version", [](auto& b) { b.TargetSnapshotVersion.clear(); }},
      {"no session generation", [](auto& b) { b.HostSessionGeneration.clear(); }},
      {"setup already over", [](auto& b) { b.SetupExpiresAt = Time::FromUnixSeconds(kIssued) - std::chrono::seconds(1); }},
  };
  FactorHost h;
  const UnattendedFactorBinding announced = h.SetPassword();
  for (const Case& c : cases) {
    ConnectFactorBinding b = h.Binding();
    c.spoil(b);
    EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), b), ErrPairingFailed())) << c.name;
    UnattendedFactorBinding u = announced;
    static_cast<ConnectFactorBinding&>(u) = b;
    EXPECT_TRUE(IsError(h.manager->BeginUnattended(h.Now(), u), ErrPairingFailed())) << c.name;
    EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent) << c.name << ": no attempt";
  }
  for (const char* target : {"rdp", "vnc", "stream"}) {
    ConnectFactorBinding b = h.Binding();
    b.Target = target;
    EXPECT_TRUE(h.manager->Begin(h.Now(), b)) << target;
    h.manager->Cancel(b.SID, b.AttemptIDBase64);
  }
  // A key that is not the 64-byte form refuses every start.
  ConnectFactorManager seed_only(*crypto::Ed25519SeedOf(h.key.secret_key), h.secrets, h.budget);
  EXPECT_TRUE(IsError(seed_only.Begin(h.Now(), h.Binding()), ErrPairingFailed()));
}

TEST(ConnectFactorManager, FiveHostCodeStartsPerMinutePerPrincipalAndHostWide) {
  const std::string other = "11111111-2222-3333-4444-555555555555:66666666-7777-8888-9999-aaaaaaaaaaaa";
  struct Case {
    const char* name;
    std::function<std::string(int)> principal;
  };
  const Case cases[] = {
      {"one principal", [](int) { return std::string(kPrincipal); }},
      {"across principals", [&](int i) { return i % 2 == 0 ? std::string(kPrincipal) : other; }},
  };
  for (const Case& c : cases) {
    FactorHost h;
    const Time first = h.Now();
    for (int i = 0; i < 5; ++i) {
      ConnectFactorBinding b = h.Binding(c.principal(i), i + 1);
      ASSERT_TRUE(h.manager->Begin(h.Now(), b)) << c.name << " start " << i;
      h.manager->Cancel(b.SID, b.AttemptIDBase64);
      h.Seconds(10);
    }
    ConnectFactorBinding sixth = h.Binding(c.principal(5), 6);
    EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), sixth), ErrConnectFactorBusy())) << c.name;
    // The first start leaves the window 60 s after it, not before.
    h.clock.SetWallTime(first + std::chrono::seconds(59));
    EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), sixth), ErrConnectFactorBusy())) << c.name;
    h.clock.SetWallTime(first + std::chrono::seconds(60));
    EXPECT_TRUE(h.manager->Begin(h.Now(), sixth)) << c.name;
  }
}

TEST(ConnectFactorManager, RefusedHostCodeStartsAreNotCounted) {
  // Starts turned away while an attempt is live leave room for four more.
  FactorHost h;
  const ConnectFactorBinding live = h.Binding();
  ASSERT_TRUE(h.manager->Begin(h.Now(), live));
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), h.Binding(std::string(kPrincipal), 2)), ErrConnectFactorBusy()));
  }
  h.manager->Cancel(live.SID, live.AttemptIDBase64);
  for (int i = 0; i < 4; ++i) {
    ConnectFactorBinding b = h.Binding(std::string(kPrincipal), i + 3);
    ASSERT_TRUE(h.manager->Begin(h.Now(), b)) << i;
    h.manager->Cancel(b.SID, b.AttemptIDBase64);
  }
  EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), h.Binding()), ErrConnectFactorBusy()));
}

TEST(ConnectFactorManager, ALiveAttemptMakesEveryStartBusyUntilItEndsOrLapses) {
  FactorHost h;
  const ConnectFactorBinding first = h.Binding();
  ASSERT_TRUE(h.manager->Begin(h.Now(), first));
  const ConnectFactorBinding second = h.Binding(std::string(kPrincipal), 2);
  EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), second), ErrConnectFactorBusy()));
  h.Seconds(59);
  EXPECT_TRUE(IsError(h.manager->Begin(h.Now(), second), ErrConnectFactorBusy())) << "in force to its last second";
  h.Seconds(1);
  EXPECT_TRUE(h.manager->Begin(h.Now(), second)) << "the lapsed attempt is retired";
  // A spent attempt is dropped by the next start.
  FactorHost g;
  auto begun = g.manager->Begin(g.Now(), first);
  ASSERT_TRUE(begun);
  ConnectFactorPakeA bad = Routed(begun->Challenge);
  bad.PA = B64(Bytes(32, std::byte{0xff}));
  EXPECT_FALSE(g.manager->HandlePakeA(g.Now(), bad));
  EXPECT_EQ(g.manager->StageForTest(), FactorAttemptStage::kSpent);
  EXPECT_TRUE(g.manager->Begin(g.Now(), second));
}

TEST(ConnectFactorManager, APakeAForAnotherAttemptLeavesTheLiveOneAndASecondOneFails) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  ASSERT_TRUE(begun);
  auto client = h.CodeClient(*begun, binding);
  auto a = client->MessageAAt(h.Now());
  ASSERT_TRUE(a);
  ConnectFactorPakeA other = *a;
  other.AttemptIDBase64 = B64(Bytes(16, std::byte{9}));
  EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), other), ErrPairingFailed()));
  other = *a;
  other.SID = "ffffffffffffffffffffffffffffffff";
  EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), other), ErrPairingFailed()));
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kChallenged) << "untouched";
  auto b = h.manager->HandlePakeA(h.Now(), *a);
  ASSERT_TRUE(b);
  EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), *a), ErrPairingFailed())) << "the stage is no longer 0";
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent);
}

TEST(ConnectFactorManager, MalformedPakeAMessagesFailTheAttempt) {
  struct Case {
    const char* name;
    std::function<void(ConnectFactorPakeA&)> spoil;
  };
  const Case cases[] = {
      {"version", [](auto& m) { m.V = 2; }},
      {"purpose", [](auto& m) { m.Purpose = std::string(kConnectUnattendedPurpose); }},
      {"type", [](auto& m) { m.Type = "pake-b"; }},
      {"pA not base64url", [](auto& m) { m.PA = "!!"; }},
      {"pA of 31 bytes", [](auto& m) { m.PA = B64(Bytes(31, std::byte{1})); }},
      {"pA not on the curve", [](auto& m) { m.PA = B64(Bytes(32, std::byte{0xff})); }},
      {"pA the identity's neighbour: not canonical", [](auto& m) {
         Bytes p(32, std::byte{0xff});
         p[0] = std::byte{0xee};
         p[31] = std::byte{0x7f};  // y = p + 1
         m.PA = B64(p);
       }},
  };
  // A well-formed pake-a but for the spoilt member: its pA a point of the curve.
  const Point some_point = *crypto::Ed25519ScalarMultBase(*MintScalar());
  for (const Case& c : cases) {
    FactorHost h;
    auto begun = h.manager->Begin(h.Now(), h.Binding());
    ASSERT_TRUE(begun);
    ConnectFactorPakeA a = Routed(begun->Challenge);
    a.PA = B64(some_point);
    c.spoil(a);
    EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), a), ErrPairingFailed())) << c.name;
    EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent) << c.name;
    EXPECT_FALSE(h.manager->HoldsSecretsForTest()) << c.name;
  }
}

TEST(ConnectFactorManager, APakeAThatCancelsThePasswordIsRefused) {
  // pA = w*M makes K the identity whatever the host's scalar.
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  auto challenge = h.manager->BeginUnattended(h.Now(), binding);
  ASSERT_TRUE(challenge);
  const Secret w = h.secrets->ObserveUnattendedSecret().Scalar().Clone();
  auto wm = crypto::Ed25519ScalarMult(w, SpakeM());
  ASSERT_TRUE(wm);
  ConnectFactorPakeA a = Routed(*challenge);
  a.PA = B64(*wm);
  EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), a), ErrPairingFailed()));
  EXPECT_EQ(h.Budget().consecutive_failures, 1u) << "the debited attempt is settled as failed";
  EXPECT_EQ(h.Budget().pending_debits, 0u);
}

TEST(ConnectFactorManager, AConfirmationOneBitOffFailsAndCountsAnUnattendedFailure) {
  for (bool unattended : {false, true}) {
    FactorHost h;
    std::unique_ptr<ConnectFactorClient> client;
    std::string sid, attempt;
    if (unattended) {
      const UnattendedFactorBinding binding = h.SetPassword();
      auto challenge = h.manager->BeginUnattended(h.Now(), binding);
      ASSERT_TRUE(challenge);
      client = h.PasswordClient(*challenge, binding);
    } else {
      const ConnectFactorBinding binding = h.Binding();
      auto begun = h.manager->Begin(h.Now(), binding);
      ASSERT_TRUE(begun);
      client = h.CodeClient(*begun, binding);
    }
    auto a = client->MessageAAt(h.Now());
    auto b = h.manager->HandlePakeA(h.Now(), *a);
    ASSERT_TRUE(b);
    if (unattended) {
      EXPECT_EQ(h.Budget().pending_debits, 1u);
    }
    auto ca = client->ConsumeBAt(h.Now(), *b);
    ASSERT_TRUE(ca);
    Bytes mac = *encoding::Base64UrlDecode(ca->Mac);
    mac[5] ^= std::byte{0x10};
    ConnectFactorConfirmA wrong = *ca;
    wrong.Mac = B64(mac);
    EXPECT_TRUE(IsError(h.manager->HandleConfirmA(h.Now(), wrong), ErrPairingFailed()));
    EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent);
    EXPECT_FALSE(h.manager->HoldsSecretsForTest());
    EXPECT_TRUE(IsError(h.manager->HandleConfirmA(h.Now(), *ca), ErrPairingFailed())) << "a failed attempt stays failed";
    if (unattended) {
      EXPECT_EQ(h.Budget().consecutive_failures, 1u);
      EXPECT_EQ(h.Budget().pending_debits, 0u);
    }
  }
}

TEST(ConnectFactorManager, UnattendedStartsNeedTheAnnouncedSecretAndAnOpenBudget) {
  struct Case {
    const char* name;
    std::function<void(FactorHost&, UnattendedFactorBinding&)> spoil;
    const Error& want;
  };
  const Case cases[] = {
      {"generation 0", [](auto&, auto& b) { b.PasswordGeneration = 0; }, ErrUnattendedUnavailable()},
      {"another generation", [](auto&, auto& b) { b.PasswordGeneration += 1; }, ErrUnattendedUnavailable()},
      {"another salt", [](auto&, auto& b) { b.KdfSaltBase64 = kSalt; }, ErrUnattendedUnavailable()},
      {"another host id", [](auto& h, auto& b) { b.HostID = "x" + h.host_id.substr(1); }, ErrUnattendedUnavailable()},
      {"rotated since", [](auto& h, auto&) { h.SetPassword(true); }, ErrUnattendedUnavailable()},
      {"cleared", [](auto& h, auto&) { ASSERT_TRUE(h.secrets->Clear()); }, ErrUnattendedUnavailable()},
      {"no provider", [](auto& h, auto&) { h.manager = std::make_unique<ConnectFactorManager>(h.key.secret_key, nullptr, h.budget); },
       ErrUnattendedUnavailable()},
      {"no budget", [](auto& h, auto&) { h.manager = std::make_unique<ConnectFactorManager>(h.key.secret_key, h.secrets, nullptr); },
       ErrUnattendedUnavailable()},
      {"locked out", [](auto& h, auto& b) {
         unattendedBudgetRecord r;
         r.Generation = b.PasswordGeneration;
         r.consecutive_failures = 5;
         r.locked_until_unix = static_cast<std::int64_t>(kIssued + 100);
         ASSERT_TRUE(durable::testing::WriteWhole(h.dir / std::string(kAttemptBudgetFileName), EncodeAttemptBudgetRecord(r)));
       },
       ErrUnattendedPasswordLocked()},
  };
  for (const Case& c : cases) {
    FactorHost h;
    UnattendedFactorBinding b = h.SetPassword();
    c.spoil(h, b);
    auto challenge = h.manager->BeginUnattended(h.Now(), b);
    EXPECT_TRUE(IsError(challenge, c.want)) << c.name << ": " << (challenge ? "started" : challenge.error().Text());
    EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent) << c.name << ": no attempt";
  }
}

TEST(ConnectFactorManager, ARotationDuringTheExchangeEndsIt) {
  struct Case {
    const char* name;
    bool before_pake_a;
  };
  for (const Case c : {Case{"before pake-a", true}, Case{"between pake-a and confirm-a", false}}) {
    FactorHost h;
    const UnattendedFactorBinding binding = h.SetPassword();
    auto challenge = h.manager->BeginUnattended(h.Now(), binding);
    ASSERT_TRUE(challenge);
    auto client = h.PasswordClient(*challenge, binding);
    auto a = client->MessageAAt(h.Now());
    if (c.before_pake_a) {
      ASSERT_TRUE(h.secrets->Rotate());
      EXPECT_TRUE(IsError(h.manager->HandlePakeA(h.Now(), *a), ErrPairingFailed())) << c.name;
      EXPECT_EQ(h.Budget().consecutive_failures, 0u) << c.name << ": nothing was debited";
      continue;
    }
    auto b = h.manager->HandlePakeA(h.Now(), *a);
    ASSERT_TRUE(b);
    auto ca = client->ConsumeBAt(h.Now(), *b);
    ASSERT_TRUE(h.secrets->Rotate());
    EXPECT_TRUE(IsError(h.manager->HandleConfirmA(h.Now(), *ca), ErrPairingFailed())) << c.name;
    EXPECT_EQ(h.Budget().consecutive_failures, 1u) << c.name;
    EXPECT_EQ(h.Budget().pending_debits, 0u) << c.name;
  }
}

TEST(ConnectFactorManager, AnUnsettledAttemptMakesAnotherManagersPakeABusyUncounted) {
  // Each exchange has its own manager over the one budget: a second exchange's pake-a while the
  // first is keyed is turned away without a count, and the first still succeeds.
  FactorHost h;
  const UnattendedFactorBinding first = h.SetPassword();
  const UnattendedFactorBinding second = h.Unattended(2);
  auto m2 = h.NewManager();
  auto c1 = h.manager->BeginUnattended(h.Now(), first);
  auto c2 = m2->BeginUnattended(h.Now(), second);
  ASSERT_TRUE(c1 && c2);
  auto client1 = h.PasswordClient(*c1, first);
  auto client2 = h.PasswordClient(*c2, second);
  auto a1 = client1->MessageAAt(h.Now());
  auto b1 = h.manager->HandlePakeA(h.Now(), *a1);
  ASSERT_TRUE(b1);
  h.Seconds(2);
  auto a2 = client2->MessageAAt(h.Now());
  EXPECT_TRUE(IsError(m2->HandlePakeA(h.Now(), *a2), ErrConnectFactorBusy()));
  EXPECT_EQ(h.Budget().consecutive_failures, 1u) << "the refused attempt counts nothing";
  auto ca1 = client1->ConsumeBAt(h.Now(), *b1);
  EXPECT_TRUE(h.manager->HandleConfirmA(h.Now(), *ca1));
  EXPECT_EQ(h.Budget().consecutive_failures, 0u);
  EXPECT_EQ(h.Budget().pending_debits, 0u);
}

TEST(ConnectFactorManager, AKeyedUnattendedAttemptThatEndsUnconfirmedCountsAsFailed) {
  struct Case {
    const char* name;
    std::function<void(FactorHost&, const UnattendedFactorBinding&)> end;
  };
  const Case cases[] = {
      {"cancelled", [](auto& h, auto& b) { h.manager->Cancel(b.SID, b.AttemptIDBase64); }},
      {"lapsed, found by the next start",
       [](auto& h, auto&) {
         h.Seconds(61);
         EXPECT_TRUE(h.manager->BeginUnattended(h.Now(), h.Unattended(2)));
       }},
      {"taken unverified", [](auto& h, auto& b) {
         EXPECT_FALSE(h.manager->TakeVerified(b.SID, b.AttemptIDBase64, h.Now()));
       }},
      {"manager dropped", [](auto& h, auto&) { h.manager.reset(); }},
  };
  for (const Case& c : cases) {
    FactorHost h;
    const UnattendedFactorBinding binding = h.SetPassword();
    auto challenge = h.manager->BeginUnattended(h.Now(), binding);
    auto client = h.PasswordClient(*challenge, binding);
    ASSERT_TRUE(h.manager->HandlePakeA(h.Now(), *client->MessageAAt(h.Now())));
    c.end(h, binding);
    EXPECT_EQ(h.Budget().consecutive_failures, 1u) << c.name;
    EXPECT_EQ(h.Budget().pending_debits, 0u) << c.name;
  }
  // An attempt cancelled before pake-a was never debited.
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  ASSERT_TRUE(h.manager->BeginUnattended(h.Now(), binding));
  h.manager->Cancel(binding.SID, binding.AttemptIDBase64);
  EXPECT_EQ(h.Budget(), unattendedBudgetRecord{}) << "no budget file was written";
}

TEST(ConnectFactorManager, FiveWrongPasswordsLockTheSixthStart) {
  FactorHost h;
  const UnattendedFactorBinding binding = h.SetPassword();
  for (int i = 0; i < 5; ++i) {
    auto challenge = h.manager->BeginUnattended(h.Now(), binding);
    ASSERT_TRUE(challenge) << i;
    auto client = ConnectFactorClient::NewUnattendedFactorClient(AsBytes("ZZZZZZZZZZZZZZZZZZZZZZZZZZ"), *challenge,
                                                                 binding, binding.PasswordGeneration,
                                                                 binding.KdfSaltBase64, h.key.public_key, h.Now());
    ASSERT_TRUE(client);
    EXPECT_TRUE(IsError(h.Run(**client, *h.manager), ErrPairingFailed())) << i;
    h.Seconds(1);
  }
  EXPECT_TRUE(IsError(h.manager->BeginUnattended(h.Now(), binding), ErrUnattendedPasswordLocked()));
  h.Seconds(900);
  auto after = h.manager->BeginUnattended(h.Now(), h.Unattended());  // a fresh session setup
  EXPECT_TRUE(after) << "the lockout has ended: " << (after ? "" : after.error().Text());
}

TEST(ConnectFactorManager, TakeVerifiedNeedsTheVerifiedAttemptInForce) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  auto client = h.CodeClient(*begun, binding);
  auto a = client->MessageAAt(h.Now());
  auto b = h.manager->HandlePakeA(h.Now(), *a);
  auto ca = client->ConsumeBAt(h.Now(), *b);
  ASSERT_TRUE(h.manager->HandleConfirmA(h.Now(), *ca));
  EXPECT_TRUE(IsError(h.manager->TakeVerified(binding.SID, B64(Bytes(16, std::byte{7})), h.Now()), ErrPairingFailed()));
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kVerified) << "another attempt id leaves it";
  EXPECT_TRUE(IsError(h.manager->TakeVerified(binding.SID, binding.AttemptIDBase64, At(kIssued + 60)),
                      ErrPairingFailed()));
  EXPECT_EQ(h.manager->StageForTest(), FactorAttemptStage::kSpent) << "lapsed: removed";
}

FactorContext ContextOf(const ConnectFactorManager::Begun& begun) { return begun.Challenge.Context; }

TEST(ConnectFactorManager, AReservationWithAnyOtherContextBurnsTheResult) {
  struct Case {
    const char* name;
    std::function<void(ruzozarwirev3::ConnectFactorContext&)> change;
  };
  const Case cases[] = {
      {"host nonce", [](auto& c) { c.HostNonceBase64 = B64(Bytes(16, std::byte{0x42})); }},
      {"sid", [](auto& c) { c.SID[0] = 'f'; }},
      {"target", [](auto& c) { c.Target = "vnc"; }},
      {"snapshot", [](auto& c) { c.TargetSnapshotVersion = "snap-2"; }},
      {"rendezvous", [](auto& c) { c.Rendezvous = "ZZZZ"; }},
      {"expiry", [](auto& c) { c.ExpiresAt -= 1; }},
  };
  for (const Case& c : cases) {
    FactorHost h;
    const ConnectFactorBinding binding = h.Binding();
    auto begun = h.manager->Begin(h.Now(), binding);
    auto client = h.CodeClient(*begun, binding);
    auto result = h.Run(*client, *h.manager);
    ASSERT_TRUE(result);
    FactorContext other = ContextOf(*begun);
    c.change(*other.Required);
    EXPECT_TRUE(IsError(Reserve(*result, other, h.Now()), ErrPairingFailed())) << c.name;
    EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kSpent) << c.name;
    EXPECT_TRUE(IsError(Reserve(*result, ContextOf(*begun), h.Now()), ErrPairingFailed())) << c.name << ": burnt";
  }
}

TEST(ConnectFactorManager, AReservationEndsWithItsContext) {
  FactorHost h;
  const ConnectFactorBinding binding = h.Binding();
  auto begun = h.manager->Begin(h.Now(), binding);
  auto client = h.CodeClient(*begun, binding);
  auto result = h.Run(*client, *h.manager);
  ASSERT_TRUE(result);
  auto reservation = Reserve(*result, ContextOf(*begun), At(kIssued + 59));
  ASSERT_TRUE(reservation) << "in force in its last second";
  EXPECT_TRUE(IsError(reservation->Consume(At(kIssued + 60)), ErrPairingFailed()));
  EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kSpent);
  // A second reservation of one result fails and burns the first.
  FactorHost s;
  auto begun4 = s.manager->Begin(s.Now(), binding);
  auto client4 = s.CodeClient(*begun4, binding);
  auto result4 = s.Run(*client4, *s.manager);
  auto first = Reserve(*result4, ContextOf(*begun4), s.Now());
  ASSERT_TRUE(first);
  EXPECT_TRUE(IsError(Reserve(*result4, ContextOf(*begun4), s.Now()), ErrPairingFailed()));
  EXPECT_TRUE(IsError(first->Consume(s.Now()), ErrPairingFailed()));
  // Aborted, a reservation cannot be consumed.
  FactorHost g;
  auto begun2 = g.manager->Begin(g.Now(), binding);
  auto client2 = g.CodeClient(*begun2, binding);
  auto result2 = g.Run(*client2, *g.manager);
  auto reservation2 = Reserve(*result2, ContextOf(*begun2), g.Now());
  ASSERT_TRUE(reservation2);
  reservation2->Abort();
  EXPECT_TRUE(IsError(reservation2->Consume(g.Now()), ErrPairingFailed()));
  // A result reserved after the context lapsed is burnt.
  FactorHost k;
  auto begun3 = k.manager->Begin(k.Now(), binding);
  auto client3 = k.CodeClient(*begun3, binding);
  auto result3 = k.Run(*client3, *k.manager);
  EXPECT_TRUE(IsError(Reserve(*result3, ContextOf(*begun3), At(kIssued + 60)), ErrPairingFailed()));
}

TEST(ConnectFactorManager, AnUnattendedResultIsGoodOnlyWhileItsSecretIs) {
  for (bool rotate_before_reserve : {true, false}) {
    FactorHost h;
    const UnattendedFactorBinding binding = h.SetPassword();
    auto challenge = h.manager->BeginUnattended(h.Now(), binding);
    auto client = h.PasswordClient(*challenge, binding);
    auto result = h.Run(*client, *h.manager);
    ASSERT_TRUE(result);
    if (rotate_before_reserve) {
      ASSERT_TRUE(h.secrets->Rotate());
      EXPECT_TRUE(IsError(Reserve(*result, challenge->Context, h.Now()), ErrPairingFailed()));
      continue;
    }
    auto reservation = Reserve(*result, challenge->Context, h.Now());
    ASSERT_TRUE(reservation);
    ASSERT_TRUE(h.secrets->Rotate());
    EXPECT_TRUE(IsError(reservation->Consume(h.Now()), ErrPairingFailed()));
    EXPECT_EQ((*result)->Stage(), FactorAttemptStage::kSpent);
  }
}

TEST(ConnectFactorManager, TheUnattendedSnapshotRule) {
  FactorHost h;
  h.SetPassword();
  const UnattendedSecretSnapshot good = h.secrets->ObserveUnattendedSecret();
  EXPECT_TRUE(ValidUnattendedSnapshot(good, h.host_id));
  EXPECT_FALSE(ValidUnattendedSnapshot(good, "another"));
  UnattendedSecretSnapshot s = good;
  s.ObservationGeneration = 0;
  EXPECT_FALSE(ValidUnattendedSnapshot(s, h.host_id));
  s = good;
  s.Token.clear();
  EXPECT_FALSE(ValidUnattendedSnapshot(s, h.host_id));
  s = good;
  s.KDFSaltBase64 += "A";
  EXPECT_FALSE(ValidUnattendedSnapshot(s, h.host_id));
  EXPECT_FALSE(ValidUnattendedSnapshot(UnattendedSecretSnapshot{}, h.host_id));
}

}  // namespace
}  // namespace kiv::p2p::pairing
