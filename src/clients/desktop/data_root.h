// The desktop client's data root and the paths the Runtime takes from it and from the user's
// home folder.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "clients/desktop/runtime_start.h"
#include "platform/roots/roots.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {

struct DesktopDataPaths {
  std::string VaultPath;       // DataDir/credentials.vault
  std::string KnownHostsPath;  // <home>/.ssh/known_hosts
};

// Prepares DataDir as a private folder (created when missing; a relative path is refused with
// "NATIVE_SECURE_INPUT_FAILED") and answers the vault and known_hosts paths. The home folder is
// the platform's user profile; it is only read from (its known_hosts), so it is neither checked
// nor created.
Result<DesktopDataPaths> PrepareDesktopData(const std::string& data_dir, const platform::Roots& roots);

// The Runtime options of the desktop composition: VNC and RDP as enabled, the vault and
// known_hosts paths, the page origin for the attach servers, the secure controls, the automatic
// unlock protection and the provider platform; everything else empty.
RuntimeOptions DesktopRuntimeOptions(const DesktopDataPaths& paths, const std::string& origin, bool enable_vnc,
                                     bool enable_rdp, platform::secureinput::SecureControls* controls,
                                     std::shared_ptr<void> auto_unlock, const std::string& provider_platform);

}  // namespace kiv::clients::desktop
