// Small pieces both link ends share: the expected lease issuer and its keys, the binding of a
// session's lease, the input for checking the peer's session transcript, the per-session
// reporter of the selected candidate pair, and the client's filter of inbound first-generation
// signalling messages.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "p2p/bridge/gate.h"
#include "p2p/session/lease.h"
#include "p2p/session/transcript.h"
#include "p2p/signal/messages.h"
#include "p2p/transport/channel.h"
#include "p2p/transport/stack.h"

namespace kiv::p2p::ruri {

struct LeasePreviousKey {
  std::string KID;
  Bytes Pub;
};

// The expected lease issuer with its current and, optionally, previous signing key.
struct LeaseTrust {
  std::string Issuer;
  std::string KID;
  Bytes Pub;
  std::optional<LeasePreviousKey> Previous;
};

// Verifies a session's lease token against the trust and binds it to the session's sid, host id
// and principal; the guard refuses an epoch not above the last one it accepted for the sid.
Result<bridge::VerifiedLeaseContext> BindLease(const LeaseTrust& trust, session::EpochGuard& guard,
                                               std::string_view token, std::string_view sid,
                                               std::string_view host_id, std::string_view principal, Time now);

// The input for verifying the peer's transcript (its encoded bytes), which must be of the agent's
// live generation: "ruri: decode peer transcript: %w", "ruri: peer transcript gen %d does not
// match the live session generation %d", or the fingerprint step's own error.
Result<session::VerifyTranscriptInput> BuildPeerTranscriptInput(const transport::AgentSession& agent,
                                                                std::string_view transcript, Bytes pinned_pub,
                                                                std::string_view peer_sdp,
                                                                session::ExpectedContext expected,
                                                                session::ReplayGuard* replay, Time now);

// "host", "srflx", "prflx", "relay", else "unknown".
std::string_view candidateType(transport::stack::CandidateType type);

inline constexpr std::size_t kMaxPendingObservations = 8;

// The path reporter of one session: what the selected candidate pair was, numbered, at most the
// eight newest kept between drains. Terminal is final.
class pathObservations {
 public:
  pathObservations(std::int64_t gen, std::string side);
  void Observe(const transport::stack::CandidatePair* pair);
  void Ready(const transport::stack::CandidatePair* pair);
  std::vector<signal::PathObservation> Drain(bool terminal);

 private:
  void AppendLocked(bool terminal);

  std::mutex mu_;
  const std::int64_t gen_;
  const std::string side_;
  std::uint64_t seq_ = 0;
  std::string local_ = "unknown";
  std::string remote_ = "unknown";
  bool ready_ = false;
  bool terminal_ = false;
  std::vector<signal::PathObservation> pending_;
};

// Whether the first-generation client takes an inbound message: its raw routing envelope reads
// exactly as decoded, v is 1 and the type is one of the seven the client handles.
bool clientAcceptsLegacyInboundRaw(std::string_view raw, std::int64_t v, std::string_view type, std::string_view sid);

}  // namespace kiv::p2p::ruri
