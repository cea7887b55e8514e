#include "host/broker/streamgrants/sas.h"

#include "host/broker/streamgrants/grants.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;
using streamtypes::StreamSASAuthorization;

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;

namespace {

bool ControlLease(const AgentRecord& lease) {
  return (lease.flags & st::kGrantFlagControl) != 0 && lease.controlEpoch != 0;
}

}  // namespace

Result<StreamSASAuthorization> AuthorizeSAS(AgentPort& agent, const Context& ctx, const ConnectionID& connection) {
  PortMuLock mu(agent);
  const AgentLeases s = agent.Leases();
  auto found = s.leases.find(connection);
  if (found == s.leases.end() || ctx.Done() || agent.Stopped() || s.held || !ControlLease(found->second) ||
      !agent.childCurrent() || !agent.recheckObservation()) {
    return Fail(ErrAuthorityRefused());
  }
  AgentRecord record = SASRecord(agent.Base(), found->second);
  if (!agent.command(record)) return Fail(ErrAuthorityRefused());
  Result<AgentRecord> reply = agent.readReply(kAgentSASReplyLimit);
  if (!reply) {
    agent.Fence();
    return Fail(reply.error());
  }
  if (!(*reply == st::AgentEcho(record, st::kAgentOpSASAcknowledged))) {
    agent.SetNativeProtocolFailed();
    agent.Fence();
    return Fail(ErrStreamNativeProtocolViolation());
  }
  if (ctx.Done() || !agent.childCurrent() || !agent.recheckObservation()) {
    agent.Fence();
    if (std::optional<Error> latched = agent.SecurityFailure()) return Fail(*latched);
    return Fail(ErrAuthorityRefused());
  }
  return StreamSASAuthorization{*reply, agent.PeerInstance(), agent.Selection(), ctx.clock().Now() + kSASProofLife};
}

bool SASProofCurrent(AgentPort& agent, const StreamSASAuthorization& proof) {
  PortMuLock mu(agent);
  const AgentLeases s = agent.Leases();
  auto found = s.leases.find(proof.record.connection);
  if (found == s.leases.end() || agent.Stopped() || s.held) return false;
  const AgentRecord& lease = found->second;
  if (!(agent.PeerInstance() == proof.peer)) return false;
  if (lease.controlEpoch != proof.record.controlEpoch || (lease.flags & st::kGrantFlagControl) == 0) return false;
  if (lease.local != proof.record.local || lease.enrollment != proof.record.enrollment) return false;
  return agent.childCurrent() && agent.recheckObservation();
}

bool SASDesktopEffect(AgentPort& agent, const StreamConsoleSnapshot& snapshot) {
  return SASDesktopEffectOf(agent.Selection(), snapshot);
}

SASCapability SASControllerCapability(AgentPort& agent, const ConnectionID& connection) {
  PortMuLock mu(agent);
  const AgentLeases s = agent.Leases();
  auto found = s.leases.find(connection);
  if (found == s.leases.end() || s.held || agent.Stopped() || s.retired.count(connection) != 0 ||
      !ControlLease(found->second) || !agent.childCurrent()) {
    return {};
  }
  const AgentRecord lease = found->second;
  if (!agent.currentSelectionLocked(kAgentSelectionWindow) || agent.IsFenced()) return {};
  const AgentLeases after = agent.Leases();
  auto again = after.leases.find(connection);
  if (again == after.leases.end() || !(again->second == lease) || after.retired.count(connection) != 0 ||
      after.held || agent.Stopped()) {
    return {};
  }
  return {lease.controlEpoch, kSASCapabilityValidity, true};
}

}  // namespace kiv::host::broker
