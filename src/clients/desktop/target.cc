#include "clients/desktop/target.h"

#include <algorithm>

#include "clients/nativeconnect/origins.h"

namespace kiv::clients::desktop {

const Error& ErrDesktopTargetUnavailable() {
  static const Error err = Error::New("desktop target configuration unavailable");
  return err;
}

const Error& ErrDesktopLoginUnavailable() {
  static const Error err = Error::New("desktop login composition unavailable");
  return err;
}

const Error& ErrDesktopOriginMismatch() {
  static const Error err = Error::New("desktop native origin mismatch");
  return err;
}

Status CheckDesktopTarget(const desktopConnectTarget& target) {
  if (!target.Assets || target.DataDir.empty() || !target.Controls || !target.Configure) {
    return Fail(ErrDesktopTargetUnavailable());
  }
  if (!target.IdentityNamespace.empty() && target.IdentityNamespace != kIdentityNamespace) {
    return Fail(ErrDesktopLoginUnavailable());
  }
  if (target.LoginProvider && target.IdentityNamespace.empty()) return Fail(ErrDesktopLoginUnavailable());
  Result<nativeconnect::ProductOrigin> origin = nativeconnect::ProductOriginForDocumentURL(target.DocumentURL);
  if (!origin || origin->WebSocketOrigin != target.Origin) return Fail(ErrDesktopOriginMismatch());
  return Ok();
}

desktopConnectTarget DesktopClientTarget(std::string assets, std::string data_dir, std::string origin,
                                         platform::secureinput::SecureControls* controls,
                                         std::shared_ptr<signin::AuthProvider> login_provider) {
  desktopConnectTarget t;
  t.EnableAccessDevices = false;
  t.EnableVNC = false;
  t.EnableRDP = false;
  t.EnableStream = false;
  t.TasksCandidate = false;
  t.Assets = std::move(assets);
  t.DataDir = std::move(data_dir);
  t.DocumentURL = origin + "/";
  t.Origin = std::move(origin);
  t.ProductName = "Kiv Connect";
  t.IdentityNamespace = std::string(kIdentityNamespace);
  t.AssetPlatform = "windows";
  t.Provider = "windows";
  t.LoginProvider = std::move(login_provider);
  t.Controls = controls;
  return t;
}

WindowSize DesktopWindowSize(std::optional<WorkArea> primary, int width, int height, int min_width, int min_height) {
  WindowSize s;
  if (primary && primary->Width > 32 && primary->Height > 64) {
    s.Width = std::max(1, std::min(width, primary->Width - 32));
    s.Height = std::max(1, std::min(height, primary->Height - 64));
  } else {
    s.fallback = true;
    s.Width = std::max(1, std::min(width, 800));
    s.Height = std::max(1, std::min(height, 600));
  }
  s.MinWidth = std::min(min_width, s.Width);
  s.MinHeight = std::min(min_height, s.Height);
  return s;
}

}  // namespace kiv::clients::desktop
