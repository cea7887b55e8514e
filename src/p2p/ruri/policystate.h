// The pure rules of the access policy that every policy reader shares: the three shapes of a
// policy value, the base64 rule of its digests, salts and channel ids, the contract check of a
// signed value, the canonical bytes and digests of a value and of the host's acknowledgement, and
// the matching of an acknowledgement or of the local unattended secret against a value.
//
// Nothing here keeps state, takes a lock or touches a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "p2p/pairing/custody.h"
#include "p2p/ruri/accesspolicy.h"
#include "p2p/ruzozarwirev3/records.h"

namespace kiv::p2p::ruri {

using HostPolicyAck = ruzozarwirev3::HostPolicyAck;

// The decoded bytes of a canonical unpadded base64url text of exactly n bytes, and whether the
// rule holds (the bytes are empty when it does not).
struct PolicyB64 {
  Bytes bytes;
  bool ok = false;
};
PolicyB64 decodePolicyB64(std::string_view text, std::size_t n);
bool validPolicyB64(std::string_view text, std::size_t n);
// Present and a canonical 32-byte text.
bool validDigestPtr(const std::optional<std::string>& text);

// The three shapes of a value, member by member.
bool ValidRequiredShape(const PolicyStateSnapshot& v);
bool validPendingOff(const PolicyStateSnapshot& v);
bool validEffectiveOff(const PolicyStateSnapshot& v);

// The contract check of a signed value (form only; no signature is checked).
bool validSignedPolicySnapshot(const SignedPolicyStateSnapshot& s);

// The canonical bytes of a value of one of the three shapes, and their SHA-256;
// ErrPolicyUnavailable for any other value.
Result<Bytes> PolicyStateBytes(const PolicyStateSnapshot& v);
Result<crypto::Sha256Digest> PolicyStateDigest(const PolicyStateSnapshot& v);
// The unpadded base64url of PolicyStateDigest.
Result<std::string> PolicyStateDigestText(const PolicyStateSnapshot& v);

// The bytes the host signs in an acknowledgement (its signature member is not covered); empty
// for an acknowledgement that breaks the rules.
Bytes HostPolicyAckBytes(const HostPolicyAck& ack);
// The base64url SHA-256 over the framed label, acknowledgement bytes and 64 signature bytes;
// ErrPolicyUnavailable when the signature does not decode to 64 bytes or the bytes are empty.
Result<std::string> HostPolicyAckDigest(const HostPolicyAck& ack);

// Whether the acknowledgement names the value's identity, transaction, expiry and password.
bool AckBindsValue(const HostPolicyAck& ack, const PolicyStateSnapshot& v);

// Whether the acknowledgement belongs to the value: its identity, transaction and password, and
// for an effective value its digest, for a pending one the value's state digest.
bool ackMatchesPolicySnapshot(bool effective, const HostPolicyAck& ack, const PolicyStateSnapshot& v);

// Whether the host's current unattended secret is the one the value names; an empty expected
// token accepts any present secret of the value's host, generation and salt.
bool secretMatchesPolicy(pairing::UnattendedSecretProvider* provider, std::string_view expected_token,
                         const PolicyStateSnapshot& v);

}  // namespace kiv::p2p::ruri
