// The TURN-over-TLS side of the relay plan, as the agent gives it to the stack: the TURNS dialer
// (the one TLS connection of a plan's attempt, made through the outbound policy), the relay
// connection that the attempt context closes when it ends, and the outbound logger that turns the
// stack's relay-allocation failures into one fixed outbound error.
//
// The stack reaches the relay through a loopback shim (turns_shim.h) that it takes for a TURN
// server over TCP, so it never resolves the relay's endpoint itself: the dialled connection's
// addresses are checked here instead, and the shim carries the TURN stream over them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "p2p/outbound/conn.h"
#include "p2p/outbound/policy.h"
#include "p2p/relayplan/relayplan.h"
#include "p2p/transport/stack.h"

namespace kiv::p2p::transport {

// The stack's dialer for one attempt: dials its endpoint once, over TCP, with DialTURNS of the
// attempt's policy snapshot under the attempt context.
class TurnsDialer {
 public:
  TurnsDialer(Context ctx, outbound::Policy policy, std::string endpoint, std::function<void(const Error&)> on_error);
  // Network "tcp", "tcp4" or "tcp6" and exactly the endpoint, once; a second such dial is
  // "outbound: relay fallback exhausted", anything else "outbound: invalid proxy configuration".
  // A failed dial (or one whose connection has no TCP addresses) reaches on_error too.
  Result<std::unique_ptr<outbound::Conn>> Dial(std::string_view network, std::string_view address);

 private:
  Context ctx_;
  outbound::Policy policy_;
  std::string endpoint_;
  std::function<void(const Error&)> on_error_;
  std::mutex mu_;
  bool used_ = false;  // guarded by mu_
};

// A relay connection that is closed when ctx ends; Close removes that watch first.
std::unique_ptr<outbound::Conn> LifetimeConn(const Context& ctx, std::unique_ptr<outbound::Conn> conn);

// A TURN relay that is no TURNS relay on port 443 (TURN over UDP or TCP) gave no relay
// candidate: "transport: TURN relay unavailable", followed by ": " and the relay's URL.
const Error& ErrTURNRelayUnavailable();  // "transport: TURN relay unavailable"

// The error a failed allocation of the attempt's relay stands for: for a TURNS relay on port 443
// "outbound: authorized TURNS 443 relay unavailable"; for any other relay (TURN over UDP or TCP),
// ErrTURNRelayUnavailable naming that relay's URL.
Error RelayAllocationFailure(const relayplan::relayAttempt& attempt);

// The stack's log sink while a plan exists: warnings and errors whose text holds "failed to
// allocate" (any letter case) give on_error the attempt's relay failure (above); nothing else is
// written anywhere.
std::function<void(stack::LogLevel, std::string_view)> OutboundLogger(std::function<void(const Error&)> on_error,
                                                                      Error relay_failure);

}  // namespace kiv::p2p::transport
