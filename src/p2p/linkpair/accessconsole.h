// Who manages the host's access devices while `kiv-link run` serves: nobody, the link's default
// manager, or the console that started run (first-device enrolment before serving, then a
// command loop on the console). The run composition calls this once, before serving starts.
#pragma once

#include <unistd.h>

#include <cstdio>

#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/ruri/host.h"

namespace kiv::p2p::linkpair {

// "access-devices requires an authenticated serving baseline"
const Error& ErrAccessDevicesBaseline();

// Access devices are on when wanted and not in legacy-dev mode; otherwise they are disabled and
// nothing else changes. A host key other than 64 bytes, or preview pipes with a v3 baseline, is
// "ruri: admission refused"; a baseline other than legacy-m1c or v3 is ErrAccessDevicesBaseline.
// Preview pipes with a legacy-m1c baseline are the host manager's device commands, which this
// build does not carry: "command not available in this build".
Status configureAccessDeviceConsole(const Context& ctx, ruri::HostConfig& c, bool wanted, bool console_owned);

// The console-owned manager: its set-up enrols the first device of a host with none (or
// reconciles pending host-access changes), and once serving runs the console's commands
// "add-access-device" and "reconcile-access-devices" are served. `source` and `out` are the
// console (standard input and output for run).
Status configureAccessDeviceConsoleOwned(const Context& ctx, ruri::HostConfig& c, int source = STDIN_FILENO,
                                         FILE* out = stdout, FILE* err = stderr);

}  // namespace kiv::p2p::linkpair
