// Test support for the connect factor: the host's side of one factor attempt, written from the
// exchange's pieces, with its binding and signed challenge.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/canonical/labeled_fields.h"
#include "base/encoding/encoding.h"
#include "contract/contract.h"
#include "p2p/pairing/authorization.h"
#include "p2p/pairing/code.h"
#include "p2p/pairing/exchange_testing.h"
#include "p2p/pairing/factor.h"

namespace kiv::p2p::pairing::testing {

// The contract boundary's tables and registry, as the link program loads them at start-up.
class Contracts : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(contract::InitializeContracts()); }
};
// One registration per test program, whichever of its files include this.
inline const auto* const kContracts = ::testing::AddGlobalTestEnvironment(new Contracts);

inline constexpr std::uint64_t kIssued = 1'800'000'000;
inline constexpr std::string_view kUnattendedPassword = "0123456789ABCDEFGHJKMNPQRS";
inline const std::string kSalt = B64(*encoding::HexDecode("a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"));

inline Time At(std::uint64_t s) { return Time::FromUnixSeconds(static_cast<std::int64_t>(s)); }

// The host's side of one factor attempt, from the exchange's pieces.
struct Host {
  crypto::Ed25519KeyPair key = KeyFromSeed(0x20);
  std::string rendezvous = "1K3M";
  std::string secret = "Q8ZP4X0D";
  ConnectFactorBinding binding;
  ruzozarwirev3::ConnectFactorChallenge challenge;
  Secret w;
  Secret t, kca, kcb;

  explicit Host(bool unattended = false, std::uint64_t lifetime = 60) {
    const std::string host_id = DeriveHostID(key.public_key);
    binding = ConnectFactorBinding{"0123456789abcdef0123456789abcdef", B64(Bytes(16, std::byte{1})), host_id,
                                   std::string(kPrincipal), "rdp", B64(Bytes(32, std::byte{2})), "snap-1", "gen-1",
                                   At(kIssued + 300)};
    auto fill = [&](auto& c) {
      c.SID = binding.SID;
      c.AttemptIDBase64 = binding.AttemptIDBase64;
      c.HostID = host_id;
      c.Principal = binding.Principal;
      c.Target = binding.Target;
      c.SessionAuthorizationDigestBase64 = binding.AuthorizationDigestBase64;
      c.TargetSnapshotVersion = binding.TargetSnapshotVersion;
      c.HostSessionGeneration = binding.HostSessionGeneration;
      c.HostNonceBase64 = B64(Bytes(16, std::byte{3}));
      c.IssuedAt = kIssued;
      c.ExpiresAt = kIssued + lifetime;
    };
    if (unattended) {
      ruzozarwirev3::UnattendedFactorContext c;
      c.Purpose = std::string(kConnectUnattendedPurpose);
      fill(c);
      c.PasswordGeneration = 3;
      c.KdfSaltBase64 = kSalt;
      challenge.Context.Unattended = c;
      w = *DeriveUnattendedW(AsBytes(kUnattendedPassword), host_id, 3, *encoding::Base64UrlDecode(kSalt));
    } else {
      ruzozarwirev3::ConnectFactorContext c;
      c.Purpose = std::string(kConnectFactorPurpose);
      fill(c);
      c.Rendezvous = rendezvous;
      challenge.Context.Required = c;
      w = *DeriveW(rendezvous, secret);
    }
    challenge.V = 1;
    challenge.Purpose = std::string(unattended ? kConnectUnattendedPurpose : kConnectFactorPurpose);
    challenge.SID = binding.SID;
    challenge.AttemptIDBase64 = binding.AttemptIDBase64;
    challenge.Type = "challenge";
    Sign(key);
  }
  // The unattended context names this generation and salt, and the host answers with this w (as
  // the host's factor side answers with the verifier of its custodian's snapshot).
  void UseUnattendedSecret(const Secret& verifier, std::uint64_t generation, std::string salt) {
    challenge.Context.Unattended->PasswordGeneration = generation;
    challenge.Context.Unattended->KdfSaltBase64 = std::move(salt);
    w = verifier.Clone();
    Sign(key);
  }
  // Runs the three legs to a confirmed client; false at the first leg that fails.
  bool Confirm(ConnectFactorClient& c, Time now) {
    auto a = c.MessageAAt(now);
    if (!a) return false;
    auto confirm_a = c.ConsumeBAt(now, AnswerA(*a));
    return confirm_a && c.VerifyConfirmBAt(now, ConfirmB(kcb));
  }
  void Sign(const crypto::Ed25519KeyPair& signer) {
    auto bytes = ConnectFactorContextBytes(challenge.Context);
    challenge.ConnectorSigBase64 = bytes ? B64(*crypto::Ed25519Sign(signer.secret_key, *bytes)) : "";
  }
  template <class M>
  M Route(std::string type) const {
    M m;
    m.V = 1;
    m.Purpose = challenge.Purpose;
    m.SID = challenge.SID;
    m.AttemptIDBase64 = challenge.AttemptIDBase64;
    m.Type = std::move(type);
    return m;
  }
  ruzozarwirev3::ConnectFactorPakeB AnswerA(const ruzozarwirev3::ConnectFactorPakeA& a) {
    const Bytes x = *encoding::Base64UrlDecode(a.PA);
    const Secret y = *MintScalar();
    const Point yp = *PublicValue(y, w, SpakeN());
    const Point k = *SharedPoint(y, *DecodeCanonicalPoint(x), w, SpakeM());
    const Secret tt = BuildTT(kPrincipal, binding.HostID, x, w, yp, k, key.public_key);
    const Bytes t_bytes = canonical::LabeledFields("")
                              .Text(challenge.Purpose)
                              .Field(*ConnectFactorContextBytes(challenge.Context))
                              .Field(tt.View())
                              .Take();
    t = Secret(t_bytes);
    auto ks = *DeriveKeyScheduleForAAD(
        t.View(), challenge.Purpose == kConnectFactorPurpose ? "KIV-CONNECT-FACTOR-v1" : "KIV-CONNECT-UNATTENDED-v1");
    kca = std::move(ks.KcA);
    kcb = std::move(ks.KcB);
    auto b = Route<ruzozarwirev3::ConnectFactorPakeB>("pake-b");
    b.PB = B64(yp);
    return b;
  }
  ruzozarwirev3::ConnectFactorConfirmA ConfirmB(const Secret& with) const {
    auto c = Route<ruzozarwirev3::ConnectFactorConfirmA>("confirm-b");
    c.Mac = B64(ConfirmationMAC(with, t.View()));
    return c;
  }
  Result<std::unique_ptr<ConnectFactorClient>> Client(std::string_view typed, Time now) const {
    return ConnectFactorClient::NewConnectFactorClient(typed, challenge, binding, key.public_key, now);
  }
};

}  // namespace kiv::p2p::pairing::testing
