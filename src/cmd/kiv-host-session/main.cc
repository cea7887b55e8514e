// KIVHostSession: the console user's "sharing enabled" badge. The broker starts it in the
// console session with its Session pipe:
//
//   kiv-host-session --session-pipe \\.\pipe\KIVHost.Service.Session.<rest>
//
// It proves to the broker, again and again, that the badge is visible, and stops sharing when
// the user clicks it. Exit code 0 once its application loop ran, whatever ended it; 2 for any
// refusal or failure before that. Its only output is event 606 under KIVHostSession. The
// platform root is KIV_PLATFORM_ROOT's.
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cmd/common/program.h"
#include "cmd/kiv-host-session/program.h"
#include "host/badge/report.h"
#include "host/custody/custody.h"
#include "host/machinemanager/processmachine.h"
#include "host/machinemanager/updates.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/logind_lock.h"
#include "platform/desktop/desktop.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"

namespace kiv {
namespace {

namespace ms = host::machineservice;

int Main(const std::vector<std::string>& args) {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 2;
  platform::EventLog log = platform::EventLog::ForRoots(*roots);
  platform::FileServiceManager services(roots->Under("/services"));
  host::custody::Environment env;
  env.roots = *roots;
  env.ids = platform::DefaultFileIdentity();
  if (Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts()) env.ids.service_accounts = *accounts;
  env.publisher = host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots));

  std::optional<host::custody::Package> package;
  ms::KernelTokenSource tokens(env.ids, &services);
  ms::TokenPipeIdentity identity(env.ids);
  platform::LogindConsole console(env.ids, roots->Under("/run/systemd"),
                                  platform::UnixBusAddress(roots->Under(platform::kSystemBusSocket)));

  cmd::session::SessionMachine m;
  m.now_ms = [] { return platform::TickCount64(); };
  m.open_package = [&]() -> Status {
    Result<host::custody::Package> opened = host::custody::OpenPackage(env, "installed.json", true);
    if (!opened) return Fail(opened.error());
    package.emplace(std::move(*opened));
    return Ok();
  };
  m.close_package = [&] {
    if (package) package->Close();
  };
  m.own_token = [&]() -> Result<platform::TokenFacts> {
    Result<platform::Process> self = platform::Process::Self();
    if (!self) return Fail(self.error());
    return platform::ReadProcessToken(env.ids, *self);
  };
  m.pipes = ms::PipeEnvironment::ForRoots(*roots, identity);
  // The pipe's server must be the running broker service of this installation.
  m.auth = ms::BrokerServiceAuth(&services, tokens, [&]() -> std::optional<std::string> {
    if (!package) return std::nullopt;
    return package->Directory();
  });
  m.console = &console;
  m.display = [&]() -> Result<std::string> {
    Result<platform::desktop::DesktopRecord> record =
        platform::desktop::ReadDesktopRecord(roots->Under(std::string(platform::desktop::kDefaultRecordPath)));
    if (!record) return Fail(record.error());
    return record->default_display;
  };
  m.login_bus_address = platform::UnixBusAddress(roots->Under(platform::kSystemBusSocket));
  m.log = &log;
  // "Install now" in the update prompt: the host update front end's "install-now", which starts
  // the maintenance program elevated and waits for it.
  m.install_now = [](const Context& ctx, const std::string& candidate) {
    Result<std::unique_ptr<host::machinemanager::ProcessMachine>> machine =
        host::machinemanager::NewProcessMachine(ctx);
    if (!machine) return;
    host::machinemanager::MachineUpdater updater((*machine)->system(), host::machinemanager::ProgramUpdaterSystem());
    (void)updater.Command(ctx, host::machinemanager::UpdateCommand{"install-now", candidate, std::nullopt});
  };
  m.proof_debug = host::badge::ProofDebugOn(std::getenv("KIV_HOST_PROOF_DEBUG"));
  return cmd::session::RunSession(args, m);
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (auto stop = kiv::cmd::BeginProgram("kiv-host-session")) return *stop;
  std::vector<std::string> args(argv + 1, argv + argc);
  return kiv::Main(args);
}
