// The relay plan: when the link must pass a proxy, or a TURN-over-TLS relay on port 443 is
// offered, the WebRTC stack does not get the server list as it came. It gets the STUN servers
// and exactly one relay chosen here, with the proxy policy snapshot that governs the relay's
// connection, and whether the program dials that connection itself (a stream attempt).
//
// In strict proxy-only mode the plan drops the STUN servers, never uses a UDP relay, and takes
// only a TURNS relay on port 443 behind a proxy.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/policy.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::relayplan {

// A STUN or TURN URI (RFC 7064, RFC 7065): scheme, host, port and, for relays, the transport.
struct ICEURL {
  std::string scheme;     // "stun", "stuns", "turn" or "turns"
  std::string host;       // an IPv6 host without its brackets
  std::uint16_t port = 0;
  std::string transport;  // "udp" or "tcp" for relays; empty for STUN
  bool operator==(const ICEURL&) const = default;
};

// Parses a server URL. The port defaults to 3478 ("stun", "turn") or 5349 ("stuns", "turns"); a
// "turn" URL without a transport parameter is UDP, a "turns" one TCP. A STUN URL takes no
// parameters. Anything else fails with outbound's "invalid proxy configuration".
Result<ICEURL> ParseICEURL(std::string_view url);

// The host, ":" and the port in decimal; a host containing ":" in square brackets.
std::string Endpoint(const ICEURL& url);

// One attempt of the plan.
struct relayAttempt {
  std::vector<sigwire::ICEServer> servers;  // the STUN servers, then the relay server
  std::string endpoint;                     // the relay's "host:port"; empty for a UDP relay or none
  bool stream = false;                      // the program dials the relay connection itself
  bool proxied = false;                     // a proxy applies to the relay endpoint
  outbound::Policy policy;                  // the snapshot pinned to the endpoint; none when unset
};

// What the plan reads of the agent's resolved configuration.
struct RelayPlanInput {
  outbound::Policy OutboundPolicy;
  bool StrictProxyOnly = false;
  std::vector<sigwire::ICEServer> ICEServers;
};

// True when any URL is "turns" over TCP on port 443. A URL that does not parse fails the call,
// even after a match.
Result<bool> hasTURNS443(const std::vector<sigwire::ICEServer>& servers);

// The plan: always exactly one attempt, or the outbound error that makes a plan impossible.
// `ctx` bounds the proxy lookups of the policy snapshots.
Result<std::vector<relayAttempt>> relayAttempts(const Context& ctx, const RelayPlanInput& config);

}  // namespace kiv::p2p::relayplan
