#include "host/broker/streamgrants/grants.h"

#include "host/authority/authority.h"
#include "host/broker/streamgrants/retire.h"
#include "host/broker/streamgrants/watchdog.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::StreamGrantRequest;
using streamtypes::AgentRecord;

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;
using machineservice::IPCError;
using machineservice::IsZero;

namespace {


// A context on the caller's clock that its cancellation does not reach.
std::pair<Context, Canceler> Detached(const Context& ctx, Duration limit) {
  return WithTimeout(Context::Background(ctx.clock()), limit);
}

}  // namespace

Result<AgentRecord> readReplyWithin(AgentPort& agent, const Context& ctx, Duration limit) {
  if (std::optional<MonoTime> deadline = ctx.Deadline()) {
    limit = std::min(limit, std::max(Duration(0), *deadline - ctx.clock().Monotonic()));
  }
  return agent.readReply(limit);
}

namespace {

// The fault of a reply that is well formed but not the one expected.
Status ProtocolFault(AgentPort& agent, std::string_view check, const Error& cause) {
  agent.SetNativeProtocolFailed();
  agent.Fence();
  return Fail(IPCError(check, cause));
}

// A grant acknowledged after its caller gave up never started for the caller: the agent's slot
// is freed at once (a retirement exchange under its own 1 s, out of the caller's reach) and the
// connection stays free to be granted again. An agent that cannot confirm the undo is fenced.
void UndoGrantLocked(AgentPort& agent, const Context& ctx, const AgentRecord& lease) {
  AgentLeases s = agent.Leases();
  if (agent.IsFenced()) {
    s.leases.erase(lease.connection);  // a fenced agent takes no record again
    return;
  }
  auto [undo, cancel] = Detached(ctx, kUndoGrantLimit);
  Status undone = exchangeRetirementLocked(agent, undo, lease);
  if (!undone) {
    agent.Fence();
    return;
  }
  s.leases.erase(lease.connection);
}

}  // namespace

Status grant(AgentPort& agent, const Context& ctx, const AgentRecord& m) {
  AgentLeases s = agent.Leases();
  const AgentRecord& base = agent.Base();
  // 1. The shape.
  if (ctx.Done() || agent.Stopped() || !GrantShapeValid(m, base)) return Fail(IPCError("stream-agent-grant"));
  // 2. The agent is still the one launched.
  if (Status current = agent.childCurrentError(); !current) {
    return Fail(IPCError("stream-agent-instance", current.error()));
  }
  // 3. The lease table.
  LeaseTableView table{s.held, s.leases.count(m.connection) != 0, s.retired.count(m.connection) != 0,
                       s.leases.size(), s.retired.size()};
  if (!GrantLeaseRulesHold(m, table)) return Fail(ErrAuthorityRefused());
  // 4. Send. The acknowledgement answers the grant with its sequence, also after a capture
  // recovery (the one reply that does not carry the sequence of the command just sent).
  AgentRecord sent = m;
  if (Status sent_ok = agent.command(sent); !sent_ok) return sent_ok;
  const AgentRecord expected = st::AgentEcho(sent, st::kAgentOpGrantAcknowledged);
  // 5. The reply.
  Result<AgentRecord> reply = agent.readReply(kAgentReplyLimit);
  if (!reply) {
    agent.Fence();
    return Fail(IPCError("stream-agent-grant-read", reply.error()));
  }
  // 6. Capture recovery: the agent asks to confirm a capture restart first.
  if (reply->operation == st::kAgentOpCaptureRecoveryNeeded) {
    if (!CaptureRecoveryRequestValid(*reply, sent)) {
      return ProtocolFault(agent, "stream-agent-native-record-auth", ErrStreamNativeProtocolViolation());
    }
    if (ctx.Done() || !agent.childCurrent() || !agent.recheckObservation()) {
      agent.Fence();
      return Fail(IPCError("stream-capture-recovery-observation", ErrAuthorityRefused()));
    }
    AgentRecord confirm = CaptureRecoveryRecord(base, m.connection);
    if (Status confirmed = agent.command(confirm); !confirmed) return confirmed;
    reply = agent.readReply(kAgentReplyLimit);
    if (!reply) {
      agent.Fence();
      return Fail(reply.error());
    }
  }
  // 7. The acknowledgement and its geometry.
  std::optional<st::AgentGeometry> geometry =
      GrantAcknowledgmentGeometry(*reply, expected, s.readyWidth, s.readyHeight);
  if (!geometry) {
    return ProtocolFault(agent, "stream-agent-native-record-auth",
                         Error::Join({ErrStreamNativeProtocolViolation(), ErrAuthorityRefused()}));
  }
  // 8, 9. Still current after the reply.
  if (agent.IsFenced()) {
    agent.Fence();
    return Fail(IPCError("stream-agent-ack-unavailable", ErrAuthorityRefused()));
  }
  if (Status current = agent.childCurrentError(); !current) {
    agent.Fence();
    return Fail(IPCError("stream-agent-instance", current.error()));
  }
  // 10. The lease.
  s.readyWidth = geometry->width;
  s.readyHeight = geometry->height;
  s.leases[m.connection] = m;
  // 11. A caller that has given up, or an agent fenced meanwhile, gets the refusal: the grant is
  // undone rather than left stored behind a refusal.
  if (ctx.Done() || agent.IsFenced()) {
    UndoGrantLocked(agent, ctx, m);
    return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

Status grantPolicy(AgentPort& agent, const Context& ctx, bool renew, bool control, const Frame& binding,
                   const ConnectionID& connection, const StreamGrantRequest& request) {
  if (renew) return Ok();  // a renewal sends nothing to the agent
  PortPolicyLock policy(agent);
  AgentRecord m;
  {
    PortMuLock mu(agent);
    if (agent.Stopped() || !GrantBindingMatches(binding, agent.Base()) || IsZero(connection)) {
      return Fail(ErrAuthorityRefused());
    }
    m = GrantRecord(agent.Base(), control, connection, request);
  }
  // The grant runs under policy alone between the build and the send; it takes mu again itself.
  PortMuLock mu(agent);
  return grant(agent, ctx, m);
}

GrantAttendedResult GrantAttendedConnection(AgentPort& agent, const Context& ctx, GrantAuthority* authority,
                                            const Instance& runtime, bool renew, const Frame& binding,
                                            const StreamGrantRequest& request) {
  if (!agent.VerifyServiceToken() || authority == nullptr) return {0, false, ErrAuthorityRefused()};
  if (Status lease = authority->StreamConnectionLease(runtime, request, binding); !lease) {
    return {0, false, lease.error()};
  }
  if (Status granted = grantPolicy(agent, ctx, renew, true, binding, request.Native, request); !granted) {
    return {0, false, granted.error()};
  }
  Status again = authority->StreamConnectionLease(runtime, request, binding);
  if (again) return {0, true, std::nullopt};
  // The connection lease lapsed between the grant and its re-check: retire the new lease again.
  auto [undo, cancel] = Detached(ctx, kUndoGrantLimit);
  if (!RetireConnection(agent, undo, request.Native)) agent.Fence();
  return {0, false, again.error()};
}

Status GrantStreamStandby(AgentPort& agent, const Context& ctx, GrantAuthority& authority, const Instance& runtime,
                          bool renew, const Frame& binding, const ConnectionID& connection) {
  if (Status lease = authority.StreamLeaseCurrent(runtime, binding); !lease) return lease;
  return grantPolicy(agent, ctx, renew, false, binding, connection, StreamGrantRequest{});
}

namespace {

// One ceremony exchange: the record, then a reply equal to it with the expected operation.
Status ceremonyExchange(AgentPort& agent, const Context& ceremony, AgentRecord record, uint32_t expected_operation) {
  if (!agent.command(record)) return Fail(ErrAuthorityRefused());
  Result<AgentRecord> reply = agent.readReply(kAgentReplyLimit);
  if (!reply) {
    agent.Fence();
    return Fail(reply.error());
  }
  if (*reply == st::AgentEcho(record, expected_operation)) {
    if (!ceremony.Done() && agent.childCurrent() && agent.recheckObservation()) return Ok();
    agent.Fence();
    if (std::optional<Error> latched = agent.SecurityFailure()) return Fail(*latched);
    return Fail(ErrAuthorityRefused());
  }
  agent.SetNativeProtocolFailed();
  agent.Fence();
  return Fail(ErrStreamNativeProtocolViolation());
}

Status ceremonyLocked(AgentPort& agent, const Context& ceremony, bool hold) {
  AgentLeases s = agent.Leases();
  if (ceremony.Done() || agent.Stopped() || s.held == hold || !agent.childCurrent() || !agent.recheckObservation()) {
    return Fail(ErrAuthorityRefused());
  }
  const AgentRecord& base = agent.Base();
  if (hold) {
    if (s.holdEpoch == UINT64_MAX) return Fail(ErrAuthorityRefused());
    ++s.holdEpoch;
    s.held = true;  // stays set if the exchange fails: the exchange has then fenced the agent
    return ceremonyExchange(agent, ceremony, ControlRecord(base, st::kAgentOpHold, {}, s.holdEpoch),
                            st::kAgentOpHoldAcknowledged);
  }
  for (auto& [connection, lease] : s.leases) {
    if ((lease.flags & st::kGrantFlagControl) == 0) continue;
    if (lease.controlEpoch == UINT64_MAX) {
      agent.Fence();
      return Fail(ErrAuthorityRefused());
    }
    const uint64_t next = lease.controlEpoch + 1;
    if (Status moved = ceremonyExchange(agent, ceremony, ControlRecord(base, st::kAgentOpRelease, connection, next),
                                        st::kAgentOpReleaseAcknowledged);
        !moved) {
      return Fail(ErrAuthorityRefused());
    }
    lease.controlEpoch = next;
  }
  if (Status released = ceremonyExchange(agent, ceremony, ControlRecord(base, st::kAgentOpRelease, {}, s.holdEpoch),
                                         st::kAgentOpReleaseAcknowledged);
      !released) {
    return Fail(ErrAuthorityRefused());
  }
  s.held = false;
  return Ok();
}

}  // namespace

Status controlCeremony(AgentPort& agent, const Context& ctx, bool hold) {
  if (!agent.VerifyServiceToken()) return Fail(ErrAuthorityRefused());
  auto bounded = WithTimeout(ctx, kCeremonyLimit);  // cancels on return
  const Context& ceremony = bounded.first;
  Watchdog watchdog(ceremony, [&agent] {
    agent.Fence();
    (void)agent.HardKill();
    agent.ClosePipe();
  });
  Status result = [&] {
    PortMuLock mu(agent);
    return ceremonyLocked(agent, ceremony, hold);
  }();
  watchdog.Disarm();
  return result;
}

}  // namespace kiv::host::broker
