// Remote input forwarding: one input event of the stream worker reaches the agent only for a
// connection holding a current control lease on a current agent and console. The broker does not
// interpret the kind or the arguments and applies no rate limit; the agent does not answer.
// Every step is traced (host/streamtrace) with its stage.
#pragma once

#include <array>
#include <cstdint>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/broker/streamgrants/agentport.h"

namespace kiv::host::broker {

// The trace's stages of this path.
inline constexpr std::string_view kStageServiceToken = "agent-go-service-token";
inline constexpr std::string_view kStageConnectionMissing = "agent-go-connection-missing";
inline constexpr std::string_view kStageContext = "agent-go-context";
inline constexpr std::string_view kStageStopped = "agent-go-stopped";
inline constexpr std::string_view kStageControlHeld = "agent-go-control-held";
inline constexpr std::string_view kStageBinding = "agent-go-binding";
inline constexpr std::string_view kStageControlGrant = "agent-go-control-grant";
inline constexpr std::string_view kStageChildIdentity = "agent-go-child-identity";
inline constexpr std::string_view kStageConsoleSelection = "agent-go-console-selection";
inline constexpr std::string_view kStageRetiredOrCancelled = "agent-go-retired-or-cancelled";
inline constexpr std::string_view kStageWrite = "agent-go-write";

// One trace line: stage, generation, input kind, accepted, sequence, connection.
using InputTracer = std::function<void(std::string_view, uint64_t, uint32_t, bool, uint64_t, const ConnectionID&)>;
// The process's input trace.
InputTracer ProcessInputTracer();

// The endpoint's call (1 s context): finds the connection's lease, then `Input`.
Status InputConnection(AgentPort& agent, const Context& ctx, uint32_t kind, const ConnectionID& connection,
                       const std::array<uint32_t, 3>& input, const InputTracer& trace = ProcessInputTracer());

// One input event for the caller's copy of the lease.
Status Input(AgentPort& agent, const Context& ctx, uint32_t kind, const streamtypes::AgentRecord& lease,
             const std::array<uint32_t, 3>& input, const InputTracer& trace = ProcessInputTracer());

}  // namespace kiv::host::broker
