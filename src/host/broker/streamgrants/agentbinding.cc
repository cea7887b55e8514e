#include "host/broker/streamgrants/agentbinding.h"

#include <mutex>
#include <utility>

#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::StreamGrantRequest;
using streamtypes::StreamConsoleSnapshot;

StreamAgentPort::StreamAgentPort(std::shared_ptr<StreamAgent> agent, std::function<Status()> verify_service_token)
    : agent_(std::move(agent)), verify_service_token_(std::move(verify_service_token)) {}

AgentLeases StreamAgentPort::Leases() {
  StreamAgent& a = *agent_;
  return {a.sequence, a.leases, a.retired, a.held, a.holdEpoch, a.readyWidth, a.readyHeight};
}

Result<StreamConsoleSnapshot> StreamAgentPort::currentSelectionLocked(Duration age) {
  // The caller holds mu: lend it to the agent for the call and keep it afterwards.
  std::unique_lock<sync::RankedMutex> lock(agent_->mu, std::adopt_lock);
  Result<StreamConsoleSnapshot> r = agent_->currentSelectionLocked(lock, age);
  if (!lock.owns_lock()) lock.lock();
  lock.release();
  return r;
}

void StreamAgentPort::ClosePipe() {
  if (agent_->pipe) (void)agent_->pipe->Close();
}

Status StreamAgentPort::VerifyServiceToken() {
  if (!verify_service_token_) return Fail(machineservice::ErrAuthorityRefused());
  return verify_service_token_();
}

Result<durable::UniqueFd> StreamAgentPort::ReadOnlyPixels() {
  std::lock_guard lock(agent_->killMu);
  if (!agent_->pixels) return Fail(machineservice::ErrAuthorityRefused());
  return agent_->pixels->ReadOnlyDescriptor();
}

Status AuthorityGrants::StreamConnectionLease(const Instance& runtime, const StreamGrantRequest& request,
                                              const Frame& binding) {
  const authority::Digest digests[] = {request.Enrollment};
  Result<Duration> lease =
      authority_->StreamConnectionLease(runtime, digests, authority::StreamLeaseRequest{binding, request.Local, request.Native});
  if (!lease) return Fail(lease.error());
  return Ok();
}

Status AuthorityGrants::StreamLeaseCurrent(const Instance& runtime, const Frame& binding) {
  return authority_->WithStreamLease(
      runtime, false, [](Duration, const Frame&) { return Status(Ok()); }, binding);
}

}  // namespace kiv::host::broker
