// The purge recovery of the assembly's account write side (AccountWriteScopes), reached the way
// the product reaches it: the first library read after an unlock of the Runtime's vault. The
// Runtime holds the account composition's library scopes over a sync-account custody and its
// device library, the real device purge worker and the write side the assembly installs. The
// device library holds what a profile delete leaves when the process ends between its library
// commit and the purge: the profile deleted, its purge intent recorded, the credential still in
// the vault.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "clients/accountcomposition/device_purge.h"
#include "clients/accountcomposition/device_purge_pass.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/library_write.h"
#include "clients/desktopstate/runtime.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/identity/secrets.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/account_library.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace cd = clients::desktop;
namespace dl = clients::devicelibrary;
namespace dt = clients::devicelibrary::testing;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "11111111-2222-3333-4444-555555555555";
constexpr std::string_view kPassphrase = "purge recovery passphrase";
constexpr char kCredential[] = "dev-1";
constexpr char kProfile[] = "h-p1";

bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class AccountPurgeRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::UseFakeGraphServices();
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    const std::string dir = root_->path() + "/data";
    ASSERT_TRUE(clients::vault::privatefile::PreparePrivateDirectory(dir));
    auto store =
        clients::identity::NewSyncSecretStoreIn(dir + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store) << store.error().Text();
    ac::SyncCustodyOptions options = ac::DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = clients::vault::testing::kCheap;
    auto custody = ac::newSyncAccountCustody(dir, std::move(*store), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = *custody;

    runtime_.Vault =
        std::make_unique<clients::vault::Service>(dir + "/credentials.vault", clients::vault::testing::kCheap);
    ASSERT_TRUE(runtime_.Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    runtime_.libraryScopes = std::make_shared<ac::syncLibraryScopes>(custody_, nullptr);
    worker_ = ac::newDevicePurgeWorker(runtime_, nullptr, clock_);
    runtime_.devicePurge = worker_;
    InstallAccountWriteSide(runtime_);

    PutCredential();
    LeaveInterruptedDelete();
  }
  void TearDown() override {
    if (worker_) {
      worker_->cancel();
      (void)worker_->done()->Wait(Context::Background());
    }
    runtime_.devicePurge.reset();
    if (custody_) custody_->closeDeviceMetadata();
    if (runtime_.Vault) (void)runtime_.Vault->Lock();
  }

  void PutCredential() {
    ASSERT_TRUE(runtime_.Vault->Update(runtime_.Vault->State().Epoch, [](clients::vault::Tx& tx) {
      return clients::credentials::Put(&tx, clients::credentials::testing::PasswordRecord(kCredential, "hunter2"));
    }));
  }
  bool CredentialStored() {
    Result<bool> present = ac::credentialPresent(runtime_.Vault.get(), kCredential);
    EXPECT_TRUE(present) << (present ? "" : present.error().Text());
    return present && *present;
  }
  // Account A's compartment without the profile, at a later generation, and its purge intent.
  void LeaveInterruptedDelete() {
    dl::DevicePurgeIntent intent;
    intent.Principal = std::string(dt::kAccountA);
    intent.Scope = std::string(dt::kScope);
    intent.ProfileHandle = kProfile;
    intent.ProfileLogicalID = "p1";
    intent.CredentialLogicalID = "c1";
    intent.DeviceCredentialID = kCredential;
    intent.ExpectedGeneration = 1;
    Status s = custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Status(Fail(snapshot.error()));
      Status written = repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
        dl::DeviceSnapshot built =
            dt::SnapshotWith({dt::GraphCompartment(std::string(dt::kAccountA))}, next.Sequence + 10);
        next.Compartments = built.Compartments;
        next.Sequence = built.Sequence;
        return Ok();
      });
      if (!written) return written;
      return repo->PutPurgeIntent(ctx_, intent);
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::size_t Intents() {
    std::size_t count = 0;
    EXPECT_TRUE(custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      auto read = repo->PurgeIntents(ctx_);
      if (!read) return Status(Fail(read.error()));
      count = read->size();
      return Ok();
    }));
    return count;
  }
  // A library read's recovery step at the current epoch.
  void Read() { cd::legacyUnlocked(runtime_, ctx_); }
  // Waits until a pass of the worker has settled the kept purge: the credential gone and the
  // pass's results published (then the intent must be gone too). A pass that could not finish
  // retries after kPurgeRetryDelay, on the test's clock. Only the vault is read meanwhile, so the
  // waiting never holds the device library against the pass.
  bool Settled() {
    const bool settled = Eventually([&] {
      if (!CredentialStored() && worker_->passes() > 0) return true;
      if (clock_.PendingTimers() > 0) clock_.Advance(ac::kPurgeRetryDelay);
      return false;
    });
    return settled && Intents() == 0;
  }
  // The worker runs no pass beyond `passes` for a while.
  void ExpectNoMorePasses(std::uint64_t passes, int line) {
    SCOPED_TRACE(line);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(worker_->passes(), passes);
  }
  void Relock() {
    ASSERT_TRUE(runtime_.Vault->Lock());
    ASSERT_TRUE(runtime_.Vault->Unlock(Context::Background(), false, AsBytes(kPassphrase)));
  }

  FakeClock clock_;
  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::shared_ptr<ac::syncAccountCustody> custody_;
  clients::desktopstate::Runtime runtime_{clients::currentstate::NewFrontier(), clients::currentstate::NewFrontier()};
  std::shared_ptr<ac::devicePurgeWorker> worker_;
};

TEST_F(AccountPurgeRecoveryTest, TheFirstReadAfterEachUnlockCompletesTheKeptPurgeOnce) {
  ASSERT_TRUE(cd::WriteScopes(runtime_)) << "the assembly's write side is installed";
  EXPECT_EQ(worker_->passes(), 0u);
  ASSERT_TRUE(CredentialStored());
  ASSERT_EQ(Intents(), 1u);

  // The first read at this epoch wakes the worker: the credential and the intent go.
  Read();
  ASSERT_TRUE(Settled()) << "passes " << worker_->passes();
  const std::uint64_t epoch = runtime_.Vault->State().Epoch;
  EXPECT_EQ(runtime_.purge_recovered_epoch.load(), epoch);
  const std::uint64_t passes = worker_->passes();
  EXPECT_EQ(passes, 1u) << "the pass the read woke settles it, with no retry";
  ExpectNoMorePasses(passes, __LINE__);
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "the settling pass leaves no retry";

  // Later reads at the same epoch wake nothing.
  Read();
  Read();
  ExpectNoMorePasses(passes, __LINE__);

  // A credential of the same id stored afterwards is nobody's purge: the next unlock's recovery
  // runs a pass, and the passes after it (a retry included), and leaves it.
  PutCredential();
  Relock();
  ASSERT_NE(runtime_.Vault->State().Epoch, epoch);
  Read();
  ASSERT_TRUE(Eventually([&] { return worker_->passes() > passes; }));
  ExpectNoMorePasses(passes + 1, __LINE__);
  if (clock_.PendingTimers() > 0) {
    clock_.Advance(ac::kPurgeRetryDelay);
    EXPECT_TRUE(Eventually([&] { return worker_->passes() > passes + 1; }));
  }
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(Intents(), 0u);
  EXPECT_EQ(runtime_.purge_recovered_epoch.load(), runtime_.Vault->State().Epoch);
}

// A read while the vault is locked recovers nothing; the first one after the unlock does.
TEST_F(AccountPurgeRecoveryTest, NoRecoveryWhileTheVaultIsLocked) {
  ASSERT_TRUE(runtime_.Vault->Lock());
  Read();
  ExpectNoMorePasses(0, __LINE__);
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  EXPECT_EQ(runtime_.purge_recovered_epoch.load(), 0u);
  ASSERT_TRUE(runtime_.Vault->Unlock(Context::Background(), false, AsBytes(kPassphrase)));
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(Intents(), 1u);
  Read();
  EXPECT_TRUE(Settled()) << "passes " << worker_->passes();
}

}  // namespace
}  // namespace kiv::cmd::desktop
