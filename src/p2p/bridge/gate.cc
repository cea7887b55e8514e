#include "p2p/bridge/gate.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

namespace kiv::p2p::bridge {

#define KIV_GATE_ERROR(name, text)              \
  const Error& name() {                         \
    static const Error e = Error::New(text);    \
    return e;                                   \
  }
KIV_GATE_ERROR(ErrNilLeaseVerifier, "transport: nil lease verifier")
KIV_GATE_ERROR(ErrLeaseSidMismatch, "transport: lease sid does not match local session context")
KIV_GATE_ERROR(ErrLeaseHostMismatch, "transport: lease hostId does not match local session context")
KIV_GATE_ERROR(ErrLeasePrincipalMismatch, "transport: lease principal does not match local session context")
KIV_GATE_ERROR(ErrLeaseV3Mismatch, "transport: v3 lease does not match live local session")
KIV_GATE_ERROR(ErrLeaseV3EpochOverflow, "transport: v3 lease epoch overflow")
KIV_GATE_ERROR(ErrSDPConflictingFingerprints, "transport: SDP advertises conflicting sha-256 fingerprints")
KIV_GATE_ERROR(ErrSDPNoFingerprint, "transport: no sha-256 a=fingerprint in SDP")
KIV_GATE_ERROR(ErrNoValidLease, "transport: no valid verified lease context")
KIV_GATE_ERROR(ErrLeaseAgentSidMismatch, "transport: lease sid does not match agent session")
KIV_GATE_ERROR(ErrLeaseExpired, "transport: verified lease has expired")
KIV_GATE_ERROR(ErrExpectedSidMismatch, "transport: transcript expected-context sid != agent session")
KIV_GATE_ERROR(ErrUnknownPeerRole, "transport: unknown expected peer role")
KIV_GATE_ERROR(ErrLeaseIdentityMismatch, "transport: lease host/principal != transcript-authenticated identity")
KIV_GATE_ERROR(ErrTranscriptGenerationMismatch, "transport: transcript generation != agent generation")
#undef KIV_GATE_ERROR

namespace {

constexpr Duration kDefaultTranscriptTTL = std::chrono::seconds(60);
constexpr Duration kMaxTranscriptTTL = std::chrono::seconds(session::kMaxTranscriptWindowSeconds);

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !IsBlank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Whole Unix seconds as a time; seconds beyond what a time can hold saturate at its ends, so a
// far-future expiry stays far in the future instead of wrapping around.
Time FromSeconds(std::int64_t s) {
  if (std::optional<Time> t = Time::FromUnixSecondsChecked(s)) return *t;
  return s < 0 ? Time::Min() : Time::Max();
}
Time FromSeconds(std::uint64_t s) {
  constexpr auto kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return s > kMaxSigned ? Time::Max() : FromSeconds(static_cast<std::int64_t>(s));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace

Result<VerifiedLeaseContext> VerifyLeaseForSession(const session::LeaseVerifier* verifier, std::string_view token,
                                                   std::string_view sid, std::string_view hostID,
                                                   std::string_view principal, Time now) {
  if (verifier == nullptr) return Fail(ErrNilLeaseVerifier());
  auto claims = verifier->VerifyLease(token, now);
  if (!claims) return Fail(Error::Wrap("transport: lease verify: ", claims.error()));
  if (claims->Sid != sid) return Fail(ErrLeaseSidMismatch());
  if (claims->HostId != hostID) return Fail(ErrLeaseHostMismatch());
  if (claims->Principal != principal) return Fail(ErrLeasePrincipalMismatch());
  VerifiedLeaseContext ctx;
  ctx.ok = true;
  ctx.sid = claims->Sid;
  ctx.hostID = claims->HostId;
  ctx.principal = claims->Principal;
  ctx.epoch = claims->Epoch;
  ctx.iat = FromSeconds(claims->Iat);
  ctx.exp = FromSeconds(claims->Exp);
  return ctx;
}

Result<VerifiedLeaseContext> BindLeaseV3Claims(const session::LeaseClaimsV3& c, std::string_view sid,
                                               std::string_view hostID, std::string_view principal, Time now) {
  constexpr std::uint64_t kMaxSigned = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const bool live = now.UnixNanos() >= 0 && static_cast<std::uint64_t>(now.UnixSeconds()) < c.Exp;
  if (c.V != 3 || c.Sid != sid || c.HostId != hostID || c.Principal != principal || !live) {
    return Fail(ErrLeaseV3Mismatch());
  }
  if (c.Epoch > kMaxSigned) return Fail(ErrLeaseV3EpochOverflow());
  VerifiedLeaseContext ctx;
  ctx.ok = true;
  ctx.sid = c.Sid;
  ctx.hostID = c.HostId;
  ctx.principal = c.Principal;
  ctx.epoch = static_cast<std::int64_t>(c.Epoch);
  ctx.iat = FromSeconds(c.Iat);
  ctx.exp = FromSeconds(c.Exp);
  return ctx;
}

Result<VerifiedLeaseContext> VerifyLeaseV3ForSession(const session::VerifiedLeaseContextV3& lease,
                                                     std::string_view sid, std::string_view hostID,
                                                     std::string_view principal, Time now) {
  return BindLeaseV3Claims(lease.Claims(), sid, hostID, principal, now);
}

Result<session::Transcript> SignSessionTranscript(const transport::AgentSession& agent, const Secret& key, Time now,
                                                  Duration ttl, const TranscriptIdentity& identity) {
  auto fp = agent.LocalCertFingerprint();
  if (!fp) return Fail(fp.error());
  const transport::SessionGeneration current = agent.CurrentGeneration();
  if (ttl <= Duration::zero()) ttl = kDefaultTranscriptTTL;
  if (ttl > kMaxTranscriptTTL) ttl = kMaxTranscriptTTL;
  session::TranscriptClaims claims;
  claims.V = 1;
  claims.SID = current.sid;
  claims.Gen = current.gen;
  claims.Role = identity.Role;
  claims.SelfFp = *fp;
  claims.SelfID = identity.SelfID;
  claims.PeerID = identity.PeerID;
  claims.Proto = identity.Proto;
  claims.IAT = now.UnixSeconds();
  claims.Exp = (now + ttl).UnixSeconds();
  return session::SignTranscript(key, claims);
}

Result<std::string> SDPFingerprint(std::string_view sdp) {
  constexpr std::string_view kPrefix = "a=fingerprint:";
  std::string found;
  std::size_t pos = 0;
  while (pos <= sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? sdp.size() + 1 : nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    std::vector<std::string_view> fields = Fields(Trim(line.substr(kPrefix.size())));
    if (fields.size() != 2 || Lower(fields[0]) != "sha-256") continue;
    std::string value;
    for (char c : fields[1]) {
      if (c != ':') value.push_back(c);
    }
    value = Lower(value);
    if (found.empty()) {
      found = value;
    } else if (found != value) {
      return Fail(ErrSDPConflictingFingerprints());
    }
  }
  if (found.empty()) return Fail(ErrSDPNoFingerprint());
  return found;
}

Result<session::VerifyTranscriptInput> BuildVerifyTranscriptInput(const transport::AgentSession& agent,
                                                                  session::Transcript peer_transcript,
                                                                  Bytes pinned_public_key, std::string_view remote_sdp,
                                                                  session::ReplayGuard* replay,
                                                                  session::ExpectedContext expected, Time now) {
  auto advertised = SDPFingerprint(remote_sdp);
  if (!advertised) return Fail(advertised.error());
  auto observed = agent.RemoteCertFingerprint();
  if (!observed) return Fail(observed.error());
  session::VerifyTranscriptInput in;
  in.Transcript = std::move(peer_transcript);
  in.PinnedPubKey = std::move(pinned_public_key);
  in.Fingerprints.SDPFingerprint = std::move(*advertised);
  in.Fingerprints.ObservedCertSHA256 = std::move(*observed);
  in.Replay = replay;
  in.Now = now;
  in.Expected = std::move(expected);
  return in;
}

Result<BridgeAuthorization> AuthorizeBridge(const transport::AgentSession& agent,
                                            const session::VerifyTranscriptInput& input,
                                            const VerifiedLeaseContext& lease) {
  const transport::SessionGeneration current = agent.CurrentGeneration();
  if (!lease.ok) return Fail(ErrNoValidLease());
  if (lease.sid != current.sid) return Fail(ErrLeaseAgentSidMismatch());
  if (lease.exp < input.Now) return Fail(ErrLeaseExpired());
  const session::ExpectedContext& want = input.Expected;
  if (want.SID != current.sid) return Fail(ErrExpectedSidMismatch());
  bool names_match = false;
  if (want.PeerRole == session::kRoleClient) {
    // This side is the connector (the host): the lease names it as host and the peer as principal.
    names_match = lease.hostID == want.SelfID && lease.principal == want.PeerID;
  } else if (want.PeerRole == session::kRoleConnector) {
    names_match = lease.hostID == want.PeerID && lease.principal == want.SelfID;
  } else {
    return Fail(ErrUnknownPeerRole());
  }
  if (!names_match) return Fail(ErrLeaseIdentityMismatch());
  // The transcript binds the certificate of one generation's connection: a later generation's
  // peer was never verified by it, so only the current generation's transcript authorizes.
  if (input.Transcript.Claims.Gen != current.gen) return Fail(ErrTranscriptGenerationMismatch());
  if (Status s = session::VerifyTranscript(input); !s) {
    return Fail(Error::Wrap("transport: transcript verify: ", s.error()));
  }
  BridgeAuthorization auth;
  auth.ok_ = true;
  auth.sid_ = current.sid;
  auth.gen_ = current.gen;
  auth.issued_at_ = input.Now;
  return auth;
}

}  // namespace kiv::p2p::bridge
