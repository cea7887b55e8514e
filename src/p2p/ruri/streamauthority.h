// The innermost gate of a Stream connection's steps: an effect that hands credential material to
// the controller, or lets the stream worker act for the connection, runs only while the link
// session that asked for it still holds its authority, under the session's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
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
  std::function<std::uint64_t(const hSession&)> agent_generation;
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

}  // namespace kiv::p2p::ruri
