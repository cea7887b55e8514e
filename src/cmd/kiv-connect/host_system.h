// The host manager entry's system in the program (host_system.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "cmd/kiv-connect/host_entry.h"

namespace kiv::cmd::kivconnect {

// The entry's pieces over the process's platform roots, the login manager and the GTK shell;
// `args` are the arguments after the program name.
// The window checks and the process's session refuse with ErrMachineIdUnreadable when
// /etc/machine-id cannot be read or names no machine.
EntrySystem ProductionEntrySystem(const std::vector<std::string>& args);

// "host manager: the machine id could not be read"
const Error& ErrMachineIdUnreadable();

}  // namespace kiv::cmd::kivconnect
