#include "host/linkpair/machine.h"

namespace kiv::host::linkpair {

pairOptions MachinePairOptions(const std::shared_ptr<linkruntime::PairApprovalFence>& fence,
                               const linkruntime::machineEnrollmentTransport& transport, Time deadline,
                               const Context& ctx) {
  pairOptions o;
  o.machine = true;
  o.deadline = deadline;
  o.validateCustody = transport.ValidateCustody;
  o.mutationFence = [fence, ctx](const std::function<Status()>& fn) { return fence->WithCurrent(ctx, fn); };
  o.approve = [fence, request = transport.Request](const Context& c, const p2p::pairing::AccessDeviceRequest& r) -> Status {
    Result<linkpipes::PairRequest> begun = fence->Begin(c, r);
    if (!begun) {
      fence->Cancel();
      return Fail(begun.error());
    }
    if (Status s = request(*begun); !s) {
      fence->Cancel();
      return s;
    }
    if (Status s = fence->Wait(c); !s) {
      fence->Cancel();
      return s;
    }
    return Ok();
  };
  o.commit = [fence, authorize = transport.Authorize, durable = transport.DurableAttempt](
                 const Context& c, const p2p::pairing::AccessDeviceRequest& r, const std::function<Status()>& persist) {
    return fence->Commit(
        c, authorize,
        [&]() -> Status {
          durable();
          return persist();
        },
        r);
  };
  return o;
}

Result<MachinePairing> machineEnrollmentOptions(const Context& ctx,
                                                   const linkruntime::machineEnrollmentTransport& transport,
                                                   const host::authority::MigrationTicket& ticket,
                                                   const linkpipes::ID16& stream,
                                                   const host::machineservice::Peer& peer, Clock& clock) {
  Result<std::shared_ptr<linkruntime::PairApprovalFence>> fence =
      linkruntime::MachineEnrollmentFence(ctx, ticket, stream, peer, transport, clock);
  if (!fence) return Fail(fence.error());
  return MachinePairing{*fence, MachinePairOptions(*fence, transport, ticket.Deadline, ctx)};
}

}  // namespace kiv::host::linkpair
