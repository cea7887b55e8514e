// One side of bench_host_manager, a program of its own started the same way for both sides on the
// benchmark's display; it writes "drawn" on its standard output when its side's mark is reached
// and then quits:
//   host    the host manager entry over the GTK shell with the program's embedded page, as
//           kiv-connect starts it (ProductionEntrySystem), the package steps before the window
//           replaced as the window test replaces them (an unpackaged build run as root has no
//           package to lease or bootstrap): the window "KIV Host — Beta" loads the page through
//           the host manager page handler, and the mark is the program's first answer to the
//           page's "host.snapshot";
//   static  the same shell application settings and window size with one static page served
//           through the same page handler (hostPreviewAssetHandler), whose script posts one
//           message once it runs: that message is the mark.
// Argument 2: the web view data folder of the run.
#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "cmd/common/page_assets.h"
#include "cmd/kiv-connect/host_entry.h"
#include "cmd/kiv-connect/host_system.h"
#include "cmd/kiv-connect/kiv_connect.h"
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

int Host(const std::string& data) {
  kc::EntrySystem system = kc::ProductionEntrySystem({});
  system.acquire_manager = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
  system.protected_manager = [] { return true; };
  system.bootstrap = [] { return host::hostpackage::Bootstrap{}; };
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
  if (argc != 3) return 2;
  const std::string side = argv[1];
  if (side == "host") return Host(argv[2]);
  if (side == "static") return Static(argv[2]);
  return 2;
}
