// The desktop client's outer shell: runDesktop, which the program entry hands a start it does not
// take. In order it resolves the data root, takes the client update runtime lease, builds the
// composition with this platform's options (SSH only; VNC, RDP, Stream and access devices off;
// the GTK secure input; no sign-in provider without sign-in settings), creates the window-shell
// application and, once it has started, the main window sized to the primary screen's work
// area, runs the application until it quits and then runs the composition's clean-up. The
// lifecycle breadcrumbs and start-up overlap lines of that road go to the process's diagnostic
// writers without waiting.
//
// The main window "kiv-connect" is the owner of the secure input dialogs its page asks for; its
// destruction cancels the requests it owns.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "clients/desktop/target.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/vault/autounlock/userprotection.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"
#include "cmd/common/process_entry.h"
#include "cmd/desktop/client_updates.h"
#include "platform/keystorage/keystorage.h"
#include "platform/roots/roots.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {

inline constexpr std::string_view kWindowName = "kiv-connect";
inline constexpr std::string_view kWindowTitle = "Kiv Connect";
inline constexpr std::string_view kDesktopContextID = "kiv-connect-login";
inline constexpr std::string_view kFallbackWindowLog = "Desktop work area unavailable; using fallback window size";

// Where the run finds the machine's TPM.
struct DesktopTpm {
  std::string device = std::string(platform::kTpmDevice);
  // Tests only: a TPM simulator's address standing in for the device.
  std::string simulator;
  // Tests only: whether the user is at the ordinary desktop; none: the platform's answer.
  std::function<bool(const std::string& sid)> active_user;
};

// What the run stands on; every member may be left empty.
struct DesktopRunSystem {
  LifecycleDiagnostics* lines = nullptr;  // none: the process's
  // The client data root; none: KIV_REMOTE_DATA_DIR, else the local application data folder.
  std::function<Result<std::string>()> data_root;
  // The client update runtime lease for the data root, released on every way out; none: the
  // installed client's lease of the process (a client run from elsewhere holds nothing).
  std::function<Result<std::function<void()>>(const std::string& data_root)> acquire_update_runtime;
  // Shows the "repair" notice when the lease fails; none: a GTK message box.
  std::function<void(const std::string& title, const std::string& message)> notice;
  // The application's platform pieces; none: GTK.
  std::function<shell::application::AppDeps()> app_deps;
  // The roots of the user's folders (the home folder, the data protection's keys); none: the
  // process's.
  const platform::Roots* roots = nullptr;
  // The account services; none: the account composition's over the data root.
  clients::desktopstate::CustodyServices* custody = nullptr;
  // Told the application once it exists, and null before it goes.
  std::function<void(shell::application::App* app)> app_made;
  // The client update service for the data root; none: the installed client's (a client run from
  // elsewhere opens none).
  ClientUpdateOpener open_client_updates;
  // The updates menu's clock and dialogs; none: the system clock and GTK dialogs.
  ClientUpdatesMenuSystem updates_menu;
  // The standard log's lines (the three texts of the window's road); none: standard error.
  std::function<void(const std::string& line)> log;
  // Told the Runtime in the platform hook, once the composition has built and configured it.
  std::function<void(clients::desktopstate::Runtime& runtime)> runtime_configured;
  // The machine's TPM, the key storage provider of the vault's automatic unlock and of the link's
  // device key: the device when it is a TPM the user may open and the user is at the ordinary
  // desktop (which every TPM unwrap asks again); otherwise there is none, and both seal with the
  // data protection. Its keys live in the user's key folder (platform::kUserKeyFolder).
  DesktopTpm tpm;
  // Told on the registering thread, after the registry has it, each time the main window's
  // full-screen key watching is registered.
  std::function<void(const void* native_window)> fullscreen_watched;
  // Tests: runs each attempt to register the main window's full-screen key watching, which it
  // must call (on the attempting thread).
  std::function<void(const std::function<void()>& attempt)> fullscreen_attempt;
};

// Always handled; the error is the joined failure of the run.
StartTaken runDesktop(const AssetFolder& assets, DesktopRunSystem system = {});

}  // namespace kiv::cmd::desktop
