#include "host/broker/streamendpoint/peersystem.h"

#include "host/machineservice/identity.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/service/service.h"
#include "host/streamtypes/streamtypes.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;
using machineservice::Peer;
using machineservice::ServerPipe;

Status BrokerStreamPeers::VerifyServiceToken() {
  if (!verify_) return Fail(ErrAuthorityRefused());
  return verify_();
}

Status BrokerStreamPeers::VerifyPipeSecurity(ServerPipe& pipe, std::string_view service) {
  return machineservice::verifyPipeSecurity(pipes_, pipe, "S-1-5-18", {machineservice::serviceSID(service)});
}

Result<uint32_t> BrokerStreamPeers::ClientProcessId(ServerPipe& pipe) {
  auto peer = pipe.PeerCredentials();
  if (!peer || peer->pid <= 0) return Fail(ErrAuthorityRefused());
  return uint32_t(peer->pid);
}

Result<platform::Process> BrokerStreamPeers::OpenProcess(uint32_t pid) {
  auto p = platform::Process::Open(pid_t(pid));
  if (!p) return Fail(IPCError("process-open", p.error()));
  return p;
}

// The process authenticated here is always the link runtime's (RUZOzar). Under Stream it keeps
// its memory to itself (not dumpable), which hides its executable from a broker that holds only
// its required privileges; the service manager's record of the run names it then, as the
// service manager lets its callers query a service's process.
Result<std::string> BrokerStreamPeers::ImagePath(const platform::Process& process) {
  auto path = platform::ServiceProcessImage(*manager_, machineservice::kRuntimeServiceName, process);
  if (!path) return Fail(IPCError("process-image-query", path.error()));
  return path;
}

Result<Peer> BrokerStreamPeers::MessageRole(ServerPipe& pipe, bool worker) {
  auto sender = pipe.LastSender();
  if (!sender || sender->pid <= 0) return Fail(IPCError("stream-message-impersonate"));
  auto process = platform::Process::Open(sender->pid);
  if (!process) return Fail(IPCError("stream-message-impersonate", process.error()));
  auto token = tokens_->ProcessToken(*process);
  if (!token) return Fail(IPCError("stream-message-token-open", token.error()));
  auto description = machineservice::describeRuntimeToken(*token);
  if (!description) return Fail(IPCError("stream-message-description", description.error()));
  description->TokenType = 1;  // judged as the primary token it stands for
  Status rule = worker ? streamtypes::ValidateStreamWorkerToken(*description)
                       : machineservice::ValidateRuntimeToken(*description);
  if (!rule) return Fail(IPCError("stream-message-validation", rule.error()));
  auto identity = machineservice::TokenIdentity(*token);
  if (!identity) return Fail(IPCError("stream-message-identity", identity.error()));
  Peer peer;
  peer.Identity = identity->identity;
  peer.roles.Set(machineservice::Role::Elevated, identity->elevated);
  return peer;
}

Result<Peer> BrokerStreamPeers::ServicePeer(std::string_view service, uint32_t pid) {
  auto got = machineservice::scmPeer(manager_, *tokens_, package_, service, pid, 0, true);
  if (!got) return Fail(got.error());
  return got->peer;
}

Result<platform::ServiceStatus> BrokerStreamPeers::QueryService(std::string_view service) {
  return manager_->QueryStatus(service);
}

}  // namespace kiv::host::broker
