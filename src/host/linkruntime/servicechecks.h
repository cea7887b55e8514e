// The service's start-up checks on this machine: the service manager stand-in's environment,
// the process token, the visibility of the process to the service identities, the installed
// package by pinned handles and its update fence, the service manager's record of RUZOzar, and
// the authenticated Ruri pipe. Also the whole `service` command as the program runs it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "platform/console/console.h"
#include "platform/eventlog/eventlog.h"
#include "platform/service/service.h"
#include "host/linkruntime/importslot.h"
#include "host/linkruntime/serviceentry.h"

namespace kiv::host::linkruntime {

// What one service process checks itself against. Every member has the process's own value
// once `ProcessServiceSystem` made it; tests point them at a fixture.
struct ServiceSystemConfig {
  host::custody::Environment env;
  std::string service_records;  // the service manager's records folder
  Clock* clock = &SystemClock();
  // A variable of the environment the service manager gave the process.
  std::function<std::optional<std::string>(std::string_view name)> lookup;
  // The text of /proc/self/mountinfo; none when it cannot be read.
  std::function<std::optional<std::string>()> mountinfo;
  // This process's id.
  uint32_t pid = 0;
};

// The configuration of this process: its roots, its token as the service manager's accounts
// read it, the build's publisher profile.
Result<ServiceSystemConfig> ProcessServiceConfig();

// The installed package as start-up opened it: the package, kept for the service's life, and
// the folder the service's and the broker's images must come from.
struct OpenedServicePackage {
  std::optional<host::custody::Package> package;
  std::string directory;
};

// The objects the checks share; they outlive every client the checks open.
class ServiceSystem {
 public:
  explicit ServiceSystem(ServiceSystemConfig config);
  ServiceSystem(const ServiceSystem&) = delete;
  ServiceSystem& operator=(const ServiceSystem&) = delete;

  // Stage 4: the service manager started this process (its notify socket and control channel
  // are given).
  bool RunningAsService() const;
  // Stage 5: the token is RUZOzar's virtual-account token; writes event 603.
  Status VerifyToken() const;
  // Stage 6.
  Status AllowIdentityQueries() const;
  // Stage 7: "installed.json" by pinned handles with the lifetime lock, then the update fence
  // (no recovery is started from here).
  Result<std::shared_ptr<OpenedServicePackage>> OpenPackage() const;
  Status UpdateEntry(const OpenedServicePackage& pkg) const;
  // Stage 8: the record of RUZOzar names this process, an image of the package's folder.
  Status SelfIdentity(const OpenedServicePackage& pkg) const;
  // Stage 9: the Ruri pipe, its server proved the KIVHostBroker of the package's folder on
  // every request (a stopping broker still answers).
  Result<std::shared_ptr<host::machineservice::Client>> ConnectBroker(const Context& ctx,
                                                                      const OpenedServicePackage& pkg) const;

  // A runtime client on one of the broker's pipes, its server proved the KIVHostBroker of the
  // folder on every request (stage 9's, and the serving runs' Admission-pipe clients).
  Result<std::unique_ptr<host::machineservice::Client>> OpenRuntimeClient(const Context& ctx,
                                                                          const std::string& directory,
                                                                          std::string_view pipe) const;

  // Writes an error event of the RUZOzar source.
  Status WriteErrorEvent(uint32_t id, std::string_view line) const;
  Status WriteInfoEvent(uint32_t id, std::string_view line) const;

  Clock& clock() const { return *config_.clock; }
  // What the serving runs use of the same system.
  const host::custody::Environment& env() const { return config_.env; }
  const platform::FileServiceManager& services() const { return services_; }
  const host::machineservice::TokenSource& tokens() const { return tokens_; }
  const host::machineservice::PipeIdentity& pipe_identity() const { return pipe_identity_; }
  const platform::EventLog& log() const { return log_; }

 private:
  ServiceSystemConfig config_;
  platform::FileServiceManager services_;
  host::machineservice::KernelTokenSource tokens_;
  // The login manager's console: a pairing ticket's source is the console session's user, and
  // the Import pipe made for it is allowed to that session's logon SID.
  platform::LogindConsole console_;
  host::machineservice::TokenPipeIdentity pipe_identity_;
  platform::EventLog log_;
};

// The checks of stages 4 to 9 over a system; a system that could not be made fails stage 4
// with its error.
StartupChecks StandardStartupChecks(const Result<std::shared_ptr<const ServiceSystem>>& system);

// The `service` command on this process: the checks above, the broker loop, events of the
// RUZOzar source (standard error when the event log is unavailable) and the service manager's
// dispatcher; `write_stderr` takes a line for standard error. A refused dispatcher is the
// failure it gives. Machine pairings on the service's Import pipes run `ceremony`.
Status RunServiceCommand(const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& write_stderr,
                         const PairCeremony& ceremony = nullptr);

}  // namespace kiv::host::linkruntime
