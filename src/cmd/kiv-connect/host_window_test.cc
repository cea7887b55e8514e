// The host manager window for real: the entry over the GTK shell under an Xvfb and openbox of
// this binary, with the program's own embedded page. The window titled "KIV Host — Beta"
// appears (found by xdotool), the page loads from the embedded assets through the page handler,
// installs its transport from the bootstrap and its poll reaches "host.snapshot", answered and
// signed; closing the window as its user does hides it. The page's Start, clicked in the window,
// moves the controller's phase; the tray's menu, read over a session bus of this binary by a
// StatusNotifierWatcher stand-in, shows the window again with "Open KIV Host". The package steps
// before the window (lease, bootstrap) are the test's.
#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "cmd/kiv-connect/host_processor.h"
#include "cmd/kiv-connect/host_system.h"
#include "cmd/kiv-connect/kiv_connect.h"
#include "cmd/kiv-connect/process_testing.h"
#include "shell/application/tray_watcher_testing.h"
#include "shell/application/window.h"
#include "shell/webview/display_testing.h"

namespace kiv::cmd::kivconnect {
namespace {

using shell::application::traytest::Child;

// The session bus of this binary, in the environment before GTK first connects to it (the
// display's set-up); the desktop's StatusNotifierWatcher, stood in for by a python3-dbus script,
// runs only where a test starts it.
class SessionBus : public ::testing::Environment {
 public:
  void SetUp() override {
    if (const std::string failed = bus_.Start(); !failed.empty()) {
      std::fprintf(stderr, "%s\n", failed.c_str());
      std::exit(1);
    }
  }
  void TearDown() override { bus_.Stop(); }
  // A new watcher stand-in, once it says it is ready; null otherwise.
  std::unique_ptr<Child> StartWatcher() { return bus_.NewWatcher(); }

 private:
  shell::application::traytest::Bus bus_;
};

SessionBus* const kSessionBus = new SessionBus;
[[maybe_unused]] auto* const kBusFirst = ::testing::AddGlobalTestEnvironment(kSessionBus);
[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new shell::webview::TestDisplayEnvironment);

using testing::Shell;

// The entry's system with the package steps before the window the test's (a manager lease that
// holds nothing, a protected manager, an empty bootstrap, the web view's data in /tmp) and every
// alert a failure.
EntrySystem WindowSystem() {
  EntrySystem system = ProductionEntrySystem({});
  system.acquire_manager = []() -> Result<std::function<void()>> { return std::function<void()>([] {}); };
  system.protected_manager = [] { return true; };
  system.bootstrap = [] { return host::hostpackage::Bootstrap{}; };
  system.webview_path = [](bool) -> Result<std::string> { return std::string("/tmp"); };
  system.alert = [](PreviewAlert, const std::string& text) {
    ADD_FAILURE() << "alert: " << text;
    return 0;
  };
  return system;
}

// Counts the page's "host.snapshot" commands the processor answered.
void CountSnapshots(EntrySystem& system, std::atomic<int>& answered) {
  *system.on_answer = [&answered](const std::string& command) {
    if (command == "host.snapshot") ++answered;
  };
}

// Runs the entry over the program's embedded page with `drive` on a thread of its own, which
// must end the application; answers what the entry answered.
StartTaken RunWithDriver(EntrySystem& system, const std::function<void()>& drive) {
  auto files = PageFiles();
  auto assets = AssetFolder::Embedded(files.files, files.count, "frontend/dist");
  if (!assets) {
    ADD_FAILURE() << "the embedded page: " << assets.error().Text();
    return {};
  }
  std::thread driver(drive);
  StartTaken taken = runPreviewEntry(*assets, {}, system);
  driver.join();
  return taken;
}

// The application once the entry has made it.
shell::application::App* AwaitApplication(const std::atomic<shell::application::App*>& application) {
  while (application.load() == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return application.load();
}

// The host manager's window, null while there is none.
std::shared_ptr<shell::application::WebviewWindow> ManagerWindow(shell::application::App& a) {
  auto [window, ok] = a.window_manager().GetByName("kiv-host-preview");
  return ok ? std::dynamic_pointer_cast<shell::application::WebviewWindow>(window) : nullptr;
}

// Whether the window is `visible` (or hidden) within six seconds, read on the UI thread.
bool AwaitVisible(shell::application::App& a, const std::shared_ptr<shell::application::WebviewWindow>& web,
                  bool visible) {
  bool reached = false;
  for (int i = 0; i < 300 && !reached; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    a.dispatch().InvokeSync([&] { reached = web->IsVisible() == visible; });
  }
  return reached;
}

// Closes the window as its user does; answers whether it was hidden then.
bool CloseAndAwaitHidden(shell::application::App& a, const std::shared_ptr<shell::application::WebviewWindow>& web) {
  a.dispatch().InvokeSync([web] {
    if (void* native = web->NativeWindow()) gtk_window_close(GTK_WINDOW(native));
  });
  return AwaitVisible(a, web, false);
}

TEST(HostWindowTest, TheWindowAppearsAndItsPollReachesTheSnapshot) {
  EntrySystem system = WindowSystem();
  std::atomic<int> answered{0};
  CountSnapshots(system, answered);
  std::atomic<shell::application::App*> application{nullptr};
  system.on_app = [&](shell::application::App& a) { application = &a; };
  std::atomic<bool> found{false};
  bool hidden = false, still_there = false;
  std::string title;
  StartTaken taken = RunWithDriver(system, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline) {
      if (!found) {
        title = Shell("xdotool search --name 'KIV Host' getwindowname %@ 2>/dev/null");
        found = title.find("KIV Host — Beta") != std::string::npos;
      }
      if (found && answered.load() > 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    shell::application::App* a = AwaitApplication(application);
    // Closing the window as its user does only hides it while the manager runs.
    if (found && answered.load() > 0) {
      if (auto web = ManagerWindow(*a)) {
        hidden = CloseAndAwaitHidden(*a, web);
        a->dispatch().InvokeSync([&] { still_there = a->window_manager().GetByName("kiv-host-preview").second; });
      }
    }
    a->Quit();
  });
  EXPECT_TRUE(taken.handled);
  EXPECT_TRUE(found.load()) << title;
  EXPECT_GT(answered.load(), 0) << "the page's poll never reached host.snapshot";
  EXPECT_TRUE(hidden) << "a close did not hide the window";
  EXPECT_TRUE(still_there) << "a close while the manager runs took the window away";
}

// The page's own Start, clicked in the real window: once the mode's check has passed, the button
// is enabled on the next poll, and its click goes through the transport as "host.start" to the
// controller, whose run begins and whose phase leaves "stopped". The run is the test's (it holds
// the attempt until it is stopped); the console admission is the test's too.
TEST(HostWindowTest, ThePagesStartMovesThePhase) {
  EntrySystem system = WindowSystem();
  system.check_window = [](std::uint64_t, bool) -> Result<std::uint32_t> { return 1u; };
  system.check_management_window = [](std::uint64_t, bool) -> Result<std::uint32_t> { return 1u; };
  std::atomic<int> snapshots{0}, starts{0}, runs{0};
  *system.on_answer = [&](const std::string& command) {
    if (command == "host.snapshot") ++snapshots;
    if (command == "host.start") ++starts;
  };
  std::atomic<HostPreviewProcessor*> processor{nullptr};
  system.make_processor = [&, sink = system.on_answer](DocumentCheck admission, bool machine) {
    ProcessorSystem sys;
    sys.answered = [sink](const std::string& command) {
      if (*sink) (*sink)(command);
    };
    sys.controller.locale = [] { return std::string("en"); };
    sys.controller.preference = [] { return std::string("windows-rdp"); };
    sys.controller.initial_pair = [](host::hostpackage::Mode) -> Result<bool> { return false; };
    sys.controller.preview_preflight = [](const Context&, host::hostpackage::Mode,
                                          const std::shared_ptr<host::hostcontroller::PreviewRuntime>&) {
      return Ok();
    };
    sys.controller.run_preview = [&](const Context& ctx, host::hostpackage::Mode, bool,
                                     const std::shared_ptr<host::hostcontroller::PreviewRuntime>&) -> Status {
      ++runs;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lock(mu);
      (void)ctx.Wait(lock, cv, [] { return false; });
      return Ok();
    };
    auto made = NewHostPreviewProcessor(std::move(admission), machine, std::move(sys));
    if (made) processor = made->get();
    return made;
  };
  std::atomic<shell::application::App*> application{nullptr};
  system.on_app = [&](shell::application::App& a) { application = &a; };
  std::string before, after;
  StartTaken taken = RunWithDriver(system, [&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline && (application.load() == nullptr || snapshots.load() == 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    shell::application::App* a = AwaitApplication(application);
    HostPreviewProcessor* p = processor.load();
    auto web = ManagerWindow(*a);
    if (p != nullptr && web && snapshots.load() > 0) {
      before = p->controller().Check(Context::Background(SystemClock()), "windows-rdp").Phase;
      // The button is enabled once the page has polled the checked snapshot; click until its
      // command arrives.
      while (std::chrono::steady_clock::now() < deadline && runs.load() == 0) {
        web->ExecJS("{const b=document.querySelector('button.hp-primary'); if (b && !b.disabled) b.click();}");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      after = p->controller().Snapshot().Phase;
      (void)p->controller().StopContext(Context::Background(SystemClock()));
    }
    a->Quit();
  });
  EXPECT_TRUE(taken.handled);
  ASSERT_GT(snapshots.load(), 0) << "the page's poll never reached host.snapshot";
  EXPECT_EQ(before, "stopped");
  EXPECT_GT(starts.load(), 0) << "the page's Start never reached the processor";
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(after, "stopped");
  EXPECT_NE(after, "");
}

// The id of the entry with this label in the watcher's layout ([[id, "label"], ...]); -1 without.
int EntryId(const std::string& layout, const std::string& label) {
  const size_t at = layout.find("\"" + label + "\"");
  if (at == std::string::npos) return -1;
  const size_t open = layout.rfind('[', at);
  return std::atoi(layout.c_str() + open + 1);
}

// The tray's menu as a StatusNotifier host reads it over the session bus: the item registers
// with the watcher, its exported menu holds "Open KIV Host", and that entry shows the window the
// user had closed.
TEST(HostWindowTest, TheTrayMenuOverTheBusOpensTheWindow) {
  std::unique_ptr<Child> watcher = kSessionBus->StartWatcher();
  ASSERT_NE(watcher, nullptr) << "the watcher stand-in did not start";
  EntrySystem system = WindowSystem();
  std::atomic<int> answered{0};
  CountSnapshots(system, answered);
  std::atomic<shell::application::App*> application{nullptr};
  system.on_app = [&](shell::application::App& a) { application = &a; };
  std::string registered, layout, clicked;
  bool hidden = false, shown = false;
  StartTaken taken = RunWithDriver(system, [&] {
    registered = watcher->Ask("wait");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < deadline && (application.load() == nullptr || answered.load() == 0)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    shell::application::App* a = AwaitApplication(application);
    auto web = ManagerWindow(*a);
    if (web && registered == "item") {
      hidden = CloseAndAwaitHidden(*a, web);
      layout = watcher->Ask("layout");
      const int open = EntryId(layout, "Open KIV Host");
      if (open >= 0) clicked = watcher->Ask("event " + std::to_string(open));
      shown = hidden && AwaitVisible(*a, web, true);
    }
    a->Quit();
  });
  watcher.reset();
  EXPECT_TRUE(taken.handled);
  EXPECT_EQ(registered, "item") << "the tray never registered with the watcher";
  EXPECT_GT(answered.load(), 0) << "the page's poll never reached host.snapshot";
  EXPECT_TRUE(hidden) << "a close did not hide the window";
  EXPECT_GE(EntryId(layout, "Open KIV Host"), 0) << layout;
  EXPECT_EQ(clicked, "ok");
  EXPECT_TRUE(shown) << "\"Open KIV Host\" did not show the window";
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
    EntrySystem system = WindowSystem();
    std::atomic<int> answered{0};
    CountSnapshots(system, answered);
    std::atomic<shell::application::App*> application{nullptr};
    system.on_app = [&](shell::application::App& a) { application = &a; };
    std::string folder;
    bool there = false;
    StartTaken taken = RunWithDriver(system, [&] {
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
    EXPECT_TRUE(taken.handled) << strsignal(signal);
    EXPECT_TRUE(there) << strsignal(signal) << ": the tray's folder was not found while the manager ran: '" << folder << "'";
    EXPECT_FALSE(!folder.empty() && std::filesystem::exists(folder)) << strsignal(signal) << ": " << folder << " was left behind";
  }
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
