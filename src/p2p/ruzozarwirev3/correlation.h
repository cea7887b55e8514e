// Frame correlation: whether a decoded frame may be sent or acted on at this point of its
// conversation (direction and socket phase, the socket's channel and principal, and the
// outstanding state it answers).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/session.h"

namespace kiv::p2p::ruzozarwirev3 {

enum Side : uint8_t {
  SideClientToServer = 1,
  SideHostToServer = 2,
  SideServerToClient = 3,
  SideServerToHost = 4,
};

enum ChannelPhase : uint8_t {
  PhaseOpen = 1,
  PhaseClientAuthPending = 2,
  PhaseClientReady = 3,
  PhaseServeProving = 4,
  PhaseControlProving = 5,
  PhaseEnrollmentProving = 6,
  PhaseControlReady = 7,
  PhaseServeReady = 8,
  PhaseClosed = 9,
};

struct ChannelBinding {
  bool Assigned = false;
  std::string ID;
};
Result<ChannelBinding> AssignedChannel(std::string id);  // "invalid channel"

struct PrincipalBinding {
  bool Authenticated = false;
  std::string Principal;
};
Result<PrincipalBinding> AuthenticatedPrincipal(std::string principal);  // "invalid principal"

// One host signalling channel.
class HostChannelSnapshot {
 public:
  HostChannelSnapshot() = default;
  bool valid() const { return ValidHostChannel(in_); }
  const HostChannelInput& input() const { return in_; }

 private:
  friend Result<HostChannelSnapshot> NewHostChannelSnapshot(HostChannelInput in);
  HostChannelInput in_;
};
Result<HostChannelSnapshot> NewHostChannelSnapshot(HostChannelInput in);  // "invalid host channel"

struct PendingConnectInput {
  std::string SocketIdentity, ChannelID, Principal;
  ConnectInitV3 Request;
  int PendingCount = 0;
};
class PendingConnect {
 public:
  PendingConnect() = default;
  bool valid() const;
  const PendingConnectInput& input() const { return in_; }

 private:
  friend Result<PendingConnect> NewPendingConnect(PendingConnectInput in);
  PendingConnectInput in_;
};
Result<PendingConnect> NewPendingConnect(PendingConnectInput in);  // "invalid pending connect"

struct HostBootstrapInput {
  std::string RequestID, Scope, HostID;
  Bytes ConnectorPub;
  std::string Transition;  // "fresh" or "control-to-serve"
  std::optional<HostChannelSnapshot> ExistingHost;
};
class HostBootstrapContext {
 public:
  HostBootstrapContext() = default;
  bool valid() const;
  const HostBootstrapInput& input() const { return in_; }

 private:
  friend Result<HostBootstrapContext> NewHostBootstrapContext(HostBootstrapInput in);
  HostBootstrapInput in_;
};
Result<HostBootstrapContext> NewHostBootstrapContext(HostBootstrapInput in);  // "invalid host bootstrap"

struct HostProofInput {
  std::string Mode;   // "serve", "control" or "enrollment"
  std::string Stage;  // "receiving" or "proving"
  HostBootstrapContext Bootstrap;
  std::string SocketIdentity, ChannelID, Issuer, Environment, ChallengeDigest;
  std::optional<RegisterChallengeV3> RegisterChallenge;
  std::optional<ControlAuthChallengeValue> ControlChallenge;
  std::optional<EnrollmentRegisterChallengeV2> EnrollmentChallenge;
  bool Outstanding = false;
};
class HostProofContext {
 public:
  HostProofContext() = default;
  bool valid() const;
  const HostProofInput& input() const { return in_; }

 private:
  friend Result<HostProofContext> NewHostProofContext(HostProofInput in);
  HostProofInput in_;
};
Result<HostProofContext> NewHostProofContext(HostProofInput in);  // "invalid host proof"

struct HostAuthReplyInput {
  std::string Scope, RequestID, HostID, SocketIdentity, ChannelID, ChallengeDigest;
  Bytes ConnectorPub;
  uint64_t AssociationGeneration = 0, PolicyRevision = 0;
  std::string PolicyStateDigest, HostCapabilityDigest;
};
class HostAuthReplyContext {
 public:
  HostAuthReplyContext() = default;
  bool valid() const;
  const HostAuthReplyInput& input() const { return in_; }

 private:
  friend Result<HostAuthReplyContext> NewHostAuthReplyContext(HostAuthReplyInput in);
  HostAuthReplyInput in_;
};
Result<HostAuthReplyContext> NewHostAuthReplyContext(HostAuthReplyInput in);  // "invalid host auth reply"

// The context of a host-channel-invalidated-v3: the channel it may invalidate.
class HostInvalidationContext {
 public:
  HostInvalidationContext() = default;
  bool valid() const { return host_.valid(); }
  const HostChannelSnapshot& host() const { return host_; }

 private:
  friend Result<HostInvalidationContext> NewHostInvalidationContext(HostChannelSnapshot host);
  HostChannelSnapshot host_;
};
Result<HostInvalidationContext> NewHostInvalidationContext(HostChannelSnapshot host);  // "invalid host invalidation"

struct PendingWireErrorInput {
  std::string Variant;  // "connect", "client-auth", "host-bootstrap" or "unsupported-open"
  std::string SocketIdentity, RequestID, Mode, Scope, Recipient, UnsupportedFamily;
  std::optional<PendingConnect> Pending;
  bool UnallocatedOpen = false;
};
class PendingWireError {
 public:
  PendingWireError() = default;
  bool valid() const;
  const PendingWireErrorInput& input() const { return in_; }

 private:
  friend Result<PendingWireError> NewPendingWireError(PendingWireErrorInput in);
  PendingWireErrorInput in_;
};
Result<PendingWireError> NewPendingWireError(PendingWireErrorInput in);  // "invalid pending wire error"

// A client's own authentication request: the first ("initial", no prior principal) or a renewed
// one on an authenticated socket ("reauth", naming the principal it renews).
struct ClientAuthRequestInput {
  std::string RequestID, Mode, PriorPrincipal;
};
class ClientAuthRequestContext {
 public:
  ClientAuthRequestContext() = default;
  bool valid() const;
  const ClientAuthRequestInput& input() const { return in_; }

 private:
  friend Result<ClientAuthRequestContext> NewClientAuthRequestContext(ClientAuthRequestInput in);
  ClientAuthRequestInput in_;
};
Result<ClientAuthRequestContext> NewClientAuthRequestContext(ClientAuthRequestInput in);  // "invalid client auth request"

// The lookup of a session open's sid on a host channel: "unallocated" when no session holds it.
struct OpenLookupInput {
  std::string QueriedSID, Lookup;
  HostChannelSnapshot Host;
};
class OpenLookup {
 public:
  OpenLookup() = default;
  bool valid() const;
  const OpenLookupInput& input() const { return in_; }

 private:
  friend Result<OpenLookup> NewOpenLookup(OpenLookupInput in);
  OpenLookupInput in_;
};
Result<OpenLookup> NewOpenLookup(OpenLookupInput in);  // "invalid open lookup"

// A session a client may resume on a new socket, and the socket it resumes on.
struct ResumeCandidateInput {
  std::string SID, HostID, AuthorizationDigest, ChannelID, SocketIdentity, Principal;
};
class ResumeCandidate {
 public:
  ResumeCandidate() = default;
  bool valid() const;
  const ResumeCandidateInput& input() const { return in_; }

 private:
  friend Result<ResumeCandidate> NewResumeCandidate(ResumeCandidateInput in);
  ResumeCandidateInput in_;
};
Result<ResumeCandidate> NewResumeCandidate(ResumeCandidateInput in);  // "invalid resume candidate"

// A resume under way: "awaiting" the challenge, its proof "outstanding", or "proof-submitted" with
// the challenge's digest recorded.
struct PendingResumeInput {
  ResumeCandidate Candidate;
  std::string Stage, ChallengeDigest;
};
class PendingResume {
 public:
  PendingResume() = default;
  bool valid() const;
  const PendingResumeInput& input() const { return in_; }

 private:
  friend Result<PendingResume> NewPendingResume(PendingResumeInput in);
  PendingResumeInput in_;
};
Result<PendingResume> NewPendingResume(PendingResumeInput in);  // "invalid pending resume"

// The terminal of a session while it is a resume candidate.
class ResumeTerminalContext {
 public:
  ResumeTerminalContext() = default;
  bool valid() const { return candidate_.valid(); }
  const ResumeCandidate& candidate() const { return candidate_; }

 private:
  friend Result<ResumeTerminalContext> NewResumeTerminalContext(ResumeCandidate candidate);
  ResumeCandidate candidate_;
};
Result<ResumeTerminalContext> NewResumeTerminalContext(ResumeCandidate candidate);  // "invalid resume terminal"

// The closed set of correlation states.
using Correlation = std::variant<std::monostate, ClientAuthReplyContext, HostBootstrapContext, HostProofContext,
                                 HostAuthReplyContext,
                                 PendingConnect, OwnedSession, PendingRenew, HostInvalidationContext,
                                 PendingWireError, PreflightContext, ClientAuthRequestContext, OpenLookup,
                                 ResumeCandidate, PendingResume, ResumeTerminalContext>;
bool ValidCorrelation(const Correlation& c);

struct FrameContext {
  uint8_t Side = 0;
  uint8_t Phase = 0;
  std::string SocketIdentity;
  ChannelBinding Channel;
  PrincipalBinding Principal;
  Correlation State;
};
Result<FrameContext> NewFrameContext(uint8_t side, uint8_t phase, std::string socket, ChannelBinding channel,
                                     PrincipalBinding principal, Correlation state);  // "invalid frame context"

// Nothing on success; else "context-rejected" with INVALID_CONTEXT, DIRECTION_PHASE, COMMON or
// CORRELATION.
Status ValidateContext(const Message& m, const FrameContext& ctx);

// Decodes a frame that belongs to a known exchange, correlating it before it is constructed:
// Decode's preflight (its error as it reports it); then the context, the kind's direction and
// phase and the common members ("context-rejected" / "DIRECTION_PHASE"); then the frame's own
// members against the correlation state, read from the generic document ("context-rejected" /
// "CORRELATION"), so that a frame naming another session, request, channel, scope or digest never
// becomes a typed value; then the typed record ("schema-rejected" / "INVALID_BRANCH") and
// ValidateContext over it (its error unchanged). Keeps nothing; the frame's copies are wiped.
Result<Message> DecodeFor(std::string_view frame, const FrameContext& ctx);

namespace internal {
// The document rules DecodeFor applies, for the component's tests. `doc` is the frame's generic
// JSON object after the exact-schema check.
bool correlateDocument(std::string_view kind, const json::Value& doc, const FrameContext& ctx);
bool ownedDocumentMatches(std::string_view kind, const json::Value& frame, const OwnedSession& owned);
bool wireErrorDocumentMatches(const json::Value& body, const PendingWireError& pending, const FrameContext& ctx);
}  // namespace internal

}  // namespace kiv::p2p::ruzozarwirev3
