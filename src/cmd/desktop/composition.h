// The desktop client's composition root: from one desktop target it builds, in a fixed order,
// the Runtime, the DomainHost with its projection and command execution, the UI command processor
// with its bound methods, the web-view transport, the page serving and the ordered clean-up the
// window shell runs at shutdown, then hands them to the platform's configuration hook. Every
// failure after the Runtime exists undoes what was built so far before the error is returned.
//
// The session side is the Runtime's own: its session control (SSH connect, retry, disconnect,
// the terminal attach ticket, the library the projection shows) and, when VNC is offered and its
// attach server runs, the VNC sessions (the engine of provider "vnc" and the VNC attach ticket).
//
// With a sign-in namespace the sign-in front (login.h) is built after the Runtime: the processor
// gets its sign-in and sync unions, the page's documents are registered on its transport, and
// the clean-up closes it first ("login"). Its custody or session journal being unavailable only
// degrades the start (the outcome handed to the hook says so); any other failure stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/desktop/target.h"
#include "clients/desktop/window_close.h"
#include "clients/desktopstate/neighbours.h"
#include "clients/desktopstate/runtime.h"
#include "clients/localattach/broker.h"
#include "clients/ruri/gate.h"
#include "clients/vault/devicekey/devicekey.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"
#include "cmd/desktop/login.h"
#include "p2p/outbound/policy.h"
#include "platform/roots/roots.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {

// What the composition stands on besides the target.
struct DesktopSystem {
  const platform::Roots* roots = nullptr;                        // required: the user's home folder
  clients::desktopstate::CustodyServices* custody = nullptr;     // required; outlives the composition
  AssetFolder assets = AssetFolder::Of({});                      // the page files
  // The factory of the vault's automatic-unlock protection; its failure leaves it absent.
  std::function<Result<std::shared_ptr<void>>(const std::string& data_dir)> vault_auto_protection;
  // The link: the factory of the device-key protection (its failure becomes the custody
  // diagnostic the access-device status shows, and leaves access devices off), the link network
  // settings and explicit proxy policy (none: the process's proxy settings), and the deployment's
  // link service.
  std::function<Result<std::shared_ptr<clients::vault::devicekey::DeviceKeyProtection>>(const std::string& data_dir)>
      device_key_protection;
  clients::ruri::NetworkSettings link_network;
  std::optional<p2p::outbound::Policy> outbound_policy;
  clients::accountcomposition::RuzOzarDeployment link_deployment;
  // The lifecycle records of the clean-up; none: nothing is recorded.
  std::function<void(std::string_view step, std::string_view reason, std::uint32_t code)> breadcrumb;
  std::function<CleanupEnd(std::string step, std::int64_t index)> begin_step;
  // The attach ticket of a session the Document owns, for the page's terminal and VNC attach
  // methods; none: the session control's (the VNC sessions' for VNC).
  using Attach = std::function<Result<clients::localattach::Descriptor>(
      const std::shared_ptr<clients::desktopstate::Document>& document, std::string_view session_id)>;
  Attach attach;
  Attach attach_vnc;
  // What the sign-in front stands on.
  LoginSystem login;
  // The shell's wait for a shutdown settlement, which keeps the UI thread's queued work running
  // when it waits there; none: a plain wait. Deadlines of the clean-up run on `clock` (none: the
  // system clock).
  clients::desktopstate::Runtime::RenewalWait settlement_wait;
  Clock* clock = nullptr;
  // The local clipboard of link stream sessions; none: they have no clipboard.
  std::optional<clients::desktopstate::StreamClipboardOptions> stream_clipboard;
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
  // The sign-in front when the outcome is "ready", else none.
  std::shared_ptr<desktopLoginComposition> login;
};

Result<DesktopComposed> desktopConnectOptions(clients::desktop::desktopConnectTarget target, DesktopSystem system);

}  // namespace kiv::cmd::desktop
