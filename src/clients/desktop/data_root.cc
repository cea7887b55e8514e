#include "clients/desktop/data_root.h"

#include <filesystem>

#include "clients/signin/updateprobe.h"

namespace kiv::clients::desktop {

Result<DesktopDataPaths> PrepareDesktopData(const std::string& data_dir, const platform::Roots& roots) {
  if (Status prepared = signin::PreparePrivateDataDir(data_dir); !prepared) return Fail(prepared.error());
  Result<std::string> home = roots.UserProfile();
  if (!home) return Fail(home.error());
  DesktopDataPaths paths;
  paths.VaultPath = (std::filesystem::path(data_dir) / "credentials.vault").string();
  paths.KnownHostsPath = (std::filesystem::path(*home) / ".ssh" / "known_hosts").string();
  return paths;
}

RuntimeOptions DesktopRuntimeOptions(const DesktopDataPaths& paths, const std::string& origin, bool enable_vnc,
                                     bool enable_rdp, platform::secureinput::SecureControls* controls,
                                     std::shared_ptr<void> auto_unlock, const std::string& provider_platform) {
  RuntimeOptions options;
  options.VNC = enable_vnc;
  options.RDP = enable_rdp;
  options.VaultPath = paths.VaultPath;
  options.AttachOrigin = origin;
  options.KnownHostsPath = paths.KnownHostsPath;
  options.Controls = controls;
  options.AutoUnlock = std::move(auto_unlock);
  options.Router.Platform = provider_platform;
  return options;
}

}  // namespace kiv::clients::desktop
