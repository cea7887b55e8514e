// Compact JWS leases signed with test keys, as the online service issues them.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_v3.h"

namespace kiv::p2p::session::testing {

inline std::string B64(std::string_view text) { return encoding::Base64UrlEncode(AsBytes(text)); }

// header "." payload "." signature, each segment unpadded base64url, signed over the first two.
inline std::string SignCompact(const crypto::Ed25519KeyPair& key, std::string_view header,
                               std::string_view payload) {
  std::string input = B64(header) + "." + B64(payload);
  auto sig = crypto::Ed25519Sign(key.secret_key, AsBytes(input));
  if (!sig) return {};
  return input + "." + encoding::Base64UrlEncode(ByteView(sig->data(), sig->size()));
}

inline std::string Header(std::string_view kid) { return R"({"alg":"EdDSA","kid":")" + std::string(kid) + "\"}"; }

// Host-code third-form lease claims of sid, host and principal for "rdp" under association
// generation 3 and policy revision 9, issued at `iat` for 120 s, with their authorization's digest.
inline LeaseClaimsV3 HostCodeLeaseClaimsV3(const std::string& sid, const std::string& host,
                                           const std::string& principal, std::uint64_t iat) {
  SessionAuthorization a;
  a.V = 3;
  a.Sid = sid;
  a.AttemptIdBase64 = encoding::Base64UrlEncode(Bytes(16, std::byte{1}));
  a.Principal = principal;
  a.HostId = host;
  a.Target = "rdp";
  a.AssociationGeneration = 3;
  a.PolicyRevision = 9;
  a.TwoFactorRequired = true;
  a.SecondFactor = "host-code";
  a.PolicyAckState = "required";
  a.HostCapabilityDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{2}));
  a.TransportPubBase64 = encoding::Base64UrlEncode(Bytes(32, std::byte{3}));
  a.PasswordGeneration.SetNull();
  a.KdfSaltBase64.SetNull();
  LeaseClaimsV3 c;
  c.V = 3;
  c.Iss = "https://signal.example.test";
  c.Aud = "kiv-p2p-lease-v3";
  c.Sid = sid;
  c.HostId = host;
  c.Principal = principal;
  c.Epoch = 1;
  c.Iat = c.Nbf = iat;
  c.Exp = iat + 120;
  c.Authorization = a;
  auto d = SessionAuthorizationDigest(a);
  c.AuthorizationDigestBase64 = encoding::Base64UrlEncode(ByteView(d->data(), d->size()));
  return c;
}

inline Bytes PublicKey(const crypto::Ed25519KeyPair& key) {
  return Bytes(key.public_key.begin(), key.public_key.end());
}

// A verifier of leases from "https://signal.test" under a current key "k2" and a previous key
// "k1" (fresh pairs each time), with its epoch guard and the clock a test sets.
struct RotatedKeysVerifier {
  RotatedKeysVerifier() {
    verifier.ExpectedIss = "https://signal.test";
    verifier.Current = {"k2", PublicKey(current)};
    verifier.Previous = LeaseSigningKey{"k1", PublicKey(previous)};
    verifier.Epochs = &guard;
  }

  crypto::Ed25519KeyPair current = crypto::Ed25519Generate();
  crypto::Ed25519KeyPair previous = crypto::Ed25519Generate();
  FakeClock clock;
  EpochGuard guard;
  LeaseVerifier verifier;
};

}  // namespace kiv::p2p::session::testing
