// What the platform layer hands the desktop composition: the desktop target, its refusals, the
// values the desktop client fixes, and the main window's size rules.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::signin {
class AuthProvider;
}

namespace kiv::clients::desktop {

const Error& ErrDesktopTargetUnavailable();  // "desktop target configuration unavailable"
const Error& ErrDesktopLoginUnavailable();   // "desktop login composition unavailable"
const Error& ErrDesktopOriginMismatch();     // "desktop native origin mismatch"

inline constexpr std::string_view kIdentityNamespace = "com.brimwater.connect";
inline constexpr std::string_view kDefaultProductName = "KIV Remote";

// The platform's configuration hook; the composition calls it once its parts exist, with the
// application options being built and the parts (defined by the composition).
struct DesktopConfigureArgs;
using DesktopConfigure = std::function<Status(DesktopConfigureArgs& parts)>;

struct desktopConnectTarget {
  bool EnableAccessDevices = false;
  // The folder of the web assets, served read-only; required.
  std::optional<std::string> Assets;
  std::string DataDir;
  std::string Origin;
  std::string DocumentURL;
  std::string ProductName;
  std::string IdentityNamespace;
  std::string AssetPlatform;
  std::string Provider;
  std::shared_ptr<signin::AuthProvider> LoginProvider;
  std::string ProviderVariant;
  bool TasksCandidate = false;
  bool EnableVNC = false;
  bool EnableRDP = false;
  bool EnableStream = false;
  platform::secureinput::SecureControls* Controls = nullptr;
  DesktopConfigure Configure;
};

// The refusals that come before anything is built: a target without assets, data root, secure
// controls or configuration hook; a sign-in namespace other than the product's (or a sign-in
// provider without one); a document URL whose product origin is not the target's origin.
Status CheckDesktopTarget(const desktopConnectTarget& target);

// The desktop client's target over an asset folder, a data root and the page origin: SSH only
// (VNC, RDP, Stream and access devices off), the product's name and sign-in namespace, "windows"
// as the asset platform and provider platform, the document at the origin's "/".
desktopConnectTarget DesktopClientTarget(std::string assets, std::string data_dir, std::string origin,
                                         platform::secureinput::SecureControls* controls,
                                         std::shared_ptr<signin::AuthProvider> login_provider);

// The main window's size on the primary screen's work area (none without a primary screen).
struct WindowSize {
  int Width = 0;
  int Height = 0;
  int MinWidth = 0;
  int MinHeight = 0;
  bool fallback = false;  // no usable work area: "Desktop work area unavailable; using fallback window size"
};
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 900;
inline constexpr int kWindowMinWidth = 640;
inline constexpr int kWindowMinHeight = 480;
struct WorkArea {
  int Width = 0;
  int Height = 0;
};
WindowSize DesktopWindowSize(std::optional<WorkArea> primary, int width = kWindowWidth, int height = kWindowHeight,
                             int min_width = kWindowMinWidth, int min_height = kWindowMinHeight);

}  // namespace kiv::clients::desktop
