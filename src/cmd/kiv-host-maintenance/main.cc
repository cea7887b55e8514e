// KIVHostMaintenance: the administrator's maintenance program, one verb per start.
//
//   kiv-host-maintenance update-settings <flags 0-7>
//   kiv-host-maintenance update-install <candidate> idle|interrupt
//
// The update verbs ask the running broker, over its Admin pipe, to change the machine's update
// behaviour. The maintenance verbs, the update helper's verbs and update recovery are refused by
// this build. Exit code 0 when the verb succeeded, 2 otherwise; it prints nothing. The platform
// root is KIV_PLATFORM_ROOT's.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/common/program.h"
#include "host/custody/custody.h"
#include "host/custody/statestore.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/pipe.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/maintenance/custodypackage.h"
#include "host/maintenance/entry.h"
#include "host/maintenance/updateadmin.h"
#include "platform/identity/identity.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv {
namespace {

namespace ms = host::machineservice;
namespace mt = host::maintenance;

class ProcessUpdateAdmin final : public mt::UpdateAdminHost {
 public:
  // services: the service manager over the platform root; env: the process environment.
  ProcessUpdateAdmin(const platform::Roots& roots, platform::FileServiceManager& services,
                     host::custody::Environment env)
      : env_(std::move(env)), services_(services), tokens_(env_.ids, &services_), identity_(env_.ids),
        pipes_(ms::PipeEnvironment::ForRoots(roots, identity_)) {}

  Status SafeDLLSearch() override {
    for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
      const char* value = std::getenv(name);
      if (value && *value) return Fail(ms::ErrAuthorityRefused());
    }
    return Ok();
  }
  Status RequireMaintenanceToken() override { return host::custody::RequireMaintenanceToken(env_); }
  Result<mt::PackageRef> OpenMaintenancePackage() override {
    Result<host::custody::Package> opened = host::custody::OpenMaintenancePackage(env_);
    if (!opened) return Fail(opened.error());
    return mt::PackageRef(std::make_unique<mt::CustodyPackage>(std::move(*opened)));
  }
  Result<std::string> SelfImage() override {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Fail(Error::New("own image unknown"));
    return std::string(buf, static_cast<size_t>(n));
  }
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

// The rows this build does not carry refuse.
Status NotInThisBuild() { return Fail(ms::ErrAuthorityRefused()); }

int Main(const std::vector<std::string>& words) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return mt::kExitFailure;
  platform::FileServiceManager services(roots->Under("/services"));
  std::map<uid_t, std::string> accounts;
  if (Result<std::map<uid_t, std::string>> read = services.ServiceAccounts()) accounts = *read;
  Result<host::custody::Environment> env = host::custody::ProcessEnvironment(
      host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots)), std::move(accounts));
  if (!env) return mt::kExitFailure;
  ProcessUpdateAdmin admin(*roots, services, std::move(*env));

  mt::Verbs verbs;
  mt::BindUpdateAdministrator(verbs, admin, SystemClock());
  verbs.recover_update = [] { return NotInThisBuild(); };
  verbs.update_helper = [](std::string_view) { return NotInThisBuild(); };
  verbs.maintenance = [](std::string_view) { return NotInThisBuild(); };
  return mt::RunEntry(words, verbs);
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-maintenance")) return *stop;
  std::vector<std::string> words(argv, argv + argc);
  return kiv::Main(words);
}
