#include "host/broker/streamrequests/revokerequests.h"

#include <utility>

#include "base/json/record.h"
#include "host/authority/devicerevoke.h"
#include "host/authority/phase.h"
#include "host/broker/streamgrants/grants.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using authority::Phase;
using authority::PhaseOf;
namespace {

using authority::DeviceRevokeMachine;
using authority::DeviceRevokeTicket;
using machineservice::ErrAuthorityRefused;
using machineservice::Refused;
using machineservice::PublicDetail;
using machineservice::Role;

Status RefusedBecause(const std::optional<Error>& cause) {
  if (!cause) return Refused();
  return Fail(ErrAuthorityRefused().Because(*cause));
}

// A context that ends at the ticket's deadline, or with the service's stop.
std::pair<Context, Canceler> UntilDeadline(DeviceRevokeHost& host, const DeviceRevokeTicket& ticket) {
  return WithTimeout(host.stop(), ticket.Deadline - host.clock().Now());
}

// Fails the ticket only while it is the revoke in flight: one that a cancel or the expiry
// retired meanwhile ended with its hold released, and failing it would stop Stream sharing for
// nothing uncertain.
bool InFlight(authority::Authority& a, const DeviceRevokeTicket& ticket) {
  authority::DeviceRevokeProgress progress = a.DeviceRevokeStatus();
  return progress.ticket && authority::SameRevoke(*progress.ticket, ticket);
}

void FailCurrent(authority::Authority& a, const DeviceRevokeTicket& ticket) {
  if (InFlight(a, ticket)) a.FailDeviceRevoke(ticket);
}

}  // namespace

void DeviceRevokeRequests::recordHold(RequestAgentPtr agent, const DeviceRevokeTicket& ticket) {
  RequestAgentPtr previous;  // dropped outside the lock
  std::lock_guard l(hold_mu_);
  // A hold still recorded belongs to a revoke no longer in flight (one revoke at a time), which a
  // stop or a Stream transition dropped with its generation: that agent is let go here, so no
  // hold is ever overwritten unreleased.
  if (held_) previous = host_.TakeHeldAgent();
  host_.RecordHeldAgent(std::move(agent));
  held_ = ticket;
}

RequestAgentPtr DeviceRevokeRequests::takeHold(const DeviceRevokeTicket& ticket) {
  std::lock_guard l(hold_mu_);
  // Only the revoke that took the hold gives it back: a ticket with the same ID but another
  // member (another caller, deadline or request) is no such revoke.
  if (!held_ || !authority::SameRevoke(*held_, ticket)) return nullptr;
  held_.reset();
  return host_.TakeHeldAgent();
}

void DeviceRevokeRequests::letGoEnded() {
  RequestAgentPtr ended;  // dropped outside the lock
  std::lock_guard l(hold_mu_);
  if (!held_) return;
  // Read under the hold's lock (hold, then the authority's), so a newer generation's hold recorded
  // meanwhile is never judged against an older snapshot.
  const authority::Snapshot now = host_.authority().GetSnapshot();
  if (PhaseOf(now.Phase) != Phase::kOff && now.Epoch == held_->Epoch && now.Revision == held_->Revision &&
      now.Generation == held_->Generation) {
    return;
  }
  held_.reset();
  ended = host_.TakeHeldAgent();
}

void DeviceRevokeRequests::endRevoke(const DeviceRevokeTicket& ticket) {
  authority::Authority& a = host_.authority();
  FailCurrent(a, ticket);
  // A failed revoke that stopped sharing is no longer in flight either: its agent is dropped.
  if (!InFlight(a, ticket)) (void)finishDeviceRevokeHold(ticket);
}

// The binding a release checks against. A removal retired before it was authorized has no
// binding of its own; it is released against its ticket, which names the same console and lease
// key, so a cancel or an expiry during the drain gives the agent back its input (or stops Stream
// sharing) rather than leaving it held for good.
DeviceRevokeTicket ReleaseBinding(const DeviceRevokeTicket& binding, const DeviceRevokeTicket& ticket) {
  return binding.ID == authority::ID16{} ? ticket : binding;
}

machineservice::Frame DeviceRevokeLeaseKey(const DeviceRevokeTicket& ticket) {
  machineservice::Frame key;
  key.Mode = machineservice::kModeStream;
  key.Epoch = ticket.Epoch;
  key.Revision = ticket.Revision;
  key.Generation = ticket.Generation;
  return key;
}

std::optional<DeviceRevokeTicket> DeviceRevokeBody(const PublicDetail& body) {
  PublicDetail rest = body;
  rest.DeviceRevoke = json::Value();
  if (body.DeviceRevoke.is_null() || !(rest == PublicDetail{})) return std::nullopt;
  Result<DeviceRevokeTicket> ticket = json::FromValue<DeviceRevokeTicket>(body.DeviceRevoke);
  if (!ticket) return std::nullopt;
  return *ticket;
}

Status DeviceRevokeRequests::beginDeviceRevoke(const machineservice::Peer& caller, const PublicDetail& request) {
  letGoEnded();
  PublicDetail rest = request;
  rest.DeviceCommand = json::Value();
  if (request.DeviceCommand.is_null() || !(rest == PublicDetail{})) return Refused();
  if (caller.Has(Role::Elevated) || caller.Has(Role::System)) return Refused();
  Result<authority::DeviceCommand> command = json::FromValue<authority::DeviceCommand>(request.DeviceCommand);
  if (!command) return Refused();
  authority::Authority& a = host_.authority();
  Result<DeviceRevokeTicket> ticket = a.BeginDeviceRevoke(caller.Instance, caller.Identity, *command, host_.clock().Now());
  if (!ticket) return Fail(ticket.error());
  if (command->Action == "list") {
    if (Status done = waitDeviceRevoke(*ticket); !done) {
      endRevoke(*ticket);
      return done;
    }
    return Ok();
  }
  return removal(caller, *ticket);
}

Status DeviceRevokeRequests::removal(const machineservice::Peer& caller, const DeviceRevokeTicket& ticket) {
  authority::Authority& a = host_.authority();
  auto [ctx, cancel] = UntilDeadline(host_, ticket);
  // Without an agent nothing is held; the ticket is left to expire.
  RequestAgentPtr agent = host_.CurrentStreamAgent();
  if (!agent) return Refused();
  if (Status held = controlCeremony(agent->Port(), ctx, true); !held) {
    FailCurrent(a, ticket);
    return held;
  }
  recordHold(agent, ticket);
  auto failed = [&](Status s) {
    endRevoke(ticket);
    return s;
  };
  if (Status s = a.DeviceRevokeAgentHeld(host_.clock().Now()); !s) return failed(s);
  while (!a.DeviceRevokeHoldReady()) {
    if (!a.DeviceRevokeCurrent(host_.clock().Now(), ticket)) return failed(Refused());
    if (Status slept = ctx.Sleep(kDeviceRevokePoll); !slept) return failed(RefusedBecause(slept.error()));
  }
  if (Status s = a.AuthorizeDeviceRevoke(caller.Instance, caller.Identity, ticket, host_.clock().Now()); !s) {
    return failed(s);
  }
  return Ok();
}

Status DeviceRevokeRequests::waitDeviceRevoke(const DeviceRevokeTicket& ticket) {
  authority::Authority& a = host_.authority();
  auto [ctx, cancel] = UntilDeadline(host_, ticket);
  for (;;) {
    authority::DeviceRevokeProgress progress = a.DeviceRevokeStatus();
    if (!progress.ticket || !authority::SameRevoke(*progress.ticket, ticket) ||
        !a.DeviceRevokeCurrent(host_.clock().Now(), ticket)) {
      return Refused();
    }
    if (progress.result) return Ok();
    if (Status slept = ctx.Sleep(kDeviceRevokePoll); !slept) return RefusedBecause(slept.error());
  }
}

Status DeviceRevokeRequests::commitDeviceRevoke(const machineservice::Peer& caller, const PublicDetail& request) {
  letGoEnded();
  std::optional<DeviceRevokeTicket> ticket = DeviceRevokeBody(request);
  if (!ticket) return Refused();
  authority::Authority& a = host_.authority();
  if (Status s = a.CommitDeviceRevoke(caller.Instance, caller.Identity, *ticket, host_.clock().Now()); !s) return s;
  if (Status done = waitDeviceRevoke(*ticket); !done) {
    endRevoke(*ticket);
    return done;
  }
  return Ok();
}

Status DeviceRevokeRequests::cancelDeviceRevoke(const machineservice::Peer& caller, const PublicDetail& request) {
  letGoEnded();
  std::optional<DeviceRevokeTicket> ticket = DeviceRevokeBody(request);
  if (!ticket || !(ticket->Caller == caller.Instance) || !(ticket->Console == caller.Identity)) return Refused();
  authority::Authority& a = host_.authority();
  if (Result<DeviceRevokeTicket> bound = a.DeviceRevokeBinding(*ticket); !bound) {
    // Refused while committed; a revoke dropped meanwhile gives its hold back.
    if (!InFlight(a, *ticket)) (void)finishDeviceRevokeHold(*ticket);
    return Fail(bound.error());
  }
  Result<DeviceRevokeTicket> binding = a.RetireDeviceRevoke(*ticket);
  if (!binding) {
    endRevoke(*ticket);
    return Fail(binding.error());
  }
  return finishDeviceRevokeHold(ReleaseBinding(*binding, *ticket));
}

void DeviceRevokeRequests::finishDeviceRevokeReply(const std::optional<DeviceRevokeTicket>& ticket) {
  letGoEnded();
  if (!ticket) return;
  authority::Authority& a = host_.authority();
  Result<DeviceRevokeTicket> binding = a.RetireDeviceRevoke(*ticket);
  if (!binding) {
    endRevoke(*ticket);
    return;
  }
  (void)finishDeviceRevokeHold(ReleaseBinding(*binding, *ticket));
}

bool DeviceRevokeRequests::expireDeviceRevoke(Time now) {
  letGoEnded();
  authority::Authority& a = host_.authority();
  authority::DeviceRevokeProgress progress = a.DeviceRevokeStatus();
  if (!progress.ticket || now < progress.ticket->Deadline) return false;
  const DeviceRevokeTicket& ticket = *progress.ticket;
  if (ticket.Phase == DeviceRevokeMachine::StepText(DeviceRevokeMachine::Step::kCommit)) {
    endRevoke(ticket);
    return false;
  }
  if (Result<DeviceRevokeTicket> bound = a.DeviceRevokeBinding(ticket); !bound) {
    endRevoke(ticket);
    return true;
  }
  Result<DeviceRevokeTicket> binding = a.RetireDeviceRevoke(ticket);
  if (!binding) {
    endRevoke(ticket);
    return false;
  }
  (void)finishDeviceRevokeHold(ReleaseBinding(*binding, ticket));
  return false;
}

Status DeviceRevokeRequests::leaseHeld(const machineservice::Instance& runtime, const DeviceRevokeTicket& binding) {
  return host_.authority().WithStreamLease(
      runtime, false, [](Duration, const machineservice::Frame&) { return Ok(); }, DeviceRevokeLeaseKey(binding));
}

Status DeviceRevokeRequests::finishDeviceRevokeHold(const DeviceRevokeTicket& binding) {
  RequestAgentPtr held = takeHold(binding);
  if (!held) return Ok();
  authority::Authority& a = host_.authority();
  // With sharing off there is no Stream to give the input back to: the agent is retired with it.
  if (PhaseOf(a.GetSnapshot().Phase) == Phase::kOff) return Ok();
  Result<machineservice::ConsoleFacts> observed = host_.consoleStateObserved();
  std::optional<Error> observe_error;
  if (!observed) observe_error = observed.error();
  a.ReconcileObserved(observe_error, observed ? *observed : machineservice::ConsoleFacts{});
  std::optional<machineservice::Instance> runtime = host_.RuntimeInstance();

  auto released = [&]() -> Status {
    if (!observed || !observed->Certain || !observed->Usable || !(observed->Identity == binding.Console)) {
      return RefusedBecause(observe_error);
    }
    if (!SameAgent(held, host_.CurrentStreamAgent())) return Refused();
    if (Status checked = held->Check(); !checked) return checked;
    if (!runtime) return Refused();
    if (Status lease = leaseHeld(*runtime, binding); !lease) return lease;
    auto [ctx, cancel] = WithTimeout(host_.stop(), kDeviceRevokeReleaseLimit);
    if (Status release = controlCeremony(held->Port(), ctx, false); !release) return release;
    return leaseHeld(*runtime, binding);
  }();
  if (!released) {
    authority::OFFCause cause;
    cause.Path = std::string(kDeviceRevokeUncertain);
    cause.Err = released.error();
    a.StopStreamFailure(DeviceRevokeLeaseKey(binding), cause);
  }
  return released;
}

}  // namespace kiv::host::broker
