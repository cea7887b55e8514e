// The program's run and the vault's automatic unlock: runDesktop gives the Runtime the automatic-
// unlock protection of its data root, and its one start-up attempt opens the vault with no dialog:
// the first start creates the vault protected for this user, a later start opens it again, and a
// vault without an automatic-unlock envelope stays locked for its passphrase.
//
// The run's roots are a temporary folder of the test, so the data protection the protection seals
// with never reaches the user's own key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context/context.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/desktopstate/runtime.h"
#include "clients/vault/service/service.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace app = shell::application;

// What one run showed once its start-up attempt had ended.
struct Seen {
  bool automatic = false;  // the Runtime had automatic-unlock state
  bool attempted = false;  // its start-up attempt ran to its end
  bool unlocked = false;
  std::optional<ac::DesktopVaultAutoStatus> status;
};

class DesktopRunVaultAutoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    diagnostics = testing::DiagnosticsTo();
    data = root->path() + "/data";
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  }

  // Runs the program over its own custody services until its application runs and the start-up
  // attempt has ended, then quits it.
  Seen RunOnce() {
    Seen seen;
    std::atomic<app::App*> running{nullptr};
    std::atomic<clients::desktopstate::Runtime*> runtime{nullptr};
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, running);
    s.roots = &root->roots();
    s.runtime_configured = [&runtime](clients::desktopstate::Runtime& rt) { runtime.store(&rt); };
    StartTaken taken;
    std::thread runner(
        [&] { taken = runDesktop(AssetFolder::Of({{"host.html", testing::kBlankPage}}), std::move(s)); });
    const bool ran = testing::WaitFor([&running] { return testing::IsRunning(running); });
    if (clients::desktopstate::Runtime* rt = runtime.load(); ran && rt != nullptr) {
      std::shared_ptr<ac::vaultAutoRuntime> automatic = ac::VaultAutoOf(*rt);
      seen.automatic = automatic != nullptr;
      if (automatic) {
        std::shared_ptr<sync::Signal> done;
        testing::WaitFor([&] { return (done = automatic->AttemptDone()) != nullptr; }, std::chrono::seconds(10));
        auto [bounded, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
        seen.attempted = done && done->Wait(bounded);
        cancel();
        seen.status = automatic->status();
      }
      seen.unlocked = rt->Vault && rt->Vault->State().Unlocked;
    }
    if (app::App* a = running.load()) a->Quit();
    runner.join();
    EXPECT_TRUE(ran) << "the application never ran";
    EXPECT_TRUE(taken.handled);
    EXPECT_TRUE(taken.error) << taken.error.error().Text();
    return seen;
  }

  std::optional<platform::TempRoot> root;
  std::unique_ptr<LifecycleDiagnostics> diagnostics;
  std::string data;
};

TEST_F(DesktopRunVaultAutoTest, AConfiguredVaultUnlocksAtStartUp) {
  const std::string vault = data + "/credentials.vault";
  const std::string envelope = vault + ".autounlock";

  // First start: no vault yet; the attempt creates it under the data root's protection.
  Seen first = RunOnce();
  ASSERT_TRUE(first.automatic) << "the program gave the Runtime no automatic-unlock protection";
  EXPECT_TRUE(first.attempted) << "no start-up attempt ran";
  EXPECT_TRUE(first.unlocked);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(first.status->State, "enabled");
  EXPECT_EQ(first.status->Mechanism, "windows-dpapi");
  EXPECT_TRUE(std::filesystem::exists(vault));
  EXPECT_TRUE(std::filesystem::exists(envelope));
  EXPECT_TRUE(std::filesystem::exists(data + "/vault-custody/root.v1"));

  // A later start opens the same vault again, still with no dialog.
  Seen second = RunOnce();
  EXPECT_TRUE(second.attempted);
  EXPECT_TRUE(second.unlocked) << "the enrolled vault did not unlock at start-up";
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.status->State, "enabled");

  // Without its envelope the vault waits for its passphrase, and the status says manual.
  ASSERT_TRUE(std::filesystem::remove(envelope));
  Seen third = RunOnce();
  EXPECT_TRUE(third.attempted);
  EXPECT_FALSE(third.unlocked);
  ASSERT_TRUE(third.status);
  EXPECT_EQ(third.status->State, "manual");
}

// A vault made with a passphrase only (the user never chose automatic unlock) stays locked.
TEST_F(DesktopRunVaultAutoTest, APassphraseOnlyVaultStaysLocked) {
  {
    clients::vault::Service vault(data + "/credentials.vault");
    ASSERT_TRUE(vault.Unlock(Context::Background(), true, AsBytes(std::string_view("a passphrase of the test"))));
    ASSERT_TRUE(vault.Lock());
  }
  Seen seen = RunOnce();
  ASSERT_TRUE(seen.automatic);
  EXPECT_TRUE(seen.attempted);
  EXPECT_FALSE(seen.unlocked);
  ASSERT_TRUE(seen.status);
  EXPECT_EQ(seen.status->State, "manual");
  EXPECT_FALSE(std::filesystem::exists(data + "/credentials.vault.autounlock"));
}

}  // namespace
}  // namespace kiv::cmd::desktop
