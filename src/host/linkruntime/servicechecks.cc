#include "host/linkruntime/servicechecks.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <utility>

#include "host/custody/updatestate.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/logind_lock.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "host/linkruntime/brokerloop.h"
#include "host/linkruntime/localadmission.h"
#include "host/linkruntime/runtime.h"
#include "host/linkruntime/servicerun.h"
#include "host/linkpipes/pairdiagnostics.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace custody = host::custody;
namespace {

std::optional<std::string> EnvironmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> OwnMountInfo() {
  std::ifstream in("/proc/self/mountinfo", std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

const OpenedServicePackage* Opened(const std::shared_ptr<void>& pkg) {
  return static_cast<const OpenedServicePackage*>(pkg.get());
}

}  // namespace

Result<ServiceSystemConfig> ProcessServiceConfig() {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  ServiceSystemConfig config;
  config.service_records = roots->Under("/services");
  // The services' virtual accounts are the ones the service manager records: RUZOzar's uid
  // reads as its service SID only through them.
  std::map<uid_t, std::string> accounts;
  Result<std::map<uid_t, std::string>> read = platform::FileServiceManager(config.service_records).ServiceAccounts();
  if (!read) return Fail(read.error());
  accounts = std::move(*read);
  Result<custody::Environment> env = custody::ProcessEnvironment(
      custody::PinnedPublisher(custody::BuildPublisherProfile(*roots)), std::move(accounts));
  if (!env) return Fail(env.error());
  config.env = std::move(*env);
  config.lookup = EnvironmentValue;
  config.mountinfo = OwnMountInfo;
  config.pid = static_cast<uint32_t>(::getpid());
  return config;
}

ServiceSystem::ServiceSystem(ServiceSystemConfig config)
    : config_(std::move(config)),
      services_(config_.service_records),
      tokens_(config_.env.ids, &services_),
      console_(config_.env.ids, config_.env.roots.Under("/run/systemd"),
               platform::UnixBusAddress(config_.env.roots.Under(platform::kSystemBusSocket))),
      pipe_identity_(config_.env.ids, &console_),
      log_(platform::EventLog::ForRoots(config_.env.roots, *config_.clock)) {}

bool ServiceSystem::RunningAsService() const {
  if (!config_.lookup) return false;
  const std::optional<std::string> notify = config_.lookup("NOTIFY_SOCKET");
  const std::optional<std::string> control = config_.lookup(platform::kServiceControlVariable);
  return notify && !notify->empty() && control && !control->empty();
}

Status ServiceSystem::VerifyToken() const {
  if (!config_.env.process_token) return Fail(Error::New("the process token is not provided").Because(hm::ErrAuthorityRefused()));
  Result<platform::TokenFacts> token = config_.env.process_token();
  if (!token) return Fail(token.error());
  return hm::VerifyServiceToken(*token, false, &log_);
}

Status ServiceSystem::AllowIdentityQueries() const {
  Status visible = platform::ProcVisibleToServices(config_.mountinfo ? config_.mountinfo() : std::nullopt);
  if (!visible) return Fail(visible.error().Because(hm::ErrAuthorityRefused()));
  return Ok();
}

Result<std::shared_ptr<OpenedServicePackage>> ServiceSystem::OpenPackage() const {
  Result<custody::Package> opened = custody::OpenPackage(config_.env, "installed.json", true);
  if (!opened) return Fail(opened.error());
  auto pkg = std::make_shared<OpenedServicePackage>();
  pkg->directory = opened->Directory();
  pkg->package = std::move(*opened);
  return pkg;
}

Status ServiceSystem::UpdateEntry(const OpenedServicePackage& pkg) const {
  if (!pkg.package) return Fail(hm::ErrAuthorityRefused());
  std::unique_ptr<custody::MaintenanceProcesses> processes = custody::KernelMaintenanceProcesses(config_.env);
  return custody::UpdateServiceEntry(*pkg.package, false, *processes);
}

Status ServiceSystem::SelfIdentity(const OpenedServicePackage& pkg) const {
  // The proof's process handle is closed as the result goes out of scope.
  Result<hm::ProcessPeerResult> proved =
      hm::scmPeer(&services_, tokens_, pkg.directory, hm::kRuntimeServiceName, config_.pid, 0, true);
  if (!proved) return Fail(proved.error());
  return Ok();
}

Result<std::unique_ptr<hm::Client>> ServiceSystem::OpenRuntimeClient(const Context& ctx, const std::string& directory,
                                                                      std::string_view pipe) const {
  const hm::PipeEnvironment pipes = hm::PipeEnvironment::ForRoots(config_.env.roots, pipe_identity_, *config_.clock);
  hm::ServerAuth auth = hm::BrokerServiceAuth(&services_, tokens_, [directory] {
    return std::optional<std::string>(directory);
  });
  return NewRuntimeClientContext(ctx, pipes, pipe, std::move(auth));
}

Result<std::shared_ptr<hm::Client>> ServiceSystem::ConnectBroker(const Context& ctx,
                                                                const OpenedServicePackage& pkg) const {
  Result<std::unique_ptr<hm::Client>> client = OpenRuntimeClient(ctx, pkg.directory, kRuriPipeName);
  if (!client) return Fail(client.error());
  return std::shared_ptr<hm::Client>(std::move(*client));
}

Status ServiceSystem::WriteErrorEvent(uint32_t id, std::string_view line) const {
  return log_.ReportEvent(kRuntimeServiceName, id, platform::EventType::Error, line);
}

Status ServiceSystem::WriteInfoEvent(uint32_t id, std::string_view line) const {
  return log_.ReportEvent(kRuntimeServiceName, id, platform::EventType::Information, line);
}

StartupChecks StandardStartupChecks(const Result<std::shared_ptr<const ServiceSystem>>& system) {
  StartupChecks checks;
  if (!system) {
    const Error err = system.error();
    checks.running_as_service = [err]() -> Result<bool> { return Fail(err); };
    return checks;
  }
  std::shared_ptr<const ServiceSystem> s = *system;
  checks.running_as_service = [s]() -> Result<bool> { return s->RunningAsService(); };
  checks.verify_service_token = [s] { return s->VerifyToken(); };
  checks.allow_identity_queries = [s] { return s->AllowIdentityQueries(); };
  checks.open_package = [s]() -> Result<std::shared_ptr<void>> {
    Result<std::shared_ptr<OpenedServicePackage>> pkg = s->OpenPackage();
    if (!pkg) return Fail(pkg.error());
    return std::shared_ptr<void>(std::move(*pkg));
  };
  checks.update_service_entry = [s](const std::shared_ptr<void>& pkg) { return s->UpdateEntry(*Opened(pkg)); };
  checks.scm_self_identity = [s](const std::shared_ptr<void>& pkg) -> Status {
    if (!pkg) return Fail(hm::ErrAuthorityRefused());
    return s->SelfIdentity(*Opened(pkg));
  };
  checks.connect_broker = [s](const Context& ctx,
                              const std::shared_ptr<void>& pkg) -> Result<std::shared_ptr<hm::Client>> {
    if (!pkg) return Fail(hm::ErrAuthorityRefused());
    return s->ConnectBroker(ctx, *Opened(pkg));
  };
  return checks;
}

Status RunServiceCommand(const std::vector<std::string>& args,
                         const std::function<void(std::string_view)>& write_stderr,
                         const PairCeremony& ceremony) {
  Result<std::shared_ptr<const ServiceSystem>> system = [&]() -> Result<std::shared_ptr<const ServiceSystem>> {
    Result<ServiceSystemConfig> config = ProcessServiceConfig();
    if (!config) return Fail(config.error());
    return std::shared_ptr<const ServiceSystem>(std::make_shared<ServiceSystem>(std::move(*config)));
  }();

  ServiceHost host;
  host.checks = StandardStartupChecks(system);
  host.write_stderr = write_stderr;
  BrokerLoopParts parts;
  if (system) {
    std::shared_ptr<const ServiceSystem> s = *system;
    // Pairing failures and the Import pipe's stages go to the service's event log.
    linkpipes::InstallPairDiagnostics(std::shared_ptr<const platform::EventLog>(s, &s->log()));
    host.clock = &s->clock();
    host.write_error_event = [s](uint32_t id, std::string_view line) { return s->WriteErrorEvent(id, line); };
    parts.write_info_event = [s](uint32_t id, std::string_view line) { return s->WriteInfoEvent(id, line); };
  }
  // With the system, every grant of the lease starts a serving run of this machine.
  host.loop = system ? ServiceBrokerLoop(*system, std::move(parts), ceremony) : BrokerLoop(std::move(parts));

  machineRuntime rt;
  return runServiceSubcommand(rt, args, host, PlatformServiceDispatch());
}

}  // namespace kiv::host::linkruntime
