// The automatic-unlock material leaves no copy in freed memory: the vault key and the wrap key
// through the start-up attempt's open, and the vault key and the passphrase through an explicit
// enrolment, over the user-scoped protection on the tree's data protection. This binary runs on
// the scanning allocator of freed_scan_testing, so it tests nothing else.
#include "clients/accountcomposition/vault_auto.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/sessions/manager.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/automatic_testing.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace autounlock = vault::autounlock;
namespace privatefile = vault::privatefile;
using ::kiv::testing::FreedMemoryScan;
using vault::testing::kCheap;

const std::string kPass = "correct horse battery staple";
const std::string kScope(64, 'd');

// Secure controls that confirm every consent prompt.
class ConfirmingControls : public platform::secureinput::SecureControls {
 public:
  Result<platform::secureinput::SecureResult> Request(const Context&,
                                                      const platform::secureinput::SecureRequest& request) override {
    kinds.push_back(request.Kind);
    platform::secureinput::SecureResult answer;
    answer.Confirmed = true;
    return answer;
  }
  std::vector<std::string> kinds;
};

class VaultAutoFreed : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    protection_ = std::make_shared<autounlock::UserDataProtection>(platform::DataProtection(root_->roots()),
                                                                   dir_ + "/vault-custody/root.v1", kScope);
    runtime_ = std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime_->Sessions = sessions::Manager::NewManager(0, 0, 0);
    runtime_->controls = &controls_;
    NewVault();
  }
  void TearDown() override {
    automatic_.reset();
    if (runtime_) runtime_->Close();
  }

  // A fresh vault service with a fresh automatic-unlock runtime over the protection (a retired
  // runtime retires automatic unlock of its service for good).
  void NewVault() {
    runtime_->vaultAuto.reset();
    automatic_.reset();
    runtime_->Vault = std::make_unique<vault::Service>(path_, kCheap);
    automatic_ = std::make_shared<vaultAutoRuntime>(*runtime_->Vault, protection_, clock_);
    runtime_->vaultAuto = automatic_;
  }

  // The vault key the envelope holds, as the protection unwraps it.
  Bytes VaultKey() {
    Result<Secret> envelope = privatefile::ReadPrivateFile(vault::AutoPath(path_), 1 << 16);
    EXPECT_TRUE(envelope);
    if (!envelope) return {};
    Result<autounlock::Unwrapped> unwrapped = protection_->UnwrapExisting(Context::Background(), envelope->View());
    EXPECT_TRUE(unwrapped) << unwrapped.error().Text();
    if (!unwrapped) return {};
    return Bytes(unwrapped->vault_key.View().begin(), unwrapped->vault_key.View().end());
  }

  // The wrap key the data-protection root holds: after its 16-byte id, the key protected with the
  // purpose and the scope as entropy.
  Bytes WrapKey() {
    Result<Secret> root = privatefile::ReadPrivateFile(dir_ + "/vault-custody/root.v1", 4096);
    EXPECT_TRUE(root);
    if (!root || root->size() <= 16) return {};
    Bytes entropy = ToBytes(autounlock::kPurpose);
    entropy.push_back(std::byte{0});
    const Bytes scope = ToBytes(kScope);
    entropy.insert(entropy.end(), scope.begin(), scope.end());
    Result<Secret> key = platform::DataProtection(root_->roots())
                             .Unprotect(root->View().subspan(16), entropy, platform::DataProtectionScope::kUser);
    EXPECT_TRUE(key);
    if (!key) return {};
    return Bytes(key->View().begin(), key->View().end());
  }

  // The start-up attempt, to its end, then the vault locked again.
  void StartUp() {
    automatic_->StartVaultAutoUnlock(*runtime_);
    std::shared_ptr<sync::Signal> done = automatic_->AttemptDone();
    ASSERT_TRUE(done);
    ASSERT_TRUE(done->Wait(Context::Background()));
    EXPECT_EQ(automatic_->status().State, "enabled");
    EXPECT_TRUE(runtime_->Vault->State().Unlocked);
    ASSERT_TRUE(runtime_->Vault->Lock());
  }

  // A passphrase unlock (creating the vault when there is none) followed by the explicit
  // enrolment, then the vault locked again.
  void UnlockAndEnrol() {
    const bool create = !privatefile::PrivateFileInfo(path_);
    Status unlocked = runtime_->Vault->Unlock(Context::Background(), create, AsBytes(kPass));
    ASSERT_TRUE(unlocked) << unlocked.error().Text();
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    Status enrolled = enrollVaultAutomatic(*runtime_, Context::Background(), nullptr, epoch,
                                           [](const vault::Step& step) { return step(); }, true, AsBytes(kPass));
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    EXPECT_EQ(automatic_->status().State, "enabled");
    ASSERT_TRUE(runtime_->Vault->Lock());
  }

  FakeClock clock_;
  ConfirmingControls controls_;
  std::shared_ptr<autounlock::UserDataProtection> protection_;
  std::unique_ptr<desktopstate::Runtime> runtime_;
  std::shared_ptr<vaultAutoRuntime> automatic_;
};

TEST_F(VaultAutoFreed, TheStartUpOpenWipesTheVaultKeyAndTheWrapKey) {
  ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
  ASSERT_NO_FATAL_FAILURE(StartUp());  // creates the vault through the protection
  const Bytes keys[] = {VaultKey(), WrapKey()};
  for (const Bytes& key : keys) {
    ASSERT_EQ(key.size(), 32u);
    NewVault();
    FreedMemoryScan scan(key);
    ASSERT_NO_FATAL_FAILURE(StartUp());
    automatic_.reset();
    runtime_->vaultAuto.reset();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

TEST_F(VaultAutoFreed, AnEnrolmentWipesTheVaultKeyAndThePassphrase) {
  ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
  ASSERT_NO_FATAL_FAILURE(UnlockAndEnrol());  // creates the vault with the passphrase
  const Bytes secrets[] = {VaultKey(), ToBytes(kPass)};
  for (const Bytes& secret : secrets) {
    ASSERT_GE(secret.size(), FreedMemoryScan::kWindow);
    FreedMemoryScan scan(secret);
    ASSERT_NO_FATAL_FAILURE(UnlockAndEnrol());
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  EXPECT_FALSE(controls_.kinds.empty());
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
