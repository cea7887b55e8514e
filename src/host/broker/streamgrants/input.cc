#include "host/broker/streamgrants/input.h"

#include "host/broker/streamgrants/grants.h"
#include "host/machineservice/refusal.h"
#include "host/streamtrace/inputtrace.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;

InputTracer ProcessInputTracer() {
  return [](std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, uint64_t sequence,
            const ConnectionID& connection) {
    streamtrace::traceStreamInputSequence(stage, generation, kind, accepted, sequence, connection);
  };
}

Status InputConnection(AgentPort& agent, const Context& ctx, uint32_t kind, const ConnectionID& connection,
                       const std::array<uint32_t, 3>& input, const InputTracer& trace) {
  if (!agent.VerifyServiceToken()) {
    trace(kStageServiceToken, 0, kind, false, 0, connection);
    return Fail(ErrAuthorityRefused());
  }
  std::optional<AgentRecord> lease;
  uint64_t generation = 0;
  {
    PortMuLock mu(agent);
    const AgentLeases s = agent.Leases();
    if (auto found = s.leases.find(connection); found != s.leases.end()) lease = found->second;
    generation = agent.Base().desktopEpoch;
  }
  if (!lease) {
    trace(kStageConnectionMissing, generation, kind, false, 0, connection);
    return Fail(ErrAuthorityRefused());
  }
  return Input(agent, ctx, kind, *lease, input, trace);
}

Status Input(AgentPort& agent, const Context& ctx, uint32_t kind, const AgentRecord& lease,
             const std::array<uint32_t, 3>& input, const InputTracer& trace) {
  PortMuLock mu(agent);
  const uint64_t generation = agent.Base().desktopEpoch;
  const ConnectionID& connection = lease.connection;
  auto refuse = [&](std::string_view stage) {
    trace(stage, generation, kind, false, 0, connection);
    return Fail(ErrAuthorityRefused());
  };
  const AgentLeases s = agent.Leases();
  std::optional<AgentRecord> found;
  if (auto it = s.leases.find(connection); it != s.leases.end()) found = it->second;
  if (ctx.Done()) return refuse(kStageContext);
  if (agent.Stopped()) return refuse(kStageStopped);
  if (s.held) return refuse(kStageControlHeld);
  if (!found || !(*found == lease)) return refuse(kStageBinding);
  if ((found->flags & st::kGrantFlagControl) == 0) return refuse(kStageControlGrant);
  if (!agent.childCurrent()) return refuse(kStageChildIdentity);
  if (!agent.currentSelectionLocked(kAgentSelectionWindow)) return refuse(kStageConsoleSelection);
  // The console check released mu: the lease may have moved meanwhile.
  const AgentLeases after = agent.Leases();
  auto again = after.leases.find(connection);
  if (again == after.leases.end() || !(again->second == *found) || after.retired.count(connection) != 0 ||
      after.held || agent.Stopped() || ctx.Done()) {
    return refuse(kStageRetiredOrCancelled);
  }
  AgentRecord record = InputRecord(agent.Base(), *found, kind, input);
  Status written = agent.command(record);
  trace(kStageWrite, generation, kind, bool(written), agent.Leases().sequence, connection);
  return written;
}

}  // namespace kiv::host::broker
