// The host manager entry's system in the program (host_system.cc).
#pragma once

#include <string>
#include <vector>

#include "cmd/kiv-connect/host_entry.h"

namespace kiv::cmd::kivconnect {

// The entry's pieces over the process's platform roots, the login manager and the GTK shell;
// `args` are the arguments after the program name.
EntrySystem ProductionEntrySystem(const std::vector<std::string>& args);

}  // namespace kiv::cmd::kivconnect
