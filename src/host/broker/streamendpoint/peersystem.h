// Peer authentication on this machine: the kernel's record of each pipe client and message
// sender, the process tokens, and the service manager's records.
#pragma once

#include <functional>
#include <string>

#include "host/broker/streamendpoint/peers.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

class BrokerStreamPeers final : public streamPeerSystem {
 public:
  // verifyServiceToken: the broker's own token check (strict).
  BrokerStreamPeers(const platform::ServiceManager& manager, const machineservice::TokenSource& tokens,
                    machineservice::PipeEnvironment pipes, std::string package_directory,
                    std::function<Status()> verifyServiceToken)
      : manager_(&manager),
        tokens_(&tokens),
        pipes_(std::move(pipes)),
        package_(std::move(package_directory)),
        verify_(std::move(verifyServiceToken)) {}

  Status VerifyServiceToken() override;
  Status VerifyPipeSecurity(machineservice::ServerPipe& pipe, std::string_view service) override;
  Result<uint32_t> ClientProcessId(machineservice::ServerPipe& pipe) override;
  Result<platform::Process> OpenProcess(uint32_t pid) override;
  // The link runtime's image: its own where the kernel shows it, else the service manager's
  // record of RUZOzar's run when that record names this very process (ServiceProcessImage).
  Result<std::string> ImagePath(const platform::Process& process) override;
  // The kernel-checked sender of the last message stands in for the impersonated client: its
  // process's token is described and held to the role's rule. The impersonation level of the
  // design ("stream-message-level") has no meaning here: nothing is impersonated.
  Result<machineservice::Peer> MessageRole(machineservice::ServerPipe& pipe, bool worker) override;
  Result<machineservice::Peer> ServicePeer(std::string_view service, uint32_t pid) override;
  Result<platform::ServiceStatus> QueryService(std::string_view service) override;
  std::string PackageDirectory() override { return package_; }

 private:
  const platform::ServiceManager* manager_;
  const machineservice::TokenSource* tokens_;
  machineservice::PipeEnvironment pipes_;
  std::string package_;
  std::function<Status()> verify_;
};

}  // namespace kiv::host::broker
