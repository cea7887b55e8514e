// `service`: kiv-link as the machine service RUZOzar, run by the service manager.
#pragma once

#include <string>
#include <vector>

#include "host/linkcmd/linkcmd.h"

namespace kiv::host::linkcmd {

// Runs the service with the words after `service` as its start-up arguments until it stops.
// Gives 0 once the service stopped (a refused start-up is the service's stop status, reported
// as its event), 2 when the service manager did not start this process.
int ServiceCommand(const std::vector<std::string>& args, const EntryIo& io);

}  // namespace kiv::host::linkcmd
