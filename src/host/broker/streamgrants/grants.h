// Connection grants to a stream agent and the control ceremony.
//
// A grant gives one connection a lease at the agent: the standby grant (view-only, under a
// random id, right after launch; its acknowledgement fixes the capture geometry for the agent's
// life) and attended grants (control, one per remote connection, kiv-link's operation 34). The
// control ceremony suspends every control lease while a device is being revoked and moves each to
// its next control epoch when it ends.
//
// Every record to the agent is a copy of its base record with some fields replaced, written by
// `command`, which alone advances the agent's sequence. Exchanges hold the agent's mu from the
// write to the reply, so one request at a time is outstanding and replies are matched by
// sequence.
#pragma once

#include <cstdint>
#include <optional>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/machineservice/frame.h"

namespace kiv::host::broker {

// Limits of the exchanges (besides the agent's reply limits).
inline constexpr Duration kCeremonyLimit = std::chrono::seconds(3);
inline constexpr Duration kRetireLimit = std::chrono::seconds(3);
inline constexpr Duration kUndoGrantLimit = std::chrono::seconds(1);

// The sharing authority as the grants ask it.
class GrantAuthority {
 public:
  virtual ~GrantAuthority() = default;
  // The runtime's Stream lease covers the binding, and the local connection was admitted in
  // Stream mode with this enrolment digest, is neither retired nor revoked; binds the native id.
  virtual Status StreamConnectionLease(const machineservice::Instance& runtime,
                                       const machineservice::StreamGrantRequest& request,
                                       const machineservice::Frame& binding) = 0;
  // The runtime's Stream lease matches the binding (no acknowledgement required).
  virtual Status StreamLeaseCurrent(const machineservice::Instance& runtime, const machineservice::Frame& binding) = 0;
};

// Reads one reply within `limit`, or within what is left of ctx when that is less. The caller
// holds mu.
Result<streamtypes::AgentRecord> readReplyWithin(AgentPort& agent, const Context& ctx, Duration limit);

// Validates and sends one grant and stores its lease. The caller holds mu.
Status grant(AgentPort& agent, const Context& ctx, const streamtypes::AgentRecord& m);

// Builds the grant record under policy and mu and sends it; a renewal sends nothing.
Status grantPolicy(AgentPort& agent, const Context& ctx, bool renew, bool control, const machineservice::Frame& binding,
                   const ConnectionID& connection, const machineservice::StreamGrantRequest& request);

struct GrantAttendedResult {
  uint64_t value = 0;  // always 0
  bool granted = false;
  std::optional<Error> error;
};

// Operation 34: the connection lease at the authority, the grant keyed by the native id, and the
// lease again; a grant the lease no longer covers is retired within 1 s (else the agent is
// fenced) and the lease error returned.
GrantAttendedResult GrantAttendedConnection(AgentPort& agent, const Context& ctx, GrantAuthority* authority,
                                            const machineservice::Instance& runtime, bool renew,
                                            const machineservice::Frame& binding,
                                            const machineservice::StreamGrantRequest& request);

// The standby grant: view-only, under `connection`, while the runtime's Stream lease matches.
Status GrantStreamStandby(AgentPort& agent, const Context& ctx, GrantAuthority& authority,
                          const machineservice::Instance& runtime, bool renew, const machineservice::Frame& binding,
                          const ConnectionID& connection);

// Holds (true) or releases (false) remote control within 3 s; past that, or when the context is
// cancelled first, a watchdog fences and kills the agent and closes its pipe.
Status controlCeremony(AgentPort& agent, const Context& ctx, bool hold);

}  // namespace kiv::host::broker
