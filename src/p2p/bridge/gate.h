// The bridge authorization gate: before a link session's bytes flow, each end binds the service's
// lease to its own session, signs its session transcript over its own DTLS fingerprint, checks
// the peer's transcript against what the peer's SDP advertised and the certificate the handshake
// observed, and only then gets a BridgeAuthorization for the agent's current session id and
// generation. Lease and transcript verification themselves belong to the session component.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/secret/secret.h"
#include "p2p/session/lease.h"
#include "p2p/session/lease_v3.h"
#include "p2p/session/transcript.h"
#include "p2p/transport/channel.h"

namespace kiv::p2p::bridge {

const Error& ErrNilLeaseVerifier();            // "transport: nil lease verifier"
const Error& ErrLeaseSidMismatch();            // "transport: lease sid does not match local session context"
const Error& ErrLeaseHostMismatch();           // "transport: lease hostId does not match local session context"
const Error& ErrLeasePrincipalMismatch();      // "transport: lease principal does not match local session context"
const Error& ErrLeaseV3Mismatch();             // "transport: v3 lease does not match live local session"
const Error& ErrLeaseV3EpochOverflow();        // "transport: v3 lease epoch overflow"
const Error& ErrSDPConflictingFingerprints();  // "transport: SDP advertises conflicting sha-256 fingerprints"
const Error& ErrSDPNoFingerprint();            // "transport: no sha-256 a=fingerprint in SDP"
const Error& ErrNoValidLease();                // "transport: no valid verified lease context"
const Error& ErrLeaseAgentSidMismatch();       // "transport: lease sid does not match agent session"
const Error& ErrLeaseExpired();                // "transport: verified lease has expired"
const Error& ErrExpectedSidMismatch();         // "transport: transcript expected-context sid != agent session"
const Error& ErrUnknownPeerRole();             // "transport: unknown expected peer role"
const Error& ErrLeaseIdentityMismatch();       // "transport: lease host/principal != transcript-authenticated identity"
const Error& ErrTranscriptGenerationMismatch();  // "transport: transcript generation != agent generation"

// A lease bound to the local session. The zero value is not valid.
struct VerifiedLeaseContext {
  bool ok = false;
  std::string sid;
  std::string hostID;
  std::string principal;
  std::int64_t epoch = 0;
  Time iat;
  Time exp;

  struct LeaseTiming {
    Time iat;
    Time exp;
    bool ok = false;
  };
  LeaseTiming Timing() const { return {iat, exp, ok}; }
};

// What this side asserts in its transcript.
struct TranscriptIdentity {
  std::string Role;    // "client" or "connector"
  std::string SelfID;  // this side's identity
  std::string PeerID;  // the identity it expects of the peer
  std::string Proto;
};

// Leave to run a bridge for one session id and generation. Only AuthorizeBridge makes a valid
// one; the default value authorizes nothing.
class BridgeAuthorization {
 public:
  BridgeAuthorization() = default;
  bool ok() const { return ok_; }
  const std::string& sid() const { return sid_; }
  std::int64_t gen() const { return gen_; }
  Time issuedAt() const { return issued_at_; }

 private:
  friend Result<BridgeAuthorization> AuthorizeBridge(const transport::AgentSession& agent,
                                                     const session::VerifyTranscriptInput& input,
                                                     const VerifiedLeaseContext& lease);
  bool ok_ = false;
  std::string sid_;
  std::int64_t gen_ = 0;
  Time issued_at_;
};

// A first-form lease token verified at `now` and matched to the local session.
Result<VerifiedLeaseContext> VerifyLeaseForSession(const session::LeaseVerifier* verifier, std::string_view token,
                                                   std::string_view sid, std::string_view hostID,
                                                   std::string_view principal, Time now);

// An already verified third-form lease matched to the live local session: version 3, the same
// session, host and principal, and `now` (not before the Unix epoch) before its expiry. Its
// not-before time is not looked at here.
Result<VerifiedLeaseContext> VerifyLeaseV3ForSession(const session::VerifiedLeaseContextV3& lease,
                                                     std::string_view sid, std::string_view hostID,
                                                     std::string_view principal, Time now);
// The same rule over the lease's claims, which it reads.
Result<VerifiedLeaseContext> BindLeaseV3Claims(const session::LeaseClaimsV3& claims, std::string_view sid,
                                               std::string_view hostID, std::string_view principal, Time now);

// This side's transcript for the agent's session and generation, over its own DTLS fingerprint,
// valid from `now` for ttl (60 s when ttl is not positive, at most 120 s).
Result<session::Transcript> SignSessionTranscript(const transport::AgentSession& agent, const Secret& key, Time now,
                                                  Duration ttl, const TranscriptIdentity& identity);

// The sha-256 fingerprint an SDP advertises, as 64 lower-case hexadecimal digits. A session-level
// and a media-level line may both carry it; two different ones are refused.
Result<std::string> SDPFingerprint(std::string_view sdp);

// The input for verifying the peer's transcript: the fingerprint its SDP advertised and the one
// of the certificate the agent's handshake observed, with everything else as passed.
Result<session::VerifyTranscriptInput> BuildVerifyTranscriptInput(const transport::AgentSession& agent,
                                                                  session::Transcript peer_transcript,
                                                                  Bytes pinned_public_key, std::string_view remote_sdp,
                                                                  session::ReplayGuard* replay,
                                                                  session::ExpectedContext expected, Time now);

// Checks the lease against the agent's session and against the identities the transcript
// authenticates, and the transcript's generation against the agent's, all before the
// transcript's signature, then verifies the transcript and authorizes the bridge for the session
// id and generation read at the start.
Result<BridgeAuthorization> AuthorizeBridge(const transport::AgentSession& agent,
                                            const session::VerifyTranscriptInput& input,
                                            const VerifiedLeaseContext& lease);

}  // namespace kiv::p2p::bridge
