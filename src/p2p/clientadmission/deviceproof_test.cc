#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "p2p/clientadmission/clientadmission.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/ledger.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::p2p::clientadmission {
namespace {

using registry::testing::KeyFromSeed;
using registry::testing::TestKey;

constexpr std::uint64_t kIssued = 1'800'000'000;

std::string B64Of(std::size_t n, int fill) { return encoding::Base64UrlEncode(Bytes(n, static_cast<std::byte>(fill))); }

// A host's challenge to device 1 and that device's grant, at revision 5 each.
struct Challenge {
  registry::testing::TestHost host;
  TestKey device = KeyFromSeed(0x81);
  std::string principal = registry::testing::Principal(1);
  ruzozarwirev3::AccessDeviceAdmission challenge;
  registry::HostDeviceGrant grant;
  // The test's inputs, which cases change.
  const TestKey* signer = &device;
  Status current = Ok();
  Result<Time> now = Time::FromUnixSeconds(kIssued + 10);
  int current_calls = 0;

  Challenge(std::uint64_t challenge_revision = 5, std::uint64_t grant_revision = 5) {
    ruzozarwirev3::AccessDeviceAdmission c;
    c.V = 3;
    c.Type = std::string(pairing::kAccessDeviceChallengeType);
    c.Capability = "host-access-device-v1";
    c.SID = "0123456789abcdef0123456789abcdef";
    c.HostID = host.host_id;
    c.Principal = principal;
    c.AttemptIDBase64 = B64Of(16, 3);
    c.Gen = 1;
    c.TransportPubBase64 = B64Of(32, 1);
    c.Target = "rdp";
    c.LeaseDigestBase64 = B64Of(32, 2);
    c.AuthorizationDigestBase64 = B64Of(32, 3);
    c.Revision = challenge_revision;
    c.HeadBase64 = B64Of(32, 4);
    c.NonceBase64 = B64Of(32, 5);
    c.IssuedAt = kIssued;
    c.ExpiresAt = kIssued + 60;
    challenge = *pairing::SignAccessDeviceAdmission(host.key.priv, c);

    registry::HostDeviceGrant g;
    g.Principal = principal;
    g.HostID = host.host_id;
    g.ConnectorPub = host.key.pub;
    g.DeviceID = registry::DeviceID(device.pub);
    g.DevicePub = device.pub;
    g.EnrollmentID = "enrollment-0001x";
    g.Revision = grant_revision;
    g.Rights = "connect";
    grant = *registry::SignHostGrant(host.key.priv, g);
  }

  Result<ruzozarwirev3::AccessDeviceAdmission> Sign(const Context& ctx = Context::Background()) {
    SignerFn sign = [this](const Context&, ByteView bytes) -> Result<Bytes> {
      auto sig = crypto::Ed25519Sign(signer->priv, bytes);
      if (!sig) return Fail(sig.error());
      return Bytes(sig->begin(), sig->end());
    };
    return SignDeviceProof(
        ctx, host.key.pub, sign,
        [this] {
          ++current_calls;
          return current;
        },
        [this] { return now; }, challenge, grant);
  }
};

TEST(SignDeviceProofTest, TheProofIsTheChallengeRetypedForTheGrantAndSignedByTheDevice) {
  Challenge c;
  auto proof = c.Sign();
  ASSERT_TRUE(proof) << proof.error().Text();

  ruzozarwirev3::AccessDeviceAdmission want = c.challenge;
  want.Type = "access-device-proof-v3";
  want.DeviceID = c.grant.DeviceID;
  want.EnrollmentID = "enrollment-0001x";
  want.ChallengeSigBase64 = c.challenge.SigBase64;
  want.SigBase64 = proof->SigBase64;
  EXPECT_EQ(*proof, want);
  EXPECT_TRUE(pairing::VerifyAccessDeviceAdmission(c.device.pub, Time::FromUnixSeconds(kIssued + 10), *proof));
  // The host can authorize it: its hash is of these bytes and this signature.
  EXPECT_TRUE(pairing::AccessDeviceProofHash(*proof));
  EXPECT_EQ(c.current_calls, 2);

  // A challenge at a later revision than the grant still answers.
  Challenge later(6, 5);
  EXPECT_TRUE(later.Sign());
}

TEST(SignDeviceProofTest, EveryRefusalIsTheOneErrorWithNoProof) {
  struct Case {
    const char* name;
    std::function<void(Challenge&)> spoil;
    std::uint64_t challenge_revision = 5;
  };
  const TestKey other = KeyFromSeed(0x82);
  const std::vector<Case> cases = {
      {"grant newer than the challenge", [](Challenge&) {}, 4},
      {"not current", [](Challenge& c) { c.current = Fail(Error::New("stale")); }},
      {"a proof, not a challenge", [](Challenge& c) { c.challenge.Type = "access-device-proof-v3"; }},
      {"grant signature spoilt", [](Challenge& c) {
         c.grant.Signature = Bytes(64, std::byte{1});
       }},
      {"grant for another principal",
       [](Challenge& c) { c.grant = c.host.SignGrant([&] {
           registry::HostDeviceGrant g = c.grant;
           g.Principal = registry::testing::Principal(2);
           return g;
         }()); }},
      {"challenge changed after signing", [](Challenge& c) { c.challenge.NonceBase64 = B64Of(32, 6); }},
      {"clock fails", [](Challenge& c) { c.now = Fail(Error::New("no time")); }},
      {"challenge expired", [](Challenge& c) { c.now = Time::FromUnixSeconds(kIssued + 60); }},
      {"challenge not yet issued", [](Challenge& c) { c.now = Time::FromUnixSeconds(kIssued - 1); }},
      // Signing succeeds, but not with the granted key: the self-check refuses.
      {"signer holds another key", [&](Challenge& c) { c.signer = &other; }},
  };
  for (const Case& tc : cases) {
    Challenge c(tc.challenge_revision);
    tc.spoil(c);
    auto proof = c.Sign();
    ASSERT_FALSE(proof) << tc.name;
    EXPECT_TRUE(Is(proof.error(), ErrDeviceProofRefused())) << tc.name;
    EXPECT_EQ(proof.error().Text(), "device proof refused") << tc.name;
  }
}

TEST(SignDeviceProofTest, MissingPiecesAndALivenessLostWhileSigningRefuse) {
  Challenge c;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(c.Sign(ctx));

  const auto current = [] { return Ok(); };
  const auto now = [] { return Result<Time>(Time::FromUnixSeconds(kIssued + 10)); };
  const SignerFn signer = [&](const Context&, ByteView bytes) -> Result<Bytes> {
    auto sig = crypto::Ed25519Sign(c.device.priv, bytes);
    return Bytes(sig->begin(), sig->end());
  };
  const Context bg = Context::Background();
  ASSERT_TRUE(SignDeviceProof(bg, c.host.key.pub, signer, current, now, c.challenge, c.grant));
  EXPECT_FALSE(SignDeviceProof(bg, c.host.key.pub, nullptr, current, now, c.challenge, c.grant));
  EXPECT_FALSE(SignDeviceProof(bg, c.host.key.pub, signer, nullptr, now, c.challenge, c.grant));
  EXPECT_FALSE(SignDeviceProof(bg, c.host.key.pub, signer, current, nullptr, c.challenge, c.grant));
  EXPECT_FALSE(SignDeviceProof(bg, KeyFromSeed(0x30).pub, signer, current, now, c.challenge, c.grant));

  const SignerFn failing = [](const Context&, ByteView) -> Result<Bytes> { return Fail(Error::New("locked")); };
  auto refused = SignDeviceProof(bg, c.host.key.pub, failing, current, now, c.challenge, c.grant);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "device proof refused");

  // The admission ends, or the context is cancelled, while the device signs.
  int calls = 0;
  const CurrentFn current_once = [&calls]() -> Status {
    return ++calls == 1 ? Ok() : Status(Fail(Error::New("gone")));
  };
  EXPECT_FALSE(SignDeviceProof(bg, c.host.key.pub, signer, current_once, now, c.challenge, c.grant));
  EXPECT_EQ(calls, 2);
  auto [sign_ctx, sign_cancel] = WithCancel(Context::Background());
  const SignerFn cancelling = [&](const Context& ctx, ByteView bytes) {
    sign_cancel();
    return signer(ctx, bytes);
  };
  EXPECT_FALSE(SignDeviceProof(sign_ctx, c.host.key.pub, cancelling, current, now, c.challenge, c.grant));
}

}  // namespace
}  // namespace kiv::p2p::clientadmission
