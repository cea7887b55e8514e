// The session transcript's claims and their canonical bytes: what each link end signs to bind
// the session, its generation, the signer's role and DTLS fingerprint, both identities, the
// protocol and a validity window of at most 120 seconds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::p2p::session {

inline constexpr std::string_view kRoleClient = "client";
inline constexpr std::string_view kRoleConnector = "connector";

// The label the canonical bytes begin with, followed by one zero byte.
inline constexpr std::string_view kTranscriptDomain = "KIV-P2P-TRANSCRIPT-V1";
inline constexpr std::size_t kTranscriptPrefixBytes = kTranscriptDomain.size() + 1;  // 22
inline constexpr std::int64_t kMaxTranscriptWindowSeconds = 120;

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

// The first rule the claims break, as its error; success when they hold.
Status Validate(const TranscriptClaims& claims);

// The label, a zero byte, then the claims as compact JSON in their fixed order. Claims that do
// not validate give Validate's error.
Result<std::string> CanonicalBytes(const TranscriptClaims& claims);

}  // namespace kiv::p2p::session
