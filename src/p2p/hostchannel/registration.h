// The host's v3 registration: on a WebSocket of its own, the host proves its connector key
// against the service's signed challenge and receives the signed acknowledgment. Always of
// scope "serve", under the serving policy tuple the supervisor has established.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/hostadapter/config.h"
#include "p2p/hostchannel/admission.h"
#include "p2p/outbound/websocket.h"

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

}  // namespace kiv::p2p::hostchannel
