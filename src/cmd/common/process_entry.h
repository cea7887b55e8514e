// The process entry of KivConnect, the one executable that is both the desktop client and, as
// KIVHostPreview, the host manager. In a fixed order it lets the client update self-test take
// the start, checks the embedded page assets, runs the host manager, and hands any start the
// host manager leaves to the desktop client. Around that it records the start-up connect
// request and nonce, writes the lifecycle lines, and turns every failure into exit code 1 with
// a named reason.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"

namespace kiv::cmd {

// What a start role answers: whether it took the start, and its error.
struct StartTaken {
  bool handled = false;
  Status error;
};

inline constexpr std::string_view kConnectRefused = "Use --connect followed by a saved Stream computer ID or name.";

// The start-up connect request of the arguments after the program name: the target, or the
// refusal message for a malformed request; both empty without one.
struct ConnectRequest {
  std::string target;
  std::string message;
};
ConnectRequest parseStartupConnect(const std::vector<std::string>& args);

// A random version-4 UUID in its 36-character text form.
std::string NewUUID();

struct ProcessEntryDeps {
  std::vector<std::string> args;  // after the program name
  // The client update self-test entry.
  std::function<StartTaken()> update_entry;
  // The asset folder "frontend/dist" of the embedded files.
  std::function<Result<AssetFolder>()> open_assets;
  // The host manager entry, with the asset folder.
  std::function<StartTaken(const AssetFolder&)> host_manager;
  // The desktop client, reached only when the host manager leaves the start (runDesktop).
  std::function<StartTaken(const AssetFolder&)> run_desktop;
  // None: the process's lines (ProcessLifecycle).
  LifecycleDiagnostics* diagnostics = nullptr;
  // None: NewUUID.
  std::function<std::string()> nonce;
};

// Runs the entry and gives the exit code the process ends with: 0 after a normal return, 1
// after a lifecycleExit (its line written and flushed for at most 100 ms).
int RunProcessEntry(ProcessEntryDeps deps);

}  // namespace kiv::cmd
