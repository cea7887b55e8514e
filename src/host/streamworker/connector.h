// The worker's proof of the link's connector on the ingress pipe: the pipe's client must be the
// link service process the bootstrap named (its process id and creation time), running
// kiv-ruri.exe of the installed package as the service RUZOzar, with RUZOzar's own token; the
// pipe itself must be the broker's (owner SYSTEM, only SYSTEM and RUZOzar in its access list).
//
// On this platform the pipe's client is the process the kernel recorded for the connection
// (SO_PEERCRED); its token stands in for the impersonated client's.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error/error.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/streamworker/gate.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace kiv::host::streamworker {

inline constexpr std::string_view kConnectorImage = "kiv-ruri.exe";

// What the proof asks of the machine.
class ConnectorSystem {
 public:
  virtual ~ConnectorSystem() = default;
  // VerifyStreamWorkerServiceToken.
  virtual Status VerifyServiceToken() = 0;
  // Owner SYSTEM with exactly SYSTEM (full) and the RUZOzar service (read and write).
  virtual Status VerifyPipeSecurity(platform::PipeHandle& pipe) = 0;
  // The pipe client's process id.
  virtual Result<uint32_t> ClientProcessId(platform::PipeHandle& pipe) = 0;
  // The process, opened with query-limited and synchronize rights.
  virtual Result<platform::Process> OpenProcess(uint32_t pid) = 0;
  virtual Result<std::string> ImagePath(const platform::Process& process) = 0;
  // The service manager's proof that pid is RUZOzar's running own-process service under
  // "NT SERVICE\RUZOzar".
  virtual Status ServiceProof(uint32_t pid) = 0;
  // The client's token, held to the RUZOzar virtual service token's rule: its identity and
  // elevation.
  virtual Result<machineservice::Peer> ClientRole(const platform::Process& process) = 0;
  virtual Result<platform::ServiceStatus> QueryService(std::string_view service) = 0;
  // The installed package's directory.
  virtual std::string PackageDirectory() = 0;
};

// The authenticated link service process on the ingress pipe.
class WorkerStreamConnector final : public StreamConnector {
 public:
  WorkerStreamConnector(ConnectorSystem& system, machineservice::Peer peer, platform::Process process,
                        platform::PipeHandle& pipe)
      : system_(&system), peer_(std::move(peer)), process_(std::move(process)), pipe_(&pipe) {}

  const machineservice::Peer& peer() const { return peer_; }
  // Succeeds at most once: the pipe's client still has the connector's identity and elevation,
  // and the connector is still current.
  Status claim() override;
  // The client is still the connector's process, which still runs as RUZOzar's running process.
  Status currentError();

 private:
  ConnectorSystem* system_;
  machineservice::Peer peer_;
  std::optional<platform::Process> process_;
  platform::PipeHandle* pipe_;
  std::atomic<bool> used_{false};
};

// Every failure not named is "machine sharing authority refused"; the process open, the
// service proof and the token rule give their own errors.
Result<std::unique_ptr<StreamConnector>> AuthenticateStreamConnector(ConnectorSystem& system,
                                                                     platform::PipeHandle* pipe,
                                                                     const machineservice::Instance& connector);

// The proof on this machine.
class ProcessConnectorSystem final : public ConnectorSystem {
 public:
  struct Options {
    const platform::ServiceManager* services = nullptr;
    const machineservice::TokenSource* tokens = nullptr;
    machineservice::PipeEnvironment pipes;
    std::string package_directory;
    std::function<Status()> worker_token;
    // The ingress pipe's descriptor as the bootstrap carried it, and the socket it was then.
    int ingress_fd = -1;
    dev_t ingress_dev = 0;
    ino_t ingress_ino = 0;
  };
  explicit ProcessConnectorSystem(Options options) : o_(std::move(options)) {}

  Status VerifyServiceToken() override;
  // The ingress is the accepted end of the broker's session ingress pipe, whose socket file the
  // broker removes once it handed the connection over, so no access list is left to read: the
  // descriptor must still be the socket the bootstrap carried, owned by SYSTEM, accepted on the
  // session ingress pipe's name in the pipe namespace.
  Status VerifyPipeSecurity(platform::PipeHandle& pipe) override;
  Result<uint32_t> ClientProcessId(platform::PipeHandle& pipe) override;
  Result<platform::Process> OpenProcess(uint32_t pid) override;
  Result<std::string> ImagePath(const platform::Process& process) override;
  Status ServiceProof(uint32_t pid) override;
  Result<machineservice::Peer> ClientRole(const platform::Process& process) override;
  Result<platform::ServiceStatus> QueryService(std::string_view service) override;
  std::string PackageDirectory() override { return o_.package_directory; }

 private:
  Options o_;
};

// The socket file name an accepted Unix-domain connection was accepted on.
Result<std::string> AcceptedPipePath(int fd);

inline constexpr std::string_view kIngressPipeFilePrefix = "KIVHost.Service.Stream.Ingress.v1.";
// The checks of the ingress descriptor (see ProcessConnectorSystem::VerifyPipeSecurity).
Status CheckIngressSocket(int fd, dev_t dev, ino_t ino, const std::string& pipe_root);

}  // namespace kiv::host::streamworker
