// UI-thread dispatch over the GTK3 loop, the clipboard and global shortcuts, under an Xvfb of this
// test binary, with xclip, xdotool and a display connection of the test's own as the other
// clients. The loop runs on the test's main thread, as a program's does.
#include "shell/application/platform_posix.h"

#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "shell/application/app.h"
#include "shell/application/clipboard_posix.h"
#include "shell/application/dialog_posix.h"
#include "shell/application/global_shortcut_posix.h"
#include "shell/webview/display_testing.h"
#include "platform/console/login_bus_testing.h"
#include "platform/desktop/xvfb_testing.h"

// GDK's X11 calls, after the project's headers: Xlib's macros would rename their names.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#undef Status
#undef Bool
#undef None

namespace kiv::shell::application {
namespace {

// One X display for the binary, the web view tests' own (Xvfb, openbox, GTK set up there).
[[maybe_unused]] auto* const kDisplay = ::testing::AddGlobalTestEnvironment(new webview::TestDisplayEnvironment([] {
  // The file chooser keeps its settings in memory and reads local files only: the tests have
  // no session bus for dconf or the virtual file system.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);
}));
// A test stuck past this ends the program with its name rather than running into ctest's limit.
[[maybe_unused]] const bool kDeadlines = (webview::AddDeadlinePerTest(std::chrono::seconds(120)), true);

AppDeps GtkDeps() {
  AppDeps deps;
  deps.platform = GtkPlatform();
  return deps;
}

// On the UI thread: runs a nested loop until the shown `dialog` is destroyed. After 5 s the test
// destroys it itself and answers true: it gave up on it.
bool RunUntilClosed(GtkWidget* dialog) {
  struct Wait {
    GtkWidget* dialog;
    bool closed = false, gave_up = false;
  } wait{dialog};
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer w) { static_cast<Wait*>(w)->closed = true; }),
                   &wait);
  const guint timer = g_timeout_add(
      5000, +[](gpointer data) -> gboolean {
        auto* w = static_cast<Wait*>(data);
        w->gave_up = true;
        gtk_widget_destroy(w->dialog);
        return G_SOURCE_REMOVE;
      },
      &wait);
  while (!wait.closed) g_main_context_iteration(nullptr, TRUE);
  if (!wait.gave_up) g_source_remove(timer);
  return wait.gave_up;
}

TEST(GtkLoop, OffThreadCallsRunOnTheLoopInIdOrderAndQuitEndsTheRun) {
  Options options;
  std::vector<std::string> post;
  options.PostShutdown = [&] { post.push_back("post shutdown"); };
  auto app = App::Make(options, GtkDeps());
  std::thread::id main_thread = std::this_thread::get_id();
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::vector<int> order;
    sync::Signal gate, entered;
    app->dispatch().InvokeAsync([&] {
      entered.Fire();
      (void)gate.Wait(Context::Background());
    });
    (void)entered.Wait(Context::Background());
    for (int i = 0; i < 3; ++i) app->dispatch().InvokeAsync([&, i] { order.push_back(i); });
    gate.Fire();
    bool on_main = app->dispatch().InvokeSyncWithResult<bool>([&] { return std::this_thread::get_id() == main_thread; });
    int settled = 0;
    Status st = app->dispatch().InvokeSyncWithContext(Context::Background(), [&]() -> Status {
      ++settled;
      return Ok();
    });
    app->Quit();
    return std::make_tuple(order, on_main, settled, st.has_value());
  });
  Status run = app->Run();
  ASSERT_TRUE(run);
  auto [order, on_main, settled, st_ok] = other.get();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(on_main);
  EXPECT_EQ(settled, 1);
  EXPECT_TRUE(st_ok);
  EXPECT_EQ(post, std::vector<std::string>{"post shutdown"});
  EXPECT_TRUE(app->dispatch().LoopEnded());
}

// A SIGTERM, as the session's end sends it, ends the run through the shutdown instead of
// ending the process.
TEST(GtkLoop, TheSessionsEndRunsTheShutdownAndEndsTheRun) {
  Options options;
  std::vector<std::string> steps;
  options.OnShutdown = [&] { steps.push_back("on shutdown"); };
  options.PostShutdown = [&] { steps.push_back("post shutdown"); };
  auto app = App::Make(options, GtkDeps());
  auto term = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([] {});
    return ::kill(::getpid(), SIGTERM);
  });
  Status run = app->Run();
  EXPECT_EQ(term.get(), 0);
  EXPECT_TRUE(run) << run.error().Text();
  EXPECT_EQ(steps, (std::vector<std::string>{"on shutdown", "post shutdown"}));
  EXPECT_TRUE(app->dispatch().LoopEnded());
}

// The end asked inside a dialog's nested loop, by a SIGTERM (the session's end) or by a quit from
// another thread (the console's Ctrl+C): the dialog is asked to close, and the shutdown runs only
// once that loop has returned (its clean-up may wait for work the nested loop serves). The test
// gives up on the dialog after 5 s and says so.
TEST(GtkLoop, TheEndInsideADialogsLoopClosesTheDialogAndShutsDownAfterTheLoop) {
  for (const std::string way : {"session end", "quit"}) {
    Options options;
    std::vector<std::string> steps;
    bool loop_returned = false;
    bool gave_up = false;
    options.OnShutdown = [&] {
      steps.push_back(loop_returned ? "on shutdown after the loop" : "on shutdown in the loop");
    };
    options.PostShutdown = [&] { steps.push_back("post shutdown"); };
    auto app = App::Make(options, GtkDeps());
    std::atomic<bool> dialog_up{false};
    std::future<void> quit;
    if (way == "quit") {
      quit = std::async(std::launch::async, [&] {
        while (!dialog_up.load()) std::this_thread::yield();
        app->Quit();
      });
    }
    auto other = std::async(std::launch::async, [&] {
      while (app->dispatch().platform() == nullptr) std::this_thread::yield();
      app->dispatch().InvokeAsync([&] {
        GtkWidget* dialog = gtk_dialog_new();
        gtk_widget_show_all(dialog);
        if (way == "session end") {
          (void)::kill(::getpid(), SIGTERM);
        } else {
          dialog_up.store(true);
        }
        gave_up = RunUntilClosed(dialog);
        loop_returned = true;
      });
    });
    Status run = app->Run();
    other.get();
    if (quit.valid()) quit.get();
    EXPECT_TRUE(run) << run.error().Text();
    EXPECT_FALSE(gave_up) << way << ": the dialog was left open";
    EXPECT_EQ(steps, (std::vector<std::string>{"on shutdown after the loop", "post shutdown"})) << way;
    EXPECT_TRUE(app->dispatch().LoopEnded()) << way;
  }
}

// The closed dialog's caller opens another dialog before its nested loop returns (a refusal's
// message after a cancelled prompt): the session's end closes that one too instead of waiting for
// a user who is gone. The test gives up on the second dialog after 5 s and says so.
TEST(GtkLoop, TheSessionsEndClosesADialogOpenedAfterTheFirstClosed) {
  Options options;
  std::vector<std::string> steps;
  bool loop_returned = false;
  bool gave_up = false;
  options.OnShutdown = [&] {
    steps.push_back(loop_returned ? "on shutdown after the loop" : "on shutdown in the loop");
  };
  auto app = App::Make(options, GtkDeps());
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeAsync([&] {
      auto closed_flag = +[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; };
      bool first_closed = false;
      GtkWidget* first = gtk_dialog_new();
      g_signal_connect(first, "destroy", G_CALLBACK(closed_flag), &first_closed);
      gtk_widget_show_all(first);
      (void)::kill(::getpid(), SIGTERM);
      while (!first_closed) g_main_context_iteration(nullptr, TRUE);
      GtkWidget* second = gtk_dialog_new();
      gtk_widget_show_all(second);
      gave_up = RunUntilClosed(second);
      loop_returned = true;
    });
  });
  Status run = app->Run();
  other.get();
  EXPECT_TRUE(run) << run.error().Text();
  EXPECT_FALSE(gave_up) << "the dialog opened after the session's end was left open";
  EXPECT_EQ(steps, (std::vector<std::string>{"on shutdown after the loop"}));
}

TEST(GtkLoop, UiThreadWaiterRunsOnlyTheTable) {
  auto app = App::Make(Options{}, GtkDeps());
  bool idle_ran_inside = true;
  bool waited = false;
  struct Idle {
    std::atomic<bool> ran{false};
    sync::Signal fired;
  } idle;
  bool idle_ran_after = false;
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([&] {
      // Another source of the loop, ready at once: the waiter must not run it.
      g_idle_add(
          [](gpointer p) -> gboolean {
            auto* idle = static_cast<Idle*>(p);
            idle->ran.store(true);
            idle->fired.Fire();
            return G_SOURCE_REMOVE;
          },
          &idle);
      sync::Signal done;
      std::thread poster([&] { app->dispatch().InvokeAsync([&] { done.Fire(); }); });
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
      waited = app->dispatch().AwaitMainThreadSettlement(ctx, done).has_value();
      poster.join();
      idle_ran_inside = idle.ran.load();
    });
    // Once the step has returned, the loop runs the source. The quit waits for it: a quit posted
    // first would be the loop's next step (the table outranks idle sources) and end the loop
    // with the source still pending.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    idle_ran_after = idle.fired.Wait(ctx).has_value();
    app->Quit();
  });
  ASSERT_TRUE(app->Run());
  other.get();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(idle_ran_inside);
  EXPECT_TRUE(idle_ran_after);
}


// The standard output of a shell command, and its exit status.
std::pair<std::string, int> Output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {"", -1};
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  return {out, ::pclose(pipe)};
}

// Waits on real time for `done`, which depends on another process, at most 10 s.
bool Eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The display's monitors are the application's screens from the start, and the display's
// change signals lay them out again. (This X server's RandR takes neither monitors nor modes
// from xrandr, so the change is the signal GDK sends for one.)
TEST(GtkScreens, TheDisplaysMonitorsAreTheScreensAndAChangeIsReadAgain) {
  auto app = App::Make(Options{}, GtkDeps());
  auto driver = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::vector<std::shared_ptr<const ScreenList>> seen;
    app->dispatch().InvokeSync([&] { seen.push_back(app->Screens().GetAll()); });
    app->dispatch().InvokeSync([&] {
      GdkDisplay* display = gdk_display_get_default();
      g_signal_emit_by_name(gdk_display_get_default_screen(display), "monitors-changed");
      seen.push_back(app->Screens().GetAll());
      g_signal_emit_by_name(display, "monitor-added", gdk_display_get_monitor(display, 0));
      seen.push_back(app->Screens().GetAll());
    });
    app->Quit();
    return seen;
  });
  Status run = app->Run();
  ASSERT_TRUE(run) << run.error().Text();
  auto seen = driver.get();
  ASSERT_EQ(seen.size(), 3u);
  for (size_t i = 0; i < seen.size(); ++i) {
    ASSERT_NE(seen[i], nullptr) << i;
    ASSERT_EQ(seen[i]->size(), 1u) << i;
    const Screen& s = *seen[i]->front();
    EXPECT_EQ(s.PhysicalBounds, (Rect{0, 0, 1920, 1080})) << i;
    EXPECT_TRUE(s.IsPrimary) << i;
    EXPECT_EQ(s.ScaleFactor, 1.0f) << i;
  }
  EXPECT_NE(seen[1], seen[0]) << "a change of the monitors was not read again";
  EXPECT_NE(seen[2], seen[1]) << "an added monitor was not read again";
}

// The login manager's PrepareForSleep on the system bus raises the power events: a suspend, then
// an automatic resume (and with it the common sleep and wake events).
TEST(GtkPower, TheLoginManagersSleepRaisesTheSuspendAndResumeEvents) {
  char tmpl[] = "/tmp/kiv-power-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  {
    platform::LoginBus bus(dir, dir + "/bus");
    ASSERT_TRUE(bus.ready()) << "the login bus or its stand-in did not start";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    auto app = App::Make(Options{}, GtkDeps());
    std::mutex mu;
    std::vector<std::string> seen;
    // Each listener runs on a task of its own, so the common wake (raised by a listener of the
    // resume) may be heard before the resume itself: the wake is seen once both are.
    sync::Signal woke;
    auto note = [&](const std::string& what) {
      std::lock_guard lock(mu);
      seen.push_back(what);
      auto has = [&](const char* w) { return std::find(seen.begin(), seen.end(), w) != seen.end(); };
      if (has("resume") && has("did wake")) woke.Fire();
    };
    app->Event().OnApplicationEvent(events::kPlatformAPMSuspend, [&](const auto&) { note("suspend"); });
    app->Event().OnApplicationEvent(events::kSystemWillSleep, [&](const auto&) { note("will sleep"); });
    app->Event().OnApplicationEvent(events::kPlatformAPMResumeAutomatic, [&](const auto&) { note("resume"); });
    app->Event().OnApplicationEvent(events::kSystemDidWake, [&](const auto&) { note("did wake"); });
    auto driver = std::async(std::launch::async, [&] {
      while (app->dispatch().platform() == nullptr) std::this_thread::yield();
      // The platform subscribes once its connect to the bus is done: a signal sent before then
      // is not heard, so the suspend is told until it is.
      bool heard = Eventually([&] {
        EXPECT_TRUE(bus.Tell("sleep 1"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::lock_guard lock(mu);
        return std::find(seen.begin(), seen.end(), "suspend") != seen.end();
      });
      EXPECT_TRUE(heard) << "no suspend event";
      // Each sleep raises only its own events: with the suspend and its common sleep heard, and
      // a while for anything else it raised, nothing has woken yet.
      EXPECT_TRUE(Eventually([&] {
        std::lock_guard lock(mu);
        return std::find(seen.begin(), seen.end(), "will sleep") != seen.end();
      })) << "no sleep event";
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      {
        std::lock_guard lock(mu);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "resume"), seen.end()) << ::testing::PrintToString(seen);
        EXPECT_EQ(std::find(seen.begin(), seen.end(), "did wake"), seen.end()) << ::testing::PrintToString(seen);
      }
      EXPECT_TRUE(bus.Tell("sleep 0"));
      auto ctx = WithTimeout(Context::Background(), std::chrono::seconds(10));
      bool wake = woke.Wait(ctx.first).has_value();
      app->Quit();
      return wake;
    });
    Status run = app->Run();
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(run) << run.error().Text();
    EXPECT_TRUE(driver.get()) << "no wake event";
    std::lock_guard lock(mu);
    auto has = [&](const char* what) { return std::find(seen.begin(), seen.end(), what) != seen.end(); };
    EXPECT_TRUE(has("suspend") && has("will sleep") && has("resume") && has("did wake")) << ::testing::PrintToString(seen);
  }
  std::filesystem::remove_all(dir);
}

TEST(GtkClipboard, TextGoesBothWaysWithAnotherClientOfTheDisplay) {
  AppDeps deps = GtkDeps();
  deps.clipboard = [] { return NewGtkClipboard(); };
  auto app = App::Make(Options{}, deps);
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    std::vector<std::string> seen;
    bool set = app->Clipboard().SetText("h\u00e9llo\nw\u00f6rld \"quoted\"");
    seen.push_back(set ? "set" : "not set");
    seen.push_back(Output("xclip -o -selection clipboard").first);
    auto [written, status] = Output("printf 'from xclip\\ttab' | xclip -i -selection clipboard >/dev/null 2>&1");
    seen.push_back(status == 0 ? "xclip owns it" : "xclip failed");
    // The xclip that serves the selection takes it after the one we started has returned.
    std::string text = "no text";
    Eventually([&] {
      auto [now, ok] = app->Clipboard().Text();
      if (ok) text = now;
      return ok && now == "from xclip\ttab";
    });
    seen.push_back(text);
    // Taking the selection back ends the xclip that served it.
    app->Clipboard().SetText("back");
    seen.push_back(Output("xclip -o -selection clipboard").first);
    app->Quit();
    return seen;
  });
  ASSERT_TRUE(app->Run());
  EXPECT_EQ(other.get(), (std::vector<std::string>{"set", "h\u00e9llo\nw\u00f6rld \"quoted\"", "xclip owns it", "from xclip\ttab", "back"}));
}

// A read waits for the owner's answer in a loop of its own, which runs the program's other
// calls: a write of the clipboard among them goes through rather than waiting behind the read.
TEST(GtkClipboard, AWriteDuringAReadThatWaitsForAStoppedOwnerGoesThrough) {
  webview::Deadline deadline("clipboard write during a read", std::chrono::seconds(20));
  AppDeps deps = GtkDeps();
  deps.clipboard = [] { return NewGtkClipboard(); };
  auto app = App::Make(Options{}, deps);
  std::vector<std::string> seen;
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    auto [pid_text, status] = Output("sh -c 'printf slow | xclip -quiet -i -selection clipboard >/dev/null 2>&1 & echo $!'");
    pid_t owner = static_cast<pid_t>(std::atoi(pid_text.c_str()));
    seen.push_back(std::string("owner ") + (status == 0 && owner > 0 ? "1" : "0"));
    seen.push_back(std::string("served ") + (Eventually([&] { return app->Clipboard().Text() == std::pair<std::string, bool>{"slow", true}; }) ? "1" : "0"));
    ::kill(owner, SIGSTOP);
    auto read = std::async(std::launch::async, [&] { return app->Clipboard().Text(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the read now waits for the stopped owner
    auto write = std::async(std::launch::async, [&] { return app->Clipboard().SetText("mine"); });
    bool wrote = write.wait_for(std::chrono::seconds(3)) == std::future_status::ready && write.get();
    seen.push_back(std::string("written during the read ") + (wrote ? "1" : "0"));
    ::kill(owner, SIGCONT);
    (void)read.get();
    ::kill(owner, SIGTERM);
    seen.push_back(app->Clipboard().Text().first);
    app->Quit();
  });
  ASSERT_TRUE(app->Run());
  other.get();
  EXPECT_EQ(seen, (std::vector<std::string>{"owner 1", "served 1", "written during the read 1", "mine"}));
}

TEST(GtkShortcuts, AKeyPressFiresItAndAKeyAnotherClientGrabbedIsRefused) {
  AppDeps deps = GtkDeps();
  deps.global_shortcuts = GtkGlobalShortcuts();
  std::vector<std::string> errors;
  Options options;
  options.ErrorHandler = [&](const Error& e) { errors.push_back(e.Text()); };
  auto app = App::Make(options, deps);
  sync::Signal fired;
  std::atomic<int> firings{0};
  // Added before the run: the run's start takes the grab.
  ASSERT_TRUE(app->GlobalShortcut().Register("CmdOrCtrl+Alt+K", [&] {
    ++firings;
    fired.Fire();
  }));
  auto other = std::async(std::launch::async, [&] {
    std::vector<std::string> seen;
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([] {});
    seen.push_back(Output("xdotool key ctrl+alt+k").second == 0 ? "pressed" : "xdotool failed");
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    seen.push_back(fired.Wait(ctx) ? "fired" : "not fired");

    // Another client of the display holds Ctrl+Alt+J; the server has its grab once it has
    // answered the sync.
    Display* holder = XOpenDisplay(nullptr);
    if (holder == nullptr) {
      seen.push_back("no other client");
      app->Quit();
      return seen;
    }
    const KeyCode j = XKeysymToKeycode(holder, XK_j);
    XGrabKey(holder, j, ControlMask | Mod1Mask, DefaultRootWindow(holder), True, GrabModeAsync, GrabModeAsync);
    XSync(holder, False);
    Status st = app->GlobalShortcut().Register("Ctrl+Alt+J", [] {});
    seen.push_back(st ? "granted while held" : st.error().Text());
    seen.push_back(app->GlobalShortcut().IsRegistered("Ctrl+Alt+J") ? "kept" : "not kept");
    XUngrabKey(holder, j, ControlMask | Mod1Mask, DefaultRootWindow(holder));
    XCloseDisplay(holder);
    bool granted = Eventually([&] { return app->GlobalShortcut().Register("Ctrl+Alt+J", [] {}).has_value(); });
    seen.push_back(granted ? "granted once released" : "still refused");
    seen.push_back(app->GlobalShortcut().Unregister("ctrl+alt+k") ? "unregistered" : "unregister failed");
    app->Quit();
    return seen;
  });
  ASSERT_TRUE(app->Run());
  EXPECT_EQ(other.get(), (std::vector<std::string>{"pressed", "fired",
                                                   "failed to register global shortcut \"Alt+Ctrl+J\": the shortcut is already registered "
                                                   "(possibly by another application)",
                                                   "not kept", "granted once released", "unregistered"}));
  EXPECT_EQ(firings.load(), 1);
  EXPECT_TRUE(errors.empty());
}

// "+" and "=" are one key: the second of them is refused, and the first keeps its grab.
TEST(GtkShortcuts, PlusAndEqualsShareOneKeyAndOneGrab) {
  AppDeps deps = GtkDeps();
  deps.global_shortcuts = GtkGlobalShortcuts();
  auto app = App::Make(Options{}, deps);
  std::atomic<int> equals{0}, plus{0};
  auto other = std::async(std::launch::async, [&] {
    std::vector<std::string> seen;
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([] {});
    auto press = [&](std::atomic<int>& count, int want) {
      Output("xdotool key ctrl+equal");
      return Eventually([&] { return count.load() == want; });
    };
    seen.push_back(app->GlobalShortcut().Register("Ctrl+=", [&] { ++equals; }) ? "equals registered" : "equals refused");
    Status second = app->GlobalShortcut().Register("Ctrl+Plus", [&] { ++plus; });
    seen.push_back(second ? "plus registered" : second.error().Text());
    seen.push_back(press(equals, 1) ? "equals fired" : "equals not fired");
    seen.push_back(app->GlobalShortcut().Unregister("Ctrl+=") ? "equals unregistered" : "unregister failed");
    seen.push_back(app->GlobalShortcut().Register("Ctrl+Plus", [&] { ++plus; }) ? "plus registered" : "plus refused");
    seen.push_back(press(plus, 1) ? "plus fired" : "plus not fired");
    app->Quit();
    return seen;
  });
  ASSERT_TRUE(app->Run());
  EXPECT_EQ(other.get(), (std::vector<std::string>{"equals registered",
                                                   "failed to register global shortcut \"Ctrl++\": the shortcut is already registered "
                                                   "(possibly by another application)",
                                                   "equals fired", "equals unregistered", "plus registered", "plus fired"}));
  EXPECT_EQ(equals.load(), 1);
}


// Brings the toplevel with this title to the front and waits, at most 10 s, until it has the
// focus, so that keys pressed through the X server's test input reach it. The activation goes to
// the window's X id once GTK has mapped it, and is asked again every half second: one the window
// manager gets before it manages the window is dropped, which happens more often the more loaded
// the machine is.
bool Activate(App& app, const std::string& title) {
  int asked = 0;
  return Eventually([&] {
    unsigned long id = 0;
    bool active = false;
    app.dispatch().InvokeSync([&] {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t != nullptr; t = t->next) {
        GtkWindow* w = GTK_WINDOW(t->data);
        const char* name = gtk_window_get_title(w);
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
        if (name == nullptr || title != name || gw == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(w))) continue;
        id = GDK_WINDOW_XID(gw);
        active = gtk_window_is_active(w);
      }
      g_list_free(tops);
    });
    if (active) return true;
    if (id != 0 && asked++ % 25 == 0) Output("xdotool windowactivate " + std::to_string(id) + " 2>&1");
    return false;
  });
}

TEST(GtkDialogs, AMessageBoxAnswersWithTheButtonTheKeysChose) {
  Options options;
  std::vector<std::string> errors;
  options.ErrorHandler = [&](const Error& e) { errors.push_back(e.Text()); };
  options.PanicHandler = [&](const PanicDetails& d) { errors.push_back("panic " + d.Error.Text()); };
  auto app = App::Make(options, GtkDeps());
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([] {});
    std::vector<std::string> seen;
    struct Case {
      DialogType type;
      std::string title;
      bool no_default;
      std::string keys;
    } cases[] = {
        {kQuestionDialog, "question-no-" + std::to_string(::getpid()), true, "Return"},    // the preselected No
        {kQuestionDialog, "question-yes-" + std::to_string(::getpid()), false, "Return"},  // Yes
        {kWarningDialog, "warning-" + std::to_string(::getpid()), false, "Escape"},        // closed: OK
    };
    for (const auto& c : cases) {
      MessageDialog dialog(c.type, app->dispatch(), GtkMessageDialogs());
      dialog.SetTitle(c.title).SetMessage("Really?");
      std::string answer = "none";
      if (c.type == kQuestionDialog) {
        dialog.AddButton("Yes")->OnClick([&] { answer = "Yes"; });
        auto no = dialog.AddButton("No");
        no->OnClick([&] { answer = "No"; });
        if (c.no_default) dialog.SetDefaultButton(no);
      } else {
        dialog.AddButton("Ok")->OnClick([&] { answer = "Ok"; });
      }
      auto shown = std::async(std::launch::async, [&] { dialog.Show(); });
      // The key goes through the server's test input: a key sent to the window as an event would
      // be synthetic, which GTK ignores.
      if (!Activate(*app, c.title)) seen.push_back(c.title + " never active");
      auto [out, status] = Output("xdotool key --delay 100 " + c.keys + " 2>&1");
      if (status != 0) seen.push_back("xdotool: " + out);
      if (shown.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        seen.push_back(c.title + " still open: " + out);
        app->dispatch().InvokeAsync([] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t != nullptr; t = t->next) {
            if (GTK_IS_DIALOG(t->data)) gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_DELETE_EVENT);
          }
          g_list_free(tops);
        });
      }
      shown.wait();
      seen.push_back(answer);
    }
    app->Quit();
    return seen;
  });
  ASSERT_TRUE(app->Run());
  EXPECT_EQ(other.get(), (std::vector<std::string>{"No", "Yes", "Ok"}));
  EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
}


// The focus of the shown toplevel titled `title` while it is the active window, as GTK itself
// sees it; none while it is not shown or not active.
struct Focus {
  bool entry = false;  // a visible text entry has the focus
  std::string text;    // the entry's text
};
std::optional<Focus> ActiveWindowFocus(App& app, const std::string& title) {
  return app.dispatch().InvokeSyncWithResult<std::optional<Focus>>([&]() -> std::optional<Focus> {
    std::optional<Focus> found;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) {
      GtkWindow* w = GTK_WINDOW(t->data);
      const char* name = gtk_window_get_title(w);
      if (name == nullptr || title != name || !gtk_widget_get_mapped(GTK_WIDGET(w)) || !gtk_window_is_active(w)) continue;
      found.emplace();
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

// Waits until the window titled `title` is active and its focus satisfies `ready`.
bool FocusReaches(App& app, const std::string& title, const std::function<bool(const std::optional<Focus>&)>& ready) {
  return Eventually([&] { return ready(ActiveWindowFocus(app, title)); });
}

// Whether a message box (a file chooser's question among them) is up and active.
bool ActiveMessageBox(App& app) {
  return app.dispatch().InvokeSyncWithResult<bool>([] {
    bool up = false;
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) {
      up |= GTK_IS_MESSAGE_DIALOG(t->data) && gtk_widget_get_mapped(GTK_WIDGET(t->data)) && gtk_window_is_active(GTK_WINDOW(t->data));
    }
    g_list_free(tops);
    return up;
  });
}

TEST(GtkDialogs, FileDialogsReturnTheChosenPathAndCancelledWhenClosed) {
  auto app = App::Make(Options{}, GtkDeps());
  std::string dir = (std::filesystem::path(::testing::TempDir()) / ("files-" + std::to_string(::getpid()))).lexically_normal().string();
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.txt") << "a";
  auto other = std::async(std::launch::async, [&] {
    while (app->dispatch().platform() == nullptr) std::this_thread::yield();
    app->dispatch().InvokeSync([] {});
    std::vector<std::string> seen;
    FileDialogHalf dialog(app->dispatch(), GtkFileDialogs());
    auto active = [](const std::optional<Focus>& focus) { return focus.has_value(); };
    // Shows the request, drives the dialog once it is up (each step waits for the state GTK
    // reports, never for a fixed time), and reports the answer.
    auto run = [&](const FileDialogRequest& request, const std::function<void()>& drive) {
      auto answer = std::async(std::launch::async, [&]() -> Result<std::string> {
        auto paths = dialog.Show(request);
        if (!paths) return Fail(paths.error());
        return paths->empty() ? std::string() : paths->front();
      });
      if (drive) {
        Activate(*app, request.title);
        drive();
      }
      if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        app->dispatch().InvokeAsync([] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t != nullptr; t = t->next) {
            if (GTK_IS_DIALOG(t->data)) gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_CANCEL);
          }
          g_list_free(tops);
        });
      }
      auto result = answer.get();
      return result ? *result : "error " + result.error().Text();
    };
    auto open = OpenFileDialogStruct::New();
    open.title = "open-" + std::to_string(::getpid());
    open.directory = dir;
    const std::string path = dir + "/a.txt";
    seen.push_back(run(*OpenRequest(open, false), [&] {
      if (!FocusReaches(*app, open.title, active)) seen.push_back("open never active");
      // The location entry takes the focus, then holds the whole path before it is chosen.
      Output("xdotool key ctrl+l");
      if (!FocusReaches(*app, open.title, [](const auto& f) { return f && f->entry; })) seen.push_back("no location entry");
      Output("xdotool type --delay 20 '" + path + "'");
      if (!FocusReaches(*app, open.title, [&](const auto& f) { return f && f->entry && f->text == path; })) seen.push_back("path not typed");
      Output("xdotool key Return");
    }));
    auto saving = SaveFileDialogStruct::New();
    saving.title = "save-" + std::to_string(::getpid());
    saving.SetDirectory(dir).SetFilename("out").AddFilter("Images", "*.png;*.jpg");
    auto save = SaveRequest(saving);
    seen.push_back(run(*save, [&] {
      // The name entry has the focus and the suggested name.
      if (!FocusReaches(*app, save->title, [](const auto& f) { return f && f->entry && !f->text.empty(); })) seen.push_back("no name entry");
      Output("xdotool key Return");
    }));
    // A first pattern that is no file name extension (a wildcard, a path of the page's) leaves
    // the chosen name as it was: the answer stays the file the user chose, in the folder chosen.
    for (const std::string pattern : {"*.*", "*/../../escaped", "*.t?t"}) {
      auto plain = SaveFileDialogStruct::New();
      plain.title = "plain-" + std::to_string(::getpid());
      plain.SetDirectory(dir).SetFilename("notes").AddFilter("Any", pattern);
      auto request = SaveRequest(plain);
      seen.push_back(run(*request, [&] {
        if (!FocusReaches(*app, request->title, [](const auto& f) { return f && f->entry && f->text == "notes"; })) {
          seen.push_back("no name entry");
        }
        Output("xdotool key Return");
      }));
    }
    // Saving over a file that is there asks first; declining goes back to the chooser, whose
    // Escape then cancels: nothing is answered, and the file stays.
    auto over = SaveFileDialogStruct::New();
    over.title = "over-" + std::to_string(::getpid());
    over.SetDirectory(dir).SetFilename("a.txt");
    auto replace = SaveRequest(over);
    seen.push_back(run(*replace, [&] {
      if (!FocusReaches(*app, replace->title, [](const auto& f) { return f && f->entry && f->text == "a.txt"; })) {
        seen.push_back("no name entry");
      }
      Output("xdotool key Return");
      if (!Eventually([&] { return ActiveMessageBox(*app); })) seen.push_back("no question before replacing");
      Output("xdotool key Escape");
      if (!FocusReaches(*app, replace->title, [](const auto& f) { return f.has_value(); })) seen.push_back("chooser not back");
      Output("xdotool key Escape");
    }));
    // The name the default extension ends is asked about as well: declined, then chosen again
    // and replaced.
    auto extended = SaveFileDialogStruct::New();
    extended.title = "extended-" + std::to_string(::getpid());
    extended.SetDirectory(dir).SetFilename("a").AddFilter("Text", "*.txt");
    auto again = SaveRequest(extended);
    seen.push_back(run(*again, [&] {
      for (int round = 0; round < 2; ++round) {
        if (!FocusReaches(*app, again->title, [](const auto& f) { return f && f->entry && f->text == "a"; })) {
          seen.push_back("no name entry");
        }
        Output("xdotool key Return");
        if (!Eventually([&] { return ActiveMessageBox(*app); })) seen.push_back("no question before replacing");
        Output(round == 0 ? "xdotool key Escape" : "xdotool key alt+r");
      }
    }));
    open.title = "cancel-" + std::to_string(::getpid());
    seen.push_back(run(*OpenRequest(open, false), [&] {
      if (!FocusReaches(*app, open.title, active)) seen.push_back("cancel never active");
      Output("xdotool key Escape");
    }));
    open.directory = dir + "/missing";
    seen.push_back(run(*OpenRequest(open, false), nullptr));  // refused before anything shows
    app->Quit();
    return seen;
  });
  ASSERT_TRUE(app->Run());
  std::string kept;
  std::getline(std::ifstream(dir + "/a.txt"), kept);
  EXPECT_EQ(kept, "a");
  EXPECT_EQ(other.get(), (std::vector<std::string>{dir + "/a.txt", dir + "/out.png", dir + "/notes", dir + "/notes",
                                                   dir + "/notes", "error cancelled by user", dir + "/a.txt",
                                                   "error cancelled by user",
                                                   "error the folder " + dir + "/missing does not exist"}));
}

// Asks the UI thread, through the dispatch a dialog's own loop still runs, whether one is up.
bool ADialogIsUp(App& app) {
  bool up = false;
  app.dispatch().InvokeSync([&] {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t != nullptr; t = t->next) up |= GTK_IS_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data));
    g_list_free(tops);
  });
  return up;
}

// On the UI thread: the GDK window of the shown toplevel titled `title`, none while it is not
// mapped.
GdkWindow* ShownWindow(const std::string& title) {
  GdkWindow* shown = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t != nullptr && shown == nullptr; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    const char* name = gtk_window_get_title(GTK_WINDOW(w));
    if (name != nullptr && title == name && gtk_widget_get_mapped(w)) shown = gtk_widget_get_window(w);
  }
  g_list_free(tops);
  return shown;
}

// On the UI thread: the pixels (0xRRGGBB) of `area` of `window` as the X server holds them, none
// when they cannot be read.
std::vector<uint32_t> Pixels(GdkWindow* window, const GdkRectangle& area) {
  std::vector<uint32_t> pixels;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, area.x, area.y, area.width, area.height);
  if (shot == nullptr) return pixels;
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* px = gdk_pixbuf_get_pixels(shot);
  for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
      const guchar* p = px + y * stride + x * channels;
      pixels.push_back(uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(shot);
  return pixels;
}

// The colours of the shown toplevel titled `title` as the X server holds them; none while it is
// not mapped.
std::optional<std::set<uint32_t>> WindowColours(App& app, const std::string& title) {
  return app.dispatch().InvokeSyncWithResult<std::optional<std::set<uint32_t>>>([&]() -> std::optional<std::set<uint32_t>> {
    GdkWindow* gw = ShownWindow(title);
    if (gw == nullptr) return std::nullopt;
    const std::vector<uint32_t> pixels = Pixels(gw, {0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)});
    if (pixels.empty()) return std::nullopt;
    return std::set<uint32_t>(pixels.begin(), pixels.end());
  });
}

// Where the shown toplevel titled `title` is on the screen (root coordinates and size); none
// while it is not mapped.
std::optional<GdkRectangle> WindowArea(App& app, const std::string& title) {
  return app.dispatch().InvokeSyncWithResult<std::optional<GdkRectangle>>([&]() -> std::optional<GdkRectangle> {
    GdkWindow* gw = ShownWindow(title);
    if (gw == nullptr) return std::nullopt;
    GdkRectangle area{0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)};
    gdk_window_get_origin(gw, &area.x, &area.y);
    return area;
  });
}

// What the screen shows over `area`, read from the root window (as a screen sharing server reads
// it) and cut from `xwd -root` (a user's screenshot): "" when both are drawn as a box of text,
// else what they look like.
std::string ScreenUnder(App& app, const GdkRectangle& area) {
  const std::vector<uint32_t> screen =
      app.dispatch().InvokeSyncWithResult<std::vector<uint32_t>>([&] { return Pixels(gdk_get_default_root_window(), area); });
  std::vector<uint32_t> screenshot;
  const auto xwd = platform::desktop::testing::ReadScreenWithXwd(::getenv("DISPLAY"));
  for (int y = std::max(area.y, 0); xwd.ok && y < std::min(area.y + area.height, xwd.height); ++y) {
    for (int x = std::max(area.x, 0); x < std::min(area.x + area.width, xwd.width); ++x) screenshot.push_back(xwd.At(x, y));
  }
  std::string looks;
  if (auto s = platform::desktop::testing::UndrawnText(screen); !s.empty()) looks += "on the screen " + s + "; ";
  if (auto s = platform::desktop::testing::UndrawnText(screenshot); !s.empty()) looks += "in xwd -root " + s;
  return looks;
}

// A question asked as the host manager asks its approval: a step posted to the UI thread from a
// worker shows it there, over a window of the program (the host manager's page), and waits for
// the answer. The box is drawn while it waits (its text and buttons, not one solid colour): in
// its window, on the screen and in a screenshot of it, on the bare screen and under a
// compositor; and the keys answer it.
TEST(GtkDialogs, AQuestionShownFromAPostedStepIsDrawnAndAnswered) {
  for (const bool composited : {false, true}) {
    SCOPED_TRACE(composited ? "under xcompmgr" : "on the bare screen");
    std::optional<platform::desktop::testing::RunningTool> compositor;
    if (composited) {
      compositor.emplace(std::vector<std::string>{"xcompmgr"}, ::getenv("DISPLAY"));
      ASSERT_TRUE(compositor->ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // xcompmgr redirects and paints
    }
    AppDeps deps = GtkDeps();
    deps.message_dialog = GtkMessageDialogs();
    auto app = App::Make(Options{}, std::move(deps));
    const std::string title = "posted-question-" + std::to_string(::getpid());
    auto other = std::async(std::launch::async, [&] {
      while (app->dispatch().platform() == nullptr) std::this_thread::yield();
      app->dispatch().InvokeSync([] {});
      std::vector<std::string> seen;
      // The page under the question: a plain toplevel over most of the screen (1920x1080), as
      // GTK makes one.
      GtkWidget* page = app->dispatch().InvokeSyncWithResult<GtkWidget*>([] {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), "page under the question");
        gtk_window_set_default_size(GTK_WINDOW(w), 1600, 1000);
        gtk_window_move(GTK_WINDOW(w), 0, 0);
        gtk_widget_show(w);
        return w;
      });
      if (!Eventually([&] { return WindowArea(*app, "page under the question").has_value(); })) seen.push_back("no page");
      sync::Signal answered;
      std::string answer = "none";
      app->dispatch().dispatchOnMainThread([&] {
        MessageDialog q = app->Dialog().Question();
        q.SetTitle(title).SetMessage("Allow this device to access this Host?");
        q.AddButton("Yes")->OnClick([&] { answer = "Yes"; });
        auto no = q.AddButton("No");
        no->OnClick([&] { answer = "No"; });
        auto cancel = q.AddButton("Cancel");
        q.SetDefaultButton(no);
        q.SetCancelButton(cancel);
        q.Show();
        answered.Fire();
      });
      if (!Activate(*app, title)) seen.push_back("never active");
      std::size_t most = 0;
      const bool drawn = Eventually([&] {
        auto colours = WindowColours(*app, title);
        if (colours) most = std::max(most, colours->size());
        return most >= 3;
      });
      seen.push_back(drawn ? "drawn" : "colours " + std::to_string(most));
      std::string looks = "not shown";
      (void)Eventually([&] {
        auto area = WindowArea(*app, title);
        looks = area ? ScreenUnder(*app, *area) : "not shown";
        return looks.empty();
      });
      seen.push_back(looks.empty() ? "drawn on the screen and in xwd -root" : looks);
      Output("xdotool key --delay 100 alt+n 2>&1");
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      if (!answered.Wait(ctx)) {
        seen.push_back("still open");
        app->dispatch().InvokeAsync([] { CloseShownDialogs(); });
        auto [later, stop] = WithTimeout(Context::Background(), std::chrono::seconds(30));
        (void)answered.Wait(later);
      }
      seen.push_back(answer);
      app->dispatch().InvokeSync([page] { gtk_widget_destroy(page); });
      app->Quit();
      return seen;
    });
    ASSERT_TRUE(app->Run());
    EXPECT_EQ(other.get(), (std::vector<std::string>{"drawn", "drawn on the screen and in xwd -root", "No"}));
  }
}

// A quit while a dialog waits for its answer ends the dialog, as if closed, and the run.
TEST(GtkDialogs, QuittingWithADialogUpEndsTheDialogAndTheRun) {
  for (const std::string kind : {"message", "file"}) {
    auto app = App::Make(Options{}, GtkDeps());
    std::vector<std::string> seen;
    auto other = std::async(std::launch::async, [&] {
      while (app->dispatch().platform() == nullptr) std::this_thread::yield();
      app->dispatch().InvokeSync([] {});
      MessageDialog message(kInfoDialog, app->dispatch(), GtkMessageDialogs());
      message.SetTitle("quit-" + kind).SetMessage("Still here?");
      FileDialogHalf files(app->dispatch(), GtkFileDialogs());
      auto open = OpenFileDialogStruct::New();
      open.title = "quit-" + kind;
      auto shown = std::async(std::launch::async, [&] {
        if (kind == "message") {
          message.Show();
        } else {
          (void)files.Show(*OpenRequest(open, false));
        }
      });
      bool up = false;
      for (int i = 0; i < 500 && !up; ++i) {
        up = ADialogIsUp(*app);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      seen.push_back(std::string("up ") + (up ? "1" : "0"));
      app->Quit();
      bool ended = shown.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      seen.push_back(std::string("dialog ended by the quit ") + (ended ? "1" : "0"));
      if (!ended) {
        // Frees the stuck dialog so that the test can end.
        app->dispatch().InvokeAsync([] {
          GList* tops = gtk_window_list_toplevels();
          for (GList* t = tops; t != nullptr; t = t->next) {
            if (GTK_IS_DIALOG(t->data)) gtk_dialog_response(GTK_DIALOG(t->data), GTK_RESPONSE_DELETE_EVENT);
          }
          g_list_free(tops);
        });
      }
      shown.wait();
    });
    ASSERT_TRUE(app->Run());
    other.get();
    EXPECT_EQ(seen, (std::vector<std::string>{"up 1", "dialog ended by the quit 1"})) << kind;
  }
}

}  // namespace
}  // namespace kiv::shell::application
