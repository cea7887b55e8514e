// The host manager entry's start forms and the way each start is taken before the window runs
// (lease, hand-over, bootstrap, runtime check, alerts in both languages), the window's run over an
// in-memory platform, and the tray's status table.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "cmd/kiv-connect/host_entry.h"
#include "cmd/kiv-connect/host_tray.h"
#include "host/hostcontroller/controller.h"
#include "host/hostcontroller/controller_testing.h"
#include "shell/application/dialog.h"
#include "shell/application/fake_platform_testing.h"
#include "shell/application/fake_window_testing.h"
#include "shell/application/window.h"

namespace kiv::cmd::kivconnect {
namespace {

namespace app = shell::application;

std::string Text(const Status& s) { return s ? "ok" : s.error().Text(); }

TEST(PreviewStartTest, TheFourFormsAndEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // kind and verb, or the refusal
  };
  auto show = [](const Result<StartForm>& f) -> std::string {
    if (!f) return f.error().Text();
    switch (f->kind) {
      case StartKind::kMachine:
        return "machine";
      case StartKind::kMaintenance:
        return "maintenance:" + f->verb;
      case StartKind::kTray:
        return "tray";
      case StartKind::kPlain:
        return "plain";
    }
    return "";
  };
  const std::vector<Case> cases{
      {{}, "plain"},
      {{"--tray"}, "tray"},
      {{"--machine-service"}, "machine"},
      {{"--package-maintenance=install"}, "maintenance:install"},
      {{"--package-maintenance="}, "maintenance:"},
      {{"--machine-service", "--tray"}, "preview arguments refused"},
      {{"--tray", "--tray"}, "preview arguments refused"},
      {{"--TRAY"}, "preview arguments refused"},
      {{"--package-maintenance"}, "preview arguments refused"},
      {{""}, "preview arguments refused"},
      {{"--connect=x"}, "preview arguments refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(show(ParsePreviewStart(c.args)), c.want) << ::testing::PrintToString(c.args);
}

TEST(PreviewStartTest, AlertTextsFollowTheLanguage) {
  EXPECT_EQ(PreviewAlertText(PreviewAlert::kAlreadyOpen, "en").rfind("KIV Host is already open", 0), 0u);
  EXPECT_EQ(PreviewAlertText(PreviewAlert::kAlreadyOpen, "pt-PT").rfind("O KIV Host já está aberto", 0), 0u);
  EXPECT_EQ(PreviewAlertText(PreviewAlert::kSetup, "pt-PT").rfind("O KIV Host não pode carregar", 0), 0u);
  EXPECT_EQ(PreviewAlertText(PreviewAlert::kRuntime, "pt-PT").rfind("É necessário", 0), 0u);
  EXPECT_EQ(PreviewAlertText(PreviewAlert::kRetry, "en"),
            "After completing the official WebView2 setup, select Retry setup. Sharing is off.");
  EXPECT_EQ(PreviewAlertFlags(PreviewAlert::kAlreadyOpen), 16u);
  EXPECT_EQ(PreviewAlertFlags(PreviewAlert::kSetup), 16u);
  EXPECT_EQ(PreviewAlertFlags(PreviewAlert::kRuntime), 292u);
  EXPECT_EQ(PreviewAlertFlags(PreviewAlert::kRetry), 293u);
}

// An entry over recorded seams: every call is logged, the processor has a controller whose runs
// never start, and the application runs on an in-memory platform.
struct EntryRig {
  EntryRig() {
    s.open_machine_package = [this]() -> Result<std::function<void()>> {
      log.push_back("machine-package");
      return std::function<void()>([this] { log.push_back("machine-package-close"); });
    };
    s.maintenance = [this](std::string_view verb) {
      log.push_back("maintenance:" + std::string(verb));
      return maintenance;
    };
    s.exit_now = [this](int code) { log.push_back("exit:" + std::to_string(code)); };
    s.acquire_manager = [this]() -> Result<std::function<void()>> {
      log.push_back("acquire");
      if (lease) return Fail(*lease);
      return std::function<void()>([this] { log.push_back("lease-close"); });
    };
    s.protected_manager = [this] { return protected_copy; };
    s.bootstrap = [this] {
      log.push_back("bootstrap");
      return boot;
    };
    s.webview_path = [this](bool machine) -> Result<std::string> {
      log.push_back(machine ? "webview:machine" : "webview:preview");
      return std::string("/tmp/webview");
    };
    s.locale = [this] { return locale; };
    s.alert = [this](PreviewAlert, const std::string& text) {
      log.push_back("alert:" + text.substr(0, 20));
      if (answers.empty()) return 0;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    s.web_runtime = [this] {
      if (runtimes.empty()) return std::string();
      std::string r = runtimes.front();
      runtimes.erase(runtimes.begin());
      return r;
    };
    s.open_runtime_page = [this] { log.push_back("open-runtime-page"); };
    s.make_processor = [this](DocumentCheck admission, bool machine) {
      log.push_back("processor");
      ProcessorSystem sys;
      sys.controller.locale = [] { return std::string("en"); };
      return NewHostPreviewProcessor(std::move(admission), machine, std::move(sys));
    };
    s.check_window = [](std::uint64_t, bool) -> Result<std::uint32_t> { return 1u; };
    s.check_management_window = s.check_window;
    s.app_deps = [] {
      app::AppDeps deps;
      deps.platform = [](app::App& a) {
        auto p = std::make_unique<app::FakePlatformApp>(a.dispatch());
        p->Bind();
        return p;
      };
      return deps;
    };
    s.on_app = [this](app::App& a) {
      log.push_back("app");
      if (quit_when_running) {
        quitter = std::thread([&a] {
          while (!a.Running()) std::this_thread::yield();
          a.Quit();
        });
      }
    };
  }
  ~EntryRig() {
    if (quitter.joinable()) quitter.join();
  }
  Status Run(std::vector<std::string> args) {
    StartTaken t = runPreviewEntry(AssetFolder::Of({{"host-preview.html", "<html></html>"}}), args, s);
    EXPECT_TRUE(t.handled);
    if (quitter.joinable()) quitter.join();
    return t.error;
  }
  EntrySystem s;
  std::vector<std::string> log;
  Status maintenance;
  std::optional<Error> lease;
  bool protected_copy = true;
  host::hostpackage::Bootstrap boot;
  std::string locale = "en";
  std::vector<int> answers;
  std::vector<std::string> runtimes{"2.42.5"};
  bool quit_when_running = false;
  std::thread quitter;
};

using Log = std::vector<std::string>;

TEST(PreviewEntryTest, StartsThatEndBeforeTheWindow) {
  {
    EntryRig r;
    EXPECT_EQ(Text(r.Run({"--machine-service", "--x"})), "preview arguments refused");
    EXPECT_TRUE(r.log.empty());
  }
  {
    EntryRig r;  // an empty verb reaches the maintenance as it is
    EXPECT_EQ(Text(r.Run({"--package-maintenance="})), "ok");
    EXPECT_EQ(r.log, Log{"maintenance:"});
  }
  {
    EntryRig r;  // a failed verb ends the process at once with 1
    r.maintenance = Fail(Error::New("verb refused"));
    (void)r.Run({"--package-maintenance=install"});
    EXPECT_EQ(r.log, (Log{"maintenance:install", "exit:1"}));
  }
  {
    EntryRig r;  // the installed copy was opened instead
    r.lease = host::hostpackage::ErrInstalledOpened();
    EXPECT_EQ(Text(r.Run({})), "ok");
    EXPECT_EQ(r.log, Log{"acquire"});
  }
  {
    EntryRig r;  // a held lease: the plain start alerts, the tray start stays silent
    r.lease = Error::New("lease held");
    EXPECT_EQ(Text(r.Run({})), "lease held");
    EXPECT_EQ(r.log, (Log{"acquire", "alert:KIV Host is already "}));
    r.log.clear();
    EXPECT_EQ(Text(r.Run({"--tray"})), "lease held");
    EXPECT_EQ(r.log, Log{"acquire"});
    r.locale = "pt-PT";
    r.log.clear();
    EXPECT_EQ(Text(r.Run({})), "lease held");
    EXPECT_EQ(r.log, (Log{"acquire", "alert:O KIV Host já está"}));
  }
  {
    EntryRig r;  // an unprotected copy gives up its lease before bootstrapping; a failed bootstrap alerts
    r.protected_copy = false;
    r.boot.status = Fail(Error::New("payload digest"));
    EXPECT_EQ(Text(r.Run({})), "payload digest");
    EXPECT_EQ(r.log, (Log{"acquire", "lease-close", "bootstrap", "alert:KIV Host cannot safe", "lease-close"}));
  }
  {
    EntryRig r;  // handed to another copy
    r.boot.handled = true;
    EXPECT_EQ(Text(r.Run({})), "ok");
    EXPECT_EQ(r.log, (Log{"acquire", "bootstrap", "lease-close"}));
  }
  {
    EntryRig r;  // no runtime, No then Cancel: "package-incomplete", no page opened, never run
    r.runtimes = {""};
    r.answers = {7, 2};
    EXPECT_EQ(Text(r.Run({})), "package-incomplete");
    EXPECT_EQ(r.log, (Log{"acquire", "bootstrap", "webview:preview", "processor", "app", "alert:Microsoft Edge WebVi",
                          "alert:After completing the", "lease-close"}));
  }
}

TEST(PreviewEntryTest, RetryWithTheRuntimeInstalledGoesOnToTheWindow) {
  EntryRig r;
  r.runtimes = {"", "2.42.5"};
  r.answers = {6, 4};
  r.quit_when_running = true;
  EXPECT_EQ(Text(r.Run({"--tray"})), "ok");
  EXPECT_EQ(r.log, (Log{"acquire", "bootstrap", "webview:preview", "processor", "app", "alert:Microsoft Edge WebVi",
                        "open-runtime-page", "alert:After completing the", "lease-close"}));
}

// The web view's data folder worked out for the setting is the one the application's windows use.
TEST(PreviewEntryTest, TheWebViewDataFolderIsTheApplicationsWindowsOne) {
  for (const char* form : {"--tray", "--machine-service"}) {
    SCOPED_TRACE(form);
    EntryRig r;
    r.quit_when_running = true;
    std::string folder = "unset";
    r.s.app_made = [&folder](app::App* a) {
      if (a != nullptr) folder = a->Config().Windows.WebviewUserDataPath;
    };
    EXPECT_EQ(Text(r.Run({form})), "ok");
    EXPECT_EQ(folder, "/tmp/webview");
  }
}

TEST(PreviewEntryTest, TheMachineServiceStartHoldsItsPackage) {
  EntryRig r;
  r.quit_when_running = true;
  EXPECT_EQ(Text(r.Run({"--machine-service"})), "ok");
  EXPECT_EQ(r.log, (Log{"machine-package", "webview:machine", "processor", "app", "machine-package-close"}));
}

// The entry keeps its window (for the tray, the dialogs and the console check) only while its
// application lives: by the time the application ends, after letting its own windows go, nothing
// of the entry's holds the window, whose every call would reach the application's address.
TEST(PreviewEntryTest, TheWindowIsLetGoBeforeTheApplicationEnds) {
  EntryRig r;
  auto window = std::make_shared<std::weak_ptr<app::WebviewWindow>>();
  std::atomic<int> outlived{-1};
  std::atomic<bool> seen{false};
  // Released with the application's own pieces, after its windows.
  struct Probe {
    std::function<void()> released;
    ~Probe() { released(); }
  };
  auto rig_deps = r.s.app_deps;
  r.s.app_deps = [&, rig_deps] {
    app::AppDeps deps = rig_deps();
    // The half runs the program's pre-navigation hook as the real one does, so the entry sees
    // its window.
    deps.window = [](app::WebviewWindow& w) -> std::unique_ptr<app::webviewWindowImpl> {
      if (auto hook = w.nativeOriginApp()->Config().Windows.WebviewPreNavigationHook) (void)hook(w);
      return std::make_unique<app::FakeWindowImpl>();
    };
    auto probe = std::make_shared<Probe>(Probe{[&outlived, window] { outlived = window->expired() ? 0 : 1; }});
    deps.exit = [probe](int) {};
    return deps;
  };
  r.s.on_app = [&r, &seen, window](app::App& a) {
    r.quitter = std::thread([&a, &seen, window] {
      std::shared_ptr<app::WebviewWindow> web;
      // The half is set on the UI thread, and read there.
      bool has_half = false;
      for (int i = 0; i < 5000 && !has_half; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (!a.Running()) continue;
        auto [w, ok] = a.window_manager().GetByName(std::string(kHostWindowName));
        web = ok ? std::dynamic_pointer_cast<app::WebviewWindow>(w) : nullptr;
        if (web) a.dispatch().InvokeSync([&] { has_half = web->impl() != nullptr; });
      }
      if (has_half) {
        *window = web;
        seen = true;
      }
      a.Quit();
    });
  };
  EXPECT_EQ(Text(r.Run({})), "ok");
  ASSERT_TRUE(seen.load()) << "the window never got its half";
  ASSERT_NE(outlived.load(), -1) << "the probe was not released with the application";
  EXPECT_EQ(outlived.load(), 0) << "the entry held its window past its application";
}

// The machine-service window shows the application menu, "&Sharing" first, as its own menu bar
// (on GTK a window shows no application menu otherwise); the other starts' window has none.
TEST(PreviewEntryTest, OnlyTheMachineServiceWindowShowsTheSharingMenu) {
  for (const auto& [args, sharing] : std::vector<std::pair<std::vector<std::string>, bool>>{
           {{"--machine-service"}, true}, {{}, false}, {{"--tray"}, false}}) {
    EntryRig r;
    std::shared_ptr<app::Menu> shown, application_menu;
    bool window = false;
    r.s.on_app = [&](app::App& a) {
      r.quitter = std::thread([&] {
        while (!a.Running()) std::this_thread::yield();
        a.dispatch().InvokeSync([&] {
          auto [w, ok] = a.window_manager().GetByName("kiv-host-preview");
          auto web = ok ? std::dynamic_pointer_cast<app::WebviewWindow>(w) : nullptr;
          window = web != nullptr;
          if (web) shown = web->options().Windows.Menu;
          application_menu = a.applicationMenu();
        });
        a.Quit();
      });
    };
    const std::string form = args.empty() ? "plain" : args[0];
    EXPECT_EQ(Text(r.Run(args)), "ok") << form;
    ASSERT_TRUE(window) << form;
    if (!sharing) {
      EXPECT_EQ(shown, nullptr) << form;
      continue;
    }
    ASSERT_NE(shown, nullptr) << form << ": the window has no menu bar";
    EXPECT_EQ(shown, application_menu) << form;
    ASSERT_FALSE(shown->items().empty());
    EXPECT_EQ(shown->items()[0]->Label(), "&Sharing");
  }
}

// The machine-service start binds the "&Sharing" menu's "Keep serving on console takeover"
// checkbox and the tray's to the machine's resume state once the application runs: with the
// machine service out of reach both read " (unavailable)", unchecked and disabled, and a click
// that still gets through is reported (the event line and an error dialog with it).
TEST(PreviewEntryTest, TheMachineStartBindsBothResumeCheckboxes) {
  EntryRig r;
  struct Seen {
    std::mutex mu;
    std::vector<std::string> events, dialogs;
  };
  auto seen = std::make_shared<Seen>();
  r.s.report_resume = [seen](const std::string& line) {
    std::lock_guard lock(seen->mu);
    seen->events.push_back(line);
  };
  struct RecordedDialog : app::messageDialogImpl {
    std::shared_ptr<Seen> seen;
    explicit RecordedDialog(std::shared_ptr<Seen> s) : seen(std::move(s)) {}
    int64_t show(const app::MessageDialogOptions& o, uint32_t) override {
      std::lock_guard lock(seen->mu);
      seen->dialogs.push_back(o.Title + "|" + o.Message);
      return 1;
    }
  };
  auto rig_deps = r.s.app_deps;
  r.s.app_deps = [rig_deps, seen] {
    app::AppDeps deps = rig_deps();
    deps.message_dialog = [seen] { return std::make_unique<RecordedDialog>(seen); };
    return deps;
  };
  std::vector<std::string> items;
  bool reported = false;
  r.s.on_app = [&](app::App& a) {
    r.quitter = std::thread([&] {
      while (!a.Running()) std::this_thread::yield();
      std::shared_ptr<app::MenuItem> menu_item, tray_item;
      auto read = [&] {
        items.clear();
        a.dispatch().InvokeSync([&] {
          if (!menu_item) {
            auto bar = a.applicationMenu();
            auto sharing = bar && !bar->items().empty() ? bar->items()[0]->GetSubmenu() : nullptr;
            if (sharing && sharing->items().size() > 1) menu_item = sharing->items()[1];
            auto tray = a.SystemTrays().Get(1);
            if (tray && tray->menu()) {
              for (const auto& i : tray->menu()->items()) {
                if (i->IsCheckbox() && i->Label().rfind("Keep serving", 0) == 0) tray_item = i;
              }
            }
          }
          for (const auto& i : {menu_item, tray_item}) {
            if (i) items.push_back(i->Label() + (i->Checked() ? " checked" : "") + (i->Enabled() ? " enabled" : ""));
          }
        });
      };
      for (int n = 0; n < 500; ++n) {
        read();
        if (items.size() == 2 && items[0].find('(') != std::string::npos && items[1].find('(') != std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (menu_item) {
        a.dispatch().InvokeSync([&] { menu_item->handleClick(); });
        for (int n = 0; n < 500 && !reported; ++n) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          std::lock_guard lock(seen->mu);
          reported = !seen->events.empty() && !seen->dialogs.empty();
        }
      }
      a.Quit();
    });
  };
  EXPECT_EQ(Text(r.Run({"--machine-service"})), "ok");
  EXPECT_EQ(items, (std::vector<std::string>{"Keep serving on console takeover (unavailable)",
                                             "Keep serving on console takeover (unavailable)"}));
  ASSERT_TRUE(reported);
  std::lock_guard lock(seen->mu);
  ASSERT_EQ(seen->events.size(), 1u);
  EXPECT_EQ(seen->events[0].rfind("KIVHost manager refused: manager_step=state-read ", 0), 0u) << seen->events[0];
  EXPECT_EQ(seen->dialogs, std::vector<std::string>{"KIV Host|The KIV Host service is not reachable. Check that both "
                                                    "services are running.\n\n" +
                                                    seen->events[0]});
}

TEST(TrayStatusTest, Table) {
  struct Case {
    std::string phase;
    bool paired = false;
    std::string error;
    bool autostart_read = true;
    std::string want;
    TrayIcon icon;
    bool registered = false;
  };
  const std::vector<Case> cases{
      {"stopped", false, "", true, "Sharing off. Pair a device.", TrayIcon::kBase},
      {"stopped", true, "", true, "Paired. Sharing off.", TrayIcon::kPaired},
      {"stopping", false, "", true, "Starting / pairing…", TrayIcon::kActive},
      {"registering", false, "", true, "Desktop ready. Registering…", TrayIcon::kActive},
      {"ready", false, "", true, "Ready for your device.", TrayIcon::kActive, true},
      {"ready", false, "", true, "Starting / pairing…", TrayIcon::kActive, false},
      {"connected", true, "", true, "Device connected.", TrayIcon::kActive},
      {"failed", true, "", true, "Needs attention. Open KIV Host.", TrayIcon::kAttention},
      {"stopped", false, "local-host-failed", true, "Needs attention. Open KIV Host.", TrayIcon::kAttention},
      {"waiting-for-pairing", false, "", false, "Ready to pair: no devices yet.", TrayIcon::kAttention},
      {"status-unknown", false, "", true, "Sharing status unknown. Reconnecting…", TrayIcon::kAttention},
  };
  for (const Case& c : cases) {
    hc::Snapshot s;
    s.Phase = c.phase;
    s.Paired = c.paired;
    s.ErrorCode = c.error;
    s.Registered = s.LocalReady = c.registered;
    const TrayStatus got = TrayStatusOf(s, c.autostart_read, "en");
    EXPECT_EQ(got.text, c.want) << c.phase;
    EXPECT_EQ(got.icon, c.icon) << c.phase;
  }
  hc::Snapshot s;
  s.Phase = "stopped";
  EXPECT_EQ(TrayStatusOf(s, true, "pt-PT").text, "Partilha desativada. Emparelhe o dispositivo.");
}

TEST(TrayStatusTest, Items) {
  hc::Snapshot s;
  s.Phase = "stopping";
  s.Mode = "vnc";
  TrayView v = TrayViewOf(s, true, "KIV Host v1.2", "en");
  EXPECT_EQ(v.sharing, "Stop sharing");
  EXPECT_FALSE(v.sharing_enabled);
  EXPECT_EQ(v.title, "KIV Host v1.2 — Starting / pairing…");
  EXPECT_EQ(v.desktop, "Local VNC");
  EXPECT_TRUE(v.autostart_checked);
  s.Phase = "waiting-for-pairing";
  s.PairingAllowed = true;
  s.CodeAvailable = true;
  s.Mode = "other";
  v = TrayViewOf(s, Result<bool>(Fail(Error::New("unreadable"))), "KIV Host v1.2", "en");
  EXPECT_EQ(v.pairing, "Pair a device…");
  EXPECT_FALSE(v.pairing_enabled);
  EXPECT_EQ(v.desktop, "");  // an unknown mode leaves the label
  EXPECT_FALSE(v.autostart_checked);
  EXPECT_EQ(v.icon, TrayIcon::kAttention);
  s.Phase = "failed";
  v = TrayViewOf(s, true, "KIV Host v1.2", "pt-PT");
  EXPECT_EQ(v.sharing, "Iniciar partilha");
  EXPECT_EQ(v.pairing, "Emparelhar um dispositivo / Gerir dispositivos emparelhados…");
}

}  // namespace
}  // namespace kiv::cmd::kivconnect

namespace kiv::cmd::kivconnect {
namespace {

// The quit over a controller whose run is stepped on a fake clock.
struct QuitRig {
  explicit QuitRig(bool stubborn) {
    runs.stubborn = stubborn;
    ProcessorSystem sys;
    sys.controller.clock = &clock;
    sys.controller.locale = [] { return std::string("en"); };
    sys.controller.preference = [] { return std::string("windows-rdp"); };
    sys.controller.initial_pair = [](host::hostpackage::Mode) -> Result<bool> { return false; };
    runs.Plug(sys.controller);
    auto made = NewHostPreviewProcessor([](const std::shared_ptr<HostDocument>&) -> Result<std::uint32_t> { return 1u; },
                                        false, std::move(sys));
    p = std::move(*made);
    deps.clock = &clock;
    deps.post_ui = [this](std::function<void()> f) {
      std::lock_guard lock(mu);
      posted.push_back(std::move(f));
    };
    deps.report_off = [this](std::string_view path, const std::optional<Error>& err, int code) {
      std::lock_guard lock(mu);
      reports.push_back(std::string(path) + (err ? " " + err->Text().substr(0, 9) : "") + " " + std::to_string(code));
    };
    deps.exit_now = [this](int code) { exit_code = code; };
    deps.tasks = &tasks;
    deps.watchdog = &watchdog;
    p->controller().StartAccessDevices(Context::Background(clock), "windows-rdp", false, false);
    runs.Hooks(1);
  }
  ~QuitRig() {
    runs.End(Ok());
    tasks.Close();
  }
  FakeClock clock;
  host::hostcontroller::testing::SteppedRuns runs;
  std::unique_ptr<HostPreviewProcessor> p;
  hc::AdmissionGate gate;
  QuitState state;
  QuitDeps deps;
  sync::WorkerGroup tasks;
  std::shared_ptr<Timer> watchdog;
  std::mutex mu;
  std::vector<std::function<void()>> posted;
  std::vector<std::string> reports;
  std::atomic<int> exit_code{-1};
};

TEST(PreviewQuitTest, ACleanStopRunsTheFinishOnceAndLeavesTheWatchdogAtZero) {
  QuitRig r(false);
  int finished = 0;
  beginPreviewQuit(*r.p, r.gate, r.state, r.deps, [&] { ++finished; });
  beginPreviewQuit(*r.p, r.gate, r.state, r.deps, [&] { finished += 100; });  // the second does nothing
  const std::optional<Error> result = r.state.Take();
  EXPECT_FALSE(result) << result->Text();
  r.tasks.Close();
  ASSERT_EQ(r.posted.size(), 1u);
  r.posted[0]();
  EXPECT_EQ(finished, 1);
  // The gate admits nothing any more.
  EXPECT_FALSE(r.gate.Check([](std::function<void()> f) { f(); }, []() -> Result<std::uint32_t> { return 1u; }));
  EXPECT_EQ(r.exit_code.load(), -1);
  r.clock.Advance(std::chrono::seconds(8));  // a UI thread that never tore down: exit 0
  EXPECT_EQ(r.exit_code.load(), 0);
  EXPECT_EQ(r.reports, (std::vector<std::string>{"manager-quit-begin 0", "manager-quit-stop 0",
                                                 "manager-quit-deadline context d 0"}));
}

TEST(PreviewQuitTest, AStopPastItsDeadlineEndsTheProcessWithTwo) {
  QuitRig r(true);
  beginPreviewQuit(*r.p, r.gate, r.state, r.deps, [] {});
  // The controller's quit waits within its 6 s; the stubborn run ignores the stop.
  std::optional<Error> result;
  std::thread taker([&] { result = r.state.Take(); });
  while (true) {
    r.clock.Advance(std::chrono::milliseconds(500));
    std::lock_guard lock(r.state.mu);
    if (r.state.result) break;
  }
  taker.join();
  ASSERT_TRUE(result);
  r.clock.Advance(std::chrono::seconds(8));
  EXPECT_EQ(r.exit_code.load(), 2);
}

}  // namespace
}  // namespace kiv::cmd::kivconnect
