// The secure attention sequence through the stream agent: the agent authorises it for one
// control lease, the proof stays current only as long as that lease, agent process and console
// selection do, and the sequence counts as having taken effect only when the console moved from
// the default desktop to the secure desktop of the same user session.
#pragma once

#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

inline constexpr Duration kSASProofLife = std::chrono::seconds(1);
inline constexpr Duration kSASCapabilityValidity = std::chrono::seconds(5);

// The authorisation exchange (operation 18, reply 19 within 1 s) for a control lease of the
// native connection id; refused with an empty proof, and nothing sent, without one.
Result<streamtypes::StreamSASAuthorization> AuthorizeSAS(AgentPort& agent, const Context& ctx,
                                                         const ConnectionID& connection);

// The proof still holds: the same lease (control flag, control epoch, local id, enrolment
// digest), the same agent process, not stopped or held, child and console current. Its `until`
// is the authority's to test.
bool SASProofCurrent(AgentPort& agent, const streamtypes::StreamSASAuthorization& proof);

// The fresh observation shows the sequence's effect (see SASDesktopEffectOf). Takes no lock.
bool SASDesktopEffect(AgentPort& agent, const streamtypes::StreamConsoleSnapshot& snapshot);

struct SASCapability {
  uint64_t controlEpoch = 0;
  Duration validity{0};  // 5 s when offered
  bool offered = false;
  bool operator==(const SASCapability&) const = default;
};
// What the broker offers the remote controller for the connection with every desktop signal.
SASCapability SASControllerCapability(AgentPort& agent, const ConnectionID& connection);

}  // namespace kiv::host::broker
