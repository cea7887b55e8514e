// The machine pairing's connector start in the program: the link program of the installed package
// started as the host manager's connector child (docs/platform-job.md), in pairing mode with the
// two preview pipes, its records going to the pairing's runtime hooks.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machinemanager/pairing.h"

namespace kiv::cmd::kivconnect {

// Starts start.program in start.bundle with start.args and the preview arguments. The user's SID
// is not used: the child runs as this process's own account. The child's exit is its code and the
// failure its event reader gave with it; Stop ends it and everything it started.
Result<std::unique_ptr<host::machinemanager::ConnectorChild>> StartMachineConnector(
    const Context& ctx, const host::machinemanager::ConnectorStart& start);

// The program's machine pairing: this process's user SID and StartMachineConnector (the failure
// report is the machine front end's to set).
host::machinemanager::MachinePairing ProgramMachinePairing();

}  // namespace kiv::cmd::kivconnect
