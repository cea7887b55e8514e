// KIVHostStreamWorker: the stream worker service. It takes no argument; started with one, or
// outside the service manager, it exits with code 2.
#include <memory>

#include "cmd/common/program.h"
#include "host/machineservice/ipcfailure.h"
#include "host/streamworker/process.h"
#include "platform/eventlog/eventlog.h"
#include "platform/roots/roots.h"

int main(int argc, char** /*argv*/) {
  if (argc != 1) return 2;  // writing nothing
  if (auto stop = kiv::cmd::BeginProgram("KIVHostStreamWorker")) return *stop;
  namespace sw = kiv::host::streamworker;
  kiv::Result<kiv::host::custody::Environment> env = sw::StreamWorkerEnvironment();
  if (!env) return 2;
  sw::ProcessStreamWorkerStages::Options options;
  options.log = std::make_shared<const kiv::platform::EventLog>(kiv::platform::EventLog::ForRoots(env->roots));
  kiv::host::machineservice::InstallIPCFailureLog(options.log);
  options.env = std::move(*env);
  auto stages = std::make_shared<sw::ProcessStreamWorkerStages>(std::move(options));
  kiv::Result<uint32_t> code = sw::RunStreamWorker(stages);
  if (!code) return 2;
  return static_cast<int>(*code);
}
