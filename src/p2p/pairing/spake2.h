// The password-authenticated exchange every pairing ceremony runs: SPAKE2 over edwards25519 with a
// memory-hard password scalar, a transcript that also binds the host's identity key, confirmation
// MACs, and a channel key sealing the few messages that follow confirmation.
//
// Party A is the device (M is its point), party B the host (N). Scalars and derived keys are
// Secret. Every protocol failure is ErrPairingFailed, so a peer cannot tell a wrong code from a
// malformed message.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::p2p::pairing {

using Point = crypto::Ed25519Point;

inline constexpr std::string_view kPairingKeyScheduleAAD = "KIV-SPAKE2-v1";
inline constexpr std::uint8_t kDirectionDeviceToHost = 1;
inline constexpr std::uint8_t kDirectionHostToDevice = 2;

// The fixed points of party A and party B.
const Point& SpakeM();
const Point& SpakeN();

// "p2p/pairing: unattended secret unavailable"
const Error& ErrUnattendedUnavailable();

// 1 to 64 bytes, all ASCII, folding to exactly 26 symbols; the folded text.
Result<Secret> ParseUnattendedPassword(ByteView typed);

// scrypt (N 32768, r 8, p 1, 64 bytes) of "rendezvous:secret" after folding both, read as a
// big-endian integer modulo l.
Result<Secret> DeriveW(std::string_view rendezvous, std::string_view secret);
// The same over the parsed unattended password, salted with a fixed label and the host id, the
// password generation (non-zero) and the 16-byte KDF salt as length-framed fields.
Result<Secret> DeriveUnattendedW(ByteView password, std::string_view host_id, std::uint64_t generation,
                                 ByteView kdf_salt);

// 64 random bytes, little-endian, modulo l.
Result<Secret> MintScalar();

// Exactly 32 bytes that are the canonical encoding of a point on the curve. Small-order and
// torsion points pass; the identity check on K refuses what they lead to.
Result<Point> DecodeCanonicalPoint(ByteView encoded);

// scalar * G + w * blind (X with M, Y with N).
Result<Point> PublicValue(const Secret& scalar, const Secret& w, const Point& blind);
// K = 8 * (scalar * (peer - w * blind)); ErrPairingFailed when K is the identity.
Result<Point> SharedPoint(const Secret& scalar, const Point& peer, const Secret& w, const Point& blind);

// Wipes a point held outside a Secret (K, a multiple of w) when it goes out of scope, whichever
// way the scope is left. Declared just after the point, it ends first.
class PointWipe {
 public:
  explicit PointWipe(Result<Point>& p) : p_(p) {}
  PointWipe(const PointWipe&) = delete;
  PointWipe& operator=(const PointWipe&) = delete;
  ~PointWipe() {
    if (p_) Wipe(std::span<std::byte>(*p_));
  }

 private:
  Result<Point>& p_;
};

// w as 32 bytes big-endian.
Bytes WTTBytes(const Secret& w);

// Seven length-framed fields: "kiv-client:" + client, "kiv-connector:" + connector, X, Y, K, w, and
// the host's identity key.
Secret BuildTT(std::string_view client_identity, std::string_view connector_identity, ByteView x,
               const Secret& w, ByteView y, ByteView k, ByteView host_key);

struct KeySchedule {
  Secret Ke, Ka, KcA, KcB;  // 16 bytes each
};
Result<KeySchedule> DeriveKeyScheduleForAAD(ByteView tt, std::string_view aad);
Result<KeySchedule> DeriveKeySchedule(ByteView tt);

crypto::Sha256Digest ConfirmationMAC(const Secret& key, ByteView tt);
// Whether `mac` is the confirmation MAC of `tt` under `key`, compared in constant time.
bool VerifyConfirmationMAC(const Secret& key, ByteView tt, ByteView mac);

Result<Secret> DeriveChannelKey(const Secret& ke);

// ChaCha20-Poly1305 under the channel key with the nonce direction || counter (8 bytes
// big-endian) || 00 00 00; the associated data is the rendezvous.
Result<Bytes> SealChannel(const Secret& key, std::uint8_t direction, std::uint64_t counter, ByteView aad,
                          ByteView plaintext);
Result<Secret> OpenChannel(const Secret& key, std::uint8_t direction, std::uint64_t counter, ByteView aad,
                           ByteView sealed);

}  // namespace kiv::p2p::pairing
