// The host manager's start in the package setting: it must end up running as the protected copy
// of itself, root/bin/<packageToken>/KIVHostPreview.exe, the only manager of the package. At
// start-up it runs here as the manager; hands the start to the installed package's launcher;
// stages this program and its payload into the package and starts that copy (a portable start);
// or fails. The manager lease (the shared "install.lock" and the exclusive "manager.lock") makes
// one manager per user.
//
// A failed portable start leaves at most the staging folder behind, which blocks the next
// portable start until it is removed; a maintenance install removes it.
#pragma once

#include "base/error/error.h"
#include "host/hostpackage/layout.h"

namespace kiv::host::hostpackage {

const Error& ErrProtectedLaunch();  // "protected launch"

// Takes the manager lease, or hands the start to the installed launcher (ErrInstalledOpened).
Result<PreviewLease> AcquirePreviewManager(const Setting& setting);
// Whether the running program is the protected copy; false when that cannot be told.
bool ProtectedPreviewManager(const Setting& setting);
// Whether the start was handed to another process, and how that went; not handled and no error
// lets the manager run.
struct Bootstrap {
  bool handled = false;
  Status status;
};
Bootstrap BootstrapPreview(const Setting& setting);
// Starts the installed launcher, checked by the publisher check while held.
Status LaunchVerifiedInstalledPreview(const Setting& setting);

// How the program starts another (Setting::start): by the held image's descriptor, with its own
// path as argv[0], the caller's environment, in `cwd`; reaped in the background, not waited for.
Status StartDetached(const PinnedHandle& image, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace kiv::host::hostpackage
