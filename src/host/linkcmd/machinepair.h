// `machine-pair <mode>`: the host manager pairs a device with the machine service through this
// process (its preview pipes carry the records out and the owner's answer in).
#pragma once

#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::linkcmd {

// The command on this process's package, broker and preview pipes. "pair invitation expired"
// (matched through wrapping) is the dispatch's exit code 75.
Status MachinePairCommand(const Context& ctx, const std::vector<std::string>& args);
// Whether a command's failure is an expired pairing invitation.
bool InvitationExpired(const Status& result);

}  // namespace kiv::host::linkcmd
