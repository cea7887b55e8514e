// The session transcript's claims and their canonical bytes: what each link end signs to bind
// the session, its generation, the signer's role and DTLS fingerprint, both identities, the
// protocol and a validity window of at most 120 seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/session/lease.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleConnector = "connector";

// The label the canonical bytes begin with, followed by one zero byte.
inline constexpr std::string_view kTranscriptDomain = "KIV-P2P-TRANSCRIPT-V1";
inline constexpr std::size_t kTranscriptPrefixBytes = kTranscriptDomain.size() + 1;  // 22
inline constexpr std::int64_t kMaxTranscriptWindowSeconds = 120;
inline constexpr std::int64_t kTranscriptSkewSeconds = 30;

struct TranscriptClaims {
  std::int64_t V = 0;
  std::string SID;
  std::int64_t Gen = 0;
  std::string Role;
  std::string SelfFp;
  std::string SelfID;
  std::string PeerID;
  std::string Proto;
  std::int64_t IAT = 0;
  std::int64_t Exp = 0;
  bool operator==(const TranscriptClaims&) const = default;
};

struct Transcript {
  TranscriptClaims Claims;
  Bytes Sig;
  bool operator==(const Transcript&) const = default;
};

// What this side observed of the peer: the SHA-256 fingerprint its SDP advertised and that of
// the certificate it presented in the DTLS handshake, each as 64 hexadecimal characters.
struct Fingerprints {
  std::string SDPFingerprint;
  std::string ObservedCertSHA256;
};

// What this side expects of the peer's transcript.
struct ExpectedContext {
  std::string SID;
  std::string PeerRole;
  std::string PeerID;  // the identity the peer must claim as its own
  std::string SelfID;  // ours, which the peer must name as addressee
  std::string Proto;
};

struct VerifyTranscriptInput {
  session::Transcript Transcript;
  Bytes PinnedPubKey;
  session::Fingerprints Fingerprints;
  ReplayGuard* Replay = nullptr;  // verification fails without one
  Time Now;
  ExpectedContext Expected;
};

// The first rule the claims break, as its error; success when they hold.
Status Validate(const TranscriptClaims& claims);

// The label, a zero byte, then the claims as compact JSON in their fixed order. Claims that do
// not validate give Validate's error.
Result<std::string> CanonicalBytes(const TranscriptClaims& claims);

// The claims and the Ed25519 signature of their canonical bytes, under the 64-byte private key
// form (seed followed by public key).
Result<Transcript> SignTranscript(const Secret& private_key, const TranscriptClaims& claims);

// The signature checked against a 32-byte public key; claims that do not validate never verify.
Status VerifyTranscriptSignature(ByteView public_key, const Transcript& transcript);

// The signed fingerprint against the one the peer's SDP advertised and the one of the
// certificate seen in the handshake, after lower-casing all three; each comparison takes the
// same time whatever the contents.
Status VerifyFingerprintTriMatch(std::string_view signed_fp, std::string_view sdp_fp,
                                 std::string_view observed_fp);

// Every check of the peer's transcript in order: guard, expectation, claims, lifetime (30 s of
// skew), signature, the expected identities, the fingerprints, and last the generation, which is
// recorded only when all before it passed.
Status VerifyTranscript(const VerifyTranscriptInput& in);

}  // namespace kiv::p2p::session
