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
#include <filesystem>
#include <fstream>
#include <iterator>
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
#include "clients/vault/devicekey/platformroot.h"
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
    std::string err;  // what the run wrote to standard error
  };
  // Runs the program over `data` with the machine's TPM `tpm` until its application runs, waits
  // (at most 60 s) for the start-up attempt to end, then quits it.
  StartUp RunStartUp(const std::string& data, DesktopTpm tpm = {}) {
    std::atomic<app::App*> app{nullptr};
    std::atomic<clients::desktopstate::Runtime*> configured{nullptr};
    DesktopRunSystem s = testing::FakeRunSystem(diagnostics.get(), data, app);
    s.roots = &root->roots();
    s.tpm = std::move(tpm);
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
    out.err = ::testing::internal::GetCapturedStderr();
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

using S = ac::DesktopVaultAutoStatus;

bool Exists(const std::string& path) { return static_cast<bool>(clients::vault::privatefile::PrivateFileInfo(path)); }

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The machine's TPM as the program finds it, the simulator `server` standing in for the device,
// for a user always at the desktop.
DesktopTpm Tpm(const platform::testing::Swtpm& server) {
  DesktopTpm tpm;
  tpm.device = server.dir() + "/no-device";
  tpm.simulator = server.Tcti();
  tpm.active_user = [](const std::string&) { return true; };
  return tpm;
}

// The program's own choice of key storage: the vault's key and the link's device key are sealed
// through the TPM, the next start opens the vault through it, and once the TPM's state is replaced
// the open is refused and nothing falls back to the data protection.
TEST_F(DesktopRunCustodyTest, TheProgramSealsThroughTheMachinesTpmAndRefusesAReplacedOne) {
  Result<std::unique_ptr<platform::testing::Swtpm>> server = platform::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  StartUp first = RunStartUp(data, Tpm(**server));
  EXPECT_EQ(first.status, (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(first.unlocked) << "no vault file: the start-up makes one and opens it";
  EXPECT_TRUE(Exists(data + "/credentials.vault"));
  EXPECT_TRUE(Exists(data + "/credentials.vault.autounlock"));
  EXPECT_NE(first.err.find("KIV_RURI_CUSTODY state=ready mechanism=windows-tpm"), std::string::npos) << first.err;
  // The keys live in the user's key folder of the run's roots.
  Result<std::string> local = root->roots().LocalAppData();
  ASSERT_TRUE(local);
  const std::string keys = *local + "/" + std::string(platform::kUserKeyFolder);
  ASSERT_TRUE(std::filesystem::is_directory(keys)) << keys;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(keys), {}), 2) << "the vault's key and the device key";
  const std::string root_record = Read(data + "/vault-custody/root.v1");
  EXPECT_NE(root_record.find("\"mechanism\":\"windows-tpm\""), std::string::npos) << root_record;

  StartUp second = RunStartUp(data, Tpm(**server));
  EXPECT_EQ(second.status, (S{"enabled", "windows-tpm", "none"}));
  EXPECT_TRUE(second.unlocked);
  EXPECT_NE(second.err.find("KIV_RURI_CUSTODY state=ready mechanism=windows-tpm"), std::string::npos) << second.err;

  // The TPM's state replaced (another TPM at the device): the key cannot be loaded, the start
  // fails for recovery and leaves the vault locked, and the roots stay the TPM's.
  const std::string envelope = Read(data + "/credentials.vault.autounlock");
  const std::string device_root = Read(data + "/" + std::string(clients::vault::devicekey::kRuzOzarFolder) + "/device-wrapping.v1");
  server->reset();
  Result<std::unique_ptr<platform::testing::Swtpm>> other = platform::testing::Swtpm::Start();
  ASSERT_TRUE(other) << other.error().Text();
  StartUp third = RunStartUp(data, Tpm(**other));
  EXPECT_EQ(third.status, (S{"failed", "windows-tpm", "recovery-required"}));
  EXPECT_FALSE(third.unlocked);
  EXPECT_EQ(third.err.find("mechanism=windows-dpapi"), std::string::npos) << third.err;
  EXPECT_EQ(Read(data + "/vault-custody/root.v1"), root_record);
  EXPECT_EQ(Read(data + "/credentials.vault.autounlock"), envelope);
  EXPECT_EQ(Read(data + "/" + std::string(clients::vault::devicekey::kRuzOzarFolder) + "/device-wrapping.v1"),
            device_root);
}

// A machine whose TPM the user may not open (no device here) and one that cannot tell the user is
// at the ordinary desktop both leave the vault to the data protection. The link's device key asks
// nothing of the desktop: where the TPM opens, its root is sealed there all the same.
TEST_F(DesktopRunCustodyTest, WithoutATpmTheUserMayUseTheProgramSealsWithTheDataProtection) {
  Result<std::unique_ptr<platform::testing::Swtpm>> server = platform::testing::Swtpm::Start();
  ASSERT_TRUE(server) << server.error().Text();
  DesktopTpm no_device;
  no_device.device = (*server)->dir() + "/no-device";
  DesktopTpm away = Tpm(**server);
  away.active_user = [](const std::string&) { return false; };
  struct Case {
    DesktopTpm tpm;
    std::string device_key;  // the mechanism of the device key's root
  };
  int index = 0;
  for (const Case& c : {Case{no_device, "windows-dpapi"}, Case{away, "windows-tpm"}}) {
    const std::string data = root->path() + "/data-" + std::to_string(index++);
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    StartUp run = RunStartUp(data, c.tpm);
    EXPECT_EQ(run.status, (S{"enabled", "windows-dpapi", "tpm-provider-open-refused"})) << c.device_key;
    EXPECT_TRUE(run.unlocked);
    EXPECT_NE(run.err.find("KIV_RURI_CUSTODY state=ready mechanism=" + c.device_key), std::string::npos) << run.err;
  }
}

TEST_F(DesktopRunCustodyTest, WithoutATpmTheStartUpSealsTheVaultWithTheDataProtection) {
  const std::string data = root->path() + "/data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);

  StartUp first = RunStartUp(data);
  EXPECT_EQ(first.status, (S{"enabled", "windows-dpapi", "tpm-provider-open-refused"}))
      << "the TPM was asked for first and the data protection took over";
  EXPECT_TRUE(first.unlocked);

  StartUp second = RunStartUp(data);
  EXPECT_EQ(second.status, (S{"enabled", "windows-dpapi", "tpm-retained-dpapi"}));
  EXPECT_TRUE(second.unlocked);

  // Without its envelope the vault is left to its passphrase: manual, not failed.
  ASSERT_EQ(::unlink((data + "/credentials.vault.autounlock").c_str()), 0);
  StartUp third = RunStartUp(data);
  ASSERT_TRUE(third.status);
  EXPECT_EQ(third.status->State, "manual");
  EXPECT_FALSE(third.unlocked);
}

}  // namespace
}  // namespace kiv::cmd::desktop
