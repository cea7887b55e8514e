#include "p2p/linkpair/machine.h"

namespace kiv::p2p::linkpair {

pairOptions MachinePairOptions(const std::shared_ptr<machineruntime::PairApprovalFence>& fence,
                               const machineruntime::machineEnrollmentTransport& transport, Time deadline,
                               const Context& ctx) {
  pairOptions o;
  o.machine = true;
  o.deadline = deadline;
  o.validateCustody = transport.ValidateCustody;
  o.mutationFence = [fence, ctx](const std::function<Status()>& fn) { return fence->WithCurrent(ctx, fn); };
  o.approve = [fence, request = transport.Request](const Context& c, const pairing::AccessDeviceRequest& r) -> Status {
    Result<machineservice::PairRequest> begun = fence->Begin(c, r);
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
                 const Context& c, const pairing::AccessDeviceRequest& r, const std::function<Status()>& persist) {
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
                                                   const machineruntime::machineEnrollmentTransport& transport,
                                                   const host::authority::MigrationTicket& ticket,
                                                   const machineservice::ID16& stream,
                                                   const host::machineservice::Peer& peer, Clock& clock) {
  Result<std::shared_ptr<machineruntime::PairApprovalFence>> fence =
      machineruntime::MachineEnrollmentFence(ctx, ticket, stream, peer, transport, clock);
  if (!fence) return Fail(fence.error());
  return MachinePairing{*fence, MachinePairOptions(*fence, transport, ticket.Deadline, ctx)};
}

}  // namespace kiv::p2p::linkpair
