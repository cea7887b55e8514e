// The preview run: the checks before the host manager shares this PC through its per-user
// package (its own window asks, the package is complete, the mode's state folder is safe and
// whether it is paired, native RDP is ready), the preparation of the state folder and the
// connector configuration, and the hand-over to the serving lifecycle.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/hostmanager/checkerror.h"
#include "host/hostmanager/lifecycle.h"
#include "host/hostmanager/rdp.h"
#include "host/hostpackage/layout.h"
#include "host/hostpackage/modes.h"

namespace kiv::host::hostmanager {

// Who owns a native window (GetWindowThreadProcessId and IsWindow).
struct WindowOwner {
  uint32_t thread = 0;
  pid_t process = 0;
  bool exists = false;
};

// Where and with what a preview run works.
struct PreviewSetting {
  hostpackage::Setting package;
  hostpackage::SignalDeployment deployment;
  RDPHost rdp;
  std::function<Result<WindowOwner>(uint64_t window)> window_owner;
  // This process's session (the check CheckPreviewManagementWindow passes).
  std::function<Result<uint32_t>()> process_session;
  // The connector child's job: a delegated cgroup folder (empty: the plain job), and the clock
  // of every bounded wait of the run.
  std::string cgroup_parent;
  Clock* clock = &SystemClock();
};

inline constexpr std::string_view kConnectorProgram = "kiv-ruri.exe";
inline constexpr Duration kPairingLimit = std::chrono::seconds(660);

using SessionCheck = std::function<Result<uint32_t>(const std::string& user_sid)>;

// The common window check: "console-window" unless `bound` and the window is a live window of
// this process; then the session check with the user's SID, whose CheckError is returned as it
// is and whose other failures become "console-unknown".
Result<uint32_t> checkPreviewWindow(const PreviewSetting& setting, uint64_t window, bool bound,
                                    const SessionCheck& session_check);
// Admits the host manager's own page: the window check with this process's session.
Result<uint32_t> CheckPreviewManagementWindow(const PreviewSetting& setting, uint64_t window, bool bound);

// The readiness check of a mode; nothing is started. Fills the runtime's paths.
Status PreviewPreflight(const Context& ctx, const PreviewSetting& setting, hostpackage::Mode mode,
                        const std::shared_ptr<PreviewRuntime>& runtime);

// Shares in the mode until ctx ends (no error) or sharing fails.
Status RunPreview(const Context& ctx, const PreviewSetting& setting, hostpackage::Mode mode, bool pair,
                  const std::shared_ptr<PreviewRuntime>& runtime);

// The lifecycle's prepare step: the package storage of the run, with its handles and the launcher
// lock held until its close. Every failure after the user's SID is "state-unsafe" caused by it.
Result<std::shared_ptr<prepared>> preparePreview(const PreviewSetting& setting, const Options& options);

struct PreviewState {
  bool paired = false;
  std::string host_id;  // empty without a host key
};
Result<PreviewState> inspectPreviewState(hostpackage::Mode mode, const PreviewPaths& paths);

// Whether the mode's state already holds a paired binding.
Result<bool> PreviewInitialPair(const PreviewSetting& setting, hostpackage::Mode mode);

}  // namespace kiv::host::hostmanager
