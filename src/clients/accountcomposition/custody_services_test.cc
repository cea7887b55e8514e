#include "clients/accountcomposition/custody_services.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/vault_auto.h"
#include "clients/currentstate/frontier.h"
#include "base/sync/signal.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/streamsessions/ruzozar_authority.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/fake_protection_testing.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "11111111-2222-3333-4444-555555555555";

// The services a Runtime opens at start, in its order, over a real vault and data folder.
TEST(AccountCustodyServices, OpenTheRuntimesServicesOverItsVaultAndDataFolder) {
  devicelibrary::testing::UseFakeGraphServices();
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir));
  FakeClock clock;
  AccountCustodyOptions options;
  std::string secrets_folder;
  options.secrets = [&](const std::string& directory) -> Result<std::shared_ptr<identity::SyncSecretStore>> {
    secrets_folder = directory;
    auto store = identity::NewSyncSecretStoreIn(directory + "/secrets", kNamespace,
                                                platform::DataProtection(root->roots()));
    if (!store) return Fail(store.error());
    return std::shared_ptr<identity::SyncSecretStore>(std::move(*store));
  };
  options.custody.tenant_id = std::string(kTenant);
  options.custody.managed.vault = vault::testing::kCheap;
  options.clock = &clock;
  AccountCustodyServices services(std::move(options));

  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  auto protection = std::make_shared<vault::testing::FakeProtection>();
  // The automatic-unlock state needs the Runtime's vault service.
  EXPECT_FALSE(services.NewVaultAuto(runtime, protection));
  runtime.Vault = std::make_unique<vault::Service>(dir + "/credentials.vault", vault::testing::kCheap);
  auto automatic = services.NewVaultAuto(runtime, protection);
  ASSERT_TRUE(automatic) << automatic.error().Text();
  auto typed = std::dynamic_pointer_cast<vaultAutoRuntime>(*automatic);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->protection(), protection.get());
  runtime.vaultAuto = *automatic;

  std::shared_ptr<desktopstate::DeviceMetadataSecrets> secrets = services.DeviceMetadataSecretsFor(dir);
  EXPECT_EQ(secrets_folder, dir);
  auto held = std::dynamic_pointer_cast<FolderSyncSecrets>(secrets);
  ASSERT_TRUE(held && held->store());
  auto authority = services.newDeviceAuthority(dir, secrets);
  ASSERT_TRUE(authority) << authority.error().Text();
  auto custody = services.newSharedSyncAccountCustody(dir, *authority, secrets);
  ASSERT_TRUE(custody) << custody.error().Text();
  auto other = services.newDeviceAuthority(dir + "/other", secrets);
  ASSERT_TRUE(other);
  EXPECT_FALSE(services.NewLibraryScopes(*custody, *other)) << "scopes only over the custody's own authority";
  auto scopes = services.NewLibraryScopes(*custody, *authority);
  ASSERT_TRUE(scopes) << scopes.error().Text();
  auto selector = std::dynamic_pointer_cast<syncLibraryScopes>(*scopes);
  ASSERT_TRUE(selector);
  auto access = selector->deviceAccess(Context::Background());
  ASSERT_TRUE(access) << access.error().Text();
  runtime.libraryScopes = *scopes;

  // The worker's pass finds the device library and no intent: the profile is not present.
  std::shared_ptr<desktopstate::DevicePurgeWorker> purge = services.newDevicePurgeWorker(runtime);
  auto worker = std::dynamic_pointer_cast<devicePurgeWorker>(purge);
  ASSERT_TRUE(worker);
  devicePurgeResult answered = worker->wait(Context::Background(), "p1");
  EXPECT_EQ(answered.disposition, "notPresent");
  EXPECT_FALSE(answered.err);
  worker->cancel();
  ASSERT_TRUE(worker->done()->Wait(Context::Background()));

  // The link vault lock retires automatic unlock and locks the vault.
  Status unlocked = runtime.Vault->Unlock(Context::Background(), true, AsBytes(std::string_view("a vault passphrase")));
  ASSERT_TRUE(unlocked) << unlocked.error().Text();
  ASSERT_TRUE(services.lockRuzOzarVault(runtime));
  EXPECT_FALSE(runtime.Vault->State().Unlocked);
  EXPECT_FALSE(static_cast<bool>(typed->prepareVaultAutoStart(runtime))) << "retired: no start-up attempt";
  std::dynamic_pointer_cast<syncAccountCustody>(*custody)->closeDeviceMetadata();
}

// A pairing exposure whose pairing is still running when the vault lock visits it: its worker
// ends a moment after it was failed.
class RunningPairing final : public desktopstate::RuzOzarPairingExposure, public streamsessions::VaultLockExposure {
 public:
  explicit RunningPairing(vault::Service& vault) : vault_(vault) {}
  ~RunningPairing() override {
    if (worker_.joinable()) worker_.join();
  }
  void Close() override {}
  void Retire() override {}
  std::optional<std::string> CurrentPairingState() override { return state_; }
  std::shared_ptr<sync::Signal> FailPairingForVaultLock() override {
    ++visits_;
    unlocked_when_failed_ = vault_.State().Unlocked;
    state_ = "failed";
    worker_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      unlocked_when_worker_ended_ = vault_.State().Unlocked;
      done_->Fire();
    });
    return done_;
  }

  vault::Service& vault_;
  std::optional<std::string> state_ = "pairing";
  std::shared_ptr<sync::Signal> done_ = std::make_shared<sync::Signal>();
  std::thread worker_;
  std::atomic<int> visits_{0};
  std::atomic<bool> unlocked_when_failed_{false};
  std::atomic<bool> unlocked_when_worker_ended_{false};
};

// The Runtime's link vault lock (what its close, the background and a failed unlock run) fails
// every pairing still running and waits for its worker before the vault locks.
TEST(AccountCustodyServices, TheLinkVaultLockFailsRunningPairingsBeforeTheVaultLocks) {
  auto root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir));
  AccountCustodyServices services(AccountCustodyOptions{});
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  runtime.Vault = std::make_unique<vault::Service>(dir + "/credentials.vault", vault::testing::kCheap);
  ASSERT_TRUE(runtime.Vault->Unlock(Context::Background(), true, AsBytes(std::string_view("a vault passphrase"))));
  auto pairing = std::make_shared<RunningPairing>(*runtime.Vault);
  runtime.ruzOzarExposures.insert(pairing);

  ASSERT_TRUE(services.lockRuzOzarVault(runtime));
  EXPECT_EQ(pairing->visits_.load(), 1);
  EXPECT_TRUE(pairing->unlocked_when_failed_.load());
  EXPECT_TRUE(pairing->unlocked_when_worker_ended_.load()) << "the vault locked before the pairing's worker ended";
  EXPECT_TRUE(pairing->done_->Fired());
  EXPECT_FALSE(runtime.Vault->State().Unlocked);
  EXPECT_EQ(runtime.ruzOzarExposures.size(), 1u) << "the exposures stay registered";
  runtime.ruzOzarExposures.clear();
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
