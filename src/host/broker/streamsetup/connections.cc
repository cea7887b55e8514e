#include "host/broker/streamsetup/connections.h"

#include "host/broker/streamgrants/retire.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Refused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::LocalConnectionID;

namespace {

// A transition pending: only the previous generation's retirement is confirmed.
Status ConfirmPreviousGeneration(StreamConnectionBook& book, const Instance& runtime, const Frame& request) {
  if (request.Generation == 0) return Refused();
  return book.RetirementConfirmed(runtime, request.Generation - 1) ? Ok() : Refused();
}
}  // namespace

bool SameStreamAgent(const streamAgentRef& a, const streamAgentRef& b) {
  const std::weak_ptr<const void> none;
  const bool a_none = !a.identity.owner_before(none) && !none.owner_before(a.identity);
  if (a_none) return false;
  return !a.identity.owner_before(b.identity) && !b.identity.owner_before(a.identity);
}

Status RetireStreamConnectionRequest(const Context& ctx, StreamConnectionBook& book, const Instance& runtime,
                                     const Frame& request, const std::function<streamAgentRef()>& current_agent) {
  if (book.TransitionPending()) return ConfirmPreviousGeneration(book, runtime, request);
  streamAgentRef agent = current_agent();
  if (!agent.port) return Refused();
  // The agent holds the lease under the native id the grant bound, never under the local id.
  Result<StreamConnectionID> native = book.NativeConnection(runtime, request, LocalConnectionID(request));
  if (!native) return Fail(native.error());
  auto [retire_ctx, cancel] = WithTimeout(ctx, kStreamRetireRequestLimit);
  if (Status retired = RetireConnection(*agent.port, retire_ctx, *native); !retired) return retired;
  if (!SameStreamAgent(current_agent(), agent)) return Refused();
  return Ok();
}

Result<Instance> StreamWorkerInstanceOf(const Frame& request) {
  if (request.Value > 0xFFFFFFFFull) return Fail(machineservice::ErrAuthorityRefused());
  Instance worker;
  worker.PID = static_cast<uint32_t>(request.Value);
  worker.Start = request.Window;
  return worker;
}

Status RetireStreamSessionWorkerRequest(const Context& ctx, StreamConnectionBook& book, const Instance& runtime,
                                        const Frame& request,
                                        const std::function<Status(const Context&, const Instance&)>& retire) {
  if (book.TransitionPending()) return ConfirmPreviousGeneration(book, runtime, request);
  Result<Instance> worker = StreamWorkerInstanceOf(request);
  if (!worker) return Fail(worker.error());
  auto [retire_ctx, cancel] = WithTimeout(ctx, kStreamRetireRequestLimit);
  return retire(retire_ctx, *worker);
}

}  // namespace kiv::host::broker
