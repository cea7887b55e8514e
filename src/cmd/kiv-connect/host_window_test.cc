// The host manager window for real: the entry over the GTK shell under an Xvfb and openbox of
// this binary, with the program's own embedded page. The window titled "KIV Host — Beta"
// appears (found by xdotool), the page loads from the embedded assets through the page handler,
// installs its transport from the bootstrap and its poll reaches "host.snapshot", answered and
// signed; closing the window as its user does hides it. The package steps before the window (lease, bootstrap) are the test's.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cmd/kiv-connect/host_system.h"
#include "cmd/kiv-connect/kiv_connect.h"
#include "shell/application/window.h"
#include "shell/webview/display_testing.h"

namespace kiv::cmd::kivconnect {
namespace {

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment);

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  return out;
}

TEST(HostWindowTest, TheWindowAppearsAndItsPollReachesTheSnapshot) {
  EntrySystem system = ProductionEntrySystem({});
  system.acquire_manager = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
  system.protected_manager = [] { return true; };
  system.bootstrap = [] { return host::hostpackage::Bootstrap{}; };
  system.webview_path = [](bool) -> Result<std::string> { return std::string("/tmp"); };
  system.alert = [](PreviewAlert, const std::string& text) {
    ADD_FAILURE() << "alert: " << text;
    return 0;
  };
  std::atomic<int> answered{0};
  *system.on_answer = [&](const std::string& command) {
    if (command == "host.snapshot") ++answered;
  };
  std::atomic<shell::application::App*> application{nullptr};
  system.on_app = [&](shell::application::App& a) { application = &a; };
  std::atomic<bool> found{false};
  bool hidden = false, still_there = false;
  std::string title;
  std::thread driver([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!found) {
        title = Shell("xdotool search --name 'KIV Host' getwindowname %@ 2>/dev/null");
        found = title.find("KIV Host — Beta") != std::string::npos;
      }
      if (found && answered.load() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    while (application.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    shell::application::App* a = application.load();
    // Closing the window as its user does only hides it while the manager runs.
    if (found && answered.load() > 0) {
      auto [window, ok] = a->window_manager().GetByName("kiv-host-preview");
      auto web = ok ? std::dynamic_pointer_cast<shell::application::WebviewWindow>(window) : nullptr;
      if (web) {
        a->dispatch().InvokeSync([web] {
          if (void* native = web->NativeWindow()) gtk_window_close(GTK_WINDOW(native));
        });
        for (int i = 0; i < 300 && !hidden; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          a->dispatch().InvokeSync([&] { hidden = !web->IsVisible(); });
        }
        a->dispatch().InvokeSync([&] { still_there = a->window_manager().GetByName("kiv-host-preview").second; });
      }
    }
    a->Quit();
  });
  auto files = PageFiles();
  auto assets = AssetFolder::Embedded(files.files, files.count, "frontend/dist");
  ASSERT_TRUE(assets);
  StartTaken taken = runPreviewEntry(*assets, {}, system);
  driver.join();
  EXPECT_TRUE(taken.handled);
  EXPECT_TRUE(found.load()) << title;
  EXPECT_GT(answered.load(), 0) << "the page's poll never reached host.snapshot";
  EXPECT_TRUE(hidden) << "a close did not hide the window";
  EXPECT_TRUE(still_there) << "a close while the manager runs took the window away";
}

// The tray's icon folder, from the default icon theme's search path (where the tray puts it), on
// the UI thread; "" when it is not there.
std::string TrayFolder(shell::application::App& a) {
  std::string folder;
  a.dispatch().InvokeSync([&] {
    gchar** path = nullptr;
    gint n = 0;
    gtk_icon_theme_get_search_path(gtk_icon_theme_get_default(), &path, &n);
    for (gint i = 0; i < n; ++i) {
      if (std::strncmp(path[i], "/tmp/kiv-tray-", 14) == 0) folder = path[i];
    }
    g_strfreev(path);
  });
  return folder;
}

// The session's end (SIGTERM) and a console's interrupt (SIGINT) end the manager as a quit does:
// the entry returns, and the tray's icon folder is gone with the tray.
TEST(HostWindowTest, ASignalEndsTheManagerAndTakesTheTraysFolderWithIt) {
  for (int signal : {SIGTERM, SIGINT}) {
    EntrySystem system = ProductionEntrySystem({});
    system.acquire_manager = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
    system.protected_manager = [] { return true; };
    system.bootstrap = [] { return host::hostpackage::Bootstrap{}; };
    system.webview_path = [](bool) -> Result<std::string> { return std::string("/tmp"); };
    system.alert = [](PreviewAlert, const std::string& text) {
      ADD_FAILURE() << "alert: " << text;
      return 0;
    };
    std::atomic<int> answered{0};
    *system.on_answer = [&](const std::string& command) {
      if (command == "host.snapshot") ++answered;
    };
    std::atomic<shell::application::App*> application{nullptr};
    system.on_app = [&](shell::application::App& a) { application = &a; };
    std::string folder;
    bool there = false;
    std::thread driver([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
      while (std::chrono::steady_clock::now() < deadline) {
        shell::application::App* a = application.load();
        if (a != nullptr && a->Running() && answered.load() > 0) {
          folder = TrayFolder(*a);
          if (!folder.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      there = !folder.empty() && std::filesystem::is_directory(folder);
      ::kill(::getpid(), signal);
    });
    auto files = PageFiles();
    auto assets = AssetFolder::Embedded(files.files, files.count, "frontend/dist");
    ASSERT_TRUE(assets);
    StartTaken taken = runPreviewEntry(*assets, {}, system);
    driver.join();
    EXPECT_TRUE(taken.handled) << strsignal(signal);
    EXPECT_TRUE(there) << strsignal(signal) << ": the tray's folder was not found while the manager ran: '" << folder << "'";
    EXPECT_FALSE(!folder.empty() && std::filesystem::exists(folder)) << strsignal(signal) << ": " << folder << " was left behind";
  }
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
