// KIVHostSASPolicy (cmd/kiv-host-sas-policy/saspolicy.h) on this machine: the installed package
// under the platform root (KIV_PLATFORM_ROOT), the broker's Control pipe proven by the service
// records.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/common/program.h"
#include "cmd/kiv-host-sas-policy/saspolicy.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv {
namespace {

namespace ms = host::machineservice;

int Main(const std::vector<std::string_view>& args) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  platform::FileServiceManager services(roots ? roots->Under("/services") : std::string("/services"));
  host::custody::Environment env;
  if (roots) env.roots = *roots;
  env.ids = platform::DefaultFileIdentity();
  if (Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts()) env.ids.service_accounts = *accounts;
  if (roots) env.publisher = host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots));
  ms::KernelTokenSource tokens(env.ids, &services);
  ms::TokenPipeIdentity identity(env.ids);
  std::optional<host::custody::Package> package;

  cmd::saspolicy::SASPolicyMachine machine;
  machine.open_package = [&]() -> Result<std::function<void()>> {
    if (!roots) return Fail(roots.error());
    Result<host::custody::Package> opened = host::custody::OpenPackage(env, "installed.json", true);
    if (!opened) return Fail(opened.error());
    package.emplace(std::move(*opened));
    return std::function<void()>([&] { package->Close(); });
  };
  machine.connect = [&](const Context& ctx) -> Result<std::unique_ptr<ms::Client>> {
    // A machine client of the package: the pipe's server is this package's broker service as
    // the service records say.
    ms::ServerAuth auth = ms::BrokerServiceAuth(&services, tokens, [&]() -> std::optional<std::string> {
      if (!package) return std::nullopt;
      return package->Directory();
    });
    return ms::Client::NewClientContext(ctx, ms::PipeEnvironment::ForRoots(*roots, identity), cmd::saspolicy::kControlPipe,
                                        std::move(auth));
  };
  return cmd::saspolicy::RunSASPolicy(args, machine, stdout, stderr);
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-sas-policy")) return *stop;
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return kiv::Main(args);
}
