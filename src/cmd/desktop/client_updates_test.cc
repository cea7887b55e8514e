// The desktop client's update service as the composition's configuration hook opens it: over a
// real installation store on a temporary install root holding an installed version 1, the
// update feed on a loopback port nothing listens on, and the composition's own Runtime vault.
#include "cmd/desktop/client_updates.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/desktop/configure.h"
#include "clients/selfupdate/menu_testing.h"
#include "clients/selfupdate/runtime.h"
#include "clients/selfupdate/texts.h"
#include "clients/selfupdate/version_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/menu.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace su = clients::selfupdate;
namespace uf = p2p::updatefeed;

// An install root with version 1 installed for the data root `data`, and the service system that
// runs the client as that version's program.
struct Installed {
  explicit Installed(const std::string& base) : install(base + "/inst"), data(base + "/data") {
    program = su::testing::InstallVersion(store, install, data, v1);

    system = su::testing::InstalledSystem(&install, &program, &clock);
  }

  std::string install, data;
  Context ctx = Context::Background();
  FakeClock clock;
  su::Store store{install, std::string(uf::testing::kTestPublisher), &clock};
  su::testing::Version v1 = su::testing::MakeVersion(install + ".versions", 1, nullptr);
  std::string program;
  su::ServiceSystem system;
};

class ClientUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make(false);
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    ::setenv("KIV_REMOTE_DATA_DIR", (root->path() + "/data").c_str(), 1);
    std::filesystem::create_directories(root->path() + "/inst.versions");
    installed = std::make_unique<Installed>(root->path());
    // The update context is the process's: nothing of another test's may be left.
    (void)completeClientUpdateShutdown(std::nullopt);
  }
  void TearDown() override {
    (void)completeClientUpdateShutdown(std::nullopt);
    ::unsetenv("KIV_REMOTE_DATA_DIR");
  }

  // The desktop target whose configuration hook configures the client updates as the program's
  // does, with `open` as the service's opener.
  cd::desktopConnectTarget Target(ClientUpdateOpener open) {
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", installed->data, "dravo://localhost", &controls, nullptr);
    t.Configure = [this, open = std::move(open)](cd::DesktopConfigureArgs& parts) -> Status {
      ++configured;
      configureClientUpdates(parts, installed->data, open);
      return Ok();
    };
    return t;
  }
  // The opener of the installed client's service over the test's installation, recording the
  // vault it was handed and counting the service's closes.
  ClientUpdateOpener Opener() {
    return [this](const std::string& data_root, clients::vault::Service* vault)
               -> Result<std::pair<std::unique_ptr<su::Service>, std::function<Status()>>> {
      opened_for.push_back(data_root);
      vault_seen = vault;
      auto opened = su::OpenWindowsService(data_root, vault, installed->system);
      if (!opened) return Fail(opened.error());
      std::function<Status()> close = [this, inner = std::move(opened->second)] {
        ++closes;
        return inner();
      };
      return std::make_pair(std::move(opened->first), std::move(close));
    };
  }
  DesktopSystem System() {
    return testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", testing::kBlankPage}}),
                                    steps);
  }

  std::optional<platform::TempRoot> root;
  std::unique_ptr<Installed> installed;
  testing::NoControls controls;
  UnsyncedCustody custody;
  int configured = 0;
  int closes = 0;
  std::vector<std::string> opened_for;
  clients::vault::Service* vault_seen = nullptr;
  std::vector<std::string> steps;
};

// Waits (at most 10 s) for work on the service's own task.
bool WaitFor(const std::function<bool()>& pred) { return testing::WaitFor(pred, std::chrono::seconds(10)); }

TEST_F(ClientUpdatesTest, TheServiceOpensForTheVaultChecksAndItsStepStopsItLast) {
  auto composed = desktopConnectOptions(Target(Opener()), System());
  ASSERT_TRUE(composed) << composed.error().Text();
  ASSERT_EQ(configured, 1);
  EXPECT_EQ(composed->options.Windows.WebviewUserDataPath, installed->data + "/webview2");
  EXPECT_EQ(opened_for, std::vector<std::string>{installed->data});
  ASSERT_NE(vault_seen, nullptr) << "the service reads its credential from the Runtime's vault";

  std::shared_ptr<ClientUpdateContext> context = CurrentClientUpdateContext();
  ASSERT_TRUE(context) << "an opened service records the process's update context";
  su::Service* service = context->service();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->snapshot().InstalledVersion, "1.0.0");
  // The check task runs at once: the vault is not unlocked, so the feed's credential is refused
  // before anything is sent.
  ASSERT_TRUE(WaitFor([service] { return service->snapshot().Phase == su::kPhaseFailed; }))
      << service->snapshot().Phase;
  EXPECT_EQ(service->snapshot().Reason, "verification-or-credential");
  EXPECT_EQ(closes, 0);

  {
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "1 login", "2 transport", "3 runtime",
                                             "4 registered", "5 terminal-registration", "6 bindings",
                                             "7 workspace-services", "8 client-updates"}));
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(context->service(), nullptr) << "the context lets the closed service go";
  // The service is closed: a check after it is cancelled.
  EXPECT_TRUE(Is(service->Check(Context::Background()).error(), Canceled()));
  // A second close runs nothing again.
  steps.clear();
  ASSERT_TRUE(composed->close());
  EXPECT_TRUE(steps.empty());
  EXPECT_EQ(closes, 1);
}

TEST_F(ClientUpdatesTest, AServiceThatDoesNotOpenLeavesNoStepAndTheClientRuns) {
  struct Case {
    const char* name;
    std::function<void(Installed&)> arrange;
  };
  const std::vector<Case> cases = {
      {"run from outside the install root",
       [](Installed& i) { i.program = i.install + "/../elsewhere/KivConnect.exe"; }},
      {"no installation record", [](Installed& i) { std::filesystem::remove(i.store.InstallationPath()); }},
      {"a system build below the minimum", [](Installed& i) { i.system.windows_build = [] { return uint64_t{19045}; }; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    steps.clear();
    opened_for.clear();
    c.arrange(*installed);
    auto composed = desktopConnectOptions(Target(Opener()), System());
    ASSERT_TRUE(composed) << composed.error().Text();
    EXPECT_EQ(opened_for.size(), 1u);
    EXPECT_EQ(composed->options.Windows.WebviewUserDataPath, installed->data + "/webview2")
        << "the web view's folder is set whether or not the service opens";
    EXPECT_FALSE(CurrentClientUpdateContext());
    Status closed = composed->close();
    ASSERT_TRUE(closed) << closed.error().Text();
    EXPECT_EQ(steps, (std::vector<std::string>{"0 manager-renewal", "1 login", "2 transport", "3 runtime",
                                               "4 registered", "5 terminal-registration", "6 bindings",
                                               "7 workspace-services"}));
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(completeClientUpdateShutdown(std::nullopt));
  }
}

TEST_F(ClientUpdatesTest, APendingRestartIsSettledOnceAfterTheCleanUp) {
  struct Case {
    const char* name;
    std::optional<Error> run_error;
    bool pending;
    Status complete_answer;
    std::vector<std::string> settled;
    std::string answer;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"nothing started", std::nullopt, false, Ok(), {}, ""},
      {"nothing started, a failed run", Error::New("run failed"), false, Ok(), {}, ""},
      {"a clean run completes the restart", std::nullopt, true, Ok(), {"complete"}, ""},
      {"a failed completion is answered", std::nullopt, true, Fail(Error::New("shutdown record refused")),
       {"complete"}, "shutdown record refused"},
      {"a failed run cancels the restart", Error::New("run failed"), true, Ok(), {"cancel"}, "run failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    auto composed = desktopConnectOptions(Target(Opener()), System());
    ASSERT_TRUE(composed) << composed.error().Text();
    std::shared_ptr<ClientUpdateContext> context = CurrentClientUpdateContext();
    ASSERT_TRUE(context);
    std::vector<std::string> settled;
    if (c.pending) {
      context->SetPendingRestart(PendingClientUpdateRestart{
          [&settled, answer = c.complete_answer] {
            settled.push_back("complete");
            return answer;
          },
          [&settled] {
            settled.push_back("cancel");
            return Status(Ok());
          }});
    }
    // The window shell has ended: the clean-up closes the service, then the restart settles.
    ASSERT_TRUE(composed->close());
    EXPECT_TRUE(settled.empty()) << "the clean-up leaves the restart to the end of the run";
    Status answered = completeClientUpdateShutdown(c.run_error);
    EXPECT_EQ(settled, c.settled);
    if (c.answer.empty()) {
      EXPECT_TRUE(answered) << answered.error().Text();
    } else {
      ASSERT_FALSE(answered);
      EXPECT_EQ(answered.error().Text(), c.answer);
    }
    // Settled once: the context is gone.
    EXPECT_FALSE(CurrentClientUpdateContext());
    EXPECT_TRUE(completeClientUpdateShutdown(std::nullopt));
    EXPECT_EQ(settled, c.settled);
  }
}

// ---- The updates menu of the running program -----------------------------------------------------

// runDesktop reads the process's platform roots once: a temporary root of this test program's own.
const bool kProcessRootSet = [] {
  static std::optional<platform::TempRoot> process_root;
  auto made = platform::TempRoot::Make();
  if (!made) return false;
  process_root.emplace(std::move(*made));
  ::setenv("KIV_PLATFORM_ROOT", process_root->path().c_str(), 1);
  return true;
}();

namespace app = shell::application;

// The desktop client run by runDesktop on a thread of its own, over the fake window platform,
// with the update service the test hands it; its updates menu's dialogs are recorded.
class DesktopMenuTest : public ::testing::Test {
 protected:
  struct Dialog {
    std::string title, message;
    std::vector<std::string> buttons;
    std::function<void(size_t)> closed;
  };

  void SetUp() override {
    ASSERT_TRUE(kProcessRootSet);
    auto made = platform::TempRoot::Make(false);
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    ::setenv("LANGUAGE", "en", 1);
    (void)completeClientUpdateShutdown(std::nullopt);
    diagnostics = testing::DiagnosticsTo();
  }
  void TearDown() override {
    if (runner.joinable()) {
      if (app::App* a = running.load()) a->Quit();
      runner.join();
    }
    (void)completeClientUpdateShutdown(std::nullopt);
  }

  // Starts the run; `client` null: the service does not open.
  void Run(su::testing::StagedClient* client) {
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), root->path() + "/data", running);
    s.custody = &custody;
    s.open_client_updates =
        [client](const std::string&,
                 clients::vault::Service*) -> Result<std::pair<std::unique_ptr<su::Service>, std::function<Status()>>> {
      if (client == nullptr) return Fail(Error::New("not installed"));
      return client->TakeService();
    };
    s.updates_menu.clock = &menu_clock;
    s.updates_menu.dialog = [this](const std::string& title, const std::string& message,
                                   const std::vector<std::string>& buttons, void*, std::function<void(size_t)> closed) {
      std::lock_guard lock(mu);
      dialogs.push_back({title, message, buttons, std::move(closed)});
      cv.notify_all();
    };
    runner = std::thread([this, s = std::move(s)]() mutable {
      taken = runDesktop(AssetFolder::Of({{"host.html", testing::kBlankPage}}), std::move(s));
      done = true;
    });
    ASSERT_TRUE(WaitFor([this] { return testing::IsRunning(running); }));
  }

  // Waits for pred while the menu's status task goes round once a (fake) second.
  bool Rounds(const std::function<bool()>& pred) {
    return WaitFor([&] {
      if (pred()) return true;
      menu_clock.Advance(su::kStatusInterval);
      return false;
    });
  }
  // The "Updates" submenu's items once the status line shows `status`.
  std::vector<std::shared_ptr<app::MenuItem>> ItemsShowing(const std::string& status) {
    std::vector<std::shared_ptr<app::MenuItem>> items;
    const bool shown = Rounds([&] {
      std::shared_ptr<app::Menu> menu = running.load()->Menu().GetApplicationMenu();
      if (!menu || menu->items().size() != 1 || !menu->items()[0]->GetSubmenu()) return false;
      items = menu->items()[0]->GetSubmenu()->items();
      return menu->items()[0]->Label() == "Updates" && items.size() == 5 && items[1]->Label() == status;
    });
    EXPECT_TRUE(shown) << "status " << (items.size() == 5 ? items[1]->Label() : std::string("<no menu>"));
    return items;
  }
  // Clicks the item as the native menu does: through the application's click queue.
  void Click(const std::shared_ptr<app::MenuItem>& item) {
    ASSERT_TRUE(running.load()->PostMenuClick(Context::Background(), item->id()));
  }
  // Waits for the n-th dialog (counted from 1).
  Dialog AwaitDialog(size_t n) {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return dialogs.size() >= n; }));
    return dialogs.size() >= n ? dialogs[n - 1] : Dialog{};
  }
  // Closes a dialog on the UI thread with the chosen button.
  void Choose(const Dialog& dialog, size_t chosen) {
    running.load()->dispatch().InvokeSync([&] { dialog.closed(chosen); });
  }

  std::optional<platform::TempRoot> root;
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  UnsyncedCustody custody;
  FakeClock menu_clock;
  std::atomic<app::App*> running{nullptr};
  std::thread runner;
  StartTaken taken;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Dialog> dialogs;  // guarded by mu
};

TEST_F(DesktopMenuTest, ARestartStartedFromTheMenuEndsTheRunAndIsReportedClean) {
  su::testing::StagedClient client(root->path(), root->path() + "/data", KIV_TEST_LAUNCHER);
  ASSERT_TRUE(client.service);
  const std::string version = client.service->snapshot().CandidateVersion;
  Run(&client);
  std::vector<std::shared_ptr<app::MenuItem>> items = ItemsShowing("Verified version: " + version);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]->Label(), "Installed version: 1.0.0");
  ASSERT_TRUE(Rounds([&] { return items[4]->Enabled(); })) << "an idle client with a staged version may restart";
  EXPECT_FALSE(items[0]->Enabled());
  EXPECT_FALSE(items[1]->Enabled());
  EXPECT_TRUE(items[2]->Enabled());
  EXPECT_TRUE(items[3]->Enabled());

  // "Later" leaves everything as it was.
  Click(items[4]);
  Dialog question = AwaitDialog(1);
  EXPECT_EQ(question.title, "Kiv Connect — Updates");
  EXPECT_EQ(question.buttons, (std::vector<std::string>{"Later", "Restart to update"}));
  EXPECT_EQ(question.message.rfind("Verified version: " + version + "\n\nRestart now", 0), 0u) << question.message;
  Choose(question, 0);
  EXPECT_FALSE(client.Record()->Pending);
  EXPECT_FALSE(done.load());

  // "Restart to update" starts the launcher, which binds itself and echoes; the application then
  // ends, the clean-up closes the service and the end of the run records the clean shutdown.
  Click(items[4]);
  Choose(AwaitDialog(2), 1);
  runner.join();
  ASSERT_TRUE(taken.handled);
  ASSERT_TRUE(taken.error) << taken.error.error().Text();
  // (The service went with the composition.)
  Result<su::Installation> record = client.Record();
  ASSERT_TRUE(record) << record.error().Text();
  ASSERT_TRUE(record->Pending) << "the started transaction waits for the launcher";
  ASSERT_TRUE(record->Pending->Native);
  EXPECT_TRUE(record->Pending->Native->ShutdownClean);
  EXPECT_FALSE(CurrentClientUpdateContext()) << "the run settled the restart";
  std::lock_guard lock(mu);
  EXPECT_EQ(dialogs.size(), 2u) << "a started restart shows no dialog";
}

TEST_F(DesktopMenuTest, AClientAwayFromTheConsoleIsBusyAndStartsNothing) {
  su::testing::StagedClient client(root->path(), root->path() + "/data", KIV_TEST_LAUNCHER);
  ASSERT_TRUE(client.service);
  const std::string version = client.service->snapshot().CandidateVersion;
  // The console's active session is another user's.
  client.console.SetSession(7, platform::ConsoleSessionInfo{}, platform::SessionUser{});
  Run(&client);
  std::vector<std::shared_ptr<app::MenuItem>> items = ItemsShowing("Verified version: " + version);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_FALSE(items[4]->Enabled());
  Click(items[4]);
  Dialog busy = AwaitDialog(1);
  EXPECT_EQ(busy.message, su::Text("busy"));
  EXPECT_EQ(busy.buttons, std::vector<std::string>{"Close"});
  Choose(busy, 0);
  // The details name the staged version and say the client is busy.
  Click(items[3]);
  Dialog details = AwaitDialog(2);
  EXPECT_NE(details.message.find(su::Text("ready") + "\n" + su::Text("busy")), std::string::npos) << details.message;
  Choose(details, 0);
  running.load()->Quit();
  runner.join();
  ASSERT_TRUE(taken.error) << taken.error.error().Text();
  EXPECT_FALSE(client.Record()->Pending);
  EXPECT_EQ(client.Record()->Notice, "");
}

TEST_F(DesktopMenuTest, WithoutAServiceTheMenuShowsTheBootstrapText) {
  Run(nullptr);
  const std::string bootstrap = "Install the signed managed bootstrap to enable updates.";
  std::vector<std::shared_ptr<app::MenuItem>> items = ItemsShowing(bootstrap);
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0]->Label(), "Installed version: ");
  EXPECT_FALSE(items[2]->Enabled()) << "no check without a service";
  EXPECT_FALSE(items[4]->Enabled());
  Click(items[3]);
  Dialog details = AwaitDialog(1);
  EXPECT_EQ(details.message, bootstrap);
  // One dialog at a time: a second click while it is open shows nothing.
  Click(items[3]);
  Click(items[4]);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(dialogs.size(), 1u);
  }
  Choose(details, 0);
  running.load()->Quit();
  runner.join();
  EXPECT_TRUE(taken.handled);
  EXPECT_TRUE(taken.error) << taken.error.error().Text();
}

}  // namespace
}  // namespace kiv::cmd::desktop
