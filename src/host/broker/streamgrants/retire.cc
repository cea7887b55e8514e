#include "host/broker/streamgrants/retire.h"

#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/watchdog.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;
using machineservice::IPCError;
using machineservice::IsZero;

namespace {


// Takes a lock by trying, waiting `every` on the context's clock between attempts; false when the
// context ends first.
template <class TryLock>
bool TryLockWithin(const Context& ctx, Duration every, TryLock try_lock) {
  while (!try_lock()) {
    if (!ctx.Sleep(every)) return false;
  }
  return true;
}

}  // namespace

Status exchangeRetirementLocked(AgentPort& agent, const Context& ctx, const AgentRecord& lease) {
  AgentRecord record = RetireRecord(agent.Base(), lease.connection);
  if (!agent.command(record)) return Fail(ErrAuthorityRefused());
  Result<AgentRecord> reply = readReplyWithin(agent, ctx, kAgentReplyLimit);
  if (!reply) {
    if (Is(reply.error(), ErrStreamNativeProtocolViolation())) agent.SetNativeProtocolFailed();
    agent.Fence();
    return Fail(reply.error());
  }
  if (!(*reply == st::AgentEcho(record, st::kAgentOpRetired))) {
    agent.SetNativeProtocolFailed();
    agent.Fence();
    return Fail(ErrStreamNativeProtocolViolation());
  }
  return Ok();
}

Status retireLocked(AgentPort& agent, const Context& ctx, const AgentRecord& lease) {
  AgentLeases s = agent.Leases();
  auto stored = s.leases.find(lease.connection);
  if (ctx.Done() || agent.Stopped() || stored == s.leases.end() || !(stored->second == lease)) {
    return Fail(ErrAuthorityRefused());
  }
  if (!agent.childCurrent()) return Fail(ErrAuthorityRefused());
  if (Status acked = exchangeRetirementLocked(agent, ctx, lease); !acked) return acked;
  if (ctx.Done()) {
    agent.Fence();
    return Fail(*ctx.Err());
  }
  s.leases.erase(lease.connection);
  s.retired.insert(lease.connection);
  return Ok();
}

Status RetireConnection(AgentPort& agent, const Context& ctx, const ConnectionID& connection) {
  if (IsZero(connection) || !agent.VerifyServiceToken()) return Fail(ErrAuthorityRefused());
  auto bounded = WithTimeout(ctx, kRetireLimit);  // cancels on return
  const Context& retire = bounded.first;
  // Waiting for mu behind another exchange is no fault of the agent: a retirement that does not
  // get the lock within its limit is refused and leaves the agent alone. Only the exchange itself,
  // once mu is held, is under the watchdog.
  if (!TryLockWithin(retire, std::chrono::milliseconds(10), [&] { return agent.TryLockMu(); })) {
    return Fail(ErrAuthorityRefused());
  }
  PortMuLock mu(agent, std::adopt_lock);
  if (retire.Done() || agent.Stopped()) return Fail(ErrAuthorityRefused());
  AgentLeases s = agent.Leases();
  if (s.retired.count(connection) != 0) return Ok();
  auto lease = s.leases.find(connection);
  if (lease == s.leases.end()) return Fail(ErrAuthorityRefused());
  AgentRecord copy = lease->second;
  // The watchdog's action takes no lock, so disarming it with mu held cannot wait on this task.
  Watchdog watchdog(retire, [&agent] {
    (void)agent.HardKill();
    agent.ClosePipe();
  });
  Status retired = retireLocked(agent, retire, copy);
  if (!retired) agent.Fence();
  watchdog.Disarm();
  return retired;
}

Status checkWorkerPixelsBinding(AgentPort& agent, const Frame& binding) {
  const AgentLeases s = agent.Leases();
  if (!BindingMatchesAgent(binding, agent.Base(), {agent.Stopped(), s.readyWidth, s.readyHeight})) {
    return Fail(IPCError("stream-agent-binding", ErrAuthorityRefused()));
  }
  if (Status current = agent.childCurrentError(); !current) {
    return Fail(IPCError("stream-agent-instance", current.error()));
  }
  return Ok();
}

Status retirementBinding(AgentPort& agent, const Frame& binding) {
  PortMuLock mu(agent);
  return checkWorkerPixelsBinding(agent, binding);
}

Status retireSessionPeers(AgentPort& agent, const Context& ctx, const Frame& binding) {
  if (!TryLockWithin(ctx, std::chrono::milliseconds(5), [&] { return agent.TryLockPolicy(); })) {
    return Fail(ErrAuthorityRefused());
  }
  PortPolicyLock policy(agent, std::adopt_lock);
  PortMuLock mu(agent);
  if (!checkWorkerPixelsBinding(agent, binding)) return Fail(ErrAuthorityRefused());
  std::vector<AgentRecord> peers;
  for (const auto& [connection, lease] : agent.Leases().leases) {
    if ((lease.flags & st::kGrantFlagViewOnly) == 0) peers.push_back(lease);
  }
  for (const AgentRecord& lease : peers) {
    if (Status retired = retireLocked(agent, ctx, lease); !retired) return retired;
  }
  return Ok();
}

Result<StreamConsoleSnapshot> checkWorkerPixelsObservation(AgentPort& agent, const Frame& binding) {
  PortMuLock mu(agent);
  if (Status bound = checkWorkerPixelsBinding(agent, binding); !bound) return Fail(bound.error());
  Result<StreamConsoleSnapshot> selection = agent.currentSelectionLocked(kAgentSelectionWindow);
  if (!selection) return Fail(IPCError("stream-console-current", selection.error()));
  return selection;
}

Result<durable::UniqueFd> DuplicatePixels(AgentPort& agent, PixelSource& pixels, PixelWorker* worker) {
  PortMuLock mu(agent);
  if (agent.Stopped() || worker == nullptr || !agent.childCurrent() || !agent.recheckObservation() ||
      !worker->Check()) {
    return Fail(ErrAuthorityRefused());
  }
  if (!worker->CurrentInJob()) return Fail(ErrAuthorityRefused());
  Result<durable::UniqueFd> section = pixels.ReadOnlyPixels();
  if (!section) return Fail(ErrAuthorityRefused());
  return section;
}

Result<WorkerPixels> workerPixels(AgentPort& agent, PixelSource& pixels, PixelWorker* worker, const Frame& binding) {
  if (!checkWorkerPixelsObservation(agent, binding)) return Fail(ErrAuthorityRefused());
  Result<durable::UniqueFd> section = DuplicatePixels(agent, pixels, worker);
  if (!section) return Fail(section.error());
  PortMuLock mu(agent);
  const AgentLeases s = agent.Leases();
  std::optional<st::StreamPixelBinding> pixel_binding = PixelBindingOf(agent.Base(), s.readyWidth, s.readyHeight);
  if (!pixel_binding || agent.Stopped() || !agent.childCurrent() || !agent.recheckObservation()) {
    return Fail(ErrAuthorityRefused());  // the descriptor closes here: no handle is given out
  }
  return WorkerPixels{std::move(*section), *pixel_binding};
}

Result<StreamConsoleSnapshot> viewConnectionWithBindingObservation(AgentPort& agent, bool allow_view_only,
                                                                   const std::optional<Frame>& binding,
                                                                   const ConnectionID& connection) {
  if (!agent.VerifyServiceToken()) return Fail(ErrAuthorityRefused());
  PortMuLock mu(agent);
  AgentLeases s = agent.Leases();
  if (binding && !BindingMatchesAgent(*binding, agent.Base(), {agent.Stopped(), s.readyWidth, s.readyHeight})) {
    return Fail(IPCError("stream-agent-binding", ErrAuthorityRefused()));
  }
  auto found = s.leases.find(connection);
  std::optional<AgentRecord> lease;
  if (found != s.leases.end()) lease = found->second;
  const bool fenced = agent.IsFenced();
  if (fenced || !lease || ((lease->flags & st::kGrantFlagViewOnly) != 0 && !allow_view_only) ||
      s.retired.count(connection) != 0 || agent.Stopped()) {
    return Fail(IPCError("stream-agent-view", ErrAuthorityRefused()));
  }
  if (!agent.childCurrent()) return Fail(IPCError("stream-agent-instance"));
  Result<StreamConsoleSnapshot> selection = agent.currentSelectionLocked(kAgentSelectionWindow);
  AgentLeases after = agent.Leases();
  auto again = after.leases.find(connection);
  if (again == after.leases.end() || !(again->second == *lease) || after.retired.count(connection) != 0) {
    return Fail(IPCError("stream-agent-view", ErrAuthorityRefused()));
  }
  if (!selection) return Fail(IPCError("stream-console-current", selection.error()));
  return selection;
}

}  // namespace kiv::host::broker
