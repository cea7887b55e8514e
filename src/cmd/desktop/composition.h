// The desktop client's composition root: from one desktop target it builds, in a fixed order,
// the Runtime, the DomainHost with its projection and command execution, the UI command processor
// with its bound methods, the web-view transport, the page serving and the ordered clean-up the
// window shell runs at shutdown, then hands them to the platform's configuration hook. Every
// failure after the Runtime exists undoes what was built so far before the error is returned.
//
// In this build the sign-in composition is not assembled (its login product and ingresses are
// not here): the outcome handed to the hook is "disabled" and the page gets no sign-in union.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/target.h"
#include "clients/desktop/window_close.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/localattach/broker.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"
#include "platform/roots/roots.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {

// "library unavailable": what the projection reads while the Runtime's library access is absent.
const Error& ErrLibraryUnavailable();

// What the composition stands on besides the target.
struct DesktopSystem {
  const platform::Roots* roots = nullptr;                        // required: the user's home folder
  clients::desktopstate::CustodyServices* custody = nullptr;     // required; outlives the composition
  AssetFolder assets = AssetFolder::Of({});                      // the page files
  // The factory of the vault's automatic-unlock protection; its failure leaves it absent.
  std::function<Result<std::shared_ptr<void>>(const std::string& data_dir)> vault_auto_protection;
  // The lifecycle records of the clean-up; none: nothing is recorded.
  std::function<void(std::string_view step, std::string_view reason, std::uint32_t code)> breadcrumb;
  std::function<CleanupEnd(std::string step, std::int64_t index)> begin_step;
  // The library the projection shows; none: "library unavailable".
  clients::desktop::LibraryReader library;
  // The session and library operations behind the commands.
  clients::desktop::CommandOperations operations;
  // The attach ticket of a session the Document owns, for the page's terminal and VNC attach
  // methods; none: the session is not found.
  using Attach = std::function<Result<clients::localattach::Descriptor>(
      const std::shared_ptr<clients::desktopstate::Document>& document, std::string_view session_id)>;
  Attach attach;
  Attach attach_vnc;
  // The orderly disconnect of a session, used when a window with live sessions closes; none:
  // nothing is disconnected and the window closes at once.
  clients::desktop::OrdinaryDisconnect disconnect;
};

struct DesktopComposed {
  shell::application::Options options;
  // Runs the clean-up (the steps still to run) and answers its joined error.
  std::function<Status()> close;
  // The attach origins the page may connect to (the terminal attach server's WebSocket origin).
  std::vector<std::string> attach_origins;
  // The disconnect of the sessions the documents of a native window own, or none when they own
  // no open session. The completion keeps the composition's parts alive while it runs.
  std::function<std::optional<clients::desktop::WindowDisconnect>(const void* native_window)> prepare_disconnect;
};

Result<DesktopComposed> desktopConnectOptions(clients::desktop::desktopConnectTarget target, DesktopSystem system);

}  // namespace kiv::cmd::desktop
