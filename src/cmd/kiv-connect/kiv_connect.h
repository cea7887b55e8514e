// KivConnect's start: the process entry over the program's embedded page files, with the
// client update self-test, the host manager and the desktop client hand-off as its roles.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "cmd/common/lifecycle.h"
#include "cmd/common/process_entry.h"
#include "contract/contractset/embedded.h"

namespace kiv::cmd::kivconnect {

// The program's embedded files: "frontend/dist/host-preview.html" and its "assets" folder.
struct EmbeddedTable {
  const contract::contractset::EmbeddedFile* files = nullptr;
  size_t count = 0;
};
EmbeddedTable PageFiles();

struct KivConnectDeps {
  std::vector<std::string> args;  // after the program name
  EmbeddedTable files = PageFiles();
  LifecycleDiagnostics* diagnostics = nullptr;  // none: the process's lines
  // The host manager entry; none: the one of this build.
  std::function<StartTaken(const AssetFolder&)> host_manager;
};

// The exit code the process ends with.
int RunKivConnect(KivConnectDeps deps);

// The host manager entry of this build, and the desktop client hand-off (which this program
// reaches only when the host manager leaves a start, and the host manager of this build never
// does).
StartTaken runPreviewEntry(const AssetFolder& assets, const std::vector<std::string>& args);
StartTaken runDesktop(const AssetFolder& assets);

}  // namespace kiv::cmd::kivconnect
