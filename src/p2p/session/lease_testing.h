// Compact JWS leases signed with test keys, as the online service issues them.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/session/lease.h"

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
