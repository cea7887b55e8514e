// The host manager entry's system in the program (host_system.cc).
#pragma once

#include <string>
#include <vector>

#include "base/error/error.h"
#include "cmd/kiv-connect/host_entry.h"
#include "host/hostmanager/rdp.h"

namespace kiv::cmd::kivconnect {

// The entry's pieces over the process's platform roots, the login manager and the GTK shell;
// `args` are the arguments after the program name.
// The window checks and the process's session refuse with ErrMachineIdUnreadable when
// /etc/machine-id cannot be read or names no machine.
EntrySystem ProductionEntrySystem(const std::vector<std::string>& args);

// "host manager: the machine id could not be read"
const Error& ErrMachineIdUnreadable();
// The native RDP host that the preview setting's readiness probe reads: the service-manager and
// registry stand-ins and the certificate store of the process's platform roots. The process's
// host side is made on first use (in the program ProductionEntrySystem has made it already).
const host::hostmanager::RDPHost& ProgramRDPHost();

}  // namespace kiv::cmd::kivconnect
