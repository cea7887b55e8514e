#include "cmd/kiv-desktop/desktop_program.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "clients/clientdiagnostics/rows.h"
#include "clients/signin/tokencache.h"
#include "cmd/desktop/run.h"

namespace kiv::cmd::kivdesktop {

namespace {

const Error& ErrArgumentsRefused() {
  static const Error e = Error::New("kiv-desktop arguments refused");
  return e;
}
const Error& ErrAssetFolderUnreadable() {
  static const Error e = Error::New("kiv-desktop asset folder unreadable");
  return e;
}

}  // namespace

void PointBoundaryLog() {
  const std::string variable(clients::clientdiagnostics::kPathVariable);
  if (const char* set = std::getenv(variable.c_str()); set != nullptr && *set != '\0') return;
  Result<std::string> root = clients::signin::KivConnectWindowsRoot();
  if (!root) return;
  const std::string path = (*root == "/" ? std::string() : *root) + "/" + std::string(kBoundaryLogName);
  (void)::unlink(path.c_str());
  ::setenv(variable.c_str(), path.c_str(), 1);
}

Result<std::string> ParseDesktopArguments(const std::vector<std::string>& args) {
  std::string dir;
  if (args.size() == 2 && args[0] == "--assets") {
    dir = args[1];
  } else if (args.size() == 1 && args[0].rfind("--assets=", 0) == 0) {
    dir = args[0].substr(9);
  } else {
    return Fail(ErrArgumentsRefused());
  }
  if (dir.empty() || dir.rfind("--", 0) == 0) return Fail(ErrArgumentsRefused());
  return dir;
}

Result<AssetFolder> ReadAssetFolder(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(ErrAssetFolderUnreadable());
  std::map<std::string, std::string> files;
  // Each file under the name the folder gives it: a link to a file elsewhere is served under its
  // own name here (its target's path names nothing), and a linked folder is not entered.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) return Fail(ErrAssetFolderUnreadable());
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[it->path().lexically_relative(dir).generic_string()] = bytes.str();
  }
  if (ec) return Fail(ErrAssetFolderUnreadable());
  return AssetFolder::Of(std::move(files));
}

int RunDesktopProgram(DesktopProgramDeps deps) {
  auto usage = deps.usage ? deps.usage : [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
  Result<std::string> dir = ParseDesktopArguments(deps.args);
  if (!dir) {
    usage(kUsage);
    return 2;
  }
  Result<AssetFolder> assets = ReadAssetFolder(*dir);
  if (!assets) {
    usage(fmt::format("kiv-desktop: {}: {}\n", assets.error().Text(), *dir));
    return 2;
  }

  LifecycleDiagnostics& lines = deps.diagnostics ? *deps.diagnostics : ProcessLifecycle();
  ConnectRequest request = parseStartupConnect(deps.args);
  SetStartupConnect({std::move(request.target), std::move(request.message), deps.nonce ? deps.nonce() : NewUUID()});
  lines.LifecycleBreadcrumb("main-enter", "process-start", 0);

  StartTaken desktop = deps.run_desktop ? deps.run_desktop(*assets) : desktop::runDesktop(*assets);
  if (desktop.handled && !desktop.error) {
    lines.LifecycleMessage(fmt::format("KIV Remote failed to start: {}\n", desktop.error.error().Text()));
    lines.LifecycleBreadcrumb("final-error-exit", "desktop-run-failed", 1);
    lines.FlushLifecycle();
    return 1;
  }
  lines.LifecycleBreadcrumb("final-return", "normal-return", 0);
  lines.FlushLifecycle();
  return 0;
}

}  // namespace kiv::cmd::kivdesktop
