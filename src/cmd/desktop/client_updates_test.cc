// The desktop client's update service as the composition's configuration hook opens it: over a
// real installation store on a temporary install root holding an installed version 1, the
// update feed on a loopback port nothing listens on, and the composition's own Runtime vault.
#include "cmd/desktop/client_updates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/desktop/configure.h"
#include "clients/selfupdate/runtime.h"
#include "clients/selfupdate/version_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "p2p/updatefeed/feed.h"
#include "p2p/updatefeed/feed_testing.h"
#include "platform/roots/temp_root_testing.h"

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

constexpr char kPage[] = "<!doctype html><html><head></head><body></body></html>";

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
    return testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps);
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
bool WaitFor(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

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

}  // namespace
}  // namespace kiv::cmd::desktop
