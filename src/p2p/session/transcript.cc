#include "p2p/session/transcript.h"

#include <fmt/format.h>

#include "p2p/quote.h"

namespace kiv::p2p::session {

namespace {

bool LowerHex(std::string_view s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Two lower-case UUIDs in 8-4-4-4-12 form joined by ":".
bool CanonicalPrincipal(std::string_view s) {
  if (s.size() != 73 || s[36] != ':') return false;
  for (std::string_view u : {s.substr(0, 36), s.substr(37)}) {
    for (std::size_t i = 0; i < 36; ++i) {
      bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? u[i] != '-' : !LowerHex(u.substr(i, 1), 1)) return false;
    }
  }
  return true;
}

// 32 characters of the lower-case Crockford alphabet: 0-9 and a-z without i, l, o and u.
bool HostID(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    bool digit = c >= '0' && c <= '9';
    bool letter = c >= 'a' && c <= 'z' && c != 'i' && c != 'l' && c != 'o' && c != 'u';
    if (!digit && !letter) return false;
  }
  return true;
}

bool KnownProto(std::string_view p) {
  return p == "rdp" || p == "vnc" || p == "shadow" || p == "stream";
}

Status Refuse(std::string text) { return Fail(Error::New(text)); }

}  // namespace

Status Validate(const TranscriptClaims& c) {
  if (c.V != 1) return Refuse(fmt::format("transcript: unsupported v={}, want 1", c.V));
  if (!LowerHex(c.SID, 32)) {
    return Refuse(fmt::format("transcript: sid must be 32 lowercase hex chars, got {}", QuoteText(c.SID)));
  }
  if (c.Gen <= 0) return Refuse(fmt::format("transcript: gen must be >= 1, got {}", c.Gen));
  if (c.Role != kRoleClient && c.Role != kRoleConnector) {
    return Refuse(fmt::format("transcript: role must be {} or {}, got {}", QuoteText(kRoleClient),
                              QuoteText(kRoleConnector), QuoteText(c.Role)));
  }
  if (!LowerHex(c.SelfFp, 64)) {
    return Refuse(
        fmt::format("transcript: selfFp must be 64 lowercase hex chars, got {}", QuoteText(c.SelfFp)));
  }
  if (c.Role == kRoleClient) {
    if (!CanonicalPrincipal(c.SelfID)) {
      return Refuse(fmt::format("transcript: selfId must be a canonical principal for role=client, got {}",
                                QuoteText(c.SelfID)));
    }
    if (!HostID(c.PeerID)) {
      return Refuse(fmt::format(
          "transcript: peerId must be a 32-char lowercase Crockford hostId for role=client, got {}",
          QuoteText(c.PeerID)));
    }
  } else {
    if (!HostID(c.SelfID)) {
      return Refuse(fmt::format(
          "transcript: selfId must be a 32-char lowercase Crockford hostId for role=connector, got {}",
          QuoteText(c.SelfID)));
    }
    if (!CanonicalPrincipal(c.PeerID)) {
      return Refuse(fmt::format(
          "transcript: peerId must be a canonical principal for role=connector, got {}",
          QuoteText(c.PeerID)));
    }
  }
  if (!KnownProto(c.Proto)) {
    return Refuse(fmt::format("transcript: proto must be one of rdp|vnc|shadow|stream, got {}",
                              QuoteText(c.Proto)));
  }
  if (c.Exp <= c.IAT) {
    return Refuse(fmt::format("transcript: exp ({}) must be after iat ({})", c.Exp, c.IAT));
  }
  // IAT + 120 >= Exp, without overflow: an IAT within 120 of the largest value fails here.
  if (c.IAT > INT64_MAX - kMaxTranscriptWindowSeconds || c.IAT + kMaxTranscriptWindowSeconds < c.Exp) {
    return Refuse(fmt::format("transcript: validity window (exp={}, iat={}) exceeds max {}s", c.Exp,
                              c.IAT, kMaxTranscriptWindowSeconds));
  }
  return Ok();
}

Result<std::string> CanonicalBytes(const TranscriptClaims& c) {
  Status s = Validate(c);
  if (!s) return Fail(s.error());
  // Validated texts hold no character JSON escapes, so each is its value in double quotes.
  std::string out(kTranscriptDomain);
  out.push_back('\0');
  out += fmt::format(
      R"({{"v":{},"sid":"{}","gen":{},"role":"{}","selfFp":"{}","selfId":"{}","peerId":"{}","proto":"{}","iat":{},"exp":{}}})",
      c.V, c.SID, c.Gen, c.Role, c.SelfFp, c.SelfID, c.PeerID, c.Proto, c.IAT, c.Exp);
  return out;
}

}  // namespace kiv::p2p::session
