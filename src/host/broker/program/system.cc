#include "host/broker/program/system.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <utility>

#include "base/crypto/crypto.h"
#include "host/authority/offcause.h"
#include "host/broker/core/program.h"
#include "host/custody/bootstrap.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/launch.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/console.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/service/control.h"

namespace kiv::host::broker {

namespace {

using machineservice::ErrAuthorityRefused;

Error NotProvided(std::string_view what) {
  return Error::New(std::string(what) + " is not provided by this program").Because(ErrAuthorityRefused());
}

// A service of the service manager: its record read from the records folder, its start and stop
// through the supervisor's control channel.
class ManagedService final : public ServiceHandle {
 public:
  ManagedService(const platform::FileServiceManager& manager, std::string control_path, std::string name,
                 uint32_t access, Clock& clock)
      : manager_(manager), control_path_(std::move(control_path)), name_(std::move(name)), access_(access),
        clock_(clock) {}

  Result<RuntimeServiceConfig> QueryConfig() override {
    if ((access_ & kServiceQueryConfig) == 0) return Fail(platform::WinError("query-config", platform::kErrorAccessDenied));
    Result<platform::ServiceConfig> config = manager_.QueryConfig(name_);
    if (!config) return Fail(config.error());
    Result<platform::ServiceSettings> settings = manager_.QuerySettings(name_);
    if (!settings) return Fail(settings.error());
    RuntimeServiceConfig out;
    out.binary_path = QuoteArgument(config->image);
    for (const std::string& arg : config->arguments) out.binary_path += " " + QuoteArgument(arg);
    // A uid-0 service is LocalSystem's; any other runs under its own virtual service account.
    out.account = config->uid == 0 ? "LocalSystem" : "NT SERVICE\\" + config->name;
    out.service_type = settings->service_type;
    out.sid_type = settings->sid_type;
    out.dependencies = settings->dependencies;
    return out;
  }

  Result<RuntimeServiceStatus> QueryStatus() override {
    if ((access_ & kServiceQueryStatus) == 0) return Fail(platform::WinError("query-status", platform::kErrorAccessDenied));
    Result<platform::ServiceStatus> status = manager_.QueryStatus(name_);
    if (!status) return Fail(status.error());
    RuntimeServiceStatus out;
    out.state = static_cast<platform::ServiceState>(status->state);
    out.pid = status->pid;
    out.win32_exit_code = status->win32_exit_code;
    out.service_exit_code = status->service_exit_code;
    return out;
  }

  Status Start() override {
    if ((access_ & kServiceStart) == 0) return Fail(platform::WinError("start", platform::kErrorAccessDenied));
    if (control_path_.empty()) return Fail(NotProvided("a service manager control channel"));
    Result<platform::ServiceStatus> started =
        platform::StartService(Context::Background(clock_), control_path_, name_);
    if (!started) return Fail(started.error());
    return Ok();
  }

  Status Stop() override {
    if ((access_ & kServiceStop) == 0) return Fail(platform::WinError("stop", platform::kErrorAccessDenied));
    if (control_path_.empty()) return Fail(NotProvided("a service manager control channel"));
    Result<platform::ServiceStatus> stopped = platform::ControlService(
        Context::Background(clock_), control_path_, name_, platform::ServiceControlRequest{platform::kServiceControlStop});
    if (!stopped) return Fail(stopped.error());
    return Ok();
  }

 private:
  const platform::FileServiceManager& manager_;
  std::string control_path_;
  std::string name_;
  uint32_t access_;
  Clock& clock_;
};

Result<PackagePtr> Owned(Result<custody::Package> opened) {
  if (!opened) return Fail(opened.error());
  return std::make_unique<custody::Package>(std::move(*opened));
}

std::optional<std::string> ReadFileText(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Status ProcVisibleToServices(const std::optional<std::string>& mountinfo) {
  if (!mountinfo) return Fail(Error::New("identity queries: mountinfo unreadable").Because(ErrAuthorityRefused()));
  std::istringstream lines(*mountinfo);
  std::string line;
  while (std::getline(lines, line)) {
    // "<id> <parent> <dev> <root> <mount point> <options> [<tags>...] - <type> <source> <super options>"
    std::istringstream fields(line);
    std::string id, parent, dev, root, point;
    fields >> id >> parent >> dev >> root >> point;
    if (point != "/proc") continue;
    size_t dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type, source, options;
    tail >> type >> source >> options;
    if (type != "proc") continue;
    std::istringstream opts(options);
    std::string opt;
    while (std::getline(opts, opt, ',')) {
      if (opt.rfind("hidepid=", 0) != 0) continue;
      std::string_view value = std::string_view(opt).substr(8);
      if (value != "0" && value != "off") {
        return Fail(Error::New("identity queries: /proc hides other users' processes (" + opt + ")")
                        .Because(ErrAuthorityRefused()));
      }
    }
    return Ok();
  }
  return Fail(Error::New("identity queries: no /proc mount").Because(ErrAuthorityRefused()));
}

std::string ServiceRecordsFolder(const platform::Roots& roots) { return roots.Under("/services"); }

Result<ProcessSystemConfig> ProcessConfig() {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  Result<custody::Environment> env =
      custody::ProcessEnvironment(custody::PinnedPublisher(custody::BuildPublisherProfile(*roots)));
  if (!env) return Fail(env.error());
  ProcessSystemConfig config;
  config.env = std::move(*env);
  config.service_records = ServiceRecordsFolder(*roots);
  // The services' virtual accounts are the ones the service manager records.
  Result<std::map<uid_t, std::string>> accounts =
      platform::FileServiceManager(config.service_records).ServiceAccounts();
  if (!accounts) return Fail(accounts.error());
  config.env.ids.service_accounts = std::move(*accounts);
  config.control_path = platform::ServiceControlPath();
  return config;
}

ProcessBrokerSystem::ProcessBrokerSystem(ProcessSystemConfig config)
    : config_(std::move(config)), tokens_(config_.env.ids, &services_), pipe_identity_(config_.env.ids),
      log_(std::make_shared<platform::EventLog>(platform::EventLog::ForRoots(config_.env.roots, *config_.clock))),
      services_(config_.service_records), reports_(authority::NewThreadTaskRunner()) {
  machineservice::InstallIPCFailureLog(log_);
}

ProcessBrokerSystem::~ProcessBrokerSystem() = default;

custody::StoreDeps ProcessBrokerSystem::StoreDeps() const {
  std::shared_ptr<platform::EventLog> log = log_;
  custody::StoreDeps deps = custody::ProcessStoreDeps(
      config_.env, [log](const std::string& path, const std::optional<Error>& err) {
        authority::OFFCause cause;
        cause.Path = path;
        if (err) cause.Err = *err;
        authority::reportOFFLevel(*log, kBrokerSource, false, cause);
      });
  deps.clock = config_.clock;
  return deps;
}

bool ProcessBrokerSystem::StartedByServiceManager() { return StartedAsService(); }

Status ProcessBrokerSystem::SafeDLLSearch() {
  // Libraries load from the system's own folders only: a loader path or preload that the
  // environment names is refused rather than followed.
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    const char* value = std::getenv(name);
    if (value && *value) return Fail(Error::New(std::string("library search: ") + name + " is set").Because(ErrAuthorityRefused()));
  }
  return Ok();
}

Status ProcessBrokerSystem::DisableBrokerLaunchPrivileges() { return machineservice::DisableBrokerLaunchPrivileges(); }

Status ProcessBrokerSystem::VerifyServiceToken() {
  if (!config_.env.process_token) return Fail(NotProvided("the process token"));
  Result<platform::TokenFacts> token = config_.env.process_token();
  if (!token) return Fail(token.error());
  return machineservice::VerifyServiceToken(*token, true, log_.get());
}

Status ProcessBrokerSystem::AllowServiceIdentityQueries() {
  // Any process may read another's identity facts from /proc unless /proc hides other users'
  // processes; there is nothing to grant, only that to refuse.
  return ProcVisibleToServices(ReadFileText("/proc/self/mountinfo"));
}

Result<PackagePtr> ProcessBrokerSystem::OpenMaintenancePackage() {
  return Owned(custody::OpenMaintenancePackage(config_.env));
}

Status ProcessBrokerSystem::UpdateServiceEntry(const custody::Package& package) {
  std::unique_ptr<custody::MaintenanceProcesses> processes = custody::KernelMaintenanceProcesses(config_.env);
  return custody::UpdateServiceEntry(package, true, *processes);
}

Result<Peer> ProcessBrokerSystem::ProveOwnProcess(const custody::Package& package) {
  Result<machineservice::ProcessPeerResult> proved = machineservice::scmPeer(
      &services_, tokens_, package.Directory(), machineservice::kBrokerServiceName, static_cast<uint32_t>(getpid()), 0,
      true);
  if (!proved) return Fail(proved.error());
  return proved->peer;
}

Result<bool> ProcessBrokerSystem::IsFreshInstallation(const custody::Package& package) {
  return custody::IsFreshInstallation(StoreDeps(), package.roots().Data);
}

Status ProcessBrokerSystem::TakeLifetime(custody::Package& package, bool exclusive) {
  return package.TakeLifetime(exclusive);
}

Status ProcessBrokerSystem::Bootstrap(const custody::Package&) {
  return Fail(NotProvided("first-install bootstrap in the service"));
}

Result<PackagePtr> ProcessBrokerSystem::OpenInstalledPackage() {
  return Owned(custody::OpenPackage(config_.env, "installed.json", true));
}

Result<custody::OpenedPolicyStore> ProcessBrokerSystem::OpenPolicyStore(const std::string& data_root) {
  return custody::FilePolicyStore::Open(StoreDeps(), data_root);
}

Result<custody::MaintenanceState> ProcessBrokerSystem::EnsureMaintenance(custody::FilePolicyStore& store,
                                                                        const Policy& policy) {
  return store.EnsureMaintenance(policy);
}

Policy ProcessBrokerSystem::RestoreUnattendedBootIntentAtStartup(custody::FilePolicyStore& store, const Policy& policy) {
  return store.RestoreUnattendedBootIntentAtStartup(policy);
}

Policy ProcessBrokerSystem::RestoreNativeRDPBootResumeAtStartup(custody::FilePolicyStore& store, const Policy& policy) {
  return store.RestoreNativeRDPBootResumeAtStartup(policy);
}

bool ProcessBrokerSystem::NativeRDPPreference(custody::FilePolicyStore& store) { return store.NativeRDPPreference(); }

Status ProcessBrokerSystem::RecordCrash(custody::FilePolicyStore& store, const Policy& policy) {
  return store.RecordCrash(policy);
}

Result<bool> ProcessBrokerSystem::UpdateEntryFenced(const custody::Package& package) {
  return custody::UpdateEntryFenced(package);
}

Result<std::string> ProcessBrokerSystem::LookupAccountSID(std::string_view account) {
  if (account == kRuntimeAccount) return machineservice::RuntimeSID(config_.env.ids);
  return Fail(platform::WinError("account lookup " + std::string(account), platform::kErrorNoneMapped));
}

Result<PipeList> ProcessBrokerSystem::NewServerPipes(std::string_view name, const std::vector<std::string>& allowed_sids,
                                                     std::string_view owner_sid, int count) {
  machineservice::PipeEnvironment env =
      machineservice::PipeEnvironment::ForRoots(config_.env.roots, pipe_identity_, *config_.clock);
  return machineservice::NewServerPipes(env, name, allowed_sids, owner_sid, count);
}

Result<std::unique_ptr<machineservice::ServerPipe>> ProcessBrokerSystem::NewSessionPipe(
    std::string_view name, const std::vector<std::string>& allowed_sids, std::string_view owner_sid) {
  machineservice::PipeEnvironment env =
      machineservice::PipeEnvironment::ForRoots(config_.env.roots, pipe_identity_, *config_.clock);
  return machineservice::NewServerPipe(env, name, allowed_sids, owner_sid, 1, true);
}

Result<std::unique_ptr<machineservice::SessionProcess>> ProcessBrokerSystem::LaunchBadge(
    const custody::Package& package, const ConsoleIdentity& target, std::string_view pipe_name,
    const machineservice::ConsoleRecheck& recheck) {
  platform::LogindConsole console(config_.env.ids, config_.env.roots.Under("/run/systemd"));
  machineservice::LaunchContext lc;
  lc.console = &console;
  lc.identity = config_.env.ids;
  lc.tokens = &tokens_;
  lc.platform_root = config_.env.roots.Root();
  const char* debug = std::getenv("KIV_HOST_PROOF_DEBUG");
  lc.proof_debug = debug && std::string_view(debug) == "1";
  lc.clock = config_.clock;
  return machineservice::launchInteractivePackage(lc, package, target, pipe_name, recheck, false);
}

Result<std::unique_ptr<ServiceHandle>> ProcessBrokerSystem::OpenService(std::string_view name, uint32_t access) {
  Result<platform::ServiceConfig> exists = services_.QueryConfig(name);
  if (!exists) return Fail(exists.error());
  return std::unique_ptr<ServiceHandle>(
      std::make_unique<ManagedService>(services_, config_.control_path, std::string(name), access, *config_.clock));
}

Result<Instance> ProcessBrokerSystem::ProveServiceProcess(const custody::Package& package, std::string_view service,
                                                          uint32_t pid) {
  Result<machineservice::ProcessPeerResult> proved =
      machineservice::scmPeer(&services_, tokens_, package.Directory(), service, pid, 0, true);
  if (!proved) return Fail(proved.error());
  return proved->peer.Instance;
}

Status ProcessBrokerSystem::Random(std::span<uint8_t> out) {
  crypto::RandomFill(std::as_writable_bytes(out));
  return Ok();
}

void ProcessBrokerSystem::ReportIPCFailure(std::string_view source, int endpoint, const Error& err) {
  machineservice::ReportIPCFailure(source, endpoint, err);
}

void ProcessBrokerSystem::ReportOFFLevel(std::string_view source, bool information, const authority::OFFCause& cause) {
  authority::reportOFFLevel(*log_, source, information, cause);
}

void ProcessBrokerSystem::ReportBadgeStartup(std::string_view stage, uint32_t attempt, Duration remaining,
                                             const std::optional<Error>& err) {
  authority::ReportBadgeStartup(*reports_, *log_, kBrokerSource, stage, attempt, remaining, err, config_.clock->Now());
}

void ProcessBrokerSystem::EndProcessNow(int code) { std::_Exit(code); }

}  // namespace kiv::host::broker
