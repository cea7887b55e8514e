// One side of bench_host_manager, a program of its own started the same way for both sides on the
// benchmark's display, as the staged package's protected copy of the program (its
// KIVHostPreview.exe); it writes "drawn" on its standard output when its side's mark is reached
// and then quits:
//   host    the host manager entry over the GTK shell with the program's embedded page, as
//           kiv-connect starts it (ProductionEntrySystem) with the package steps of a package
//           built with the token and manifest given: the manager lease, the bootstrap (which, in
//           the protected copy, checks every payload file of the manifest and the program itself
//           against their digests) and then the window "KIV Host — Beta", which loads the page
//           through the host manager page handler; the mark is the program's first answer to the
//           page's "host.snapshot". Only the web view data folder is the benchmark's (a fresh
//           one per start, as the static side has);
//   static  the same shell application settings and window size with one static page served
//           through the same page handler (hostPreviewAssetHandler), whose script posts one
//           message once it runs: that message is the mark;
//   stage   the bootstrap of a portable start from the program's own folder, which stages the
//           program and its payload into the package, without starting the copy (the
//           benchmark's set-up, not timed).
// Arguments: the side, the web view data folder of the run, the package token and the payload
// manifest (JSON).
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/common/page_assets.h"
#include "cmd/kiv-connect/host_entry.h"
#include "cmd/kiv-connect/host_system.h"
#include "cmd/kiv-connect/kiv_connect.h"
#include "host/hostpackage/bootstrap.h"
#include "host/hostpackage/layout.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/roots.h"
#include "shell/application/app.h"
#include "shell/application/platform_posix.h"
#include "shell/application/window.h"
#include "shell/application/window_posix.h"

namespace {

using namespace kiv;
namespace app = kiv::shell::application;
namespace kc = kiv::cmd::kivconnect;

void Mark() {
  std::fputs("drawn\n", stdout);
  std::fflush(stdout);
}

namespace hp = kiv::host::hostpackage;

// The package setting of a build with this token and manifest, run from this program's file.
hp::Setting PackageSetting(const std::string& token, const std::string& manifest) {
  hp::Setting s;
  if (const auto& roots = platform::ProcessRoots()) s.roots = *roots;
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  if (n > 0 && static_cast<size_t>(n) < sizeof self) s.program.assign(self, static_cast<size_t>(n));
  s.build.packageToken = token;
  s.build.manifest = manifest;
  s.start = hp::StartDetached;
  return s;
}

int Stage(const std::string& token, const std::string& manifest) {
  hp::Setting setting = PackageSetting(token, manifest);
  setting.start = [](const platform::PinnedHandle&, const std::vector<std::string>&, const std::string&) {
    return Status(Ok());
  };
  hp::Bootstrap b = hp::BootstrapPreview(setting);
  if (!b.status) std::fprintf(stderr, "bench_host_manager_child: staging: %s\n", b.status.error().Text().c_str());
  return b.handled && b.status ? 0 : 1;
}

int Host(const std::string& data, const std::string& token, const std::string& manifest) {
  kc::EntrySystem system = kc::ProductionEntrySystem({});
  auto setting = std::make_shared<hp::Setting>(PackageSetting(token, manifest));
  system.acquire_manager = [setting]() -> Result<std::function<void()>> {
    auto lease = hp::AcquirePreviewManager(*setting);
    if (!lease) return Fail(lease.error());
    auto held = std::make_shared<hp::PreviewLease>(std::move(*lease));
    return std::function<void()>([held] { held->Close(); });
  };
  system.protected_manager = [setting] { return hp::ProtectedPreviewManager(*setting); };
  system.bootstrap = [setting] { return hp::BootstrapPreview(*setting); };
  system.webview_path = [data](bool) -> Result<std::string> { return data; };
  system.alert = [](kc::PreviewAlert, const std::string& text) {
    std::fprintf(stderr, "bench_host_manager_child: alert: %s\n", text.c_str());
    return 0;
  };
  std::atomic<app::App*> application{nullptr};
  std::atomic<bool> marked{false};
  system.on_app = [&](app::App& a) { application = &a; };
  *system.on_answer = [&](const std::string& command) {
    if (command != "host.snapshot" || marked.exchange(true)) return;
    Mark();
    if (app::App* a = application.load()) a->Quit();
  };
  auto files = kc::PageFiles();
  auto assets = cmd::AssetFolder::Embedded(files.files, files.count, "frontend/dist");
  if (!assets) return 1;
  cmd::StartTaken taken = kc::runPreviewEntry(*assets, {}, system);
  return taken.handled && marked.load() ? 0 : 1;
}

constexpr const char* kStaticPage = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>KIV Host — Beta</title></head>
<body><main><h1>KIV Host</h1><p>Sharing off.</p></main>
<script>window.chrome.webview.postMessage('bench:drawn');</script></body></html>)HTML";

int Static(const std::string& data) {
  app::Options options;
  options.Name = "KIV Host — Beta";
  options.Logger = [](int, const std::string&) {};
  options.LogLevel = app::kLevelError;
  options.ErrorHandler = [](const Error&) {};
  options.WarningHandler = [](const std::string&) {};
  options.Assets.Handler = cmd::hostPreviewAssetHandler(cmd::AssetFolder::Of({{"host-preview.html", kStaticPage}}));
  options.Windows.WebviewUserDataPath = data;
  std::atomic<bool> marked{false};
  app::App* application = nullptr;
  options.RawMessageHandler = [&](app::Window&, const std::string& message, const app::OriginInfo&) {
    if (message != "bench:drawn" || marked.exchange(true)) return;
    Mark();
    application->Quit();
  };
  app::AppDeps deps;
  deps.platform = app::GtkPlatform();
  deps.window = app::GtkWindows();
  auto made = app::App::Make(options, std::move(deps));
  application = made.get();
  app::WebviewWindowOptions wo;
  wo.Name = "kiv-host-preview";
  wo.Title = "KIV Host — Beta";
  wo.Width = 760;
  wo.Height = 680;
  wo.URL = "/";
  wo.DefaultContextMenuDisabled = true;
  made->window_manager().NewWithOptions(wo);
  Status ran = made->Run();
  return ran && marked.load() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  const std::string side = argv[1];
  if (side == "host") return Host(argv[2], argv[3], argv[4]);
  if (side == "static") return Static(argv[2]);
  if (side == "stage") return Stage(argv[3], argv[4]);
  return 2;
}
