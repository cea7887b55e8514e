// The program's run over its own account custody services: runDesktop opens the Runtime's
// automatic-unlock state (over the data root's vault protection), device-library authority,
// sync-account custody, purge worker and library scopes from the account composition, runs its
// clean-up steps in their order when the application ends, and the Runtime's close retires what
// it opened (the purge worker has ended, the device authority no longer opens the library).
//
// The run's roots are a temporary folder of the test, so the data protection never reaches the
// user's own key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/device_authority.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountcomposition/vault_auto.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/runtime.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace app = shell::application;

// What the platform hook saw of the Runtime's custody services. The automatic-unlock state and
// the purge worker stand on the Runtime and are not kept past it: only their kinds and the
// worker's end signal are.
struct Seen {
  bool vault_auto = false;
  std::shared_ptr<clients::desktopstate::DeviceAuthority> device;
  bool custody_on_device = false;
  bool scopes = false;
  bool purge = false;
  std::shared_ptr<sync::Signal> purge_done;
};

class DesktopRunCustodyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    diagnostics = testing::DiagnosticsTo([this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    });
  }

  // Runs the program until its application runs, then quits it; answers what the run answered.
  StartTaken RunOnce(const std::string& data) {
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, running);
    s.roots = &root->roots();
    s.runtime_configured = [this](clients::desktopstate::Runtime& rt) {
      std::lock_guard lock(rt.mu);
      seen.vault_auto = dynamic_cast<ac::vaultAutoRuntime*>(rt.vaultAuto.get()) != nullptr;
      seen.device = rt.device;
      auto* custody = dynamic_cast<ac::syncAccountCustody*>(rt.permissionsMetadata.get());
      seen.custody_on_device = custody != nullptr && custody->device().get() == rt.device.get();
      seen.scopes = dynamic_cast<ac::syncLibraryScopes*>(rt.libraryScopes.get()) != nullptr;
      seen.purge = dynamic_cast<ac::devicePurgeWorker*>(rt.devicePurge.get()) != nullptr;
      if (rt.devicePurge) seen.purge_done = rt.devicePurge->done();
    };
    return testing::RunUntilItRuns(std::move(s), running);
  }

  // The clean-up steps in the order they began.
  std::vector<std::string> CleanupSteps() {
    std::vector<std::string> steps;
    std::lock_guard lock(mu);
    for (const std::string& line : lines) {
      if (line.find("KIV_CLEANUP step=") != 0 || line.find("state=begin") == std::string::npos) continue;
      const std::size_t from = sizeof("KIV_CLEANUP step=") - 1;
      steps.push_back(line.substr(from, line.find(' ', from) - from));
    }
    return steps;
  }

  std::optional<platform::TempRoot> root;
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  std::atomic<app::App*> running{nullptr};
  Seen seen;
};

TEST_F(DesktopRunCustodyTest, TheRunOpensTheAccountCustodyServicesAndItsCloseRetiresThem) {
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  ::testing::internal::CaptureStderr();
  StartTaken taken = RunOnce(data);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(taken.handled);
  EXPECT_TRUE(taken.error) << taken.error.error().Text();

  // The account composition's services, each of its own kind.
  EXPECT_TRUE(seen.vault_auto) << "the data root's vault protection gives automatic-unlock state";
  auto* device = dynamic_cast<ac::deviceAuthority*>(seen.device.get());
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->dataDir(), data);
  EXPECT_TRUE(seen.custody_on_device) << "the sync-account custody stands on the Runtime's authority";
  EXPECT_TRUE(seen.scopes);
  EXPECT_TRUE(seen.purge);
  ASSERT_TRUE(seen.purge_done);

  // The clean-up ran its steps in order, and the Runtime's close cancelled the purge worker and
  // retired the device authority. The sign-in front degrades under this run's roots (the Runtime was never
  // made to require login writes), so there is no "login" step; "native-owners" is left out while
  // no native engine exists, and "client-updates" while the update service does not open.
  EXPECT_EQ(CleanupSteps(), (std::vector<std::string>{"manager-renewal", "transport", "runtime", "registered",
                                                     "terminal-registration", "bindings", "workspace-services"}));
  EXPECT_TRUE(testing::WaitFor([this] { return seen.purge_done->Fired(); })) << "the cancelled purge worker never ended";
  Status opened = device->with(Context::Background(), [](const std::shared_ptr<clients::devicelibrary::DeviceRepository>&) { return Ok(); });
  EXPECT_FALSE(opened) << "a retired authority opens nothing";
}

}  // namespace
}  // namespace kiv::cmd::desktop
