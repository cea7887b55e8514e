// Running a function with backup and restore rights only, on a dedicated thread.
//
// The dedicated thread lowers its rights to exactly the backup and restore rights the process
// holds (platform::LimitThreadToBackupAndRestore, which proves the set by reading it back), runs
// the function, and ends; the caller's thread never carries the changed set.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "host/custody/custody.h"

namespace kiv::host::custody {

Status WithCustodyMaintenancePrivileges(const Environment& env, const std::function<Status()>& fn);

}  // namespace kiv::host::custody
