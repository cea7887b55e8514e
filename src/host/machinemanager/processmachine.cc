#include "host/machinemanager/processmachine.h"

#include <unistd.h>

#include "host/authority/offcause.h"
#include "host/custody/custody.h"
#include "host/custody/updatestate.h"
#include "host/hostpackage/layout.h"
#include "host/hostpackage/privatestore.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/eventlog/eventlog.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv::host::machinemanager {
namespace ms = host::machineservice;

namespace {

class CustodyPackage final : public MachinePackage {
 public:
  explicit CustodyPackage(custody::Package package) : package_(std::move(package)) {}
  const std::string& Directory() const override { return package_.Directory(); }
  std::string Scope() const override { return package_.installed().Scope; }
  ms::ID16 InstallationID() const override { return package_.installed().InstallationID; }
  Status RequireMember(std::string_view member) const override { return package_.RequireMember(member); }
  Result<TransactionFacts> UpdateTransaction() const override {
    custody::RecordRead<custody::UpdateTransaction> read = custody::ReadUpdateTransaction(package_);
    if (!read.status) return Fail(read.status.error());
    return TransactionFacts{read.record.Phase, read.record.Failure, read.record.Release.version,
                            read.record.Artifact.sha256};
  }
  bool MaintenanceExclusive() const override { return package_.holds_lifetime() && package_.exclusive(); }

 private:
  custody::Package package_;
};

class RealMachine final : public ProcessMachine {
 public:
  RealMachine(const Context& lifetime, custody::Environment env, const platform::Roots& roots)
      : env_(std::move(env)),
        services_(roots.Under("/services")),
        tokens_(env_.ids, &services_),
        identity_(env_.ids),
        log_(std::make_shared<platform::EventLog>(platform::EventLog::ForRoots(roots))),
        pair_reports_(lifetime.clock(), log_, false) {
    sys_.lifetime = lifetime;
    sys_.normal_token = [] { return hostpackage::normalToken(); };
    sys_.open_package = [this]() -> Result<std::unique_ptr<MachinePackage>> {
      Result<custody::Package> opened = custody::OpenPackage(env_, "installed.json", true);
      if (!opened) return Fail(opened.error());
      return std::unique_ptr<MachinePackage>(std::make_unique<CustodyPackage>(std::move(*opened)));
    };
    sys_.pipes = ms::PipeEnvironment::ForRoots(roots, identity_, lifetime.clock());
    sys_.server_auth = [this](const MachinePackage& package, std::string_view service) {
      return ms::ServiceProcessAuth(&services_, tokens_,
                                    [dir = package.Directory()]() -> std::optional<std::string> { return dir; },
                                    service);
    };
    sys_.report_off = [this](bool information, const authority::OFFCause& cause) {
      authority::reportOFFLevel(*log_, kEventSource, information, cause);
    };
    sys_.program_path = []() -> Result<std::string> {
      char buf[4096];
      const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
      if (n <= 0) return Fail(ms::ErrAuthorityRefused());
      return std::string(buf, static_cast<size_t>(n));
    };
    // A fresh account may have no data home yet: it is made below the profile folder, private, as
    // the preview package's start makes it, so the private folders under it can be.
    sys_.local_app_data = [roots]() -> Result<std::string> {
      hostpackage::Setting home;
      home.roots = roots;
      if (Status made = hostpackage::EnsureDataHome(home); !made) return Fail(made.error());
      return roots.LocalAppData();
    };
    sys_.ensure_private_dir = [](const std::string& path) -> Status {
      auto held = hostpackage::ensurePrivateDir(path, hostpackage::userSID());
      if (!held) return Fail(held.error());
      return Ok();
    };
  }
  const MachineSystem& system() const override { return sys_; }
  std::function<void(const Error&)> PairFailureReport() const override {
    return [this](const Error& err) { pair_reports_.ReportPairFailure(kEventSource, err); };
  }

 private:
  custody::Environment env_;
  platform::FileServiceManager services_;
  ms::KernelTokenSource tokens_;
  ms::TokenPipeIdentity identity_;
  std::shared_ptr<const platform::EventLog> log_;
  mutable linkpipes::PairDiagnostics pair_reports_;
  MachineSystem sys_;
};

}  // namespace

Result<std::unique_ptr<ProcessMachine>> NewProcessMachine(const Context& lifetime) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  platform::FileServiceManager services(roots->Under("/services"));
  std::map<uid_t, std::string> accounts;
  if (auto a = services.ServiceAccounts()) accounts = *a;
  Result<custody::Environment> env =
      custody::ProcessEnvironment(custody::PinnedPublisher(custody::BuildPublisherProfile(*roots)), accounts);
  if (!env) return Fail(env.error());
  env->roots = *roots;
  return std::unique_ptr<ProcessMachine>(std::make_unique<RealMachine>(lifetime, std::move(*env), *roots));
}

}  // namespace kiv::host::machinemanager
