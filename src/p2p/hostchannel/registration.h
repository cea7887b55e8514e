// The host's v3 registration: on a WebSocket of its own, the host proves its connector key
// against the service's signed challenge and receives the signed acknowledgment. Always of
// scope "serve", under the serving policy tuple the supervisor has established.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission.h"
#include "p2p/outbound/websocket.h"
#include "p2p/ruzozarwirev3/correlation.h"
#include "p2p/ruzozarwirev3/message.h"
#include "p2p/ruzozarwirev3/signing.h"

namespace kiv::p2p::hostchannel {

inline constexpr std::size_t kRegistrationReadLimit = 16384;

struct Registered {
  std::unique_ptr<outbound::WebSocket> ws;  // open and authenticated; the caller closes it
  HostRegistration registration;
};

// The capability a registration claims and the enabled-target version it describes: the
// stream capability when the admission source's targets have an endpoint "stream"; for any
// other admission the plain capability and an empty version.
std::pair<std::string, std::string> servingCapability(const hostadapter::Admission* admission);

// Registers over a fresh WebSocket to the settings' SignalURL. Every wait is bounded only by the
// context. On failure the connection is already cut, without a closing handshake.
Result<Registered> Register(const Context& ctx, uint64_t association_generation, uint64_t policy_revision,
                            const std::string& policy_state_digest, const hostadapter::SupervisorConfig& c);

// Shared by the serving registration and the control dial.
// Dials the settings' SignalURL under their outbound policy (else the environment's) and sets
// the per-message read limit.
Result<std::unique_ptr<outbound::WebSocket>> DialSignal(const Context& ctx, const hostadapter::SupervisorConfig& c,
                                                        std::size_t read_limit);
// One text message decoded as a frame of the given kind; another message type or kind is
// ErrServerAgreementRequired, an undecodable one the codec's WireError.
Result<ruzozarwirev3::Message> ReadFrameOfKind(const Context& ctx, outbound::WebSocket& ws, std::string_view kind);
// Encodes the frame (or passes its construction error) and writes it as one text message.
Status WriteFrame(const Context& ctx, outbound::WebSocket& ws, const Result<ruzozarwirev3::Message>& frame);
// The settings' clock as a check time (ErrServerAgreementRequired outside the contract range).
Result<ruzozarwirev3::CheckedTime> CheckTime(const hostadapter::SupervisorConfig& c);

// The opening of a host-scope exchange: the host bootstrap the scope's connection began with, the
// service's challenge frame, and the proof context the challenge is checked under.
struct ScopeOpening {
  std::string request_id;
  Bytes connector_pub;
  std::string socket_identity;
  ruzozarwirev3::Message challenge;  // of the kind awaited
  ruzozarwirev3::HostProofContext proof;
};
// Sends the host bootstrap for the scope ("serve" or "control"), reads the challenge frame of
// `challenge_kind` and builds the proof context; a key of the wrong size is
// ErrServerAgreementRequired before anything is sent.
Result<ScopeOpening> OpenScope(const Context& ctx, outbound::WebSocket& ws, const hostadapter::SupervisorConfig& c,
                               std::string_view scope, std::string_view challenge_kind);
// Reads the service's host-auth-ok and verifies it against the reply context at the settings'
// check time.
Status AwaitHostAuthOK(const Context& ctx, outbound::WebSocket& ws, const hostadapter::SupervisorConfig& c,
                       ruzozarwirev3::HostAuthReplyContext reply);

}  // namespace kiv::p2p::hostchannel
