// The program's run over its own account custody services: runDesktop opens the Runtime's
// automatic-unlock state (with the data root's vault protection), device-library authority,
// sync-account custody, purge worker and library scopes from the account composition, runs its
// clean-up steps in their order when the application ends, and the Runtime's close retires what
// it opened (the purge worker has ended, the device authority no longer opens the library). The
// start-up attempt of automatic unlock creates the vault through the run's TPM (swtpm) or, without
// one, the data protection, and the next run opens it.
//
// The run's roots are a temporary folder of the test, so the data protection never reaches the
// user's own key store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clients/accountcomposition/device_authority.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountcomposition/vault_auto.h"
#include "base/context/context.h"
#include "base/sync/signal.h"
#include "clients/desktopstate/runtime.h"
#include "cmd/desktop/run.h"
#include "cmd/desktop/run_testing.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/keystorage/keystorage.h"
#include "platform/keystorage/swtpm_testing.h"
#include "platform/roots/temp_root_testing.h"
#include "shell/application/app.h"

namespace kiv::clients::accountcomposition {
// The status as its three texts in test failures.
void PrintTo(const DesktopVaultAutoStatus& status, std::ostream* os) {
  *os << "{" << status.State << ", " << status.Mechanism << ", " << status.Reason << "}";
}
}  // namespace kiv::clients::accountcomposition

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace app = shell::application;
namespace au = clients::vault::autounlock;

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

  // What one run's start-up attempt of automatic unlock left once it ended: its status and whether
  // the vault was open.
  struct StartUp {
    std::optional<ac::DesktopVaultAutoStatus> status;
    bool unlocked = false;
  };
  // Runs the program over `data` with the vault TPM `tpm` until its application runs, waits (at
  // most 60 s) for the start-up attempt to end, then quits it.
  StartUp RunStartUp(const std::string& data, std::optional<au::TpmProtection> tpm) {
    std::atomic<app::App*> app{nullptr};
    std::atomic<clients::desktopstate::Runtime*> configured{nullptr};
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, app);
    s.roots = &root->roots();
    s.vault_tpm = std::move(tpm);
    s.runtime_configured = [&configured](clients::desktopstate::Runtime& rt) { configured.store(&rt); };
    StartUp out;
    StartTaken taken;
    ::testing::internal::CaptureStderr();
    std::thread runner(
        [&] { taken = runDesktop(AssetFolder::Of({{"host.html", testing::kBlankPage}}), std::move(s)); });
    const bool ran = testing::WaitFor([&app] { return testing::IsRunning(app); });
    if (clients::desktopstate::Runtime* rt = configured.load(); ran && rt != nullptr) {
      if (std::shared_ptr<ac::vaultAutoRuntime> automatic = ac::VaultAutoOf(*rt)) {
        std::shared_ptr<sync::Signal> done = automatic->AttemptDone();
        EXPECT_TRUE(done) << "the program started no automatic unlock";
        auto [bounded, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
        if (done && done->Wait(bounded)) {
          out.status = automatic->status();
        } else {
          ADD_FAILURE() << "the start-up attempt did not end within 60 s";
        }
        cancel();
      }
      out.unlocked = rt->Vault && rt->Vault->State().Unlocked;
    }
    if (app::App* a = app.load()) a->Quit();
    runner.join();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ran) << "the application never ran";
    EXPECT_TRUE(taken.handled);
    EXPECT_TRUE(taken.error) << taken.error.error().Text();
    return out;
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
  EXPECT_TRUE(seen.vault_auto) << "the data root's vault protection enables the automatic-unlock state";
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

constexpr std::string_view kUser = "S-1-5-21-7-8-9-1001";
using S = ac::DesktopVaultAutoStatus;

bool Exists(const std::string& path) { return static_cast<bool>(clients::vault::privatefile::PrivateFileInfo(path)); }

// The run's TPM over `server`, its keys in `keys`, for a user always at the desktop.
au::TpmProtection Tpm(const platform::testing::Swtpm& server, const std::string& keys) {
  return au::TpmProtection{
      std::make_shared<platform::TpmKeyStorage>(platform::TpmKeyStorageConfig{server.Tcti(), keys, std::string(kUser)}),
      std::string(kUser), [](const std::string&) { return true; }};
}

TEST_F(DesktopRunCustodyTest, TheStartUpCreatesTheVaultThroughTheTpmAndTheNextRunOpensIt) {
  Result<std::unique_ptr<platform::testing::Swtpm>> server = platform::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string keys = (*server)->dir() + "/keys";
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  StartUp first = RunStartUp(data, Tpm(**server, keys));
  EXPECT_EQ(first.status, (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(first.unlocked) << "no vault file: the start-up makes one and opens it";
  EXPECT_TRUE(Exists(data + "/credentials.vault"));
  EXPECT_TRUE(Exists(data + "/credentials.vault.autounlock"));

  StartUp second = RunStartUp(data, Tpm(**server, keys));
  EXPECT_EQ(second.status, (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(second.unlocked);

  // Another TPM cannot load the key: the start fails for recovery and leaves the vault locked.
  Result<std::unique_ptr<platform::testing::Swtpm>> other = platform::testing::Swtpm::Start();
  ASSERT_TRUE(other) << other.error().Text();
  StartUp third = RunStartUp(data, Tpm(**other, keys));
  EXPECT_EQ(third.status, (S{"failed", "windows-tpm", "recovery-required"}));
  EXPECT_FALSE(third.unlocked);
}

TEST_F(DesktopRunCustodyTest, WithoutATpmTheStartUpSealsTheVaultWithTheDataProtection) {
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  StartUp first = RunStartUp(data, std::nullopt);
  EXPECT_EQ(first.status, (S{"enabled", "windows-dpapi", "tpm-provider-open-refused"}))
      << "the TPM was asked for first and the data protection took over";
  EXPECT_TRUE(first.unlocked);

  StartUp second = RunStartUp(data, std::nullopt);
  EXPECT_EQ(second.status, (S{"enabled", "windows-dpapi", "tpm-retained-dpapi"}));
  EXPECT_TRUE(second.unlocked);

  // Without its envelope the vault is left to its passphrase: manual, not failed.
  ASSERT_EQ(::unlink((data + "/credentials.vault.autounlock").c_str()), 0);
  StartUp third = RunStartUp(data, std::nullopt);
  ASSERT_TRUE(third.status);
  EXPECT_EQ(third.status->State, "manual");
  EXPECT_FALSE(third.unlocked);
}

}  // namespace
}  // namespace kiv::cmd::desktop
