#include "p2p/session/transcript.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/canonical/labeled_json.h"
#include "base/crypto/crypto.h"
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

bool KnownRole(std::string_view r) { return r == kRoleClient || r == kRoleConnector; }

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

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
  return canonical::LabeledJSON(
      kTranscriptDomain,
      fmt::format(
          R"({{"v":{},"sid":"{}","gen":{},"role":"{}","selfFp":"{}","selfId":"{}","peerId":"{}","proto":"{}","iat":{},"exp":{}}})",
          c.V, c.SID, c.Gen, c.Role, c.SelfFp, c.SelfID, c.PeerID, c.Proto, c.IAT, c.Exp));
}

Result<Transcript> SignTranscript(const Secret& private_key, const TranscriptClaims& claims) {
  if (private_key.size() != crypto::kEd25519SecretKeySize) {
    return Fail(Error::New(fmt::format("transcript: private key must be {} bytes, got {}",
                                       crypto::kEd25519SecretKeySize, private_key.size())));
  }
  auto bytes = CanonicalBytes(claims);
  if (!bytes) return Fail(bytes.error());
  auto sig = crypto::Ed25519Sign(private_key, AsBytes(*bytes));
  if (!sig) return Fail(sig.error());
  return Transcript{claims, Bytes(sig->begin(), sig->end())};
}

Status VerifyTranscriptSignature(ByteView public_key, const Transcript& t) {
  if (public_key.size() != crypto::kEd25519PublicKeySize) {
    return Refuse(fmt::format("transcript: public key must be {} bytes, got {}", crypto::kEd25519PublicKeySize,
                              public_key.size()));
  }
  auto bytes = CanonicalBytes(t.Claims);
  if (!bytes) return Fail(bytes.error());
  if (!crypto::Ed25519Verify(public_key, AsBytes(*bytes), t.Sig)) {
    return Refuse("transcript: signature verification failed");
  }
  return Ok();
}

Status VerifyFingerprintTriMatch(std::string_view signed_fp, std::string_view sdp_fp,
                                 std::string_view observed_fp) {
  const std::string s = Lower(signed_fp), sdp = Lower(sdp_fp), dtls = Lower(observed_fp);
  if (!LowerHex(s, 64)) return Refuse("transcript: signed selfFp is not 64 lowercase hex chars");
  if (!LowerHex(sdp, 64)) return Refuse("transcript: SDP-advertised fingerprint is not 64 lowercase hex chars");
  if (!LowerHex(dtls, 64)) {
    return Refuse("transcript: observed DTLS cert fingerprint is not 64 lowercase hex chars");
  }
  const bool sdp_leg = crypto::ConstantTimeEqual(AsBytes(s), AsBytes(sdp));
  const bool dtls_leg = crypto::ConstantTimeEqual(AsBytes(s), AsBytes(dtls));
  if (!sdp_leg && !dtls_leg) {
    return Refuse(
        "transcript: fingerprint tri-match failed on both the SDP-advertised and observed-DTLS-cert legs");
  }
  if (!sdp_leg) return Refuse("transcript: fingerprint tri-match failed on the SDP-advertised leg");
  if (!dtls_leg) return Refuse("transcript: fingerprint tri-match failed on the observed-DTLS-cert leg");
  return Ok();
}

Status VerifyTranscript(const VerifyTranscriptInput& in) {
  if (in.Replay == nullptr) return Refuse("transcript: verifier has no ReplayGuard configured");
  const ExpectedContext& e = in.Expected;
  if (!LowerHex(e.SID, 32)) return Refuse("transcript: expected-context sid must be 32 lowercase hex chars");
  if (!KnownRole(e.PeerRole)) {
    return Refuse(fmt::format("transcript: expected-context peerRole must be {} or {}", QuoteText(kRoleClient),
                              QuoteText(kRoleConnector)));
  }
  if (e.PeerID.empty()) return Refuse("transcript: expected-context peerId must not be empty");
  if (e.SelfID.empty()) return Refuse("transcript: expected-context selfId must not be empty");
  if (!KnownProto(e.Proto)) {
    return Refuse("transcript: expected-context proto must be one of rdp|vnc|shadow|stream");
  }
  const TranscriptClaims& c = in.Transcript.Claims;
  if (Status s = Validate(c); !s) return s;
  // The clock's seconds lie far inside the 64-bit range, so the skew is applied to them, never
  // to a claim that may sit at either limit.
  const std::int64_t now = in.Now.UnixSeconds();
  if (c.Exp < now - kTranscriptSkewSeconds) {
    return Refuse(
        fmt::format("transcript: expired (exp={}, now={}, skew={}s)", c.Exp, now, kTranscriptSkewSeconds));
  }
  if (c.IAT > now + kTranscriptSkewSeconds) {
    return Refuse(fmt::format("transcript: not yet valid (iat={}, now={}, skew={}s)", c.IAT, now,
                              kTranscriptSkewSeconds));
  }
  if (Status s = VerifyTranscriptSignature(in.PinnedPubKey, in.Transcript); !s) return s;
  if (c.SID != e.SID) {
    return Refuse(fmt::format("transcript: sid {} does not match expected session sid {}", QuoteText(c.SID),
                              QuoteText(e.SID)));
  }
  if (c.Role != e.PeerRole) {
    return Refuse(fmt::format("transcript: role {} does not match expected peer role {}", QuoteText(c.Role),
                              QuoteText(e.PeerRole)));
  }
  if (c.SelfID != e.PeerID) return Refuse("transcript: signer identity does not match the expected peer identity");
  if (c.PeerID != e.SelfID) return Refuse("transcript: addressee does not match our own identity");
  if (c.Proto != e.Proto) {
    return Refuse(fmt::format("transcript: proto {} does not match expected proto {}", QuoteText(c.Proto),
                              QuoteText(e.Proto)));
  }
  if (Status s = VerifyFingerprintTriMatch(c.SelfFp, in.Fingerprints.SDPFingerprint,
                                           in.Fingerprints.ObservedCertSHA256);
      !s) {
    return s;
  }
  return in.Replay->CheckAndAccept(c.SID, c.Gen);
}

}  // namespace kiv::p2p::session
