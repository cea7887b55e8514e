// The worker runtime on this machine: the worker's opening made from the process's roots, the
// installed package and the machine's records.
//
//   - hand-off: the worker pipe in the process's pipe namespace, its server proved by the service
//     manager to be the running KIVHostBroker of the package (and watched while it lives); the
//     ingress descriptor checked as the session's ingress pipe; the link's connector proved on it
//     for the opening, the commit and every connector message;
//   - library: the package's WinPR switched off, the FreeRDP core's build options checked, the
//     shadow-server library loaded from the package into the private module namespace and its
//     exports resolved;
//   - material: the generation folder under the package's data root, for the link's and the
//     worker's service accounts;
//   - the listener check on port 3391, IPC failure reports, event 606 and the input trace.
#pragma once

#include <functional>
#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/machineservice/launch.h"
#include "host/streamworker/worker.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::streamworker {

inline constexpr std::string_view kFreeRDPMember = "shadow/freerdp3.dll";

struct ProcessRuntimeOptions {
  custody::Environment env;
  const machineservice::LaunchPackage* package = nullptr;
  std::string data_root;  // the package's data root
  std::function<Status()> worker_token;
  std::shared_ptr<const platform::EventLog> log;  // null: events are not written
};

// The package's FreeRDP core build options, read from the member and judged by the table.
Status CheckNativeBuild(const machineservice::LaunchPackage& package);

// The native package prepared and the library loaded with its exports.
Result<OpenedShadowLibrary> OpenPackageShadowLibrary(const machineservice::LaunchPackage& package);

// One generation on this machine (RunWorkerRuntime with the opening above).
Status RunProcessWorkerRuntime(const Context& ctx, const ProcessRuntimeOptions& options);

}  // namespace kiv::host::streamworker
