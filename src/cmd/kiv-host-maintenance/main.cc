// KIVHostMaintenance: the administrator's maintenance program, one verb per start.
//
//   kiv-host-maintenance update-settings <flags 0-7>
//   kiv-host-maintenance update-install <candidate> idle|interrupt
//
//   kiv-host-maintenance recover-update
//   kiv-host-maintenance repair|upgrade|rollback|keep|remove
//   kiv-host-maintenance check-update|download-update|apply-update|enroll-updates|initialize-updates
//
// The update verbs ask the running broker, over its Admin pipe, to change the machine's update
// behaviour. "recover-update", started by the broker from the package that ran before an update,
// finishes or undoes an update its helper left unfinished. Of the update helper's verbs,
// "enroll-updates" stores the update service's credential read from standard input; the feed
// verbs read the update service's feed, download its offer into the spool, where its installer
// package's signature and stage layout are checked and its payload extracted and verified, and
// apply it through the update transaction; "initialize-updates" binds the update state to the
// installed package, authenticated with the installer package the administrator picks, and keeps
// a copy of that package. The maintenance verbs change the installation as a whole, each behind
// the local maintenance boundary; "upgrade" stages the signed package the administrator picks,
// authenticates its payload, makes it the new package and switches to it, and "remove" asks
// first. Without a display the file dialog is cancelled and the question answered No. Exit code
// 0 when the verb succeeded, 2 otherwise; it prints nothing. The platform root is
// KIV_PLATFORM_ROOT's, the installer's folder SystemRoot's System32 and the service manager's
// control channel KIV_SERVICE_CONTROL's.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/durable/durable.h"
#include "cmd/common/program.h"
#include "cmd/kiv-host-maintenance/confirm.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/maintenance/custodypackage.h"
#include "host/maintenance/apply.h"
#include "host/maintenance/entry.h"
#include "host/maintenance/helper.h"
#include "host/maintenance/machine.h"
#include "host/maintenance/machineupdate.h"
#include "host/maintenance/recovery.h"
#include "host/maintenance/revalidate.h"
#include "host/maintenance/stagechecks.h"
#include "host/maintenance/staging.h"
#include "host/maintenance/updateadmin.h"
#include "p2p/outbound/policy.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/verifier.h"
#include "platform/authenticode/authenticode.h"
#include "platform/eventlog/eventlog.h"
#include "platform/groups/groups.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv {
namespace {

namespace ms = host::machineservice;
namespace mt = host::maintenance;

Result<std::string> OwnImage() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Fail(Error::New("own image unknown"));
  return std::string(buf, static_cast<size_t>(n));
}

class ProcessUpdateAdmin final : public mt::UpdateAdminHost {
 public:
  // services: the service manager over the platform root; env: the process environment.
  ProcessUpdateAdmin(const platform::Roots& roots, platform::FileServiceManager& services,
                     host::custody::Environment env)
      : env_(std::move(env)), services_(services), tokens_(env_.ids, &services_), identity_(env_.ids),
        pipes_(ms::PipeEnvironment::ForRoots(roots, identity_)) {}

  Status SafeDLLSearch() override { return mt::RefuseLoaderVariables(); }
  Status RequireMaintenanceToken() override { return host::custody::RequireMaintenanceToken(env_); }
  Result<mt::PackageRef> OpenMaintenancePackage() override {
    Result<host::custody::Package> opened = host::custody::OpenMaintenancePackage(env_);
    if (!opened) return Fail(opened.error());
    return mt::PackageRef(std::make_unique<mt::CustodyPackage>(std::move(*opened)));
  }
  Result<std::string> SelfImage() override { return OwnImage(); }
  Result<host::authority::UpdateSettings> StoredSettings(const mt::OpenedPackage& package) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    if (custody == nullptr) return Fail(ms::ErrAuthorityRefused());
    Result<std::unique_ptr<host::custody::UpdateStateStore>> store = host::custody::UpdateStateStore::Open(
        host::custody::ProcessStoreDeps(env_, {}), custody->package().roots().Data, package.installed().InstallationID);
    if (!store) return Fail(store.error());
    host::custody::RecordRead<host::authority::UpdateSettings> read = (*store)->Settings();
    (*store)->Close();
    if (!read.status) return Fail(read.status.error());
    return read.record;
  }
  Result<std::unique_ptr<mt::UpdateAdminPipe>> ConnectAdmin(const Context& ctx,
                                                            const mt::OpenedPackage& package) override {
    std::string directory = package.Directory();
    ms::ServerAuth auth = ms::BrokerServiceAuth(&services_, tokens_, [directory]() -> std::optional<std::string> {
      return directory;
    });
    Result<std::unique_ptr<ms::Client>> client = ms::Client::NewClientContext(ctx, pipes_, mt::kAdminPipeName, auth);
    if (!client) return Fail(client.error());
    return std::unique_ptr<mt::UpdateAdminPipe>(std::make_unique<mt::ClientUpdatePipe>(std::move(*client)));
  }

 private:
  host::custody::Environment env_;
  platform::FileServiceManager& services_;
  ms::KernelTokenSource tokens_;
  ms::TokenPipeIdentity identity_;
  ms::PipeEnvironment pipes_;
};

// The owned services through the service manager's control channel and the brokers over their
// Admin pipe, each proven to be the KIVHostBroker service of the package asked.
mt::UpdateMachine MachineServices(platform::FileServiceManager& services, ms::KernelTokenSource& tokens,
                                  ms::PipeEnvironment& pipes, const std::string& control, Clock& clock) {
  mt::UpdateMachine m;
  m.services = &services;
  m.stop = [control](const Context& ctx, const std::string& name) -> Status {
    if (control.empty()) return Fail(ms::ErrAuthorityRefused());
    Result<platform::ServiceStatus> sent =
        platform::ControlService(ctx, control, name, platform::ServiceControlRequest{platform::kServiceControlStop});
    if (!sent) return Fail(sent.error());
    return Ok();
  };
  m.start = [control, &clock](const std::string& name) -> Status {
    if (control.empty()) return Fail(ms::ErrAuthorityRefused());
    Result<platform::ServiceStatus> started = platform::StartService(Context::Background(clock), control, name);
    if (!started) return Fail(started.error());
    return Ok();
  };
  m.rpc = [&services, &tokens, &pipes](const Context& ctx, const host::custody::Package& package, ms::Operation op) {
    return mt::updateRPC(
        ctx,
        [&services, &tokens, &pipes](const Context& c,
                                     const host::custody::Package& to) -> Result<std::unique_ptr<ms::Client>> {
          std::string directory = to.Directory();
          ms::ServerAuth auth = ms::BrokerServiceAuth(&services, tokens, [directory]() -> std::optional<std::string> {
            return directory;
          });
          return ms::Client::NewClientContext(c, pipes, mt::kAdminPipeName, auth);
        },
        package, op);
  };
  return m;
}

// This process's instance: its id and start time.
Result<host::custody::TxInstance> SelfInstance() {
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(self.error());
  return host::custody::TxInstance{static_cast<uint32_t>(::getpid()), self->start()};
}

// "recover-update" on this machine: the previous package from the install root, its update state
// store, the owned services through the service manager's control channel and the brokers over
// their Admin pipe.
class ProcessRecovery final : public mt::RecoveryHost {
 public:
  ProcessRecovery(const platform::Roots& roots, platform::FileServiceManager& services, host::custody::Environment env,
                  Clock& clock)
      : env_(std::move(env)), services_(services), clock_(clock), tokens_(env_.ids, &services_),
        identity_(env_.ids), pipes_(ms::PipeEnvironment::ForRoots(roots, identity_)),
        control_(platform::ServiceControlPath()), pins_(host::custody::BuildPublisherProfile(roots)) {}

  Status SafeDLLSearch() override { return mt::RefuseLoaderVariables(); }
  Status RequireMaintenanceToken() override { return host::custody::RequireMaintenanceToken(env_); }
  // The broker runs as root: every host service identity may already query this process.
  Status AllowServiceIdentityQueries() override { return Ok(); }
  Result<host::custody::Package> OpenPreviousPackage() override { return host::custody::OpenPreviousPackage(env_); }
  Result<std::string> SelfImage() override { return OwnImage(); }

  Status WithWork(const Context& ctx, const host::custody::Package& package,
                  const std::function<Status()>& fn) override {
    Result<std::unique_ptr<host::custody::UpdateStateStore>> store = OpenStore(package);
    if (!store) return Fail(store.error());
    store_ = std::move(*store);
    Status done = store_->WithWork(ctx, fn);
    store_->Close();
    store_.reset();
    return done;
  }

  mt::UpdateRecovery Recovery(host::custody::Package&) override {
    mt::UpdateRecovery r;
    r.machine = MachineServices(services_, tokens_, pipes_, control_, clock_);
    r.machine.committed = [this](const host::custody::UpdateTransaction& record) {
      // No store to read counts as committed: nothing is rolled back over floors it cannot see.
      return store_ == nullptr || mt::updateCommitted(*store_, record);
    };
    r.recover_record = [this](const Context& ctx) -> Status {
      if (store_ == nullptr) return Fail(ms::ErrAuthorityRefused());
      Result<platform::PinnedHandle> lock = store_->Lock(ctx, false);
      if (!lock) return Fail(lock.error());
      Status recovered = store_->recover();
      host::custody::UpdateStateStore::Unlock(*lock);
      return recovered;
    };
    r.self = SelfInstance;
    // The staged candidate is proven again from the update spool, never downloaded, under the
    // pinned signer profile and against the durable floors.
    r.revalidate = [this](const Context& ctx, const host::custody::Package& next,
                          const host::custody::UpdateTransaction& record) -> Status {
      if (store_ == nullptr) return Fail(ms::ErrAuthorityRefused());
      mt::HostUpdateReader reader(next, std::nullopt, mt::StageCandidateChecks(env_, pins_), clock_);
      mt::PinnedFilePublisher publisher(pins_);
      mt::JournalRevalidation with;
      with.update = [this](const Context& c, std::string_view key, const host::custody::FeedStateEdit& edit) {
        return store_->Update(c, key, edit);
      };
      with.publisher = &publisher;
      with.profile = mt::FeedProfile(pins_);
      with.clock = &clock_;
      return mt::revalidateJournalCandidate(ctx, reader, with, record);
    };
    return r;
  }

 private:
  Result<std::unique_ptr<host::custody::UpdateStateStore>> OpenStore(const host::custody::Package& package) {
    return host::custody::UpdateStateStore::Open(host::custody::ProcessStoreDeps(env_, {}), package.roots().Data,
                                                 package.installed().InstallationID);
  }

  host::custody::Environment env_;
  platform::FileServiceManager& services_;
  Clock& clock_;
  ms::KernelTokenSource tokens_;
  ms::TokenPipeIdentity identity_;
  ms::PipeEnvironment pipes_;
  std::string control_;
  const platform::PublisherProfile pins_;
  std::unique_ptr<host::custody::UpdateStateStore> store_;
};

// The update state store of the broker folder, as the update helper uses it.
class ProcessHelperStore final : public mt::HelperStore {
 public:
  explicit ProcessHelperStore(std::unique_ptr<host::custody::UpdateStateStore> store) : store_(std::move(store)) {}
  Status EnsureSettings(const Context& ctx) override { return store_->EnsureSettings(ctx); }
  Status WithWork(const Context& ctx, const std::function<Status()>& fn) override { return store_->WithWork(ctx, fn); }
  Result<host::authority::UpdateSettings> Settings() override { return Value(store_->Settings()); }
  Result<host::authority::UpdateStatus> ReadStatus() override { return Value(store_->ReadStatus()); }
  Status PublishStatus(const host::authority::UpdateStatus& status) override { return store_->PublishStatus(status); }
  Status EnrollCredential(Bytes& credential, Time expires) override {
    return store_->EnrollCredential(credential, expires);
  }
  void Close() override { store_->Close(); }
  host::custody::UpdateStateStore& store() { return *store_; }

 private:
  template <typename T>
  static Result<T> Value(host::custody::RecordRead<T> read) {
    if (!read.status) return Fail(read.status.error());
    return std::move(read.record);
  }
  std::unique_ptr<host::custody::UpdateStateStore> store_;
};

// The machine's trusted roots (PEM) from the platform root's bundle.
Result<std::string> TrustedRoots(const platform::Roots& roots) {
  constexpr size_t kBundleLimit = 8 << 20;
  durable::UniqueFd fd(::open(roots.TrustedRootCertificates().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return Fail(Error::New("trusted root certificates unreadable"));
  std::string pem;
  char buffer[65536];
  while (pem.size() <= kBundleLimit) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::New("trusted root certificates unreadable"));
    if (n == 0) return pem;
    pem.append(buffer, static_cast<size_t>(n));
  }
  return Fail(Error::New("trusted root certificates too large"));
}

// The build number RtlGetVersion gives on a supported machine.
constexpr uint64_t kWindowsBuild = 22631;

// The update helper's verbs on this machine. The feed verifier reads the update service at the
// build's update API origin with the platform root's trusted roots. A downloaded candidate's
// installer package is checked (publisher, identity, stage layout), its payload extracted and
// the package's files authenticated under the pinned signer profile; the apply transaction then
// stages it with the system's installer and switches the machine to it. "initialize-updates"
// authenticates the installed package with the installer package the administrator picks.
class ProcessHelper final : public mt::HelperHost {
 public:
  ProcessHelper(const platform::Roots& roots, platform::FileServiceManager& services, host::custody::Environment env,
                mt::MachineStaging& staging, Clock& clock)
      : env_(std::move(env)), roots_(roots), services_(services), staging_(staging), clock_(clock),
        publisher_(host::custody::BuildPublisherProfile(roots)), tokens_(env_.ids, &services_), identity_(env_.ids),
        pipes_(ms::PipeEnvironment::ForRoots(roots, identity_)), control_(platform::ServiceControlPath()) {}

  Status SafeDLLSearch() override { return mt::RefuseLoaderVariables(); }
  Status RequireMaintenanceToken() override { return host::custody::RequireMaintenanceToken(env_); }
  // The broker runs as root: every host service identity may already query this process.
  Status AllowServiceIdentityQueries() override { return Ok(); }
  Result<mt::PackageRef> OpenMaintenancePackage() override {
    Result<host::custody::Package> opened = host::custody::OpenMaintenancePackage(env_);
    if (!opened) return Fail(opened.error());
    return mt::PackageRef(std::make_unique<mt::CustodyPackage>(std::move(*opened)));
  }
  Status RequireMember(const mt::OpenedPackage& package, std::string_view member) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    if (custody == nullptr) return Fail(ms::ErrAuthorityRefused());
    return custody->package().RequireMember(member);
  }
  Result<std::string> SelfImage() override { return OwnImage(); }
  Result<std::shared_ptr<mt::HelperStore>> OpenUpdateStateStore(const mt::OpenedPackage& package) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    if (custody == nullptr) return Fail(ms::ErrAuthorityRefused());
    Result<std::unique_ptr<host::custody::UpdateStateStore>> store = host::custody::UpdateStateStore::Open(
        host::custody::ProcessStoreDeps(env_, {}), custody->package().roots().Data, package.installed().InstallationID);
    if (!store) return Fail(store.error());
    return std::shared_ptr<mt::HelperStore>(std::make_shared<ProcessHelperStore>(std::move(*store)));
  }
  Result<Bytes> ReadInput(size_t limit) override { return mt::ReadBoundedInput(STDIN_FILENO, limit); }
  Result<std::shared_ptr<mt::UpdateFeed>> UpdateVerifier(const mt::OpenedPackage& package,
                                                         mt::HelperStore& store) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    auto* process_store = dynamic_cast<ProcessHelperStore*>(&store);
    if (custody == nullptr || process_store == nullptr) return Fail(ms::ErrAuthorityRefused());
    Result<host::authority::UpdateSettings> settings = store.Settings();
    if (!settings) return Fail(settings.error());
    Result<std::string> trusted = TrustedRoots(roots_);
    if (!trusted) return Fail(trusted.error());
    host::custody::UpdateStateStore& states = process_store->store();
    const platform::PublisherProfile pins = host::custody::BuildPublisherProfile(roots_);

    mt::UpdateVerifierSetup setup;
    setup.clock = &clock_;
    setup.update = [&states](const Context& ctx, std::string_view key, const host::custody::FeedStateEdit& edit) {
      return states.Update(ctx, key, edit);
    };
    setup.credential = [&states](const Context& ctx) { return states.Credential(ctx); };
    setup.https.base = KIV_UPDATE_API_BASE;
    setup.https.roots = p2p::outbound::RootSet{std::move(*trusted)};
    setup.publisher = &publisher_;
    setup.profile = mt::FeedProfile(pins);
    setup.checks = mt::StageCandidateChecks(env_, pins);
    setup.windows_build = [] { return kWindowsBuild; };
    Result<std::unique_ptr<mt::HostUpdateVerifier>> built =
        mt::updateVerifier(Context::Background(clock_), custody->package(), *settings,
                           std::move(setup));
    if (!built) return Fail(built.error());
    return std::shared_ptr<mt::UpdateFeed>(std::make_shared<mt::HostUpdateFeed>(std::move(*built)));
  }
  Status ExecuteHostUpdate(const Context& ctx, mt::OpenedPackage& package, mt::HelperStore& store,
                           mt::UpdateFeed& feed) override {
    auto* custody = dynamic_cast<mt::CustodyPackage*>(&package);
    auto* process_store = dynamic_cast<ProcessHelperStore*>(&store);
    auto* host_feed = dynamic_cast<mt::HostUpdateFeed*>(&feed);
    if (custody == nullptr || process_store == nullptr || host_feed == nullptr) return Fail(ms::ErrAuthorityRefused());
    std::optional<mt::HostUpdateCandidate> candidate = host_feed->ApplyCandidate();
    if (!candidate) return Fail(ms::ErrAuthorityRefused());
    mt::MachineApplyDeps deps;
    deps.staging = &staging_;
    deps.package = &custody->package();
    deps.store = &process_store->store();
    deps.helper_store = &store;
    deps.feed = host_feed;
    deps.update = MachineServices(services_, tokens_, pipes_, control_, clock_);
    deps.policy = [this]() -> Result<host::authority::Policy> {
      Result<host::custody::Roots> roots = host::custody::NativeRoots(env_);
      if (!roots) return Fail(roots.error());
      Result<host::custody::OpenedPolicyStore> opened =
          host::custody::FilePolicyStore::Open(host::custody::ProcessStoreDeps(env_, nullptr), roots->Data);
      if (!opened) return Fail(opened.error());
      opened->store->Close();
      return opened->policy;
    };
    deps.self = SelfInstance;
    deps.publisher = &publisher_;
    Result<mt::HostUpdateMachine> machine = mt::MachineApply(deps);
    if (!machine) return Fail(machine.error());
    return mt::executeHostUpdate(ctx, custody->package(), *machine, &*candidate,
                                 host_feed->verifier().reader().candidate_root());
  }
  Status RequireOwnedServicesStopped(const mt::OpenedPackage& package) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    if (custody == nullptr) return Fail(ms::ErrAuthorityRefused());
    return host::custody::RequireOwnedServicesStopped(env_, services_, custody->package());
  }
  Result<mt::AcquisitionInstaller> SelectAcquisitionMSI(const mt::OpenedPackage&) override {
    return mt::SelectAcquisitionMSI(staging_);
  }
  Result<std::vector<mt::IdentityEntry>> VerifyIdentity(const mt::AcquisitionInstaller& installer) override {
    Result<mt::SignedIdentity> identity = mt::VerifyBootstrapIdentity(staging_, installer);
    if (!identity) return Fail(identity.error());
    std::vector<mt::IdentityEntry> names;
    for (const host::custody::InventoryEntry& entry : identity->Files) names.push_back({entry.name});
    return names;
  }
  Status AuthenticateAndInitialize(const Context& ctx, mt::OpenedPackage& package, mt::HelperStore& store,
                                   const mt::AcquisitionInstaller& installer,
                                   const std::vector<mt::IdentityEntry>&) override {
    auto* custody = dynamic_cast<mt::CustodyPackage*>(&package);
    auto* process_store = dynamic_cast<ProcessHelperStore*>(&store);
    if (custody == nullptr || process_store == nullptr) return Fail(ms::ErrAuthorityRefused());
    return mt::AuthenticateAndInitializeInstallation(ctx, {&staging_, &services_, &publisher_}, custody->package(),
                                                     process_store->store(), installer);
  }
  std::string OriginalInstallerPath(const mt::OpenedPackage& package) override {
    const auto* custody = dynamic_cast<const mt::CustodyPackage*>(&package);
    const std::string data = custody ? custody->package().roots().Data : std::string();
    return host::custody::BrokerFolder(data) + "/" + std::string(mt::kOriginalInstaller);
  }
  Result<durable::UniqueFd> CreateUpdateFile(const std::string& path) override {
    return host::custody::CreateUpdateFile(env_, path);
  }

 private:
  host::custody::Environment env_;
  const platform::Roots& roots_;
  platform::FileServiceManager& services_;
  mt::MachineStaging& staging_;
  Clock& clock_;
  mt::PinnedFilePublisher publisher_;
  ms::KernelTokenSource tokens_;
  ms::TokenPipeIdentity identity_;
  ms::PipeEnvironment pipes_;
  std::string control_;
};

// The system folder: SystemRoot's System32, SystemRoot being the folder the broker and the
// administrator's shell pass (the platform root when it is not set).
std::string SystemFolder(const platform::Roots& roots) {
  const char* system_root = std::getenv("SystemRoot");
  const std::string windows = system_root && *system_root ? std::string(system_root) : roots.Root();
  return windows + "/System32";
}

#ifdef KIV_E2E_STOP_AT_PHASE_FILE
// The end-to-end build's fault runs: an "apply-update" run stops itself (SIGSTOP) at the journal
// phase the platform root's stop file names, right after writing it, or right before its next
// write when another process wrote it, so the run can kill it at exactly that phase.
std::string stop_at_phase;

void StopAtPhase(bool, std::string_view phase) {
  static bool stopped = false;
  if (stopped || stop_at_phase.empty() || phase != stop_at_phase) return;
  stopped = true;  // once: a run let go on passes its phase
  ::raise(SIGSTOP);
}

void WatchForStopPhase(const platform::Roots& roots, const std::vector<std::string>& words) {
  if (words.size() != 2 || words[1] != "apply-update") return;
  Result<Bytes> named = durable::ReadFileBounded(roots.Root() + "/" + KIV_E2E_STOP_AT_PHASE_FILE, 64);
  if (!named) return;
  stop_at_phase = std::string(AsText(*named));
  while (!stop_at_phase.empty() && std::isspace(static_cast<unsigned char>(stop_at_phase.back()))) {
    stop_at_phase.pop_back();
  }
  host::custody::WatchUpdateJournal(StopAtPhase);
}
#endif

int Main(const std::vector<std::string>& words) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return mt::kExitFailure;
#ifdef KIV_E2E_STOP_AT_PHASE_FILE
  WatchForStopPhase(*roots, words);
#endif
  // IPC refusals (event 604) go to the machine's event log, as the broker's own do.
  ms::InstallIPCFailureLog(std::make_shared<platform::EventLog>(platform::EventLog::ForRoots(*roots)));
  platform::FileServiceManager services(roots->Under("/services"));
  std::map<uid_t, std::string> accounts;
  if (Result<std::map<uid_t, std::string>> read = services.ServiceAccounts()) accounts = *read;
  Result<host::custody::Environment> env = host::custody::ProcessEnvironment(
      host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots)), std::move(accounts));
  if (!env) return mt::kExitFailure;
  std::unique_ptr<platform::LocalGroups> groups = platform::SystemLocalGroups(env->ids);
  mt::MachineDeps machine;
  machine.env = *env;
  machine.services = &services;
  machine.groups = groups.get();
  machine.control = platform::ServiceControlPath();
  machine.system_folder = SystemFolder(*roots);
  if (Result<std::string> runtime = ms::RuntimeSID(env->ids)) machine.runtime_sid = *runtime;
  machine.confirm = cmd::AskYesNo;
  const platform::PublisherProfile pins = host::custody::BuildPublisherProfile(*roots);
  mt::MachineStaging staging(*env, pins, machine.system_folder, [](const mt::FileDialog& dialog) {
    return cmd::ChooseFile(dialog.title, dialog.filter.at(0), dialog.filter.at(1));
  });
  mt::PinnedFilePublisher upgrade_publisher(pins);
  mt::UpgradeAuthentication authenticate = mt::PayloadUpgradeAuthentication(upgrade_publisher, mt::FeedProfile(pins));
  machine.stage_upgrade = [&staging, authenticate](mt::OpenedPackage& current) {
    return mt::StageMachineUpgrade(staging, current, authenticate);
  };
  std::unique_ptr<mt::MaintenanceHost> maintenance = mt::NewMachineMaintenance(std::move(machine));
  ProcessUpdateAdmin admin(*roots, services, *env);
  ProcessHelper helper(*roots, services, *env, staging, SystemClock());
  ProcessRecovery recovery(*roots, services, std::move(*env), SystemClock());

  mt::Verbs verbs;
  mt::BindUpdateAdministrator(verbs, admin, SystemClock());
  verbs.recover_update = [&recovery] { return mt::RecoverHostUpdate(recovery, SystemClock()); };
  mt::BindUpdateHelper(verbs, helper, SystemClock());
  mt::BindMaintenance(verbs, *maintenance, SystemClock());
  return mt::RunEntry(words, verbs);
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-maintenance")) return *stop;
  std::vector<std::string> words(argv, argv + argc);
  return kiv::Main(words);
}
