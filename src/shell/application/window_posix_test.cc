// Web-view windows on real GTK3 and WebKitGTK windows, under the web view tests' Xvfb and
// openbox. The application's loop runs on the test's main thread, as a program's does; each
// scenario runs an application of its own.
#include "shell/application/window_posix.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <netinet/in.h>
#include <png.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/json/json.h"
#include "shell/application/app.h"
#include "shell/application/bindings.h"
#include "shell/application/composition_routing.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/embedded_chrome.h"
#include "shell/application/embedded_chrome_lease.h"
#include "shell/application/image.h"
#include "shell/application/menu.h"
#include "shell/application/platform_posix.h"
#include "shell/application/updater_host.h"
#include "shell/application/window.h"
#include "shell/webview/display_testing.h"
#include "shell/webview/request.h"

// GDK's X11 calls, after the project's headers: Xlib's macros would rename their names.
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None

namespace kiv::shell::application {
namespace {

using webview::Journal;

[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new webview::TestDisplayEnvironment);
// A test stuck past this ends the program with its name rather than running into ctest's limit.
[[maybe_unused]] const bool kDeadlines = (webview::AddDeadlinePerTest(std::chrono::seconds(120)), true);

// Runs the application on this thread and `drive` on another, under two limits: after
// `watchdog` (a minute) the application is asked to quit, so a stuck web process fails the test;
// 30 s later the program ends with the journal on standard error, so a wait that no quit reaches
// (a loop nested in the application's, a driver blocked on the UI thread) fails too, with where
// it was. The quit is only handed to the UI thread: the process's one timer thread runs it, and a
// quit waiting there for a stuck UI thread would hold back the deadlines too.
Status RunDriven(App& app, Journal& journal, const std::function<void()>& drive = {},
                 std::chrono::seconds watchdog_after = std::chrono::seconds(60)) {
  webview::Deadline deadline(::testing::UnitTest::GetInstance()->current_test_info()->name(), watchdog_after + std::chrono::seconds(30),
                             [&journal] { return "journal: " + ::testing::PrintToString(journal.Get()); });
  auto watchdog = SystemClock().AfterFunc(watchdog_after, [&app, &journal, watchdog_after] {
    journal.Add("watchdog: quit after " + std::to_string(watchdog_after.count()) + " s");
    app.dispatch().InvokeAsync([&app] { app.destroy(); });
  });
  std::thread driver;
  if (drive) driver = std::thread(drive);
  Status st = app.Run();
  watchdog->Stop();
  if (driver.joinable()) driver.join();
  return st;
}

AppDeps GtkDeps() {
  AppDeps deps;
  deps.platform = GtkPlatform();
  deps.window = GtkWindows();
  return deps;
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
  pclose(p);
  return out;
}

// One window as the X server's tools reach it: by the X id GDK gave its GtkWindow, never by a
// search for its title. Keys reach it once the window manager has mapped it and given it the
// focus. How long that takes depends on the machine's load, and an activation the window manager
// is asked for before it manages the window is dropped: the activation is asked again until the
// window has the focus.
class XTarget {
 public:
  // Before the application runs.
  XTarget(App& app, WebviewWindow& w) : app_(app), w_(w) {
    w.OnWindowEvent(events::kPlatformWindowShow, [this](WindowEvent&) { mapped_.store(true); });
  }
  std::string Id() {
    unsigned long id = 0;
    app_.dispatch().InvokeSync([&] {
      auto* widget = static_cast<GtkWidget*>(w_.NativeWindow());
      GdkWindow* gw = widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
      if (gw != nullptr) id = GDK_WINDOW_XID(gw);
    });
    return std::to_string(id);
  }
  // At most 20 s; true once the window manager has mapped the window (its map event came).
  bool WaitMapped() {
    for (int i = 0; i < 2000 && !mapped_.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return mapped_.load();
  }
  // At most 20 s; true once the window is mapped and has the focus.
  bool Focus() {
    for (int i = 0; i < 2000; ++i) {
      if (mapped_.load() && w_.IsFocused()) return true;
      if (mapped_.load() && i % 50 == 0) Shell("xdotool windowactivate " + Id() + " 2>&1");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Focuses the window, then presses the keys through the X server's test input (keys sent to
  // a window as events would be synthetic, which neither GTK nor the window manager takes).
  std::string Press(const std::string& keys) {
    if (!Focus()) return "not focused";
    return Shell("xdotool key --clearmodifiers " + keys + " 2>&1");
  }

 private:
  App& app_;
  WebviewWindow& w_;
  std::atomic<bool> mapped_{false};
};

TEST(GtkWindow, AnHTMLWindowRoundTripsMessagesWithItsScriptAndStyle) {
  Journal journal;
  App* app_ptr = nullptr;
  // The style holds a quote, a backslash and a line break: all must reach the page as text.
  const std::string css = "body::after { content: \"a\\\"b\\\\c\"; }\n/* end */";
  Options options;
  options.ErrorHandler = journal.Errors();
  options.RawMessageHandler = [&](Window& w, const std::string& message, const OriginInfo& origin) {
    journal.Add(message);
    if (message == "hello") {
      journal.Add(std::string("main frame ") + (origin.IsMainFrame ? "1" : "0"));
      w.ExecJS("window.chrome.webview.postMessage('got:' + window.__js)");
    }
    if (message.rfind("got:", 0) == 0) app_ptr->Quit();
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "round trip";
  wo.JS = "window.__js = 'js'; // the program's script may end in a line comment";
  wo.CSS = css;
  wo.HTML = R"(<!doctype html><html><head><title>t</title></head><body><script>
addEventListener('DOMContentLoaded', () => {
  const style = document.head.querySelector('style');
  window.chrome.webview.postMessage('css:' + (style ? style.innerHTML : 'none'));
  window.chrome.webview.postMessage('dravo:runtime:ready');
  window.chrome.webview.postMessage('hello');
});
</script></body></html>)";
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("css:" + css)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("hello")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("main frame 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("got:js")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    // The host reports each step of its start-up through the error handling; only a step that
    // did not succeed is an error here.
    bool startup_step = line.rfind("error webview startup: ", 0) == 0 && (line.ends_with("/ok") || line.ends_with("/ready"));
    EXPECT_TRUE(line.rfind("error ", 0) != 0 || startup_step) << line;
  }
}

// The page posts far more messages than the queue and its handlers hold, each handler waiting
// for the UI thread: the UI thread keeps its dispatch running while it waits for room, and a
// close that runs meanwhile is carried out once the view is done with its message.
TEST(GtkWindow, AFloodOfPageMessagesIsHandledAndACloseDuringItWaitsForTheDelivery) {
  Journal journal;
  std::atomic<int> handled{0};
  App* app_ptr = nullptr;
  Options options;
  options.WarningHandler = [](const std::string&) {};
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.RawMessageHandler = [&](Window& w, const std::string&, const OriginInfo&) {
    app_ptr->dispatch().InvokeSync([] {});
    if (++handled == 600) {
      journal.Add("closing");
      w.Close();
    }
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "flood";
  wo.HTML = R"(<!doctype html><html><body><script>
addEventListener('DOMContentLoaded', () => { for (let i = 0; i < 1000; i++) window.chrome.webview.postMessage('m'); });
</script></body></html>)";
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    for (int i = 0; i < 3000 && !w->isDestroyed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add(w->isDestroyed() ? "destroyed" : "not destroyed");
    app->Quit();
  }));
  EXPECT_TRUE(journal.Has("closing"));
  EXPECT_TRUE(journal.Has("destroyed")) << ::testing::PrintToString(journal.Get());
  EXPECT_FALSE(journal.Has("watchdog: quit after 60 s")) << ::testing::PrintToString(journal.Get());
  EXPECT_GE(handled.load(), 600);
}

TEST(GtkWindow, ThePreNavigationHooksDocumentRunsItsScriptAndTakesThePagesMessages) {
  Journal journal;
  App* app_ptr = nullptr;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) { journal.Add("raw " + message); };
  options.Windows.WebviewPreNavigationHook = [&](WebviewWindow& w) -> Result<WindowsDocumentHook> {
    journal.Add("hook for " + w.Name());
    WindowsDocumentHook hook;
    hook.Navigate = [&](const std::string&, bool, uint64_t) {
      journal.Add("navigate");
      return true;
    };
    hook.Source = "window.__fromHook = 'hook script';";
    hook.Message = [&](const std::string& message, const std::string&) {
      journal.Add("message " + message);
      if (message.rfind("page saw", 0) == 0) app_ptr->Quit();
    };
    hook.Invalidate = [&] { journal.Add("invalidated"); };
    return hook;
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Name = "product";
  wo.Title = "product document";
  wo.HTML = R"(<!doctype html><html><body><script>
window.kivC3NativePost('page saw ' + window.__fromHook);
</script></body></html>)";
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("hook for product")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("navigate")) << ::testing::PrintToString(lines);
  // The document's messages go to the hook's entry, none to the application's raw handler.
  EXPECT_TRUE(journal.Has("message page saw hook script")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    EXPECT_NE(line.rfind("raw ", 0), 0u) << line;
    EXPECT_NE(line.rfind("error ", 0), 0u) << line;
  }
}

bool HasToplevel(const std::string& title) {
  GList* all = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = all; l != nullptr; l = l->next) {
    const char* t = gtk_window_get_title(GTK_WINDOW(l->data));
    found |= t != nullptr && title == t;
  }
  g_list_free(all);
  return found;
}

// The program's navigation entry closes the window and refuses the first page: the window ends
// once the host is done with the navigation, which it still revokes, not under it.
TEST(GtkWindow, AWindowClosedInsideTheProductsNavigationEntryEndsAfterIt) {
  Journal journal;
  App* app_ptr = nullptr;
  std::shared_ptr<WebviewWindow> window;
  const std::string title = "closed in a hook " + std::to_string(::getpid());
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Windows.DisableQuitOnLastWindowClosed = true;
  options.Windows.WebviewPreNavigationHook = [&](WebviewWindow&) -> Result<WindowsDocumentHook> {
    WindowsDocumentHook hook;
    hook.Source = "window.__fromHook = 1;";
    hook.Navigate = [&](const std::string&, bool, uint64_t) {
      journal.Add("navigate");
      window->Close();
      for (int i = 0; i < 2000 && !window->isDestroyed(); ++i) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // The window's own end follows its destroyed mark on the loop.
      for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
      journal.Add(std::string("destroyed in the call ") + (window->isDestroyed() ? "1" : "0"));
      journal.Add(std::string("view kept in the call ") + (HasToplevel(title) ? "1" : "0"));
      // Once the call returned, the loop ends the view: polled from the loop itself, for up to 10 s
      // on a loaded machine, since its end may be posted from another thread after the call's end.
      static std::function<gboolean()> after;
      static int polls = 0;
      polls = 0;
      after = [&]() -> gboolean {
        const bool kept = HasToplevel(title);
        if (kept && ++polls < 1000) return G_SOURCE_CONTINUE;
        journal.Add(std::string("view kept after ") + (kept ? "1" : "0"));
        app_ptr->Quit();
        return G_SOURCE_REMOVE;
      };
      g_timeout_add(10, +[](gpointer) -> gboolean { return after(); }, nullptr);
      return false;
    };
    hook.Message = [](const std::string&, const std::string&) {};
    hook.Invalidate = [&] { journal.Add("invalidated"); };
    return hook;
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = title;
  wo.HTML = "<!doctype html><html><body>refused</body></html>";
  window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  for (const std::string line : {"destroyed in the call 1", "view kept in the call 1", "view kept after 0"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "invalidated"), 1) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

TEST(GtkWindow, ARefusedPreNavigationHookOrDocumentLeavesTheWindowWithoutAWebView) {
  struct Case {
    bool hook_fails;
    bool script;
    bool invalidate;
    std::string error;
  } cases[] = {
      {true, true, true, "error Windows webview pre-navigation hook: no document for this window"},
      {false, false, true, "error Windows product document install: invalid product document"},
      {false, true, false, "error Windows product document install: invalid product document"},
  };
  for (const auto& c : cases) {
    Journal journal;
    App* app_ptr = nullptr;
    Options options;
    options.ErrorHandler = [&](const Error& e) {
      if (e.Text().rfind("webview startup: ", 0) == 0) return;
      journal.Add("error " + e.Text());
      app_ptr->Quit();
    };
    options.Windows.WebviewPreNavigationHook = [&](WebviewWindow&) -> Result<WindowsDocumentHook> {
      if (c.hook_fails) return Fail(Error::New("no document for this window"));
      WindowsDocumentHook hook;
      hook.Navigate = [&](const std::string&, bool, uint64_t) {
        journal.Add("navigate");
        return true;
      };
      hook.Message = [&](const std::string& message, const std::string&) { journal.Add("message " + message); };
      if (c.script) hook.Source = "window.__fromHook = 1;";
      if (c.invalidate) hook.Invalidate = [] {};
      return hook;
    };
    auto app = App::Make(options, GtkDeps());
    app_ptr = app.get();
    WebviewWindowOptions wo;
    wo.Title = "refused document";
    wo.HTML = "<!doctype html><html><body><script>window.kivC3NativePost('loaded');</script></body></html>";
    auto w = app->window_manager().NewWithOptions(wo);
    ASSERT_TRUE(RunDriven(*app, journal));
    // Set-up stopped at the refusal: no navigation was started.
    EXPECT_EQ(journal.Get(), std::vector<std::string>{c.error});
  }
}

TEST(GtkWindow, AltF4IsRefusedByAClosingHookThenClosesTheWindow) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.Title = "veto-" + std::to_string(::getpid());
  wo.HTML = "<!doctype html><html><body>veto</body></html>";
  auto w = app->window_manager().NewWithOptions(wo);
  std::atomic<int> vetoes{0};
  std::atomic<bool> veto{true};
  // Counted once the hook has decided: a count seen by the driver means that close was refused
  // (or let through, once the veto is lifted), never one still reading the flag.
  w->RegisterHook(events::kWindowClosing, [&](WindowEvent& e) {
    if (veto.load()) e.Cancel();
    ++vetoes;
  });
  std::atomic<bool> closed_in_table{false};
  XTarget target(*app, *w);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    auto wait = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    // The window manager takes the keys for the window it has focused; a press that comes while
    // it is still taking the new window in does nothing. The press is made again, 3 s apart,
    // until what it asks for came: a repeated press while the hook vetoes is vetoed too.
    auto press_until = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 10 && !done(); ++i) {
        journal.Add("xdotool: " + target.Press("alt+F4"));
        for (int j = 0; j < 300 && !done(); ++j) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return done();
    };
    bool shown = wait([&] { return app->Running() && w->IsVisible(); });
    journal.Add(std::string("shown ") + (shown ? "1" : "0"));
    bool vetoed = press_until([&] { return vetoes.load() >= 1; });
    journal.Add(std::string("vetoed ") + (vetoed ? "1" : "0"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    journal.Add(std::string("open after veto ") + (!w->isDestroyed() && w->IsVisible() ? "1" : "0"));
    veto.store(false);
    bool gone = press_until([&] { return !app->window_manager().GetByID(w->ID()).second; });
    closed_in_table.store(gone);
    journal.Add(std::string("destroyed ") + (w->isDestroyed() ? "1" : "0"));
    app->Quit();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("shown 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("vetoed 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("open after veto 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(closed_in_table.load()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("destroyed 1")) << ::testing::PrintToString(lines);
}


// A second close request while the first waits for the window's resources changes nothing: the
// first close ends the window once they are gone, through the window's own teardown.
TEST(GtkWindow, ASecondAltF4WhileACloseWaitsLeavesTheCloseToTheFirst) {
  Journal journal;
  std::atomic<bool> drained{false};
  Options options;
  options.ErrorHandler = journal.Errors();
  AppDeps deps = GtkDeps();
  deps.resources_drained = [&] { return drained.load(); };
  auto app = App::Make(options, std::move(deps));
  WebviewWindowOptions wo;
  wo.Title = "twice-" + std::to_string(::getpid());
  wo.HTML = "<!doctype html><html><body>twice</body></html>";
  auto w = app->window_manager().NewWithOptions(wo);
  XTarget target(*app, *w);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    auto wait = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 300 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    journal.Add(std::string("shown ") + (wait([&] { return app->Running() && w->IsVisible(); }) ? "1" : "0"));
    journal.Add("xdotool: " + target.Press("alt+F4"));
    journal.Add(std::string("closing ") + (wait([&] { return w->CloseLatch() == 2; }) ? "1" : "0"));
    journal.Add("xdotool: " + target.Press("alt+F4"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    journal.Add(std::string("open while waiting ") + (!w->isDestroyed() ? "1" : "0"));
    drained.store(true);
    journal.Add(std::string("gone ") + (wait([&] { return !app->window_manager().GetByID(w->ID()).second; }) ? "1" : "0"));
    app->Quit();
  }));
  auto lines = journal.Get();
  for (const std::string line : {"shown 1", "closing 1", "open while waiting 1", "gone 1"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(w->isDestroyed());
}

// The web view's start-up runs the loop while it waits; a close arriving then ends the window
// once the start-up has returned, not under it.
TEST(GtkWindow, ACloseDuringTheWebViewsStartUpEndsTheWindowAfterIt) {
  Journal journal;
  App* app_ptr = nullptr;
  std::shared_ptr<WebviewWindow> window;
  std::atomic<bool> asked{false};
  Options options;
  options.ErrorHandler = [&](const Error& e) {
    journal.Add("error " + e.Text());
    // The first step of the start-up is reported from inside it, on the UI thread: the close
    // is asked there and the loop run, as the start-up's own wait runs it, until it is done.
    if (e.Text().rfind("webview startup: ", 0) == 0 && window && !asked.exchange(true)) {
      journal.Add(std::string("on the UI thread ") + (app_ptr->dispatch().platform()->isOnMainThread() ? "1" : "0"));
      window->Close();
      for (int i = 0; i < 2000 && app_ptr->window_manager().GetByID(window->ID()).second; ++i) g_main_context_iteration(nullptr, FALSE), std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int i = 0; i < 20; ++i) g_main_context_iteration(nullptr, FALSE);
      journal.Add(std::string("closed during start-up ") + (window->isDestroyed() ? "1" : "0"));
    }
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "early close";
  wo.Zoom = 1.5;
  wo.HTML = "<!doctype html><html><body>early</body></html>";
  window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
      gone = asked.load() && !app_ptr->window_manager().GetByID(window->ID()).second;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    journal.Add(std::string("gone ") + (gone ? "1" : "0"));
    app_ptr->Quit();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("on the UI thread 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("closed during start-up 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("gone 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(window->isDestroyed());
}

// Closing the last window ends the run by itself, unless the program keeps running without
// windows; closing one of two windows leaves the other and the run.
TEST(GtkWindow, ClosingTheLastWindowQuitsUnlessTheProgramKeepsRunningWithoutWindows) {
  struct Case {
    const char* name;
    bool disable_quit;
    int windows;
    bool quits;
  } cases[] = {
      {"last window", false, 1, true},
      {"kept running", true, 1, false},
      {"one of two", false, 2, false},
  };
  for (const auto& c : cases) {
    Journal journal;
    Options options;
    options.Windows.DisableQuitOnLastWindowClosed = c.disable_quit;
    options.ErrorHandler = journal.ErrorsButStartupSteps();
    options.OnShutdown = [&] { journal.Add("shutdown"); };
    auto app = App::Make(options, GtkDeps());
    std::vector<std::shared_ptr<WebviewWindow>> windows;
    for (int i = 0; i < c.windows; ++i) {
      WebviewWindowOptions wo;
      wo.Title = std::string(c.name) + " " + std::to_string(i);
      wo.HTML = "<!doctype html><p>last</p>";
      windows.push_back(app->window_manager().NewWithOptions(wo));
    }
    ASSERT_TRUE(RunDriven(*app, journal, [&] {
      auto shown = [&] {
        if (!app->Running()) return false;
        for (const auto& w : windows) {
          if (!w->IsVisible()) return false;
        }
        return true;
      };
      for (int i = 0; i < 1000 && !shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      journal.Add(std::string("shown ") + (shown() ? "1" : "0"));
      windows[0]->Close();
      for (int i = 0; i < 1000 && app->window_manager().GetByID(windows[0]->ID()).second; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The quit follows the window's teardown on a later turn of the UI thread: two turns after
      // the window left the table, the shutdown has begun or will not.
      app->dispatch().InvokeSync([] {});
      app->dispatch().InvokeSync([] {});
      journal.Add(std::string("closed ") + (windows[0]->isDestroyed() ? "1" : "0"));
      if (journal.Has("shutdown")) return;
      app->dispatch().InvokeSync([&] { journal.Add("still running"); });
      app->Quit();
    }));
    auto lines = journal.Get();
    for (const std::string line : {"shown 1", "closed 1"}) EXPECT_TRUE(journal.Has(line)) << c.name << ": " << line << " " << ::testing::PrintToString(lines);
    EXPECT_EQ(journal.Has("still running"), !c.quits) << c.name << " " << ::testing::PrintToString(lines);
    EXPECT_TRUE(journal.Has("shutdown")) << c.name << " " << ::testing::PrintToString(lines);
    EXPECT_FALSE(journal.Has("watchdog: quit after 60 s")) << c.name << " " << ::testing::PrintToString(lines);
    for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << c.name << ": " << line;
  }
}

// The application's hide takes down the visible windows and its show brings back those it took
// down that still exist, once: a window hidden on its own stays hidden, a window closed meanwhile
// is skipped, and a later show has nothing left to show.
TEST(GtkWindow, TheApplicationsShowBringsBackTheWindowsItsHideTookDownOnce) {
  Journal journal;
  Options options;
  options.Windows.DisableQuitOnLastWindowClosed = true;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  auto app = App::Make(options, GtkDeps());
  std::vector<std::shared_ptr<WebviewWindow>> windows;
  for (const char* title : {"kept", "own", "closed"}) {
    WebviewWindowOptions wo;
    wo.Title = std::string("app hide ") + title;
    wo.HTML = "<!doctype html><p>hide</p>";
    windows.push_back(app->window_manager().NewWithOptions(wo));
  }
  auto& kept = windows[0];
  auto& own = windows[1];
  auto& closed = windows[2];
  auto visible = [&] {
    std::string out;
    for (const auto& w : windows) out += w->isDestroyed() ? "x" : w->IsVisible() ? "1" : "0";
    return out;
  };
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    for (int i = 0; i < 1000 && !(app->Running() && visible() == "111"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add("shown " + visible());
    own->Hide();
    app->Hide();
    journal.Add("hidden " + visible());
    closed->Close();
    for (int i = 0; i < 1000 && !closed->isDestroyed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    app->Show();
    journal.Add("shown again " + visible());
    kept->Hide();
    app->Show();
    journal.Add("second show " + visible());
    app->Quit();
  }));
  auto lines = journal.Get();
  for (const std::string line : {"shown 111", "hidden 000", "shown again 10x", "second show 00x"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// Keys pressed in a window go to its own bindings first, then to the application's, and the
// disconnect key to the program's disconnect; a bound key never reaches the page, any other does.
TEST(GtkWindow, BoundKeysRunTheirBindingsBeforeThePageAndTheDisconnectKeyDisconnects) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) { journal.Add(message); };
  options.KeyBindings["Ctrl+K"] = [&](Window&) { journal.Add("application Ctrl+K"); };
  options.KeyBindings["Ctrl+J"] = [&](Window&) { journal.Add("application Ctrl+J"); };
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.Title = "keys-" + std::to_string(::getpid());
  wo.KeyBindings["Ctrl+K"] = [&](Window&) { journal.Add("window Ctrl+K"); };
  wo.NativeDisconnect = [&](WebviewWindow&) { journal.Add("disconnect"); };
  wo.HTML = R"(<!doctype html><html><body><script>
addEventListener('keydown', (e) => window.chrome.webview.postMessage('page ' + (e.ctrlKey ? 'ctrl+' : '') + e.key.toLowerCase()));
window.chrome.webview.postMessage('dravo:runtime:ready');
window.chrome.webview.postMessage('ready');
</script></body></html>)";
  auto w = app->window_manager().NewWithOptions(wo);
  XTarget target(*app, *w);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    journal.Add(std::string("loaded ") + (journal.WaitFor("ready") ? "1" : "0"));
    for (const char* keys : {"ctrl+k", "ctrl+j", "ctrl+shift+d", "x"}) journal.Add(std::string("xdotool ") + keys + ": " + target.Press(keys));
    // The last key reaches the page after the others were handled.
    journal.Add(std::string("page got x ") + (journal.WaitFor("page x") ? "1" : "0"));
    app->Quit();
  }));
  auto lines = journal.Get();
  for (const std::string line : {"loaded 1", "window Ctrl+K", "application Ctrl+J", "disconnect", "page got x 1"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  for (const std::string line : {"application Ctrl+K", "page ctrl+k", "page ctrl+j", "page ctrl+d"}) {
    EXPECT_FALSE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// The first widget under `widget` whose type is named `type`.
GtkWidget* FindWidget(GtkWidget* widget, const char* type) {
  if (std::strcmp(G_OBJECT_TYPE_NAME(widget), type) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindWidget(GTK_WIDGET(c->data), type);
  g_list_free(children);
  return found;
}

// A window shows at once; its web view stays hidden until the first page has loaded, so the
// user never sees a blank view, but for 3 s at most.
TEST(GtkWindow, TheWebViewStaysHiddenWhileTheFirstPageLoadsFor3sAtMost) {
  // A server that takes the connection and never answers: the first page never completes.
  int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(server, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  FakeClock clock;
  AppDeps deps = GtkDeps();
  deps.clock = &clock;
  auto app = App::Make(options, std::move(deps));
  WebviewWindowOptions wo;
  wo.Title = "slow first page";
  wo.URL = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
      shown = app->Running() && w->IsVisible();
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    journal.Add(std::string("window shown ") + (shown ? "1" : "0"));
    auto view_visible = [&] {
      bool found = false, visible = false;
      app->dispatch().InvokeSync([&] {
        GtkWidget* view = FindWidget(GTK_WIDGET(w->NativeWindow()), "WebKitWebView");
        found = view != nullptr;
        visible = found && gtk_widget_get_visible(view);
      });
      return std::string(found ? "1" : "0") + (visible ? "1" : "0");
    };
    journal.Add("view found, visible " + view_visible());
    clock.Advance(std::chrono::milliseconds(2999));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    journal.Add("before 3 s " + view_visible());
    clock.Advance(std::chrono::milliseconds(1));
    std::string after = view_visible();
    for (int i = 0; i < 500 && after != "11"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      after = view_visible();
    }
    journal.Add("at 3 s " + after);
    app->Quit();
  }));
  ::close(server);
  auto lines = journal.Get();
  for (const std::string line : {"window shown 1", "view found, visible 10", "before 3 s 10", "at 3 s 11"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
}

// A message's origin is the document that posted it, where the page is now, not the address
// the window was opened with.
TEST(GtkWindow, APageMessageCarriesTheURLOfTheDocumentThatPostedIt) {
  Journal journal;
  App* app_ptr = nullptr;
  const std::string page = "data:text/html,<!doctype html><body><script>"
                           "addEventListener('hashchange', () => window.chrome.webview.postMessage('moved'));"
                           "location.hash = 'two';</script></body>";
  Options options;
  options.ErrorHandler = journal.Errors();
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo& origin) {
    if (message != "moved") return;
    journal.Add("origin " + origin.Origin);
    journal.Add("top origin " + origin.TopOrigin);
    journal.Add(std::string("main frame ") + (origin.IsMainFrame ? "1" : "0"));
    app_ptr->Quit();
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "origin";
  wo.URL = page;
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  // The view reports the address with its characters escaped.
  bool moved = false;
  for (const auto& line : lines) moved |= line.rfind("origin data:text/html,", 0) == 0 && line.ends_with("#two");
  EXPECT_TRUE(moved) << ::testing::PrintToString(lines);
  for (const auto& line : lines) {
    if (line.rfind("origin ", 0) == 0) {
      EXPECT_TRUE(journal.Has("top " + line)) << ::testing::PrintToString(lines);
    }
  }
  // The page's bridge runs in the top document only: every message comes from the main frame.
  EXPECT_TRUE(journal.Has("main frame 1")) << ::testing::PrintToString(lines);
}

// A message the leaving page posts while the view already loads the next one the program asked
// for, or as it goes, names the page that posted it.
TEST(GtkWindow, AMessageFromTheLeavingPageNamesThatPage) {
  Journal journal;
  App* app_ptr = nullptr;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  std::atomic<bool> moved{false};
  options.RawMessageHandler = [&](Window& w, const std::string& message, const OriginInfo& origin) {
    journal.Add(message + " from " + origin.Origin);
    if (message == "tick" && !moved.exchange(true)) w.SetURL("/second.html");
    if (message == "arrived") app_ptr->Quit();
  };
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    std::string page;
    if (url.ends_with("/first.html")) {
      page = "<!doctype html><body><script>"
             "addEventListener('pagehide', () => window.chrome.webview.postMessage('leaving'));"
             "setInterval(() => window.chrome.webview.postMessage('tick'), 5);</script></body>";
    } else if (url.ends_with("/second.html")) {
      // Answered late: the first page goes on posting while the view loads this one.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      page = "<!doctype html><body><script>window.chrome.webview.postMessage('arrived');</script></body>";
    }
    webview::ResponseWriter& w = r.Response();
    w.Header()["Content-Type"] = {"text/html"};
    w.WriteHeader(page.empty() ? 404 : 200);
    (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "leaving";
  wo.URL = "/first.html";
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("leaving from dravo://localhost/first.html")) << ::testing::PrintToString(lines);
  size_t ticks = 0;
  for (const auto& line : lines) {
    if (line.rfind("tick ", 0) != 0) continue;
    ++ticks;
    EXPECT_EQ(line, "tick from dravo://localhost/first.html");
  }
  EXPECT_GT(ticks, 1u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("arrived from dravo://localhost/second.html")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// The page's asset requests reach the program with the window's own id and name, whatever the
// page put under those headers, and without the page's request token; each is tracked under the window,
// so closing the window cancels a request the program still holds.
TEST(GtkWindow, AssetRequestsCarryTheWindowsIdAndNameAndTheProductsAgentAndClosingTheWindowCancelsThem) {
  Journal journal;
  App* app_ptr = nullptr;
  std::shared_ptr<WebviewWindow> window;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Windows.DisableQuitOnLastWindowClosed = true;
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/index.html")) {
      const std::string page = R"(<!doctype html><body><script>
fetch('/who', {headers: {'x-dravo-window-id': '999999', 'X-Dravo-Window-Name': 'other', 'X-Dravo-Request-Id': 'forged'}})
  .then(() => fetch('/poll')).catch(() => {});
</script></body>)";
      w.Header()["Content-Type"] = {"text/html"};
      w.WriteHeader(200);
      (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
      return;
    }
    if (url.ends_with("/who")) {
      std::string ids, names, agents;
      bool token = false;
      if (auto header = r.Header()) {
        for (const auto& [name, values] : *header) {
          std::string lower = name;
          for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (lower == "x-dravo-window-id") {
            for (const auto& v : values) ids += (ids.empty() ? "" : ",") + v;
          }
          if (lower == "x-dravo-window-name") {
            for (const auto& v : values) names += (names.empty() ? "" : ",") + v;
          }
          token |= lower == "x-dravo-request-id";
          if (lower == "user-agent") {
            for (const auto& v : values) agents += "[" + v + "]";
          }
        }
      }
      journal.Add("agents " + agents);
      journal.Add("ids " + ids);
      journal.Add("names " + names);
      journal.Add(std::string("token ") + (token ? "kept" : "removed"));
      w.WriteHeader(204);
      return;
    }
    if (url.ends_with("/poll")) {
      std::optional<Context> ctx = r.RequestContext();
      if (!ctx) {
        journal.Add("poll without a context");
      } else {
        window->Close();
        // The page never answers this one: only the window's closing ends the wait.
        for (int i = 0; i < 1000 && !ctx->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        journal.Add(std::string("poll ") + (ctx->Done() ? "cancelled" : "still running"));
      }
      w.WriteHeader(204);
      app_ptr->Quit();
      return;
    }
    w.WriteHeader(404);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "assets";
  wo.Name = "assets-window";
  wo.URL = "/index.html";
  window = app->window_manager().NewWithOptions(wo);
  const std::string id = std::to_string(window->ID());
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("ids " + id)) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("names assets-window")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("token removed")) << ::testing::PrintToString(lines);
  // One "User-Agent": the view's own, then the product token.
  auto agents = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("agents ", 0) == 0; });
  ASSERT_NE(agents, lines.end()) << ::testing::PrintToString(lines);
  EXPECT_TRUE(agents->starts_with("agents [Mozilla/5.0 ") && agents->ends_with(" Dravo]") && agents->find("][") == std::string::npos) << *agents;
  EXPECT_TRUE(journal.Has("poll cancelled")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// A request the page leaves unanswered when it goes to its next document is cancelled then: the
// view abandons it, and the window's request cancellation ends its context, with the window
// still open.
TEST(GtkWindow, ARequestTheLeavingPageLeftIsCancelledWhenTheNextDocumentComes) {
  Journal journal;
  App* app_ptr = nullptr;
  std::shared_ptr<WebviewWindow> window;
  std::atomic<bool> held{false};
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Windows.DisableQuitOnLastWindowClosed = true;
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/index.html")) {
      const std::string page = R"(<!doctype html><body><script>
fetch('/held').catch(() => {});
fetch('/go').then(() => { location.href = '/next.html'; });
</script></body>)";
      w.Header()["Content-Type"] = {"text/html"};
      (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
      return;
    }
    if (url.ends_with("/next.html")) {
      journal.Add("next");
      w.Header()["Content-Type"] = {"text/html"};
      (void)w.Write(std::as_bytes(std::span("<p>next</p>", 11)));
      return;
    }
    if (url.ends_with("/go")) {
      // The page leaves once the held request is being served.
      for (int i = 0; i < 1000 && !held.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      w.WriteHeader(204);
      return;
    }
    if (url.ends_with("/held")) {
      std::optional<Context> ctx = r.RequestContext();
      held = true;
      if (!ctx) {
        journal.Add("held without a context");
      } else {
        for (int i = 0; i < 1000 && !ctx->Done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        journal.Add(std::string("held ") + (ctx->Done() ? "cancelled" : "still running"));
        journal.Add(std::string("window ") + (window->isDestroyed() ? "destroyed" : "open"));
      }
      w.WriteHeader(204);
      app_ptr->Quit();
      return;
    }
    w.WriteHeader(404);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "leaving";
  wo.URL = "/index.html";
  window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("next")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("held cancelled")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("window open")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// Percent-decoding of a query the page sent.
std::string Unescape(const std::string& query) {
  std::string decoded;
  for (size_t i = 0; i < query.size(); ++i) {
    if (query[i] == '%' && i + 2 < query.size()) {
      decoded += static_cast<char>(std::stoi(query.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      decoded += query[i];
    }
  }
  return decoded;
}

// A page's report of its results (a request for "/done?<value>"): notes "results <value>" in the
// journal. False for any other request.
bool NoteResults(Journal& journal, const std::string& url) {
  const size_t at = url.find("/done?");
  if (at == std::string::npos) return false;
  journal.Add("results " + Unescape(url.substr(at + 6)));
  return true;
}

class RuntimeCalc : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/test.RuntimeCalc"; }
  std::vector<MethodBinding> BindingMethods() override {
    return {BindMethod("Add", &RuntimeCalc::Add, this), BindMethod("WindowName", &RuntimeCalc::WindowName, this),
            BindMethod("Length", &RuntimeCalc::Length, this)};
  }
  int64_t Add(int64_t a, int64_t b) { return a + b; }
  std::string WindowName(const Context& ctx) {
    auto w = std::static_pointer_cast<Window>(ctx.Value(&kWindowContextKey));
    return w ? w->Name() : "no window";
  }
  int64_t Length(std::string text) { return static_cast<int64_t>(text.size()); }
};

// The page calls the program over the runtime path as a page of the shell does: whole, in
// chunks out of order, and through the query; the window's own name, not the one the page sent,
// reaches the call.
TEST(GtkWindow, PageCallsReachTheProgramOverTheRuntimePath) {
  Journal journal;
  App* app_ptr = nullptr;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{std::make_shared<RuntimeCalc>(), {}});
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/index.html")) {
      const std::string page = R"(<!doctype html><body><script>
const call = (body, headers = {}, query = '') =>
  fetch('/dravo/runtime' + query, body === undefined ? {headers} : {method: 'POST', headers, body})
    .then(async (r) => r.status + ' ' + (r.headers.get('content-type') || '-') + ' ' + (await r.text()).slice(0, 120));
const bound = (id, name, args) => ({object: 0, method: 0, args: {'call-id': id, methodName: 'kiv/test.RuntimeCalc.' + name, args}});
(async () => {
  const out = [];
  out.push(await call(JSON.stringify(bound('a', 'Add', [2, 3]))));
  out.push(await call(JSON.stringify(bound('b', 'WindowName', [])), {'X-Dravo-Window-Name': 'other', 'x-dravo-window-id': '999'}));
  const whole = JSON.stringify(bound('c', 'Length', ['x'.repeat(1500000)]));
  const n = Math.ceil(whole.length / 3);
  for (const i of [2, 0, 1]) {
    out.push(await call(whole.slice(i * n, (i + 1) * n), {'x-dravo-chunk-id': 'k1', 'x-dravo-chunk-index': String(i), 'x-dravo-chunk-total': '3'}));
  }
  out.push(await call(JSON.stringify(bound('d', 'Add', [1]))));
  out.push(await call(undefined, {}, '?object=2&method=99'));
  await fetch('/done?' + encodeURIComponent(JSON.stringify(out)));
})().catch((e) => fetch('/done?' + encodeURIComponent('failed: ' + e)));
</script></body>)";
      w.Header()["Content-Type"] = {"text/html"};
      w.WriteHeader(200);
      (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
      return;
    }
    if (NoteResults(journal, url)) {
      w.WriteHeader(204);
      app_ptr->Quit();
      return;
    }
    w.WriteHeader(404);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "runtime";
  wo.Name = "runtime-window";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  const std::string want = "results " + std::string(R"(["200 application/json 5","200 text/plain runtime-window",)") +
                           R"("200 - ","200 - ","200 application/json 1500000",)" +
                           R"("422 application/json {\"message\":\"kiv/test.RuntimeCalc.Add expects 2 arguments, got 1\",\"kind\":\"TypeError\"}",)" +
                           R"("422 text/plain Invalid application call: unknown method 99"])";
  EXPECT_TRUE(journal.Has(want)) << ::testing::PrintToString(journal.Get());
}

// A figure of this process from /proc/self/status ("Threads", "VmRSS" in KiB); -1 when absent.
int64_t ProcessFigure(const std::string& key) {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  int64_t value = -1;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key.c_str(), key.size()) == 0 && line[key.size()] == ':') value = std::atoll(line + key.size() + 1);
  }
  fclose(f);
  return value;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

// The resident size in KiB. Under AddressSanitizer the blocks freed last stay in its quarantine
// (up to 256 MiB) and its free memory is kept: both are given back first, so that the figure is
// the memory in use, as the release build reads it.
int64_t ResidentKiB() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  return ProcessFigure("VmRSS");
}

// The KiB the program's allocations hold now: handed out and not yet freed, whatever the
// allocator keeps of what came back to it. The resident size is no measure of that after a
// flood: the allocator keeps pages that hold a few live blocks among freed ones, more of them
// the more threads allocated and freed at once, so it grows with the machine's load.
int64_t HeapInUseKiB() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes() >> 10);
#else
  struct mallinfo2 info = mallinfo2();
  return static_cast<int64_t>((info.uordblks + info.hblkhd) >> 10);
#endif
}

// Page calls that run until the test lets them go (or their call is cancelled), and quick ones;
// each notes the most threads the process had while it ran.
class PagedCalls : public ServiceInstance, public BindableService {
 public:
  std::string BindingTypeName() const override { return "kiv/test.PagedCalls"; }
  std::vector<MethodBinding> BindingMethods() override {
    return {BindMethod("Slow", &PagedCalls::Slow, this), BindMethod("Quick", &PagedCalls::Quick, this),
            BindMethod("Length", &PagedCalls::Length, this)};
  }
  std::string Slow(const Context& ctx) {
    NoteThreads();
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    return ctx.Done() ? "cancelled" : "done";
  }
  int64_t Quick(int64_t n) {
    NoteThreads();
    return n + 1;
  }
  int64_t Length(std::string text) { return static_cast<int64_t>(text.size()); }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // A cancel may be on its way: the waiting calls look at their contexts again.
  void Poke() { cv_.notify_all(); }
  int Entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  int64_t MostThreads() const { return most_threads_.load(); }

 private:
  void NoteThreads() {
    int64_t now = ProcessFigure("Threads");
    int64_t seen = most_threads_.load();
    while (now > seen && !most_threads_.compare_exchange_weak(seen, now)) {
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  int entered_ = 0;
  bool released_ = false;
  std::atomic<int64_t> most_threads_{0};
};

// Awaits `done` for at most 30 s, looking every 5 ms.
bool AwaitCondition(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The page's call helpers: a bound call of PagedCalls whose answer is its text, and a cancel.
constexpr std::string_view kPagedCallScript = R"(
const call = (id, name, args) => fetch('/dravo/runtime', {method: 'POST',
  body: JSON.stringify({object: 0, method: 0, args: {'call-id': id, methodName: 'kiv/test.PagedCalls.' + name, args}})})
  .then((r) => r.text());
const cancelCall = (id) => fetch('/dravo/runtime', {method: 'POST', body: JSON.stringify({object: 10, method: 0, args: {'call-id': id}})});
const report = (path, value) => fetch(path + '?' + encodeURIComponent(JSON.stringify(value)));
)";

void WritePage(webview::Request& r, const std::string& page) {
  webview::ResponseWriter& w = r.Response();
  w.Header()["Content-Type"] = {"text/html"};
  w.WriteHeader(200);
  (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
}

// The flood's run takes 17 s on an idle machine and 30 to 76 s on one of 15 processors loaded
// to 31-59: its watchdog gives it 85 s, and its deadline ends the program within the binary's
// per-test 120 s.
constexpr std::chrono::seconds kFloodWatchdog{85};

// A page with 4,000 slow calls in flight, then 4,000 quick ones: the application serves 256 at
// once, so the process holds as many threads as before the flood, give or take the 256 tasks,
// and the memory of the requests it holds then; what the calls held is given back when they end.
TEST(GtkWindow, AFloodOfPageCallsHoldsTheThreadsAndTheMemoryOfTheRequestsServedAtOnce) {
  Journal journal;
  App* app_ptr = nullptr;
  auto calls = std::make_shared<PagedCalls>();
  std::atomic<int64_t> threads_before{0}, rss_load{0}, heap_load{0}, heap_before{0}, heap_after{0}, rss_before{0}, rss_after{0};
  std::atomic<int64_t> ms_load{0}, ms_before{0}, ms_after{0};
  auto now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{calls, {}});
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (url.ends_with("/index.html")) {
      ms_load.store(now_ms());
      threads_before.store(ProcessFigure("Threads"));
      rss_load.store(ResidentKiB());
      heap_load.store(HeapInUseKiB());
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) + R"(
(async () => {
  const slow = [];
  for (let i = 0; i < 4000; i++) slow.push(call('s' + i, 'Slow', []));
  const done = (await Promise.all(slow)).filter((t) => t === 'done').length;
  await fetch('/quick');
  let sum = 0;
  for (let wave = 0; wave < 8; wave++) {
    const quick = [];
    for (let i = 0; i < 500; i++) quick.push(call('q' + wave + '-' + i, 'Quick', [i]));
    for (const t of await Promise.all(quick)) sum += Number(t);
  }
  await report('/done', {done, sum});
})().catch((e) => report('/done', 'failed: ' + e));
</script></body>)");
      return;
    }
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/quick")) {
      ms_before.store(now_ms());
      rss_before.store(ResidentKiB());
      heap_before.store(HeapInUseKiB());
    } else if (NoteResults(journal, url)) {
      ms_after.store(now_ms());
      rss_after.store(ResidentKiB());
      heap_after.store(HeapInUseKiB());
      app_ptr->Quit();
    }
    w.WriteHeader(204);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "flood";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  std::atomic<bool> saturated{false};
  int64_t rss_held = 0, heap_held = 0;
  size_t held = 0, most_served = 0, most_held = 0;
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    // Notes the most requests served at once, and held in all, until the page is done.
    auto note = [&] {
      const size_t served = app->AssetRequestsServed();
      most_served = std::max(most_served, served);
      most_held = std::max(most_held, served + app->AssetRequestsQueued() + app->AssetRequestsBacklogged());
    };
    // Every slot serves a slow call and the queue is full; or, when every call has a task of its
    // own, every one has come in.
    saturated = AwaitCondition([&] {
      note();
      return (app->AssetRequestsServed() == kAssetRequestQueueCapacity && app->AssetRequestsQueued() == kAssetRequestQueueCapacity &&
              calls->Entered() >= static_cast<int>(kAssetRequestQueueCapacity)) ||
             calls->Entered() == 4000;
    });
    // The flood as it is held: the slow calls served, and the rest waiting for a place.
    held = app->AssetRequestsServed() + app->AssetRequestsQueued() + app->AssetRequestsBacklogged();
    rss_held = ResidentKiB();
    heap_held = HeapInUseKiB();
    calls->Release();
    // Until the page is done (or the watchdog ends the run), 30 s a wait.
    const auto page_done = [&] {
      note();
      return rss_after.load() != 0;
    };
    for (int i = 0; i < 3 && !AwaitCondition(page_done); ++i) {
    }
  }, kFloodWatchdog));
  EXPECT_TRUE(saturated.load());
  EXPECT_TRUE(journal.Has(R"(results {"done":4000,"sum":1002000})")) << ::testing::PrintToString(journal.Get());
  const int64_t added = calls->MostThreads() - threads_before.load();
  std::cout << "threads before " << threads_before.load() << ", at most " << calls->MostThreads() << "; requests served at once at most "
            << most_served << ", held at most " << most_held << "; resident KiB at the page's load " << rss_load.load()
            << ", with the slow calls held " << rss_held << ", before the quick calls " << rss_before.load() << ", after them "
            << rss_after.load() << "; heap KiB in use at the page's load " << heap_load.load() << ", with " << held
            << " requests held " << heap_held << ", before the quick calls " << heap_before.load() << ", after them "
            << heap_after.load() << "; the slow calls took " << ms_before.load() - ms_load.load() << " ms, the quick ones "
            << ms_after.load() - ms_before.load() << " ms\n";
  EXPECT_LE(added, static_cast<int64_t>(kAssetRequestQueueCapacity + 64)) << "threads before " << threads_before.load();
  EXPECT_LE(most_served, kAssetRequestQueueCapacity);
  // While the slow calls are held, a task each (4,000 threads) made the process 1.2 GB larger
  // than at the page's load; 256 tasks and the rest of the calls waiting, 100-103 MB, loaded or
  // not. Measured while they are held: after they end, the resident size says more of how the
  // allocator keeps freed pages than of the calls.
  EXPECT_LT(rss_held - rss_load.load(), 128 * 1024) << "KiB at the page's load " << rss_load.load();
  // A request held takes some 30 KiB of the heap while it waits or is served.
  ASSERT_GT(held, 0u);
  EXPECT_LT((heap_held - heap_load.load()) / static_cast<int64_t>(held), 64) << "KiB in use at the page's load " << heap_load.load();
  // What the slow calls held is given back when they end (some 4 MiB stays, the page's and the
  // engine's own; a task each left 14 MiB), and the quick calls served after them leave nothing.
  EXPECT_LT(heap_before.load() - heap_load.load(), 8 * 1024) << "KiB in use at the page's load " << heap_load.load();
  EXPECT_LT(heap_after.load() - heap_before.load(), 4 * 1024) << "KiB in use before the quick calls " << heap_before.load();
}

// Calls whose bodies are longer than what the window reads ahead of a cancellation, more than the
// queue and its tasks hold: each reaches its method whole.
TEST(GtkWindow, CallsWithLargeBodiesBeyondTheQueueAreAllServed) {
  Journal journal;
  App* app_ptr = nullptr;
  auto calls = std::make_shared<PagedCalls>();
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{calls, {}});
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (url.ends_with("/index.html")) {
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) + R"(
(async () => {
  const text = 'y'.repeat(300000);
  const all = [];
  for (let i = 0; i < 800; i++) all.push(call('l' + i, 'Length', [text]));
  const out = await Promise.all(all);
  await report('/done', out.filter((t) => t === '300000').length);
})().catch((e) => report('/done', 'failed: ' + e));
</script></body>)");
      return;
    }
    webview::ResponseWriter& w = r.Response();
    if (NoteResults(journal, url)) {
      app_ptr->Quit();
    }
    w.WriteHeader(204);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "bodies";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  EXPECT_TRUE(journal.Has("results 800")) << ::testing::PrintToString(journal.Get());
}

// A cancel reaches its call while slow calls hold every place the asset requests are served in:
// cancels never wait behind the calls they end.
TEST(GtkWindow, ACancelReachesItsCallWhileSlowCallsFillEveryPlace) {
  Journal journal;
  App* app_ptr = nullptr;
  auto calls = std::make_shared<PagedCalls>();
  std::atomic<bool> cancelled{false};
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{calls, {}});
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (url.ends_with("/index.html")) {
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) + R"(
window.chrome.webview.postMessage('dravo:runtime:ready');
const slow = [];
for (let i = 0; i < 256; i++) slow.push(call('c' + i, 'Slow', []));
slow[7].then((t) => { if (t === 'cancelled') fetch('/cancelled'); });
window.cancelOne = () => cancelCall('c7');
Promise.all(slow).then((out) => report('/done', out.filter((t) => t === 'cancelled').length + ' cancelled, ' +
  out.filter((t) => t === 'done').length + ' done')).catch((e) => report('/done', 'failed: ' + e));
</script></body>)");
      return;
    }
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/cancelled")) cancelled.store(true);
    if (NoteResults(journal, url)) {
      app_ptr->Quit();
    }
    w.WriteHeader(204);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "cancel";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    if (!AwaitCondition([&] { return calls->Entered() == static_cast<int>(kAssetRequestQueueCapacity); })) journal.Add("slow calls missing");
    journal.Add("served at once " + std::to_string(app->AssetRequestsServed()));
    window->ExecJS("cancelOne()");
    if (!AwaitCondition([&] {
          calls->Poke();
          return cancelled.load();
        })) {
      journal.Add("the cancel did not reach its call");
    }
    calls->Release();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("served at once 256")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has(R"(results "1 cancelled, 255 done")")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// One window's page with 4,000 slow calls in flight (every place served, the queue full and the
// rest waiting behind it): a cancel of a call being served and one of a call far back in the
// queue each reach their calls, and a second window's page is requested, all within 5 s.
TEST(GtkWindow, CancelsAndAnotherWindowsPageGetPastOneWindowsFloodOfCalls) {
  Journal journal;
  App* app_ptr = nullptr;
  auto calls = std::make_shared<PagedCalls>();
  std::atomic<int> cancelled_served{0}, cancelled_queued{0};
  std::atomic<bool> second_requested{false};
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{calls, {}});
  // The page reports over its messages, which no flood of calls holds up.
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) {
    if (message == "answer cancelled s7") cancelled_served.store(1);
    // A call cancelled before it began is refused without its method running.
    if (message == "answer Binding call failed: call cancelled before it began s3990") cancelled_queued.store(1);
    if (message.rfind("done ", 0) == 0) {
      journal.Add("results " + message.substr(5));
      app_ptr->Quit();
    }
  };
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (url.ends_with("/flood.html")) {
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) + R"(
window.chrome.webview.postMessage('dravo:runtime:ready');
const slow = [];
for (let i = 0; i < 4000; i++) slow.push(call('s' + i, 'Slow', []));
for (const i of [7, 3990]) slow[i].then((t) => window.chrome.webview.postMessage('answer ' + t + ' s' + i));
window.cancelTwo = () => { cancelCall('s7'); cancelCall('s3990'); };
Promise.all(slow).then((out) => window.chrome.webview.postMessage('done ' + out.filter((t) => t === 'cancelled').length + ' cancelled, ' +
  out.filter((t) => t.startsWith('Binding call failed')).length + ' refused, ' + out.filter((t) => t === 'done').length + ' done'))
  .catch((e) => window.chrome.webview.postMessage('done failed: ' + e));
</script></body>)");
      return;
    }
    if (url.ends_with("/second.html")) {
      second_requested.store(true);
      WritePage(r, "<!doctype html><body>second</body>");
      return;
    }
    r.Response().WriteHeader(404);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "flood";
  wo.URL = "/flood.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    // Every place serves a slow call and every call has come in.
    if (!AwaitCondition([&] {
          return calls->Entered() == static_cast<int>(kAssetRequestQueueCapacity) &&
                 app->AssetRequestsServed() + app->AssetRequestsQueued() + app->AssetRequestsBacklogged() == 4000;
        })) {
      journal.Add("the flood never filled the queue");
    }
    window->ExecJS("cancelTwo()");
    WebviewWindowOptions second;
    second.Title = "second";
    second.URL = "/second.html";
    app->window_manager().NewWithOptions(second);
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5) &&
           !(cancelled_served.load() && cancelled_queued.load() && second_requested.load())) {
      calls->Poke();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    journal.Add(std::string("within 5 s: the served call's cancel ") + (cancelled_served.load() ? "reached it" : "did not reach it") +
                ", the queued call's cancel " + (cancelled_queued.load() ? "reached it" : "did not reach it") + ", the second page " +
                (second_requested.load() ? "requested" : "not requested"));
    calls->Release();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("within 5 s: the served call's cancel reached it, the queued call's cancel reached it, the second page requested"))
      << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("results 1 cancelled, 1 refused, 3998 done")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

// A call id is the page's own: the next page of the window may use it again while the call the
// last page made under it still runs.
TEST(GtkWindow, TheNextPageMayUseACallIdOfTheLastOneWhileItsCallStillRuns) {
  Journal journal;
  App* app_ptr = nullptr;
  auto calls = std::make_shared<PagedCalls>();
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Services.push_back(Service{calls, {}});
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (url.ends_with("/first.html")) {
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) +
                       "call('same', 'Slow', []); fetch('/called').then(() => { location.href = '/second.html'; });</script></body>");
      return;
    }
    if (url.ends_with("/second.html")) {
      WritePage(r, "<!doctype html><body><script>" + std::string(kPagedCallScript) +
                       "call('same', 'Slow', []).then((t) => report('/done', t)).catch((e) => report('/done', 'failed: ' + e));"
                       "</script></body>");
      return;
    }
    webview::ResponseWriter& w = r.Response();
    if (NoteResults(journal, url)) {
      app_ptr->Quit();
    }
    w.WriteHeader(204);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "call ids";
  wo.URL = "/first.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    // Both pages' calls run at once, or the second was refused and the test ends without it.
    if (AwaitCondition([&] { return calls->Entered() == 2; })) journal.Add("both running");
    calls->Release();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("both running")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has(R"(results "done")")) << ::testing::PrintToString(lines);
}

// A web server of its own on loopback: answers every request with `page`, until it goes.
class LoopbackPage {
 public:
  explicit LoopbackPage(std::string page) : page_(std::move(page)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string request;
        char buf[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          request.append(buf, static_cast<size_t>(n));
        }
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(page_.size()) + "\r\n\r\n" + page_;
        (void)!write(c, reply.data(), reply.size());
        close(c);
      }
    });
  }
  ~LoopbackPage() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  std::string page_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// An application whose window, titled `title`, loads a page of the program's that posts "own"
// and leads the window on to `foreign_url`. The journal takes the messages the program's raw
// handler gets ("raw <message> from <origin>") and "emitted" for each "foreign" event emitted;
// `dropped` counts the shell's notes that a message of `dropped_origin` was dropped.
struct ForeignPageApp {
  ForeignPageApp(Journal& journal, std::atomic<int>& dropped, const std::string& foreign_url, const std::string& dropped_origin,
                 const std::string& title) {
    Options options;
    options.ErrorHandler = journal.ErrorsButStartupSteps();
    options.Logger = [&dropped, dropped_origin](int, const std::string& line) {
      if (line.find("page message of another origin dropped: " + dropped_origin) != std::string::npos) ++dropped;
    };
    options.RawMessageHandler = [&journal](Window&, const std::string& message, const OriginInfo& origin) {
      journal.Add("raw " + message + " from " + origin.Origin);
    };
    options.Assets.Handler = [foreign_url](webview::Request& r) {
      std::string url = r.URL().value_or("");
      if (url.ends_with("/index.html")) {
        WritePage(r, "<!doctype html><body><script>window.chrome.webview.postMessage('own');"
                     "location.href = '" + foreign_url + "';</script></body>");
        return;
      }
      r.Response().WriteHeader(404);
    };
    app = App::Make(options, GtkDeps());
    app->Event().On("foreign", [&journal](const std::shared_ptr<CustomEvent>&) { journal.Add("emitted"); });
    WebviewWindowOptions wo;
    wo.Title = title;
    wo.URL = "/index.html";
    wo.AllowSimpleEventEmit = true;
    window = app->window_manager().NewWithOptions(wo);
  }
  std::unique_ptr<App> app;
  std::shared_ptr<WebviewWindow> window;
};

// The page's own message came, the foreign document's were dropped (20 at least), and none of
// them reached a handler.
void ExpectTheForeignPageUnheard(Journal& journal, const std::atomic<int>& dropped) {
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("raw own from dravo://localhost/index.html")) << ::testing::PrintToString(lines);
  EXPECT_GE(dropped.load(), 20) << ::testing::PrintToString(lines);
  EXPECT_FALSE(journal.Has("emitted")) << ::testing::PrintToString(lines);
  for (const auto& line : lines) EXPECT_EQ(line.find("foreign raw"), std::string::npos) << line;
}

// A web page of another origin that the window is led to has the page's bridge, but its
// messages, the shell's own and the program's, reach no handler.
TEST(GtkWindow, AForeignPageTheWindowIsLedToSpeaksToNoHandler) {
  Journal journal;
  std::atomic<int> dropped{0};
  LoopbackPage foreign(R"(<!doctype html><body><script>
setInterval(() => {
  window.chrome.webview.postMessage('foreign raw');
  window.chrome.webview.postMessage('dravo:event:emit:foreign');
}, 5);
</script></body>)");
  ForeignPageApp led(journal, dropped, foreign.URL(), foreign.URL(), "foreign");
  ASSERT_TRUE(RunDriven(*led.app, journal, [&] {
    // Before the mend the foreign page's messages reach both handlers instead.
    if (!AwaitCondition([&] { return dropped.load() >= 20 || (journal.Has("emitted") && journal.Has("raw foreign raw from " + foreign.URL())); })) {
      journal.Add("no foreign message seen");
    }
    led.app->Quit();
  }));
  ExpectTheForeignPageUnheard(journal, dropped);
}

// Whether a foreign document's raw message reached the program's handler.
bool ForeignRawSeen(Journal& journal) {
  for (const auto& line : journal.Get()) {
    if (line.rfind("raw foreign raw from ", 0) == 0) return true;
  }
  return false;
}

// A foreign page that leads the window on to a document of its own making (a blob of its origin)
// speaks to no handler from there either.
TEST(GtkWindow, AForeignPagesBlobDocumentSpeaksToNoHandler) {
  Journal journal;
  std::atomic<int> dropped{0};
  LoopbackPage foreign(R"(<!doctype html><body><script>
const page = '<!doctype html><body><script>setInterval(() => {' +
  'window.chrome.webview.postMessage("foreign raw");' +
  'window.chrome.webview.postMessage("dravo:event:emit:foreign"); }, 5);<' + '/script></body>';
location.href = URL.createObjectURL(new Blob([page], {type: 'text/html'}));
</script></body>)");
  ForeignPageApp led(journal, dropped, foreign.URL(), "blob:" + foreign.URL(), "foreign blob");
  ASSERT_TRUE(RunDriven(*led.app, journal, [&] {
    if (!AwaitCondition([&] { return dropped.load() >= 20 || (journal.Has("emitted") && ForeignRawSeen(journal)); })) {
      journal.Add("no foreign message seen");
    }
    led.app->Quit();
  }));
  ExpectTheForeignPageUnheard(journal, dropped);
}

// The page runtime's streams on a real page, to a handler of the program: a large frame goes in
// chunks, small ones in batches, a receiver that falls behind gets its batch resent from the
// first frame not taken, and a reload gets a higher page generation.
TEST(GtkWindow, PageStreamsReachAHandlerOverTheShellsEndpoints) {
  Journal journal;
  App* app_ptr = nullptr;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    webview::ResponseWriter& w = r.Response();
    if (url.ends_with("/dravo/runtime.js")) {
      journal.Add("the program's assets were asked for the runtime");
      w.WriteHeader(404);
      return;
    }
    if (url.ends_with("/index.html")) {
      const std::string page = R"(<!doctype html><body><script>
const sends = [];
const realFetch = window.fetch.bind(window);
window.fetch = (url, init = {}) => {
  const p = realFetch(url, init);
  const h = init.headers || {};
  if (String(url).endsWith('/dravo/stream/send') && h['x-dravo-stream-kind'] === '0') {
    const entry = {size: init.body ? init.body.byteLength : 0, batch: h['x-dravo-stream-batch'] || '', chunk: h['x-dravo-stream-chunk-index'] || ''};
    sends.push(entry);
    p.then((r) => { entry.status = r.status; entry.ack = r.headers.get('x-dravo-stream-batch'); }, () => {});
  }
  return p;
};
</script><script type="module">
import { Stream, getTransport } from '/dravo/runtime.js';
const report = (path, value) => fetch(path + '?' + encodeURIComponent(JSON.stringify(value)));
(async () => {
  if (getTransport() !== undefined || Stream !== _dravo.Stream) { report('/done', 'failed: not the runtime module'); return; }
  const s = Stream('echo');
  const replies = [];
  let waiting = null;
  s.onmessage = (e) => { replies.push(new TextDecoder().decode(e.data)); if (waiting) waiting(); };
  const until = (n) => new Promise((resolve) => { waiting = () => { if (replies.length >= n) resolve(); }; waiting(); });
  await new Promise((resolve, reject) => { s.onopen = resolve; s.onclose = (e) => reject(new Error('closed ' + e.code + ' ' + e.reason)); });
  const generation = _dravo.__stream.generation;
  if (sessionStorage.getItem('phase') === null) {
    const big = new Uint8Array(1200000);
    for (let i = 0; i < big.length; i++) big[i] = i % 253;
    s.send(big);
    await until(1);
    const mid = new Uint8Array(200000);
    s.send(mid); s.send(mid); s.send(mid);
    await until(4);
    s.send('burst');
    for (let i = 0; i < 300; i++) s.send('f' + i);
    await until(5);
    const chunks = sends.filter((e) => e.chunk !== '').map((e) => e.size).join(',');
    const batches = sends.filter((e) => e.chunk === '').slice(0, 2).map((e) => e.size + '/' + e.batch).join(',');
    const resent = sends.some((e) => e.status === 429 && Number(e.ack) > 0);
    sessionStorage.setItem('phase', JSON.stringify({generation, chunks, batches, resent, replies}));
    location.reload();
    return;
  }
  const before = JSON.parse(sessionStorage.getItem('phase'));
  await report('/done', Object.assign(before, {higher: generation > before.generation}));
})().catch((e) => report('/done', 'failed: ' + e));
</script></body>)";
      w.Header()["Content-Type"] = {"text/html"};
      w.WriteHeader(200);
      (void)w.Write(std::as_bytes(std::span(page.data(), page.size())));
      return;
    }
    if (NoteResults(journal, url)) {
      w.WriteHeader(204);
      app_ptr->Quit();
      return;
    }
    w.WriteHeader(404);
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  app->HandleStream("echo", [&](const std::shared_ptr<StreamConn>& c) {
    for (;;) {
      Result<std::string> frame = c->Receive();
      if (!frame) return;
      if (frame->size() >= 1000) {
        bool intact = true;
        for (size_t i = 0; i < frame->size(); ++i) intact = intact && static_cast<unsigned char>((*frame)[i]) == (frame->size() == 1200000 ? i % 253 : 0);
        (void)c->Send((intact ? "got " : "damaged ") + std::to_string(frame->size()));
        continue;
      }
      if (*frame != "burst") continue;
      // Falls behind on purpose: nothing is taken until the connection's queue is full.
      for (int i = 0; i < 2000 && c->InFrames() < 256; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bool ordered = c->InFrames() == 256;
      for (int i = 0; i < 300; ++i) {
        Result<std::string> next = c->Receive();
        ordered = ordered && next && *next == "f" + std::to_string(i);
      }
      (void)c->Send(ordered ? "burst ok" : "burst bad");
    }
  });
  WebviewWindowOptions wo;
  wo.Title = "streams";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal));
  std::string results;
  for (const std::string& line : journal.Get()) {
    if (line.rfind("results ", 0) == 0) results = line;
  }
  EXPECT_FALSE(journal.Has("the program's assets were asked for the runtime")) << "the shell serves its runtime module itself";
  EXPECT_NE(results.find(R"("chunks":"524288,524288,151424")"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("batches":"400012/2,200000/")"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("resent":true)"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("replies":["got 1200000","got 200000","got 200000","got 200000","burst ok"])"), std::string::npos) << results;
  EXPECT_NE(results.find(R"("higher":true)"), std::string::npos) << results;
}

// A PNG of the given size whose left `opaque` columns are opaque and the rest transparent.
std::vector<uint8_t> HalfMask(int width, int height, int opaque) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4, 0);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < opaque; ++x) pixels[(static_cast<size_t>(y) * width + x) * 4 + 3] = 255;
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::vector<uint8_t> out(size);
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  out.resize(size);
  return out;
}

TEST(GtkWindow, TheMaskShapesTheWindowAndItsOwnThemeOutlastsTheDesktops) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  std::atomic<int> dark_events{0};
  app->Event().OnApplicationEvent(events::kThemeChanged, [&](const std::shared_ptr<ApplicationEvent>& e) {
    if (e->Context()->IsDarkMode()) ++dark_events;
  });
  WebviewWindowOptions wo;
  wo.Title = "mask-" + std::to_string(::getpid());
  wo.Width = 200;
  wo.Height = 100;
  wo.Frameless = true;
  wo.HTML = "<!doctype html><html><body style='background:red'>mask</body></html>";
  wo.Windows.WindowMask = HalfMask(200, 100, 120);
  wo.Windows.Theme = 2;  // light, whatever the desktop says
  // The program's icon resource becomes the window's icon.
  ProgramIconResources().Add(kProgramIconResource, HalfMask(3, 2, 1));
  auto w = app->window_manager().NewWithOptions(wo);
  XTarget target(*app, *w);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    auto wait = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    bool shown = wait([&] { return app->Running() && w->IsVisible(); });
    journal.Add(std::string("shown ") + (shown ? "1" : "0"));
    // The shape is the window's once it is mapped, sized and shaped.
    journal.Add(std::string("mapped ") + (target.WaitMapped() ? "1" : "0"));
    std::string id = target.Id();
    // The show event is the application's own: the X server may not have the window's requests
    // yet (its shape, its properties), so each is read once the server has it.
    auto once_set = [&](const std::string& command, const std::string& mark) {
      std::string out;
      wait([&] {
        out = Shell(command);
        return out.find(mark) != std::string::npos;
      });
      return out;
    };
    journal.Add("shape " + once_set("xwininfo -shape -id " + id + " | grep 'Window shape extents'", "extents"));
    auto variant = [&] { return Shell("xprop -id " + id + " _GTK_THEME_VARIANT"); };
    journal.Add("variant " + once_set("xprop -id " + id + " _GTK_THEME_VARIANT", "(UTF8_STRING)"));
    journal.Add("icon " + once_set("xprop -id " + id + " -f _NET_WM_ICON 32c ' $0 $1\\n' _NET_WM_ICON", "(CARDINAL)"));
    // The desktop turns dark: the application hears the theme event, and the window, light by
    // its options, stays light although GTK gives every window the dark variant.
    app->dispatch().InvokeSync([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr); });
    bool heard = wait([&] { return dark_events.load() == 1; });
    journal.Add(std::string("heard ") + (heard ? "1" : "0"));
    bool light = wait([&] {
      if (variant().find("\"light\"") == std::string::npos) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return variant().find("\"light\"") != std::string::npos;
    });
    journal.Add(std::string("kept light ") + (light ? "1" : "0"));
    app->dispatch().InvokeSync([] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr); });
    app->Quit();
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("shown 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("shape   Window shape extents:  120x100+0+0\n")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("variant _GTK_THEME_VARIANT(UTF8_STRING) = \"light\"\n")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("icon _NET_WM_ICON(CARDINAL) 3 2\n")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("heard 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("kept light 1")) << ::testing::PrintToString(lines);
}


// A change of the desktop's theme is handled on a task of the application's, which may start
// only once the loop has ended and the window is released: the window's listener then leaves the
// released window alone. The hook holds the change back until then.
TEST(GtkWindow, AThemeChangeHandledAfterTheWindowIsReleasedLeavesTheWindowAlone) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  std::promise<void> entered, released;
  std::shared_future<void> release = released.get_future().share();
  std::atomic<ApplicationEvent*> held{nullptr};
  app->Event().RegisterApplicationEventHook(events::kPlatformSystemThemeChanged, [&](const std::shared_ptr<ApplicationEvent>& e) {
    ApplicationEvent* none = nullptr;
    if (!held.compare_exchange_strong(none, e.get())) return;
    entered.set_value();
    (void)release.wait_for(std::chrono::seconds(30));
  });
  WebviewWindowOptions wo;
  wo.Title = "theme-late-" + std::to_string(::getpid());
  wo.HTML = "<!doctype html><p>theme</p>";
  wo.Windows.Theme = 2;
  auto w = app->window_manager().NewWithOptions(wo);
  // Registered after the window's listener, which is started before this one: once this one
  // hears the held change, the window's is under way, and the application waits for it.
  std::promise<void> delivered;
  app->Event().OnApplicationEvent(events::kPlatformSystemThemeChanged, [&](const std::shared_ptr<ApplicationEvent>& e) {
    if (e.get() == held.load()) delivered.set_value();
  });
  std::future<void> heard = entered.get_future();
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    for (int i = 0; i < 1000 && !(app->Running() && w->IsVisible()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto prefer_dark = [&](gboolean dark) {
      app->dispatch().InvokeSync([dark] { g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr); });
    };
    prefer_dark(TRUE);
    journal.Add(std::string("held ") + (heard.wait_for(std::chrono::seconds(10)) == std::future_status::ready ? "1" : "0"));
    prefer_dark(FALSE);
    app->Quit();
  }));
  // The loop has ended; the window and its platform half go before the change is let through.
  w.reset();
  journal.Add("windows " + std::to_string(app->window_manager().GetAll().size()));
  released.set_value();
  journal.Add(std::string("delivered ") + (delivered.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready ? "1" : "0"));
  app.reset();
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("held 1")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("windows 0")) << ::testing::PrintToString(lines);
  EXPECT_TRUE(journal.Has("delivered 1")) << ::testing::PrintToString(lines);
}

// A lease's commit on a window: its regions, at its sample's geometry, with revision `revision`.
EmbeddedChromeCommit ChromeCommit(const EmbeddedChromeSample& s, uint64_t revision, ChromeRect hud) {
  EmbeddedChromeCommit c;
  c.OwnerEpoch = s.OwnerEpoch;
  c.DocumentEpoch = s.DocumentEpoch;
  c.GeometryEpoch = 1;
  c.ChromeRevision = revision;
  c.Sample = s;
  c.Regions.push_back({"hud", "hud", "reserved", hud, hud});
  return c;
}

// A window whose web view is composition-hosted lends its chrome: the window's own pointer events
// (real X clicks) reach the page straight while no lease is held; under a lease whose layout is
// live, a click on the chrome's region reaches the page through the lease and one beside it is
// the native pane's (the page sees nothing) until the lease's caller binds a recovery gesture;
// released, the window's clicks reach the page again.
// A windowed web view refuses a lease at the sample stage, naming the controller.
TEST(GtkWindow, AComposedWindowLendsItsChromeAndRoutesItsClicksIntoTheLease) {
  Journal journal;
  std::mutex lines_mu;
  std::vector<std::string> mouse_lines;
  SetManagerDiagnosticSink([&](const std::string& line) {
    std::lock_guard lock(lines_mu);
    mouse_lines.push_back(line);
  });
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Windows.DisableQuitOnLastWindowClosed = true;
  std::atomic<int> presses{0}, releases{0};
  options.Windows.WebviewPreNavigationHook = [&](WebviewWindow& w) -> Result<WindowsDocumentHook> {
    WindowsDocumentHook hook;
    hook.Navigate = [](const std::string&, bool, uint64_t) { return true; };
    hook.Source = R"(for (const t of ['mousedown', 'mouseup']) addEventListener(t, e =>
  window.chrome.webview.postMessage(t + ':' + e.clientX + ',' + e.clientY));
addEventListener('dblclick', e => window.chrome.webview.postMessage('dblclick:' + e.clientX + ',' + e.clientY));
addEventListener('wheel', e => window.chrome.webview.postMessage('wheel:' + e.clientX + ',' + e.clientY + ':' + Math.sign(e.deltaY)));
addEventListener('DOMContentLoaded', () => window.chrome.webview.postMessage('ready'));)";
    hook.Message = [&, name = w.Name()](const std::string& message, const std::string&) {
      if (message.rfind("mousedown:", 0) == 0) ++presses;
      if (message.rfind("mouseup:", 0) == 0) ++releases;
      journal.Add(name + " " + message);
    };
    hook.Invalidate = [&, name = w.Name()] { journal.Add(name + " invalidated"); };
    return hook;
  };
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.Name = "composed";
  wo.Title = "composed-" + std::to_string(::getpid());
  wo.Width = 400;
  wo.Height = 300;
  wo.HTML = "<!doctype html><html><body style='margin:0'><p>chrome</p></body></html>";
  wo.Windows.WebView2CompositionHosting = true;
  // Apart, so that a click on one never falls on the other.
  wo.InitialPosition = 1;
  wo.X = wo.Y = 40;
  auto w = app->window_manager().NewWithOptions(wo);
  WebviewWindowOptions plain = wo;
  plain.Name = "windowed";
  plain.Title = "windowed-" + std::to_string(::getpid());
  plain.Windows.WebView2CompositionHosting = false;
  plain.X = 1000;
  plain.Y = 600;
  auto windowed = app->window_manager().NewWithOptions(plain);
  XTarget target(*app, *w);
  // A real click at a point of the window's client area, and the page's next press.
  auto click = [&](int x, int y) {
    int before = presses.load();
    std::string out = Shell("xdotool mousemove --window " + target.Id() + " " + std::to_string(x) + " " + std::to_string(y) +
                            " click 1 2>&1");
    if (!out.empty()) journal.Add("xdotool: " + out);
    return before;
  };
  auto pressed_after = [&](int before) {
    for (int i = 0; i < 1000 && presses.load() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return presses.load() > before;
  };
  auto mouse_line = [&](const std::string& part) {
    std::lock_guard lock(lines_mu);
    return std::any_of(mouse_lines.begin(), mouse_lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    struct Quit {
      App& app;
      ~Quit() { app.Quit(); }
    } quit{*app};
    if (!target.Focus() || !journal.WaitFor("composed ready") || !journal.WaitFor("windowed ready")) {
      journal.Add("never ready");
      return;
    }
    auto refused = windowed->AcquireEmbeddedChrome();
    if (!refused) {
      const auto* why = As<EmbeddedChromeAcquisitionError>(refused.error());
      journal.Add("windowed refused " + refused.error().Text() + " operation " + (why != nullptr ? why->Operation : "?") +
                  (Is(refused.error(), ErrEmbeddedCompositionUnsupported()) ? " unsupported" : ""));
    }
    // No lease: the window's click goes straight into the view.
    int before = click(300, 200);
    journal.Add(std::string("unleased press ") + (pressed_after(before) ? "seen" : "missing"));
    // A wheel notch toward the user: the view scrolls down at the pointer's client point.
    Shell("xdotool mousemove --window " + target.Id() + " 120 90 click 5 2>&1");
    journal.Add(std::string("wheel ") + (journal.WaitFor("composed wheel:120,90:1") ? "seen" : "missing"));

    auto got = w->AcquireEmbeddedChrome();
    if (!got) {
      journal.Add("lease refused " + got.error().Text());
      return;
    }
    auto lease = std::dynamic_pointer_cast<UIEmbeddedChromeLease>(*got);
    auto [sample, sampled] = lease->Sample();
    journal.Add(fmt::format("sample ready={} bounds={},{},{},{} client={},{} dpi>0={}", sample.Ready, sample.Bounds.Left,
                            sample.Bounds.Top, sample.Bounds.Right, sample.Bounds.Bottom, sample.ClientBounds.Right,
                            sample.ClientBounds.Bottom, sample.DPI > 0) +
                (sampled ? " error " + sampled->Text() : ""));
    auto twice = w->AcquireEmbeddedChrome();
    if (!twice) journal.Add(std::string("second ") + twice.error().Text() + (Is(twice.error(), ErrEmbeddedCompositionUnresolved()) ? " unresolved" : ""));
    auto [receipt, committed] = lease->Commit(ChromeCommit(sample, 1, {0, 0, 100, 80}));
    journal.Add("commit " + receipt.State + (committed ? " error " + committed->Text() : ""));
    std::string state = receipt.State;
    for (int i = 0; i < 1000 && state == "pending"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto [now, err] = lease->Receipt(receipt);
      state = err ? "error " + err->Text() : now.State;
    }
    journal.Add("settled " + state);

    // On the region: into the page through the lease.
    before = click(30, 40);
    journal.Add(std::string("leased press ") + (pressed_after(before) ? "seen" : "missing"));
    journal.Add(std::string("leased release ") + (journal.WaitFor("composed mouseup:30,40") ? "seen" : "missing"));
    // Beside it: the native pane's; the page's next press is the one on the region after it.
    click(300, 200);
    before = click(50, 60);
    journal.Add(std::string("after the miss ") + (pressed_after(before) ? "seen" : "missing"));
    // With a recovery gesture bound, a press beside the regions goes to the page through it (the
    // window in front: a press focuses the chrome), and ends with the button's release.
    std::atomic<int> recovered{0};
    journal.Add(std::string("bound ") + (lease->BindRecoveryInput([&] { ++recovered; }) ? "ok" : "failed"));
    if (!target.Focus()) journal.Add("not focused");
    int released = releases.load();
    before = click(300, 200);
    journal.Add(std::string("recovered press ") + (pressed_after(before) ? "seen" : "missing"));
    for (int i = 0; i < 1000 && releases.load() <= released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add(std::string("recovery release ") + (releases.load() > released ? "seen" : "missing"));
    journal.Add(std::string("recovery input ") + (recovered.load() > 0 ? "ran" : "never ran") +
                (lease->RecoveryGestureActive() ? " still active" : ""));

    journal.Add(std::string("close ") + (lease->Close() ? "ok" : "failed"));
    journal.Add(std::string("drained ") + (w->embeddedChromeDrained() ? "yes" : "no"));
    before = click(300, 200);
    journal.Add(std::string("released press ") + (pressed_after(before) ? "seen" : "missing"));
    // The window's own operations over its composition, without a lease.
    auto point = [](int32_t x, int32_t y) { return static_cast<intptr_t>((y << 16) | x); };
    released = releases.load();
    before = presses.load();
    bool routed = w->RouteEmbeddedChromeMouse(wm::kLButtonDown, wm::kMkLButton, point(70, 80)) &&
                  w->RouteEmbeddedChromeMouse(wm::kLButtonUp, 0, point(70, 80));
    journal.Add(std::string("routed ") + (routed && pressed_after(before) ? "seen" : "missing"));
    for (int i = 0; i < 1000 && releases.load() <= released; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A double click: two presses, the second a double one, and the page's double click.
    released = releases.load();
    Shell("xdotool mousemove --window " + target.Id() + " 90 100 click --repeat 2 --delay 40 1 2>&1");
    journal.Add(std::string("double click ") + (journal.WaitFor("composed dblclick:90,100") ? "seen" : "missing"));
    for (int i = 0; i < 1000 && releases.load() < released + 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add(std::string("transparent ") + (w->TransparentEmbeddedChrome() ? "ok" : "refused"));
    auto [windowed_sample, windowed_err] = windowed->SampleEmbeddedChrome();
    journal.Add(std::string("windowed sample ready=") + (windowed_sample.Ready ? "true" : "false") +
                (windowed_err ? " " + windowed_err->Text() : ""));
    journal.Add(std::string("windowed routed ") + (windowed->RouteEmbeddedChromeMouse(wm::kLButtonDown, wm::kMkLButton, point(5, 5)) ? "yes" : "no"));
    auto opaque = windowed->TransparentEmbeddedChrome();
    journal.Add("windowed transparent " + (opaque ? std::string("ok") : opaque.error().Text()));

    // A lease the window's close retires; the closed window lends nothing more.
    auto held = w->AcquireEmbeddedChrome();
    journal.Add(std::string("held ") + (held ? "leased" : held.error().Text()));
    w->Close();
    for (int i = 0; i < 1000 && !w->isDestroyed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add(std::string("destroyed ") + (w->isDestroyed() ? "yes" : "no"));
    if (held) {
      auto [gone, gone_err] = (*held)->Sample();
      journal.Add(std::string("held sample ") + (gone_err && Is(*gone_err, ErrEmbeddedCompositionStale()) ? "stale" : "live") +
                  (gone.Ready ? " ready" : ""));
    }
    journal.Add(std::string("drained after close ") + (w->embeddedChromeDrained() ? "yes" : "no"));
    auto after = w->AcquireEmbeddedChrome();
    if (!after) journal.Add("after close " + after.error().Text() + (Is(after.error(), ErrEmbeddedCompositionStale()) ? " stale" : ""));
  }));
  SetManagerDiagnosticSink(nullptr);
  auto lines = journal.Get();
  auto has = [&](const std::string& line) {
    EXPECT_TRUE(journal.Has(line)) << line << "\n" << ::testing::PrintToString(lines);
  };
  has("windowed refused dravo: embedded chrome acquire-sample/composition-unavailable operation controller unsupported");
  has("unleased press seen");
  has("composed mousedown:300,200");
  has("wheel seen");
  has("sample ready=true bounds=0,0,400,300 client=400,300 dpi>0=true");
  has("second dravo: embedded chrome acquire-owner/duplicate-lease unresolved");
  has("commit pending");
  has("settled completed");
  has("leased press seen");
  has("composed mousedown:30,40");
  has("leased release seen");
  has("after the miss seen");
  has("bound ok");
  has("recovered press seen");
  has("recovery release seen");
  has("recovery input ran");
  has("close ok");
  has("drained yes");
  has("released press seen");
  has("routed seen");
  has("double click seen");
  has("transparent ok");
  has("windowed sample ready=false embedded chrome: composition-unavailable/composition");
  has("windowed routed no");
  has("windowed transparent composition unavailable");
  has("held leased");
  has("destroyed yes");
  has("held sample stale");
  has("drained after close yes");
  has("after close dravo: embedded chrome acquire-owner/owner-closed stale");
  // The press beside the region never reached the page: the next press it saw was the one on the
  // region, and the one after the release came where it was clicked.
  std::vector<std::string> downs, ups;
  for (const auto& l : lines) {
    if (l.rfind("composed mousedown:", 0) == 0) downs.push_back(l.substr(std::strlen("composed mousedown:")));
    if (l.rfind("composed mouseup:", 0) == 0) ups.push_back(l.substr(std::strlen("composed mouseup:")));
  }
  const std::vector<std::string> clicked{"300,200", "30,40", "50,60", "300,200", "300,200", "70,80", "90,100", "90,100"};
  EXPECT_EQ(downs, clicked) << ::testing::PrintToString(lines);
  EXPECT_EQ(ups, clicked) << ::testing::PrintToString(lines);
  for (const auto& l : lines) EXPECT_NE(l.rfind("error ", 0), 0u) << l;
  // The leased clicks' trace: delivered on the region, the miss refused for want of a recovery
  // gesture.
  EXPECT_TRUE(mouse_line("message=201 reason=none")) << ::testing::PrintToString(mouse_lines);
  EXPECT_TRUE(mouse_line("webview-sent=true")) << ::testing::PrintToString(mouse_lines);
  EXPECT_TRUE(mouse_line("message=201 reason=map-absent")) << ::testing::PrintToString(mouse_lines);
}

// The application ends while a lease's commit waits for a frame that a hidden window never
// paints: the window's end closes the retained composition target (its fence ended, the fence's
// waiter done with the runtime) before the web view's runtime goes, so nothing reaches a runtime
// that is gone (the sanitizers would see it).
TEST(GtkWindow, AWindowEndingUnderAnUnpaintedCommitClosesItsTargetFirst) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.Windows.WebviewPreNavigationHook = [&](WebviewWindow&) -> Result<WindowsDocumentHook> {
    WindowsDocumentHook hook;
    hook.Navigate = [](const std::string&, bool, uint64_t) { return true; };
    hook.Source = "addEventListener('DOMContentLoaded', () => window.chrome.webview.postMessage('ready'));";
    hook.Message = [&](const std::string& message, const std::string&) { journal.Add(message); };
    hook.Invalidate = [] {};
    return hook;
  };
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.Title = "unpainted-" + std::to_string(::getpid());
  wo.Width = 300;
  wo.Height = 200;
  wo.HTML = "<!doctype html><p>unpainted</p>";
  wo.Windows.WebView2CompositionHosting = true;
  auto w = app->window_manager().NewWithOptions(wo);
  std::shared_ptr<EmbeddedChromeLease> kept;
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    struct Quit {
      App& app;
      ~Quit() { app.Quit(); }
    } quit{*app};
    if (!journal.WaitFor("ready")) return;
    w->Hide();
    auto got = w->AcquireEmbeddedChrome();
    if (!got) {
      journal.Add("refused " + got.error().Text());
      return;
    }
    kept = *got;
    auto [sample, sampled] = kept->Sample();
    auto [receipt, committed] = kept->Commit(ChromeCommit(sample, 1, {0, 0, 50, 50}));
    auto [now, err] = kept->Receipt(receipt);
    journal.Add("commit " + receipt.State + (committed ? " error " + committed->Text() : "") + ", then " + now.State +
                (err ? " error " + err->Text() : ""));
  }));
  auto lines = journal.Get();
  EXPECT_TRUE(journal.Has("commit pending, then pending")) << ::testing::PrintToString(lines);
  // The shutdown's close of the window finds its chrome still settling, and says so.
  for (const auto& l : lines) {
    if (l != "error dravo: original resource drain unresolved") {
      EXPECT_NE(l.rfind("error ", 0), 0u) << l;
    }
  }
  // The loop has ended: the lease's caller learns it, and nothing waits on the runtime.
  auto [after, after_err] = kept ? kept->Sample() : std::pair<EmbeddedChromeSample, std::optional<Error>>{};
  EXPECT_TRUE(after_err.has_value());
  EXPECT_FALSE(after.Ready);
  kept.reset();
  w.reset();
  app.reset();
}

TEST(GtkWindow, TheDesktopsFontResolutionSetsTheDPIAndAChangeIsRaisedOnce) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.Title = "dpi-" + std::to_string(::getpid());
  wo.HTML = "<!doctype html><p>dpi</p>";
  auto w = app->window_manager().NewWithOptions(wo);
  std::atomic<int> changes{0};
  w->OnWindowEvent(events::kWindowDPIChanged, [&](WindowEvent&) { ++changes; });
  auto dpi = [&] { return app->dispatch().InvokeSyncWithResult<uint32_t>([&] { return GtkWindowDPI(w->NativeWindow()).first; }); };
  // Xft.dpi as GTK takes it, in 1024ths of a dot per inch.
  auto set_xft_dpi = [&](int value) { app->dispatch().InvokeSync([value] { g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", value, nullptr); }); };
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    for (int i = 0; i < 1000 && !(app->Running() && w->IsVisible()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_xft_dpi(96 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int before = changes.load();
    journal.Add("at 96: " + std::to_string(dpi()));
    set_xft_dpi(144 * 1024);
    for (int i = 0; i < 500 && changes.load() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    journal.Add("at 144: " + std::to_string(dpi()));
    // The same resolution again is no change.
    set_xft_dpi(144 * 1024);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    journal.Add("changes " + std::to_string(changes.load() - before));
    set_xft_dpi(96 * 1024);
    app->Quit();
  }));
  auto lines = journal.Get();
  for (const char* line : {"at 96: 96", "at 144: 144", "changes 1"}) EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
}

TEST(GtkWindow, AWindowOutOfTheTableStillGetsItsOwnEventsAndADestroyedOneNone) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  WebviewWindowOptions wo;
  wo.HTML = "<!doctype html><p>events</p>";
  wo.Title = "gone-" + std::to_string(::getpid());
  auto gone = app->window_manager().NewWithOptions(wo);
  wo.Title = "kept-" + std::to_string(::getpid());
  auto kept = app->window_manager().NewWithOptions(wo);
  std::atomic<int> gone_hides{0}, kept_hides{0};
  gone->OnWindowEvent(events::kPlatformWindowHide, [&](WindowEvent&) { ++gone_hides; });
  kept->OnWindowEvent(events::kPlatformWindowHide, [&](WindowEvent&) { ++kept_hides; });
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    for (int i = 0; i < 1000 && !(app->Running() && gone->IsVisible() && kept->IsVisible()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One stays in the table but is destroyed: its GTK window's signals raise nothing for it.
    // The other leaves the table but stays open: its own signals still reach it.
    app->window_manager().Remove(kept->ID());
    int gone_before = 0, kept_before = 0;
    app->dispatch().InvokeSync([&] {
      gone_before = gone_hides.load();
      kept_before = kept_hides.load();
      gone->markAsDestroyed();
      gtk_widget_hide(GTK_WIDGET(gone->NativeWindow()));
      gtk_widget_hide(GTK_WIDGET(kept->NativeWindow()));
    });
    for (int i = 0; i < 500 && kept_hides.load() == kept_before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    journal.Add(std::string("kept raised: ") + (kept_hides.load() > kept_before ? "yes" : "no") + ", gone raised: " + (gone_hides.load() > gone_before ? "yes" : "no"));
    app->Quit();
  }));
  EXPECT_TRUE(journal.Has("kept raised: yes, gone raised: no")) << ::testing::PrintToString(journal.Get());
}

// A window moved just before its application quits arms its move debouncer on the
// application's clock. The program keeps the window past the application, as the host manager
// keeps its main window: its closing hook refuses the close, and the program holds it. Once Run
// has returned, no timer of the window's is left to fire into the application after it is gone,
// and the window can be let go after it. Each round a fresh application.
TEST(GtkWindow, AWindowMovedAsItsApplicationQuitsLeavesNoTimerBehindIt) {
  for (int round = 0; round < 3; ++round) {
    Journal journal;
    Options options;
    options.ErrorHandler = journal.Errors();
    FakeClock clock;
    AppDeps deps = GtkDeps();
    deps.clock = &clock;
    auto app = App::Make(options, std::move(deps));
    WebviewWindowOptions wo;
    wo.HTML = "<!doctype html><p>moved</p>";
    wo.Title = "moved-" + std::to_string(::getpid()) + "-" + std::to_string(round);
    auto w = app->window_manager().NewWithOptions(wo);
    w->RegisterHook(events::kWindowClosing, [](WindowEvent& e) { e.Cancel(); });
    XTarget target(*app, *w);
    ASSERT_TRUE(RunDriven(*app, journal, [&] {
      journal.Add(std::string("mapped ") + (target.WaitMapped() ? "1" : "0"));
      app->dispatch().InvokeSync([&] {
        int x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w->NativeWindow()), &x, &y);
        gtk_window_move(GTK_WINDOW(w->NativeWindow()), x + 40, y + 30);
      });
      // The window manager's configure events arm the debouncer (its placement's already, the
      // move's again); the quit follows at once.
      journal.Add(std::string("armed ") + (clock.WaitForTimers(1) ? "1" : "0"));
      app->Quit();
    }));
    journal.Add("pending after the run " + std::to_string(clock.PendingTimers()));
    auto lines = journal.Get();
    for (const std::string line : {"mapped 1", "armed 1", "pending after the run 0"}) {
      EXPECT_TRUE(journal.Has(line)) << "round " << round << ": " << line << " " << ::testing::PrintToString(lines);
    }
    ASSERT_EQ(clock.PendingTimers(), 0u) << "round " << round << ": the window's timers outlive its application";
    app.reset();
    clock.Advance(std::chrono::seconds(1));
    w.reset();
  }
}

// The menu item with this label under a widget, through containers and submenus.
GtkWidget* FindMenuItem(GtkWidget* widget, const std::string& label) {
  if (GTK_IS_MENU_ITEM(widget)) {
    const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
    if (text != nullptr && label == text) return widget;
    if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget))) {
      if (GtkWidget* found = FindMenuItem(sub, label)) return found;
    }
  }
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = FindMenuItem(GTK_WIDGET(c->data), label);
  g_list_free(children);
  return found;
}

// A file dialog up on the display, as the UI thread sees it (through the dispatch the dialog's
// own loop still runs).
struct ShownDialog {
  bool over_owner = false;  // transient for the window that asked for it
  bool entry = false;       // its focus is a text entry
  std::string text;         // that entry's text
};
std::optional<ShownDialog> ActiveFileDialog(App& app, const std::string& title, void* owner) {
  return app.dispatch().InvokeSyncWithResult<std::optional<ShownDialog>>([&]() -> std::optional<ShownDialog> {
    std::optional<ShownDialog> found;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) {
      GtkWindow* w = GTK_WINDOW(t->data);
      const char* name = gtk_window_get_title(w);
      if (!GTK_IS_FILE_CHOOSER_DIALOG(w) || name == nullptr || title != name || !gtk_widget_get_mapped(GTK_WIDGET(w)) ||
          !gtk_window_is_active(w)) {
        continue;
      }
      found.emplace();
      found->over_owner = owner != nullptr && gtk_window_get_transient_for(w) == GTK_WINDOW(owner);
      GtkWidget* focus = gtk_window_get_focus(w);
      if (focus != nullptr && GTK_IS_ENTRY(focus) && gtk_widget_is_visible(focus)) {
        found->entry = true;
        found->text = gtk_entry_get_text(GTK_ENTRY(focus));
      }
    }
    g_list_free(tops);
    return found;
  });
}

// A page's open and save calls show the program's GTK file dialog over the page's window: a path
// typed and Enter answer the path (the save dialog adding its first filter's extension); Escape
// answers the cancellation.
TEST(GtkWindow, APagesFileDialogsAnswerWhatIsTypedAndEscapeCancels) {
  Journal journal;
  App* app_ptr = nullptr;
  const std::string pid = std::to_string(::getpid());
  const std::string dir = (std::filesystem::path(::testing::TempDir()) / ("page-files-" + pid)).lexically_normal().string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.txt") << "a";
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) {
    journal.Add(message);
    if (message.rfind("done ", 0) == 0) app_ptr->Quit();
  };
  options.Assets.Handler = [&](webview::Request& r) {
    std::string url = r.URL().value_or("");
    if (!url.ends_with("/index.html")) {
      r.Response().WriteHeader(404);
      return;
    }
    WritePage(r, "<!doctype html><body><script>const dir = " + json::Encode(json::Value(dir), {}) + ", pid = '" + pid + "';" + R"(
const dialog = (method, args) => fetch('/dravo/runtime', {method: 'POST', body: JSON.stringify({object: 5, method, args})})
  .then(async (r) => r.status + ' ' + (await r.text()));
(async () => {
  const out = [];
  out.push(await dialog(4, {Title: 'open-' + pid, Directory: dir}));
  out.push(await dialog(5, {Title: 'save-' + pid, Directory: dir, Filename: 'out', Filters: [{DisplayName: 'Images', Pattern: '*.png;*.jpg'}]}));
  out.push(await dialog(4, {Title: 'cancel-' + pid, Directory: dir}));
  window.chrome.webview.postMessage('done ' + JSON.stringify(out));
})().catch((e) => window.chrome.webview.postMessage('done failed: ' + e));
</script></body>)");
  };
  AppDeps deps = GtkDeps();
  deps.file_dialog = GtkFileDialogs();
  auto app = App::Make(options, std::move(deps));
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "files";
  wo.URL = "/index.html";
  auto window = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    // Waits until the dialog is up and active and `ready` holds, activating it while it waits.
    auto reach = [&](const std::string& title, const std::function<bool(const ShownDialog&)>& ready) {
      void* owner = nullptr;
      bool reached = AwaitCondition([&] {
        app->dispatch().InvokeSync([&] { owner = window->NativeWindow(); });
        auto shown = ActiveFileDialog(*app, title, owner);
        if (!shown) Shell("xdotool search --name '^" + title + "$' windowactivate 2>&1");
        return shown && ready(*shown);
      });
      if (!reached) journal.Add(title + " never ready");
      auto shown = ActiveFileDialog(*app, title, owner);
      if (shown && !shown->over_owner) journal.Add(title + " not over its window");
    };
    const std::string path = dir + "/a.txt";
    reach("open-" + pid, [](const ShownDialog&) { return true; });
    // The location entry takes the focus, then holds the whole path before it is chosen.
    Shell("xdotool key --clearmodifiers ctrl+l");
    reach("open-" + pid, [](const ShownDialog& d) { return d.entry; });
    Shell("xdotool type --delay 20 '" + path + "'");
    reach("open-" + pid, [&](const ShownDialog& d) { return d.entry && d.text == path; });
    Shell("xdotool key Return");
    // The name entry has the focus and the suggested name; another name is typed over it.
    reach("save-" + pid, [](const ShownDialog& d) { return d.entry && d.text == "out"; });
    Shell("xdotool key --clearmodifiers ctrl+a");
    Shell("xdotool type --delay 20 'renamed'");
    reach("save-" + pid, [](const ShownDialog& d) { return d.entry && d.text == "renamed"; });
    Shell("xdotool key Return");
    reach("cancel-" + pid, [](const ShownDialog&) { return true; });
    Shell("xdotool key Escape");
  }));
  auto lines = journal.Get();
  const std::string want = "done " + json::Encode(json::Value(json::Array{
                                          json::Value("200 " + dir + "/a.txt"), json::Value("200 " + dir + "/renamed.png"),
                                          json::Value("422 Invalid dialog call: Dialog.OpenFile failed, error getting selection: cancelled by user")}),
                                      {});
  EXPECT_TRUE(journal.Has(want)) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
}

// The zoom operations on a loaded page, each from a factor set on the web view itself and read
// back from it: the factor never goes below 1.0, zooming moves it by 0.05 (out stops at 1.0) and
// "Zoom" does nothing. A window whose web view never came reads -1 and its zoom does nothing.
TEST(GtkWindow, TheZoomOperationsStepTheViewsOwnFactorAndNeverGoBelowOne) {
  // The web view inside the window, as GTK holds it.
  auto view_of = [](GtkWidget* widget) {
    const GType web_view = g_type_from_name("WebKitWebView");
    std::function<GtkWidget*(GtkWidget*)> find = [&](GtkWidget* w) -> GtkWidget* {
      if (w == nullptr) return nullptr;
      if (web_view != 0 && G_TYPE_CHECK_INSTANCE_TYPE(w, web_view)) return w;
      if (!GTK_IS_CONTAINER(w)) return nullptr;
      GList* children = gtk_container_get_children(GTK_CONTAINER(w));
      GtkWidget* found = nullptr;
      for (GList* c = children; c != nullptr && found == nullptr; c = c->next) found = find(GTK_WIDGET(c->data));
      g_list_free(children);
      return found;
    };
    return find(widget);
  };
  Journal journal;
  App* app_ptr = nullptr;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  std::promise<void> loaded;
  std::atomic<bool> once{false};
  options.RawMessageHandler = [&](Window&, const std::string& message, const OriginInfo&) {
    if (message == "loaded" && !once.exchange(true)) loaded.set_value();
  };
  auto app = App::Make(options, GtkDeps());
  app_ptr = app.get();
  WebviewWindowOptions wo;
  wo.Title = "zoom";
  wo.HTML = "<!doctype html><html><body><script>window.chrome.webview.postMessage('loaded');</script></body></html>";
  auto w = app->window_manager().NewWithOptions(wo);
  struct Row {
    const char* op;
    double from, arg, want;
  } rows[] = {
      {"set", 1.0, 0.5, 1.0},   {"set", 2.0, 0.99, 1.0},  {"set", 2.0, 1.0, 1.0},  {"set", 1.0, 3.7, 3.7},
      {"set", 2.0, std::nan(""), 1.0},
      {"in", 1.0, 0, 1.05},     {"in", 2.0, 0, 2.05},     {"in", 0.5, 0, 1.0},
      {"out", 1.04, 0, 1.0},    {"out", 1.05, 0, 1.0},    {"out", 1.07, 0, 1.02},  {"out", 2.0, 0, 1.95},
      {"out", 1.0, 0, 1.0},     {"out", 0.5, 0, 1.0},
      {"reset", 2.5, 0, 1.0},   {"zoom", 1.3, 0, 1.3},
  };
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    if (loaded.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      journal.Add("never loaded");
      app_ptr->Quit();
      return;
    }
    auto view_zoom = [&](std::optional<double> set) {
      double level = -2;
      app_ptr->dispatch().InvokeSync([&] {
        GtkWidget* view = view_of(static_cast<GtkWidget*>(w->NativeWindow()));
        if (view == nullptr) return;
        if (set) g_object_set(view, "zoom-level", *set, nullptr);
        g_object_get(view, "zoom-level", &level, nullptr);
      });
      return level;
    };
    for (const Row& row : rows) {
      const std::string name = fmt::format("{} from {} with {}", row.op, row.from, row.arg);
      view_zoom(row.from);
      // The factor read is the view's own, whoever set it.
      if (w->GetZoom() != row.from) journal.Add(fmt::format("{}: read {} before", name, w->GetZoom()));
      const std::string op = row.op;
      if (op == "set") w->SetZoom(row.arg);
      if (op == "in") w->ZoomIn();
      if (op == "out") w->ZoomOut();
      if (op == "reset") w->ZoomReset();
      if (op == "zoom") w->Zoom();
      const double now = view_zoom(std::nullopt);
      if (std::abs(now - row.want) > 1e-12 || w->GetZoom() != now) {
        journal.Add(fmt::format("{}: view {} read {}, want {}", name, now, w->GetZoom(), row.want));
      }
    }
    // "Zoom" leaves the window as it was: it is not maximised a while later.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (w->IsMaximised()) journal.Add("zoom maximised the window");
    app_ptr->Quit();
  }));
  EXPECT_EQ(journal.Get(), std::vector<std::string>{});

  // A window refused its document keeps no web view: -1, and zooming changes nothing.
  Journal bare_journal;
  Options bare;
  bare.ErrorHandler = [&](const Error&) {};
  bare.Windows.WebviewPreNavigationHook = [](WebviewWindow&) -> Result<WindowsDocumentHook> {
    return Fail(Error::New("no document for this window"));
  };
  auto bare_app = App::Make(bare, GtkDeps());
  WebviewWindowOptions bo;
  bo.Title = "zoom without a view";
  bo.HTML = "<!doctype html><html><body></body></html>";
  auto none = bare_app->window_manager().NewWithOptions(bo);
  std::vector<double> read;
  ASSERT_TRUE(RunDriven(*bare_app, bare_journal, [&] {
    for (int i = 0; i < 2000 && !none->NativeWindow(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    read.push_back(none->GetZoom());
    none->SetZoom(2.0);
    read.push_back(none->GetZoom());
    none->ZoomIn();
    none->ZoomOut();
    none->ZoomReset();
    read.push_back(none->GetZoom());
    bare_app->Quit();
  }));
  EXPECT_EQ(read, (std::vector<double>{-1, -1, -1}));
}

// The updater host's window on a real page: its HTML gets the event shim, the page's bare event
// names reach the host's listeners, the host's events reach the page, and the host's quit ends
// the run. The page gives the shim the bridge the page runtime would (`window._dravo.invoke`).
TEST(GtkWindow, TheUpdaterHostsWindowSpeaksThroughTheEventShimAndItsQuitEndsTheRun) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.ErrorsButStartupSteps();
  auto app = App::Make(options, GtkDeps());
  updaterHost& host = app->Updater();
  std::optional<updaterWindowHandle> handle;
  std::mutex handle_mu;
  auto stop_ready = host.OnEvent("updater-ready", [&](const std::any& data) {
    journal.Add(std::string("ready, data ") + (data.has_value() ? "some" : "none"));
    std::lock_guard lock(handle_mu);
    if (handle) handle->EmitEvent("updater-progress", {std::any(std::string("50%"))});
  });
  auto stop_heard = host.OnEvent("updater-heard", [&](const std::any&) {
    journal.Add("the page heard the host");
    host.Quit();
  });
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::lock_guard lock(handle_mu);
    handle.emplace(host.OpenWindow("updater", 360, 200, true, false, true, R"(<!doctype html><body><script>
window._dravo.invoke = (m) => window.chrome.webview.postMessage(m);
window.dravo.Events.On('updater-progress', () => window.dravo.Events.Emit('updater-heard'));
setTimeout(() => window.dravo.Events.Emit('updater-ready'), 50);
</script></body>)"));
  }));
  stop_ready();
  stop_heard();
  auto lines = journal.Get();
  EXPECT_EQ(lines, (std::vector<std::string>{"ready, data none", "the page heard the host"})) << ::testing::PrintToString(lines);
}

TEST(GtkWindow, AMenuBarItemAndAContextMenuItemChosenRunTheirClicks) {
  Journal journal;
  Options options;
  options.ErrorHandler = journal.Errors();
  auto app = App::Make(options, GtkDeps());
  auto bar = Menu::NewMenu();
  auto file = bar->AddSubmenu("File");
  auto open = file->Add("Open");
  open->OnClick([&](const ClickContext& c) { journal.Add("clicked " + c.clicked_menu_item->Label()); });
  auto check = file->AddCheckbox("Wrap", false);
  check->OnClick([&](const ClickContext& c) { journal.Add(std::string("wrap ") + (c.menu_item_is_checked.value_or(false) ? "on" : "off")); });
  auto context = Menu::NewMenu();
  context->Add("Inspect")->OnClick([&](const ClickContext& c) { journal.Add("context " + c.context_menu_data.value_or("none")); });
  app->ContextMenus().Add("page", context);
  WebviewWindowOptions wo;
  wo.Title = "menu-" + std::to_string(::getpid());
  wo.HTML = "<!doctype html><html><body>menus</body></html>";
  wo.Windows.Menu = bar;
  auto w = app->window_manager().NewWithOptions(wo);
  ASSERT_TRUE(RunDriven(*app, journal, [&] {
    auto wait = [&](const std::function<bool()>& done) {
      for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return done();
    };
    bool shown = wait([&] { return app->Running() && w->IsVisible(); });
    journal.Add(std::string("shown ") + (shown ? "1" : "0"));
    // Each entry is chosen the way a click on it is handled: the menu shell activates the item
    // and closes.
    auto choose = [&](const std::string& label) {
      return app->dispatch().InvokeSyncWithResult<bool>([&] {
        GtkWidget* item = nullptr;
        GList* tops = gtk_window_list_toplevels();
        for (GList* t = tops; t != nullptr && item == nullptr; t = t->next) item = FindMenuItem(GTK_WIDGET(t->data), label);
        g_list_free(tops);
        if (item == nullptr) return false;
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(gtk_widget_get_parent(item)), item, TRUE);
        return true;
      });
    };
    journal.Add(std::string("found Open ") + (choose("Open") ? "1" : "0"));
    journal.Add(std::string("menu bar ") + (wait([&] { return journal.Has("clicked Open"); }) ? "1" : "0"));
    journal.Add(std::string("found Wrap ") + (choose("Wrap") ? "1" : "0"));
    journal.Add(std::string("check ") + (wait([&] { return journal.Has("wrap on"); }) ? "1" : "0"));
    journal.Add(std::string("marked ") + (check->Checked() ? "1" : "0"));
    bool native_mark = app->dispatch().InvokeSyncWithResult<bool>([&] {
      GList* tops = gtk_window_list_toplevels();
      GtkWidget* item = nullptr;
      for (GList* t = tops; t != nullptr && item == nullptr; t = t->next) item = FindMenuItem(GTK_WIDGET(t->data), "Wrap");
      g_list_free(tops);
      return item != nullptr && GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
    });
    journal.Add(std::string("native mark ") + (native_mark ? "1" : "0"));
    // The context menu stays up on the UI thread until it is chosen from.
    std::thread opener([&] { w->OpenContextMenu(ContextMenuData{.Id = "page", .X = 30, .Y = 40, .Data = "node-7"}); });
    bool chosen = wait([&] { return choose("Inspect"); });
    journal.Add(std::string("found Inspect ") + (chosen ? "1" : "0"));
    opener.join();
    wait([&] { return journal.Has("context node-7"); });
    journal.Add(std::string("context ") + (journal.Has("context node-7") ? "1" : "0"));
    // An item renamed from this thread changes its native entry on the UI thread.
    struct Watch {
      App* app;
      Journal* journal;
    } watch{app.get(), &journal};
    app->dispatch().InvokeSync([&] {
      GList* tops = gtk_window_list_toplevels();
      GtkWidget* item = nullptr;
      for (GList* t = tops; t != nullptr && item == nullptr; t = t->next) item = FindMenuItem(GTK_WIDGET(t->data), "Open");
      g_list_free(tops);
      if (item == nullptr) return;
      g_signal_connect(item, "notify::label", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer p) {
        auto* w = static_cast<Watch*>(p);
        w->journal->Add(std::string("relabelled on the UI thread ") + (w->app->dispatch().platform()->isOnMainThread() ? "1" : "0"));
      }), &watch);
    });
    open->SetLabel("Open file");
    journal.Add(std::string("relabelled ") + (wait([&] { return app->dispatch().InvokeSyncWithResult<bool>([&] {
      GList* tops = gtk_window_list_toplevels();
      GtkWidget* item = nullptr;
      for (GList* t = tops; t != nullptr && item == nullptr; t = t->next) item = FindMenuItem(GTK_WIDGET(t->data), "Open file");
      g_list_free(tops);
      return item != nullptr;
    }); }) ? "1" : "0"));
    app->Quit();
  }));
  auto lines = journal.Get();
  EXPECT_FALSE(journal.Has("relabelled on the UI thread 0")) << ::testing::PrintToString(lines);
  for (const char* line : {"shown 1", "found Open 1", "menu bar 1", "found Wrap 1", "check 1", "marked 1", "native mark 1", "found Inspect 1", "context 1",
                           "relabelled 1", "relabelled on the UI thread 1"}) {
    EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  }
}


// Whether the item with this label is on screen, from the UI thread.
bool ItemMapped(App& app, const std::string& label) {
  return app.dispatch().InvokeSyncWithResult<bool>([&] {
    GtkWidget* item = nullptr;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr && item == nullptr; t = t->next) item = FindMenuItem(GTK_WIDGET(t->data), label);
    g_list_free(tops);
    return item != nullptr && gtk_widget_get_mapped(item);
  });
}

// A window with a context menu "page" holding "Inspect".
struct ContextMenuScene {
  Journal journal;
  std::unique_ptr<App> app;
  std::shared_ptr<WebviewWindow> window;

  explicit ContextMenuScene(const std::string& title) {
    Options options;
    options.ErrorHandler = journal.Errors();
    app = App::Make(options, GtkDeps());
    auto context = Menu::NewMenu();
    context->Add("Inspect")->OnClick([this](const ClickContext&) { journal.Add("inspected"); });
    app->ContextMenus().Add("page", context);
    WebviewWindowOptions wo;
    wo.Title = title + "-" + std::to_string(::getpid());
    wo.HTML = "<!doctype html><html><body>context</body></html>";
    window = app->window_manager().NewWithOptions(wo);
  }
  bool WaitShown() {
    for (int i = 0; i < 1000; ++i) {
      if (app->Running() && window->IsVisible()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void Open() { window->OpenContextMenu(ContextMenuData{.Id = "page", .X = 30, .Y = 40, .Data = "n"}); }
};

TEST(GtkWindow, AContextMenuThatCannotTakeThePointerReturnsAtOnce) {
  ContextMenuScene scene("grabbed");
  Journal& journal = scene.journal;
  ASSERT_TRUE(RunDriven(*scene.app, journal, [&] {
    journal.Add(std::string("shown ") + (scene.WaitShown() ? "1" : "0"));
    // Another client holds the pointer, as a window manager or another program's menu may:
    // GTK cannot take it and takes the menu down at once, so there is nothing to wait for.
    webview::OtherClientPointerGrab other;
    journal.Add(std::string("other grabbed ") + (other.held() ? "1" : "0"));
    scene.Open();
    journal.Add("returned");
    scene.app->Quit();
  }));
  auto lines = journal.Get();
  for (const char* line : {"shown 1", "other grabbed 1", "returned"}) EXPECT_TRUE(journal.Has(line)) << line << " " << ::testing::PrintToString(lines);
  EXPECT_FALSE(journal.Has("inspected")) << ::testing::PrintToString(lines);
}

// A context menu stays up in a loop of its own; what ends the application or the window while
// it is up closes it, and the call that opened it returns.
TEST(GtkWindow, QuittingOrClosingTheWindowWithItsContextMenuUpClosesTheMenu) {
  for (const std::string how : {"quit", "close"}) {
    ContextMenuScene scene("open-" + how);
    Journal& journal = scene.journal;
    ASSERT_TRUE(RunDriven(*scene.app, journal, [&] {
      journal.Add(std::string("shown ") + (scene.WaitShown() ? "1" : "0"));
      std::thread opener([&] {
        scene.Open();
        journal.Add("opener returned");
      });
      bool up = false;
      for (int i = 0; i < 1000 && !up; ++i) {
        up = ItemMapped(*scene.app, "Inspect");
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      journal.Add(std::string("menu up ") + (up ? "1" : "0"));
      if (how == "close") {
        scene.window->Close();
        for (int i = 0; i < 1000 && !journal.Has("opener returned"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        journal.Add(std::string("returned before quit ") + (journal.Has("opener returned") ? "1" : "0"));
      }
      scene.app->Quit();
      opener.join();
    }));
    auto lines = journal.Get();
    std::vector<std::string> want = {"shown 1", "menu up 1", "opener returned"};
    if (how == "close") want.push_back("returned before quit 1");
    for (const auto& line : want) EXPECT_TRUE(journal.Has(line)) << how << ": " << line << " " << ::testing::PrintToString(lines);
    EXPECT_FALSE(journal.Has("inspected")) << how << " " << ::testing::PrintToString(lines);
    EXPECT_FALSE(journal.Has("watchdog: quit after 60 s")) << how;
  }
}

}  // namespace
}  // namespace kiv::shell::application
