// The package members the worker loads for the shadow server: each must be a member the opened
// package verified, is loaded from the package's folder into the private module namespace, and
// must be the module the loader then records under exactly that path (a library already loaded
// from elsewhere is refused).
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "host/machineservice/launch.h"
#include "platform/module/module.h"

namespace kiv::host::streamworker {

inline constexpr size_t kMaxModuleFileName = 32'767;

// STREAM_CREDENTIAL_CUSTODY for a member the package does not list or a module recorded under
// another path; a failed load is the loader's own error.
Result<platform::PackageModule> loadWorkerMember(const machineservice::LaunchPackage& package, std::string_view member);

}  // namespace kiv::host::streamworker
