#include "host/broker/streamrequests/broker_requests.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/json/record.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/sas.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/streamtypes/agentrecord.h"

namespace kiv::host::broker {

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::Refused;


}  // namespace

BrokerStreamRequests::BrokerStreamRequests(broker& b, BrokerStreamRequestMachine machine)
    : b_(b), m_(std::move(machine)), revoke_(*this), sas_(std::make_unique<StreamSASRequests>(*this)) {}

Status BrokerStreamRequests::StreamGrant(const Context& ctx, const machineservice::Peer& peer,
                                         const machineservice::Frame& request,
                                         const machineservice::StreamGrantRequest& grant) {
  RequestAgentPtr agent = CurrentStreamAgent();
  if (!agent) return Refused();
  // A named pair, not a structured binding: the grant's lambda refers to its context.
  const std::pair<Context, Canceler> limited = WithTimeout(ctx, kStreamGrantLimit);
  const Context& grant_ctx = limited.first;
  AuthorityGrants grants(*b_.authority);
  auto run = [&]() -> Status {
    GrantAttendedResult r = GrantAttendedConnection(agent->Port(), grant_ctx, &grants, peer.Instance,
                                                    request.Flags == 1, request, grant);
    if (r.error) return Fail(*r.error);
    if (!r.granted) return Refused();
    return Ok();
  };
  Status granted = m_.withEndpointSession ? m_.withEndpointSession(grant_ctx, run) : Refused();
  if (granted) return Ok();
  const Error& err = granted.error();
  b_.system().ReportIPCFailure(kBrokerSource, static_cast<int>(machineservice::Endpoint::Admission),
                               machineservice::IPCError(kStreamGrantCheck, err));
  bool transition = false;
  if (Is(err, streamtypes::ErrStreamCaptureTargetReplacement())) {
    transition = b_.authority->BeginStreamTransitionFor(request);
  }
  if (!transition && agent->Port().IsFenced()) {
    authority::OFFCause cause;
    cause.Path = std::string(kStopStreamGrantFailed);
    cause.Err = err;
    b_.authority->StopStreamFailure(request, cause);
  }
  return granted;
}

machineservice::SASResult BrokerStreamRequests::RequestStreamSAS(const Context& ctx, const machineservice::Peer& peer,
                                                                 const machineservice::Frame& request) {
  Result<authority::ID16> native =
      b_.authority->StreamNativeConnection(peer.Instance, request, machineservice::LocalConnectionID(request));
  if (!native) return {false, "denied"};
  auto [sas_ctx, cancel] = WithTimeout(ctx, kStreamSASLimit);
  return sas_->requestStreamSAS(sas_ctx, CurrentStreamAgent(), request, *native);
}

machineservice::PublicDetail BrokerStreamRequests::StreamDesktopDetail(const machineservice::Peer& peer,
                                                                       const machineservice::Frame& request,
                                                                       const machineservice::SASResult& sas) {
  machineservice::PublicDetail d;
  const machineservice::Nonce local = machineservice::LocalConnectionID(request);
  Result<authority::StreamDesktopSignal> signal =
      b_.authority->StreamClientSignal(peer.Instance, b_.clock().Now(), authority::StreamSignalRequest{request, local});
  if (!signal) {
    if (request.Flags == 1) d.StreamSAS.Set(sas);
    return d;
  }
  const authority::SASSupport support = sas_->streamSASSupport();
  signal->SAS.SetSupport(support);
  Result<authority::ID16> native = b_.authority->StreamNativeConnection(peer.Instance, request, local);
  RequestAgentPtr agent = CurrentStreamAgent();
  if (native && authority::DesktopSignalStateOf(signal->State) != authority::DesktopSignalState::kUnavailable && agent) {
    const SASCapability capability = SASControllerCapability(agent->Port(), *native);
    const auto validity = std::chrono::duration_cast<std::chrono::milliseconds>(capability.validity).count();
    const uint64_t remaining =
        std::min<uint64_t>(signal->ValidForMS, validity > 0 ? static_cast<uint64_t>(validity) : 0);
    signal->SAS.ControlEpoch = capability.controlEpoch;
    signal->SAS.LeaseRemainingMS = static_cast<uint32_t>(remaining);
    signal->SAS.Eligible = capability.offered && support == authority::SASSupport::kSupported && remaining != 0;
  }
  d.StreamDesktop = json::ToValue(*signal);
  d.StreamSAS.Set(sas);
  return d;
}

Status BrokerStreamRequests::DeviceRevokeCommand(machineservice::Operation op, const machineservice::Peer& caller,
                                                 const machineservice::PublicDetail& body) {
  switch (op) {
    case 38:
      return revoke_.beginDeviceRevoke(caller, body);
    case 39:
      return revoke_.commitDeviceRevoke(caller, body);
    case 40:
      return revoke_.cancelDeviceRevoke(caller, body);
    default:
      return Refused();
  }
}

std::optional<machineservice::Instance> BrokerStreamRequests::RuntimeInstance() {
  std::lock_guard lock(b_.mu);
  if (b_.runtime.Instance.PID == 0) return std::nullopt;
  return b_.runtime.Instance;
}

void BrokerStreamRequests::RecordHeldAgent(RequestAgentPtr agent) {
  std::lock_guard lock(b_.deviceRevokeMu);
  b_.deviceRevokeAgent = std::move(agent);
}

RequestAgentPtr BrokerStreamRequests::TakeHeldAgent() {
  std::lock_guard lock(b_.deviceRevokeMu);
  return std::exchange(b_.deviceRevokeAgent, nullptr);
}

Result<streamtypes::StreamConsoleSnapshot> BrokerStreamRequests::RefreshServing() {
  if (!m_.refreshServing) return Fail(ErrAuthorityRefused());
  return m_.refreshServing();
}

Status BrokerStreamRequests::RevertToSelf() { return m_.revertToSelf ? m_.revertToSelf() : Refused(); }

Status BrokerStreamRequests::VerifyServiceToken() {
  return m_.verifyServiceToken ? m_.verifyServiceToken() : Refused();
}

Result<std::shared_ptr<platform::SecureAttention>> BrokerStreamRequests::LoadSecureAttention() {
  if (!m_.loadSecureAttention) return Fail(ErrAuthorityRefused());
  return m_.loadSecureAttention();
}

}  // namespace kiv::host::broker
