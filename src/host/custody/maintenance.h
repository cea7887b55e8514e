// Maintenance verbs in session zero: a broker verb started as SYSTEM from a login session runs
// again as a second copy of the package's own KIVHostBroker.exe, detached into session zero in a
// kill job, and the launcher returns that copy's outcome.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/machineservice/peer.h"

namespace kiv::host::custody {

bool IsMaintenanceVerb(std::string_view verb);

// How long the launcher waits for the session-zero copy before its job is killed.
inline constexpr Duration kSessionZeroExitLimit = std::chrono::milliseconds(120000);

struct SessionZeroDeps {
  Environment env;
  const machineservice::TokenSource* tokens = nullptr;  // for the child's peer check
  // The image path of this process.
  std::function<Result<std::string>()> self_image;
  std::string cgroup_parent;  // a delegated cgroup folder for the kill job, or empty
};

// True: the session-zero copy ran the verb and exited 0; false: nothing launched, the caller runs
// the verb itself; an error: refused or failed (nothing ran), with the stage as IPC check.
Result<bool> RunMaintenanceInSessionZero(const Context& ctx, const SessionZeroDeps& deps, std::string_view verb);

}  // namespace kiv::host::custody
