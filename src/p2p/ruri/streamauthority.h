// The innermost gate of a Stream connection's steps: an effect that hands credential material to
// the controller, or lets the stream worker act for the connection, runs only while the link
// session that asked for it still holds its authority, under the session's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"
#include "p2p/streamcredentialv1/streamcredential.h"

namespace kiv::p2p::ruri {

// What the gate reads beside the session and the setup.
struct StreamSessionGate {
  std::string store_path;          // the access-device manager's paired store
  bool local_admission = false;    // the configuration admits local targets through leases
  std::function<Time()> now;       // the configured clock
  Clock* system = &SystemClock();  // the system clock, against the setup's deadline
  // The generation of the session's transport agent, compared with the setup's cancellation
  // epoch; absent: no generation matches.
  std::function<std::optional<std::uint64_t>(const hSession&)> agent_generation;
};

// Loads the paired store (unreadable: STREAM_CREDENTIAL_DENIED); the principal's binding to the
// setup's host must exist with an access revision at least the setup's (else
// STREAM_GENERATION_CHANGED); then, under the session's lock, the context must be live, the
// session neither retired nor terminal, its clock offset known and its deadline ahead, the setup's
// deadline ahead by the system clock, the transport generation the setup's, the setup's session,
// device and enrolment the session's, and, with local admission, the session's lease open (else
// STREAM_CREDENTIAL_DENIED). The effect runs still under the lock; its result comes back as it is.
Status hostStreamSessionEffect(const Context& ctx, const StreamSessionGate& gate, hSession& session,
                               const std::function<Status()>& effect, const streamcredentialv1::Setup& setup);

// The same gate for a session in hand, `committed` false around the offer and true around the
// ready record: the context must be live and the configuration's secret-policy check pass (else
// STREAM_CREDENTIAL_CUSTODY); while the targets are only paused until the lease's renewal, it
// waits for them (looking every 5 ms, until the context ends, the session is retired or the
// setup's deadline passes); the
// enabled-target snapshot, held until the gate returns, must give
// "stream" exactly "127.0.0.1:3391" under the session's snapshot version and endpoint (else
// STREAM_CREDENTIAL_DENIED). With an admission attempt the session effect then runs through the
// attempt's stream gate (its own refusal when its authority is not exact; STREAM_CREDENTIAL_DENIED
// when not live, not runtime-current or in the wrong state); without one, through the session's
// device authority, whose refusal passes through. The setup's deadline is read on the context's
// clock (the system clock when serving).
Status hostStreamPublication(const Context& ctx, const HostConfig& c, hSession& session, bool committed,
                             const std::function<Status()>& effect, const streamcredentialv1::Setup& setup);

// How often a Stream step looks again at targets withheld until the lease's renewal.
inline constexpr Duration kStreamTargetsPoll = std::chrono::milliseconds(5);

// The endpoint the Stream target must be served at.
inline constexpr std::string_view kStreamEndpoint = "127.0.0.1:3391";

}  // namespace kiv::p2p::ruri
