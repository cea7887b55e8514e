// The desktop client's side of its self-update: the web view's data folder under the data root,
// the client update service opened for the Runtime's vault, its periodic check task, the
// process-wide update context that the updates menu and the end of the run read, and the
// "Updates" menu on the window shell's application.
//
// When the service opens, the context records it with the web-view transport and the
// composition's idle tests and session fence, and the clean-up gets the step "client-updates",
// which stops the check task and closes the service; the context then keeps only a restart that
// was started, so that the run can complete or cancel it once the window shell has ended
// (completeClientUpdateShutdown). A service that cannot be opened (a client run from outside its
// install root, an installation that needs repair) leaves no step and no context, and the client
// runs on without updates: its menu shows the bootstrap text.
//
// The menu (installClientUpdatesMenu) is the self-update's UpdatesMenu over the application:
// its items are the application menu's, its dialogs attach to the main window "kiv-connect", its
// status task starts with the application-started event and ends with the application's
// shutdown, and a restart it starts is handed to the context before it ends the application.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/desktop/configure.h"
#include "clients/nativeconnect/transport.h"
#include "clients/selfupdate/menu.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/service.h"
#include "clients/vault/service/service.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {

inline constexpr std::string_view kWebviewDataFolder = "webview2";
inline constexpr std::string_view kClientUpdatesStep = "client-updates";

// The service of the installed client for the data root and the vault, with its close function.
using ClientUpdateOpener =
    std::function<Result<std::pair<std::unique_ptr<clients::selfupdate::Service>, std::function<Status()>>>(
        const std::string& data_root, clients::vault::Service* vault)>;

// A started restart as the end of the run settles it: the clean shutdown recorded, or the update
// transaction cancelled.
struct PendingClientUpdateRestart {
  std::function<Status()> complete;
  std::function<Status()> cancel;
};

// What the process holds of the client update service while it runs.
class ClientUpdateContext {
 public:
  // The open service; null once the clean-up closed it.
  clients::selfupdate::Service* service() const;
  // The restart the updates menu started; the run completes it after the window shell ended.
  void SetPendingRestart(PendingClientUpdateRestart restart);
  void SetPendingRestart(const clients::selfupdate::Restart& restart);

  // clientUpdateIdle without the service and the console: the web-view transport, the Runtime
  // and the sign-in front (when there is one) report no update-sensitive work.
  bool ClientIdle() const;
  // The Runtime's idleness alone, asked again once the fences hold.
  bool RuntimeIdle() const;
  // The restart's fences of the transport and of the session manager, each with its release.
  Result<std::function<void()>> FenceTransport() const;
  Result<std::function<void()>> FenceSessions() const;
  // The console the restart's consent comes from (the service's).
  clients::selfupdate::ConsentSystem Consent() const;

 private:
  friend void configureClientUpdates(clients::desktop::DesktopConfigureArgs&, const std::string&,
                                     const ClientUpdateOpener&);
  friend Status completeClientUpdateShutdown(const std::optional<Error>&);
  mutable std::mutex mu_;
  clients::selfupdate::Service* service_ = nullptr;         // guarded by mu_
  std::optional<PendingClientUpdateRestart> restart_;       // guarded by mu_
  // Written once by configureClientUpdates, before the context is published.
  std::shared_ptr<clients::nativeconnect::DravoTransport> transport_;
  clients::desktop::DesktopConfigureArgs::UpdateParts parts_;
  clients::selfupdate::ConsentSystem consent_;
  std::shared_ptr<void> keep_;  // the service and its check task, alive while the context is
};

// The process's update context: none before the service opened.
std::shared_ptr<ClientUpdateContext> CurrentClientUpdateContext();

// Sets the web view's user data folder to the data root's "webview2" and opens the update
// service; when it opens, records the context, appends "client-updates" to the clean-up and
// starts the check task. `open` is required.
void configureClientUpdates(clients::desktop::DesktopConfigureArgs& args, const std::string& data_root,
                            const ClientUpdateOpener& open);

// The end of the run, given its joined error: without a pending restart nothing; with one and no
// error the restart completed; with one and an error the restart cancelled and that error
// answered. The pending restart is settled once; the context is then gone.
Status completeClientUpdateShutdown(const std::optional<Error>& run_error);

// A dialog of the updates menu, shown on the UI thread without waiting for it: attached to
// `owner` (a native window) when there is one; `closed` gets the index of the chosen button, 0
// (the default and cancel button) when the dialog is closed in any other way.
using ClientUpdatesDialog =
    std::function<void(const std::string& title, const std::string& message, const std::vector<std::string>& buttons,
                       void* owner, std::function<void(size_t chosen)> closed)>;

// What the menu stands on; every member may be left empty.
struct ClientUpdatesMenuSystem {
  Clock* clock = nullptr;      // the status task's and the restart's clock; none: the system clock
  ClientUpdatesDialog dialog;  // none: a GTK message dialog
};

// The updates menu on one application; destroying it ends its status task and waits for its
// tasks. It must go before the application does.
class InstalledClientUpdatesMenu {
 public:
  virtual ~InstalledClientUpdatesMenu() = default;
};

// Makes the "Updates" menu the application menu, over the process's update context (none: the
// menu without a service), and starts its status task once the application has started.
std::unique_ptr<InstalledClientUpdatesMenu> installClientUpdatesMenu(shell::application::App& app,
                                                                     ClientUpdatesMenuSystem system = {});

}  // namespace kiv::cmd::desktop
