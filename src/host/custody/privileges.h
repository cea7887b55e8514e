// Running a function with backup and restore rights only, on a dedicated thread.
//
// Linux keeps capabilities per thread, which is the counterpart of a thread impersonating a
// privilege-reduced copy of the process token: the dedicated thread lowers its effective set to
// exactly the backup right (CAP_DAC_READ_SEARCH) and the restore rights (CAP_DAC_OVERRIDE,
// CAP_FOWNER, CAP_CHOWN) that the process holds, proves the set by reading it back, runs the
// function, and ends; the caller's thread never carries the changed set.
#pragma once

#include <functional>

#include "base/error/error.h"
#include "host/custody/custody.h"

namespace kiv::host::custody {

Status WithCustodyMaintenancePrivileges(const Environment& env, const std::function<Status()>& fn);

}  // namespace kiv::host::custody
