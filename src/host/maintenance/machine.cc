#include "host/maintenance/machine.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "host/broker/maintenance/verbs.h"
#include "host/custody/removal.h"
#include "host/custody/services.h"
#include "host/custody/statestore.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/publicdetail.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/maintenance/custodypackage.h"
#include "host/maintenance/staging.h"
#include "host/maintenance/updateadmin.h"
#include "platform/identity/identity.h"
#include "platform/service/control.h"

namespace kiv::host::maintenance {

namespace ms = machineservice;

namespace {

constexpr std::string_view kBrokerService = "KIVHostBroker";

Status Refused() { return Fail(ms::ErrAuthorityRefused()); }

// The custody package behind an opened package of this host; null for any other.
custody::Package* CustodyOf(OpenedPackage& package) {
  auto* custody = dynamic_cast<CustodyPackage*>(&package);
  return custody ? &custody->package() : nullptr;
}

Result<PackageRef> Wrap(Result<custody::Package> opened) {
  if (!opened) return Fail(opened.error());
  return PackageRef(std::make_unique<CustodyPackage>(std::move(*opened)));
}

// The broker's policy store over its state files, with the policy it holds now.
class FileStore final : public PolicyStore {
 public:
  FileStore(custody::OpenedPolicyStore opened, Clock& clock)
      : store_(std::move(opened.store)), policy_(std::move(opened.policy)), clock_(clock) {}

  const authority::Policy& Current() const override { return policy_; }
  Result<custody::MaintenanceState> EnsureMaintenance(const authority::Policy& policy) override {
    return store_->EnsureMaintenance(policy);
  }
  Result<custody::MaintenanceState> Maintenance() override { return store_->Maintenance(); }
  Status CommitMaintenance(const custody::MaintenanceState& state) override { return store_->CommitMaintenance(state); }
  Result<authority::Policy> ForceMaintenanceOFF(const authority::Policy& policy) override {
    Result<authority::Policy> off = store_->ForceMaintenanceOFF(policy);
    if (off) policy_ = *off;
    return off;
  }
  Status Commit(const authority::Policy& policy) override {
    Status committed = store_->Commit(Context::Background(clock_), policy);
    // A commit that failed after its file was moved into place still binds the new policy.
    policy_ = store_->binding();
    return committed;
  }
  void Close() override { store_->Close(); }

  custody::FilePolicyStore& file() { return *store_; }

 private:
  std::unique_ptr<custody::FilePolicyStore> store_;
  authority::Policy policy_;
  Clock& clock_;
};

class PlannedRemoval final : public MachineRemoval {
 public:
  explicit PlannedRemoval(custody::RemovalInventory inventory) : inventory_(std::move(inventory)) {}
  Status Remove() override { return inventory_.Remove(); }
  void Close() override { inventory_.Close(); }

 private:
  custody::RemovalInventory inventory_;
};

// Operations 20 and 21 over the public client.
class AdminPipe final : public AdminClient {
 public:
  explicit AdminPipe(std::unique_ptr<ms::Client> client) : client_(std::move(client)) {}

  Result<std::optional<Bytes>> RequestProof(std::string_view verb) override {
    if (!client_) return Fail(Refused().error());
    ms::PublicExchange exchange;
    ms::AdminProof proof;
    proof.Verb = std::string(verb);
    exchange.request.Admin = json::Field<ms::AdminProof>(proof);
    if (Status s = client_->Public(ms::kOpMaintenanceProofRequest, ms::kModeNone, exchange); !s) {
      return Fail(s.error());
    }
    if (!exchange.reply_body.Admin.has_value()) return std::optional<Bytes>();
    const std::string body = ms::EncodePublicDetail(exchange.reply_body);
    return std::optional<Bytes>(Bytes(AsBytes(body).begin(), AsBytes(body).end()));
  }
  Status PresentProof(ByteView body) override {
    if (!client_) return Refused();
    Result<ms::PublicDetail> detail = ms::DecodePublicDetail(body);
    if (!detail) return Fail(detail.error());
    ms::PublicExchange exchange;
    exchange.request = std::move(*detail);
    return client_->Public(ms::kOpMaintenanceProofConfirmation, ms::kModeNone, exchange);
  }
  void Close() override { client_.reset(); }

 private:
  std::unique_ptr<ms::Client> client_;
};

class Machine final : public MaintenanceHost {
 public:
  explicit Machine(MachineDeps deps)
      : deps_(std::move(deps)), tokens_(deps_.env.ids, deps_.services), identity_(deps_.env.ids),
        pipes_(ms::PipeEnvironment::ForRoots(deps_.env.roots, identity_, *deps_.clock)) {}

  Status SafeDLLSearch() override { return RefuseLoaderVariables(); }
  Status RequireMaintenanceToken() override { return custody::RequireMaintenanceToken(deps_.env); }
  uint32_t SelfProcessID() override { return static_cast<uint32_t>(::getpid()); }

  Result<ProcessFacts> ProcessPeer(uint32_t pid) override {
    Result<ms::ProcessPeerResult> proven = ms::processPeer(tokens_, pid, ms::kProcessQueryLimited, true);
    if (!proven) return Fail(proven.error());
    Result<std::string> image = proven->process.ImagePath();
    if (!image) return Fail(image.error());
    const ms::Peer& peer = proven->peer;
    ProcessFacts facts;
    facts.ProcessID = peer.Instance.PID;
    facts.ProcessStart = peer.Instance.Start;
    facts.UserSID = peer.Identity.SID;
    facts.LogonSID = peer.Identity.LogonSID;
    facts.SessionID = peer.Identity.Session;
    facts.logon_id = peer.Identity.Logon;
    facts.Elevated = peer.Has(ms::Role::Elevated);
    facts.System = peer.Has(ms::Role::System);
    facts.Image = *image;
    return facts;
  }

  Result<PackageRef> OpenMaintenancePackage() override {
    Result<PackageRef> opened = Wrap(custody::OpenMaintenancePackage(deps_.env));
    if (opened) directory_ = (*opened)->Directory();
    return opened;
  }
  Result<PackageRef> OpenPreviousPackage() override { return Wrap(custody::OpenPreviousPackage(deps_.env)); }
  Result<PackageRef> StageUpgrade(OpenedPackage& current) override {
    if (!deps_.stage_upgrade) return Fail(Refused().error());
    return deps_.stage_upgrade(current);
  }
  Result<MutationCloser> PinInstallRoot(const std::string& root) override {
    Result<platform::PinnedHandle> pinned = custody::Pin(deps_.env, root, true, true, "");
    if (!pinned) return Fail(pinned.error());
    auto held = std::make_shared<platform::PinnedHandle>(std::move(*pinned));
    return MutationCloser([held] { *held = platform::PinnedHandle(); });
  }

  Result<std::unique_ptr<PolicyStore>> OpenPolicyStore() override {
    Result<custody::Roots> roots = custody::NativeRoots(deps_.env);
    if (!roots) return Fail(roots.error());
    Result<custody::OpenedPolicyStore> opened =
        custody::FilePolicyStore::Open(custody::ProcessStoreDeps(deps_.env, nullptr), roots->Data);
    if (!opened) return Fail(opened.error());
    return std::unique_ptr<PolicyStore>(std::make_unique<FileStore>(std::move(*opened), *deps_.clock));
  }

  // The server must prove to be the running KIVHostBroker service of the package this verb
  // opened; before one was opened nothing proves.
  Result<std::unique_ptr<AdminClient>> ConnectAdmin() override {
    std::optional<std::string> directory;
    if (!directory_.empty()) directory = directory_;
    ms::ServerAuth auth = ms::BrokerServiceAuth(deps_.services, tokens_, [directory] { return directory; });
    Result<std::unique_ptr<ms::Client>> client =
        ms::Client::NewClientContext(Context::Background(*deps_.clock), pipes_, kAdminPipeName, auth);
    if (!client) return Fail(client.error());
    return std::unique_ptr<AdminClient>(std::make_unique<AdminPipe>(std::move(*client)));
  }
  bool BrokerStopped() override { return custody::ServiceStopped(deps_.services, kBrokerService); }

  Status StopOwnedServices(OpenedPackage& package) override {
    custody::Package* custody = CustodyOf(package);
    if (!custody || !deps_.services) return Refused();
    const std::string control = deps_.control;
    custody::ServiceStop stop = [control](const Context& ctx, const std::string& name) -> Status {
      if (control.empty()) return Refused();
      Result<platform::ServiceStatus> sent =
          platform::ControlService(ctx, control, name, platform::ServiceControlRequest{platform::kServiceControlStop});
      if (!sent) return Fail(sent.error());
      return Ok();
    };
    return custody::StopOwnedServices(deps_.env, *deps_.services, tokens_, stop, *custody,
                                      Context::Background(*deps_.clock));
  }
  Status StartOwnedServices(OpenedPackage& package) override {
    custody::Package* custody = CustodyOf(package);
    if (!custody || !deps_.services) return Refused();
    const std::string control = deps_.control;
    Clock* clock = deps_.clock;
    custody::ServiceStart start = [control, clock](const std::string& name) -> Status {
      if (control.empty()) return Refused();
      Result<platform::ServiceStatus> started = platform::StartService(Context::Background(*clock), control, name);
      if (!started) return Fail(started.error());
      return Ok();
    };
    return custody::StartOwnedServices(deps_.env, *deps_.services, start, *custody);
  }
  Status RepairOwnedInstallation(OpenedPackage& package, PolicyStore& store,
                                 const custody::MaintenanceState& state) override {
    custody::Package* custody = CustodyOf(package);
    auto* file = dynamic_cast<FileStore*>(&store);
    if (!custody || !file || !deps_.services) return Refused();
    return broker::repairOwnedInstallation(deps_.env, *deps_.services, *custody, file->file(), state);
  }
  Status PreservePrevious(OpenedPackage& current) override {
    custody::Package* custody = CustodyOf(current);
    if (!custody) return Refused();
    return custody->PreservePrevious();
  }
  Status RepointServices(OpenedPackage& current, OpenedPackage& target) override {
    custody::Package* from = CustodyOf(current);
    custody::Package* to = CustodyOf(target);
    if (!from || !to || !deps_.services) return Refused();
    return custody::RepointServices(deps_.env, *deps_.services, from, to);
  }
  Status PublishSelection(OpenedPackage& current, const custody::Installed& next) override {
    custody::Package* custody = CustodyOf(current);
    if (!custody) return Refused();
    return custody->PublishSelection(next);
  }
  Result<authority::Policy> PackagePolicyOFF(const authority::Policy& base, const custody::Installed& target) override {
    return custody::PackagePolicyOFF(base, target);
  }

  Result<std::unique_ptr<MachineRemoval>> PlanMachineRemoval() override {
    Result<custody::Roots> roots = custody::NativeRoots(deps_.env);
    if (!roots) return Fail(roots.error());
    Result<custody::RemovalDeps> removal = Removal();
    if (!removal) return Fail(removal.error());
    Result<custody::RemovalInventory> planned = custody::PlanMachineRemoval(*removal, roots->Data);
    if (!planned) return Fail(planned.error());
    return std::unique_ptr<MachineRemoval>(std::make_unique<PlannedRemoval>(std::move(*planned)));
  }
  Result<std::string> LocalGroupSID(std::string_view name) override {
    if (!deps_.groups) return Fail(Refused().error());
    return deps_.groups->LookupSID(name);
  }
  Status CleanupServiceCustody(OpenedPackage& package) override {
    custody::Package* custody = CustodyOf(package);
    if (!custody || !deps_.services) return Refused();
    Result<custody::RemovalDeps> removal = Removal();
    if (!removal) return Fail(removal.error());
    return custody::CleanupServiceCustody(*removal, *custody, *deps_.services);
  }
  Status DeleteOwnedServices(OpenedPackage& package) override {
    custody::Package* custody = CustodyOf(package);
    if (!custody || !deps_.services) return Refused();
    return custody::DeleteOwnedServices(deps_.env, *deps_.services, *custody);
  }
  Status RemoveOwnedOperatorGroup(const authority::Policy& policy) override {
    if (!deps_.groups) return Refused();
    return custody::RemoveOwnedOperatorGroup(deps_.env, *deps_.groups, policy);
  }
  Status RunInstaller(const std::vector<std::string>& args) override {
    if (deps_.system_folder.empty()) return Refused();
    return MSICommandResult(RunInstallerProgram(Context::Background(*deps_.clock), deps_.system_folder, args));
  }

  bool ConfirmRemove(std::string_view caption, std::string_view text, uint32_t style) override {
    return deps_.confirm && deps_.confirm(caption, text, style);
  }
  void ReportIPCFailure(std::string_view source, int endpoint, std::string_view check) override {
    ms::ReportIPCFailure(source, endpoint, ms::IPCError(check));
  }

 private:
  // With the accounts of services already deleted (the worker's passage outlives its record).
  Result<custody::RemovalDeps> Removal() const {
    if (!deps_.services) return Fail(Refused().error());
    return custody::RemovalDepsOf(deps_.env, deps_.runtime_sid, *deps_.services);
  }

  MachineDeps deps_;
  ms::KernelTokenSource tokens_;
  ms::TokenPipeIdentity identity_;
  ms::PipeEnvironment pipes_;
  std::string directory_;  // the folder of the package the verb opened
};

}  // namespace

Status RefuseLoaderVariables() {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    const char* value = std::getenv(name);
    if (value && *value) return Refused();
  }
  return Ok();
}

std::unique_ptr<MaintenanceHost> NewMachineMaintenance(MachineDeps deps) {
  return std::make_unique<Machine>(std::move(deps));
}

}  // namespace kiv::host::maintenance
