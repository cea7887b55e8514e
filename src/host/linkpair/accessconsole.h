// Who manages the host's access devices while `kiv-link run` serves: nobody, the link's default
// manager, or the console that started run (first-device enrolment before serving, then a
// command loop on the console). The run composition calls this once, before serving starts.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string_view>

#include "base/context/context.h"
#include "base/clock/clock.h"
#include "base/error/error.h"
#include "host/preview/preview.h"
#include "p2p/ruri/host.h"

namespace kiv::host::linkpair {

// "access-devices requires an authenticated serving baseline"
const Error& ErrAccessDevicesBaseline();

// "access-device code expired unclaimed": the console's enrolment showed a code that no device
// claimed before it expired.
const Error& ErrAccessCodeExpired();

// What "help" prints on a console-owned run's console, a line feed after every line.
inline constexpr std::string_view kConsoleHelp =
    "Console commands:\n"
    "  add-access-device         show a fresh access-device code (cancels the pending one)\n"
    "  reconcile-access-devices  send the host's pending device changes to the signalling service\n"
    "  help                      this list\n"
    "An approval prompt asks for the \"approve ...\" token it shows; Ctrl-C stops the run.\n";

// Access devices are on when wanted and not in legacy-dev mode; otherwise they are disabled and
// nothing else changes. A host key other than 64 bytes, or preview pipes with a v3 baseline, is
// "ruri: admission refused"; a baseline other than legacy-m1c or v3 is ErrAccessDevicesBaseline.
// Preview pipes with a legacy-m1c baseline hand the devices to the host manager
// (configureAccessDevicePreview).
Status configureAccessDeviceConsole(const Context& ctx, p2p::ruri::HostConfig& c, bool wanted, bool console_owned);

// The host manager's manager: without a command pipe, the link's default manager; with one, a
// manager over the paired store at `PairedPath` (migrated with no mutation fence, no set-up
// step), and once serving runs a reader of the command pipe: each line (at most 4,096 bytes) a
// device command of the publisher's generation, answered by an "access-devices" record. A line
// that does not read, or a command of another generation, ends the reader for the run.
Status configureAccessDevicePreview(p2p::ruri::HostConfig& c);

// The host manager's side as configureAccessDevicePreview takes it from the process's preview
// slot: the command pipe (-1: none, which the caller keeps open), the publisher's generation and
// its publish.
struct PreviewDeviceCommands {
  int command_pipe = -1;
  std::uint64_t generation = 0;
  std::function<Status(host::preview::Record&)> publish;
};
Status ConfigureAccessDevicePreviewOn(p2p::ruri::HostConfig& c, Clock& clock, PreviewDeviceCommands commands);

// The console-owned manager: its set-up enrols the first device of a host with none (or
// reconciles pending host-access changes), and once serving runs the console's commands
// "add-access-device" and "reconcile-access-devices" are served; "help" lists them at any time.
// A first enrolment whose code expires unclaimed ends the set-up with ErrAccessCodeExpired.
// `source` and `out` are the console (standard input and output for run).
Status configureAccessDeviceConsoleOwned(const Context& ctx, p2p::ruri::HostConfig& c, int source = STDIN_FILENO,
                                         FILE* out = stdout, FILE* err = stderr);

}  // namespace kiv::host::linkpair
