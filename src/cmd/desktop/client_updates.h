// The desktop client's side of its self-update: the web view's data folder under the data root,
// the client update service opened for the Runtime's vault, its periodic check task, and the
// process-wide update context that the restart path and the end of the run read.
//
// When the service opens, the context records it and the clean-up gets the step
// "client-updates", which stops the check task and closes the service; the context then keeps
// only a restart that was started, so that the run can complete or cancel it once the window
// shell has ended (completeClientUpdateShutdown). A service that cannot be opened (a client run
// from outside its install root, an installation that needs repair) leaves no step and no
// context, and the client runs on without updates.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error/error.h"
#include "clients/desktop/configure.h"
#include "clients/selfupdate/restart.h"
#include "clients/selfupdate/service.h"
#include "clients/vault/service/service.h"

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

 private:
  friend void configureClientUpdates(clients::desktop::DesktopConfigureArgs&, const std::string&,
                                     const ClientUpdateOpener&);
  friend Status completeClientUpdateShutdown(const std::optional<Error>&);
  mutable std::mutex mu_;
  clients::selfupdate::Service* service_ = nullptr;         // guarded by mu_
  std::optional<PendingClientUpdateRestart> restart_;       // guarded by mu_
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

}  // namespace kiv::cmd::desktop
