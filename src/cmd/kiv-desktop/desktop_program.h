// kiv-desktop: a developer program that runs the desktop client as the program entry hands it a
// start, over a page folder given on the command line (nothing is embedded). It records the
// start-up connect request and nonce, writes the entry's lifecycle lines, and ends a failed
// desktop run with the entry's "desktop-run-failed" exit.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "cmd/common/lifecycle.h"
#include "cmd/common/page_assets.h"
#include "cmd/common/process_entry.h"

namespace kiv::cmd::kivdesktop {

inline constexpr std::string_view kUsage = "Usage: kiv-desktop --assets DIR\n";

// The page folder of "--assets DIR" (or "--assets=DIR"), its one option; "kiv-desktop arguments
// refused" for any other list.
Result<std::string> ParseDesktopArguments(const std::vector<std::string>& args);

// Every regular file below `dir`, by its slash-separated path relative to it.
Result<AssetFolder> ReadAssetFolder(const std::string& dir);

// The name of the boundary log in the data folder.
inline constexpr std::string_view kBoundaryLogName = "client-boundary.log";

// Where the connection trace rows go: unless KIV_CLIENT_BOUNDARY_DIAGNOSTIC_FILE already names a
// file, it is pointed at the data folder's boundary log, the last start's (the one before is
// removed: the log is made new at the first row), so starts leave no log of their own behind.
// Call it before any thread reads the environment.
void PointBoundaryLog();

struct DesktopProgramDeps {
  std::vector<std::string> args;  // after the program name
  LifecycleDiagnostics* diagnostics = nullptr;  // none: the process's lines
  std::function<StartTaken(const AssetFolder&)> run_desktop;  // none: the desktop client
  std::function<std::string()> nonce;                         // none: NewUUID
  std::function<void(std::string_view)> usage;                // none: standard error
};

// The exit code: 2 for refused arguments (nothing else runs), 1 after a failed desktop run, else 0.
int RunDesktopProgram(DesktopProgramDeps deps);

}  // namespace kiv::cmd::kivdesktop
