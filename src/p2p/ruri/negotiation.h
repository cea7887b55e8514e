// The host's own session negotiation and bridge: a legacy session open is checked (target, device,
// reservation, lease), renewed and, when its approval policy asks, put to the owner; its offer is
// answered from a peer-connection agent with the host's signed transcript; once the data channel
// opens, the peer's transcript and lease authorize a bridge of the channel to a TCP connection the
// host dials to the target's loopback endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/bridge/conn.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"

namespace kiv::p2p::ruri {

inline constexpr Duration kDataChannelWait = std::chrono::seconds(30);
inline constexpr Duration kLocalDialTimeout = std::chrono::seconds(5);
inline constexpr Duration kApprovalWindow = std::chrono::seconds(60);

// The stricter of the host's and the paired entry's approval policies (ranks: "" and "off" 0,
// "on" 1, "other-device" 2, anything else 3; the host's on equal rank); rank 0 is "off".
std::string effectiveApprovalPolicy(std::string_view host_policy, std::string_view entry_policy);

// The negotiation RunHost uses when its configuration names none.
std::shared_ptr<SessionNegotiation> NewHostNegotiation();

// A TCP connection to "ip:port" (an IPv6 address in brackets) within the context, which the
// caller bounds.
Result<std::shared_ptr<bridge::TCPConn>> DialLocalTarget(const Context& ctx, std::string_view endpoint);

}  // namespace kiv::p2p::ruri
