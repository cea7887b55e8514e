#include "clients/accountcomposition/local_vault.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/currentstate/frontier.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace privatefile = vault::privatefile;
using desktopstate::ErrDocumentAuthorityRevoked;
using desktopstate::NewDocument;

const std::string kPass = "correct horse battery";

// Whether the vault file opens with this secret.
bool Opens(const std::string& path, ByteView secret) {
  for (bool managed : {false, true}) {
    Result<std::unique_ptr<vault::Store>> store = vault::Store::OpenWithMode(path, secret, managed, vault::testing::kCheap);
    if (store) {
      (*store)->Close();
      return true;
    }
  }
  return false;
}

// The key store: one optional root key.
class FakeKey : public LocalVaultKey {
 public:
  Result<Secret> CreateIfAbsent(const Context&) override {
    ++creates;
    if (!stored) stored = Secret::Random(kRootKeySize);
    return stored->Clone();
  }
  Result<Secret> LoadExisting(const Context&) override {
    ++loads;
    if (fail_load) return Fail(Error::New("key store unreadable"));
    if (!stored) return Fail(ErrLocalVaultKeyMissing());
    return stored->Clone();
  }
  std::optional<Secret> stored;
  bool fail_load = false;
  int creates = 0;
  int loads = 0;
};

class FakeWriteSource : public identity::AccountWriteSource {
 public:
  identity::PreparedAccountWrite PrepareAccountWrite(const Context*) override { return {}; }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    if (refuse) return {};
    retired = std::move(callback);
    return [this] { ++unregistered; };
  }
  bool refuse = false;
  std::function<void()> retired;
  int unregistered = 0;
};

class LocalVaultTest : public ::testing::Test {
 public:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir_));
    path_ = dir_ + "/credentials.vault";
    mode_path_ = dir_ + "/local-vault-mode";
    key_ = std::make_shared<FakeKey>();
    Result<std::shared_ptr<localVaultCustody>> custody = newLocalVaultCustody(path_, key_);
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = *custody;
  }

  void WriteMode(std::string_view text) { ASSERT_TRUE(privatefile::WritePrivateFile(mode_path_, AsBytes(text))); }
  std::optional<std::string> ReadMode() {
    Result<Secret> read = privatefile::ReadPrivateFile(mode_path_, 1024);
    if (!read) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(read->data()), read->size());
  }
  void MakePassphraseVault() {
    Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes(kPass), vault::testing::kCheap);
    ASSERT_TRUE(store) << store.error().Text();
    (*store)->Close();
  }
  // Whether the mode file's lease is free (nothing holds an intent).
  bool LeaseFree() {
    Result<privatefile::PrivateFileLease> lease = privatefile::AcquirePrivateFileLease(mode_path_);
    return lease.has_value();
  }
  Result<LocalVaultFence> Fence(const Context& ctx) { return localVaultIntentFence(runtime_, ctx, document_, [] {}); }

  std::optional<platform::TempRoot> root_;
  std::string dir_, path_, mode_path_;
  std::shared_ptr<FakeKey> key_;
  std::shared_ptr<localVaultCustody> custody_;
  desktopstate::Runtime runtime_{currentstate::NewFrontier(), currentstate::NewFrontier()};
  std::shared_ptr<desktopstate::Document> document_ = NewDocument("doc", 1, nullptr);
};

TEST(LocalVaultCustodyTest, RefusesPathsThatAreNotTheVaultFile) {
  auto key = std::make_shared<FakeKey>();
  for (const char* path : {"credentials.vault", "data/credentials.vault", "/data/credentials.vault.bak",
                           "/data/Credentials.vault", "/data/credentials.vault/", "", "/data/vault"}) {
    Result<std::shared_ptr<localVaultCustody>> custody = newLocalVaultCustody(path, key);
    ASSERT_FALSE(custody) << path;
    EXPECT_TRUE(Is(custody.error(), ErrLocalVaultKeyUnavailable())) << path;
  }
  Result<std::shared_ptr<localVaultCustody>> keyless = newLocalVaultCustody("/data/credentials.vault", nullptr);
  ASSERT_FALSE(keyless);
  EXPECT_TRUE(Is(keyless.error(), ErrLocalVaultKeyUnavailable()));

  Result<std::shared_ptr<localVaultCustody>> cleaned = newLocalVaultCustody("/a/b/../c//credentials.vault", key);
  ASSERT_TRUE(cleaned) << cleaned.error().Text();
  EXPECT_EQ((*cleaned)->path(), "/a/c/credentials.vault");
  EXPECT_EQ((*cleaned)->modePath(), "/a/c/local-vault-mode");
}

// The outcomes of prepare for each mode file, vault file, request and key store.
TEST_F(LocalVaultTest, PrepareDecidesTheModeFromTheFiles) {
  struct Row {
    const char* name;
    std::optional<std::string> mode_file;
    bool vault_file;
    bool create;
    bool key_stored;
    std::optional<std::string_view> mode;  // none: refused
    bool recorded;
  };
  const std::vector<Row> rows = {
      {"fresh create", std::nullopt, false, true, false, kKeychainRootMode, false},
      {"old passphrase vault", std::nullopt, true, false, false, kPassphraseMode, false},
      {"old vault but a key is stored", std::nullopt, true, false, true, std::nullopt, false},
      {"passphrase recorded", std::string(kPassphraseMode), true, false, false, kPassphraseMode, true},
      {"passphrase recorded, no vault", std::string(kPassphraseMode), false, true, false, std::nullopt, false},
      {"keychain recorded", std::string(kKeychainRootMode), true, false, true, kKeychainRootMode, true},
      {"keychain recorded, failed create", std::string(kKeychainRootMode), false, true, true, kKeychainRootMode,
       true},
      {"create over a vault", std::string(kKeychainRootMode), true, true, true, std::nullopt, false},
      {"create over an unrecorded vault", std::nullopt, true, true, false, std::nullopt, false},
      {"unlock without a vault", std::string(kPassphraseMode), false, false, false, std::nullopt, false},
      {"unlock without anything", std::nullopt, false, false, false, std::nullopt, false},
      {"other content", std::string("passphrase-v2\n"), true, false, false, std::nullopt, false},
      {"no line feed", std::string("keychain-root-v1"), false, true, false, std::nullopt, false},
      {"oversized", std::string(65, 'p'), true, false, false, std::nullopt, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(privatefile::RemovePrivateFile(mode_path_));
    ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
    if (row.mode_file) WriteMode(*row.mode_file);
    if (row.vault_file) {
      ASSERT_NO_FATAL_FAILURE(MakePassphraseVault());
    }
    key_->stored.reset();
    if (row.key_stored) key_->stored = Secret::Random(kRootKeySize);

    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), row.create);
    if (!row.mode) {
      ASSERT_FALSE(intent) << (*intent)->mode();
      EXPECT_TRUE(Is(intent.error(), ErrLocalVaultKeyUnavailable())) << intent.error().Text();
      EXPECT_TRUE(LeaseFree());
    } else {
      ASSERT_TRUE(intent) << intent.error().Text();
      EXPECT_EQ((*intent)->mode(), *row.mode);
      EXPECT_EQ((*intent)->recorded(), row.recorded);
      EXPECT_TRUE((*intent)->HoldsLease());
      EXPECT_FALSE(LeaseFree());
      EXPECT_TRUE((*intent)->Close());
      EXPECT_TRUE(LeaseFree());
      EXPECT_TRUE((*intent)->Close());
    }
    // prepare never writes the mode file.
    EXPECT_EQ(ReadMode(), row.mode_file);
  }
}

TEST_F(LocalVaultTest, PrepareRefusesAKeyStoreThatCannotBeRead) {
  ASSERT_NO_FATAL_FAILURE(MakePassphraseVault());
  key_->fail_load = true;
  Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), false);
  ASSERT_FALSE(intent);
  EXPECT_TRUE(Is(intent.error(), ErrLocalVaultKeyUnavailable()));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  key_->fail_load = false;
  intent = custody_->prepare(ended, false);
  ASSERT_FALSE(intent);
  EXPECT_TRUE(Is(intent.error(), ErrLocalVaultKeyUnavailable()));
  EXPECT_TRUE(LeaseFree());
}

TEST_F(LocalVaultTest, KeychainCreateRecordsItsModeAndReopensWithTheStoredKey) {
  vault::Service service(path_, vault::testing::kCheap);
  {
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
    ASSERT_TRUE(intent) << intent.error().Text();
    Result<LocalVaultFence> fence = Fence(Context::Background());
    ASSERT_TRUE(fence) << fence.error().Text();
    // The typed secret is not used in keychain-root mode.
    ASSERT_TRUE((*intent)->unlock(Context::Background(), service, AsBytes("ignored"), fence->fence));
    EXPECT_TRUE((*intent)->KeyBufferClear());
    EXPECT_TRUE((*intent)->Close());
  }
  EXPECT_TRUE(service.State().Unlocked);
  EXPECT_EQ(ReadMode(), std::string(kKeychainRootMode));
  EXPECT_EQ(key_->creates, 1);
  ASSERT_TRUE(key_->stored);
  // The vault is keyed by the stored root key, not by the typed text.
  ASSERT_TRUE(service.Lock());
  EXPECT_FALSE(Opens(path_, AsBytes("ignored")));
  EXPECT_TRUE(Opens(path_, key_->stored->View()));

  Result<std::unique_ptr<localVaultUnlockIntent>> again = custody_->prepare(Context::Background(), false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE((*again)->recorded());
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_TRUE(fence);
  ASSERT_TRUE((*again)->unlock(Context::Background(), service, {}, fence->fence));
  EXPECT_TRUE(service.State().Unlocked);
  EXPECT_EQ(key_->creates, 1);
}

TEST_F(LocalVaultTest, PassphraseModeIsRecordedOnlyAfterASuccessfulUnlock) {
  ASSERT_NO_FATAL_FAILURE(MakePassphraseVault());
  vault::Service service(path_, vault::testing::kCheap);
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_TRUE(fence);
  {
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), false);
    ASSERT_TRUE(intent) << intent.error().Text();
    EXPECT_FALSE((*intent)->unlock(Context::Background(), service, AsBytes("wrong"), fence->fence));
  }
  EXPECT_EQ(ReadMode(), std::nullopt);
  EXPECT_FALSE(service.State().Unlocked);
  {
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), false);
    ASSERT_TRUE(intent) << intent.error().Text();
    ASSERT_TRUE((*intent)->unlock(Context::Background(), service, AsBytes(kPass), fence->fence));
  }
  EXPECT_TRUE(service.State().Unlocked);
  EXPECT_EQ(ReadMode(), std::string(kPassphraseMode));
  EXPECT_EQ(key_->creates, 0);
}

// A keychain-root create whose vault unlock fails leaves the mode recorded and no vault; the next
// create fetches the stored key instead of making another.
TEST_F(LocalVaultTest, FailedKeychainCreateIsResumedWithTheStoredKey) {
  // A service that is already open refuses the unlock.
  std::string other = dir_ + "/other/credentials.vault";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir_ + "/other"));
  vault::Service busy(other, vault::testing::kCheap);
  ASSERT_TRUE(busy.Unlock(Context::Background(), true, AsBytes(kPass)));
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_TRUE(fence);
  {
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
    ASSERT_TRUE(intent);
    Status refused = (*intent)->unlock(Context::Background(), busy, {}, fence->fence);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), privatefile::ErrOpenOrRecovery())) << refused.error().Text();
    EXPECT_TRUE((*intent)->KeyBufferClear());
  }
  EXPECT_EQ(ReadMode(), std::string(kKeychainRootMode));
  EXPECT_FALSE(privatefile::PrivateFileInfo(path_));
  ASSERT_EQ(key_->creates, 1);

  vault::Service service(path_, vault::testing::kCheap);
  Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
  ASSERT_TRUE(intent) << intent.error().Text();
  ASSERT_TRUE((*intent)->unlock(Context::Background(), service, {}, fence->fence));
  EXPECT_TRUE(service.State().Unlocked);
  EXPECT_EQ(key_->creates, 1);
  ASSERT_TRUE(service.Lock());
  EXPECT_TRUE(Opens(path_, key_->stored->View()));
}

TEST_F(LocalVaultTest, UnlockRefusesFilesThatChangedSincePrepare) {
  struct Row {
    const char* name;
    bool vault_file;
    std::function<void(LocalVaultTest&)> change;
  };
  const std::vector<Row> rows = {
      {"vault replaced", true,
       [](LocalVaultTest& t) {
         // The old file stays under another name, so the new one cannot reuse its inode.
         ASSERT_EQ(std::rename(t.path_.c_str(), (t.dir_ + "/moved-aside").c_str()), 0);
         ASSERT_NO_FATAL_FAILURE(t.MakePassphraseVault());
       }},
      {"vault removed", true, [](LocalVaultTest& t) { ASSERT_TRUE(privatefile::RemovePrivateFile(t.path_)); }},
      {"vault appeared", false, [](LocalVaultTest& t) { ASSERT_NO_FATAL_FAILURE(t.MakePassphraseVault()); }},
      {"mode written", true, [](LocalVaultTest& t) { t.WriteMode(kKeychainRootMode); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(privatefile::RemovePrivateFile(mode_path_));
    ASSERT_TRUE(privatefile::RemovePrivateFile(path_));
    key_->stored.reset();
    if (row.vault_file) {
      ASSERT_NO_FATAL_FAILURE(MakePassphraseVault());
    }
    vault::Service service(path_, vault::testing::kCheap);
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), !row.vault_file);
    ASSERT_TRUE(intent) << intent.error().Text();
    // Another writer that ignores the lease changes the files meanwhile.
    ASSERT_NO_FATAL_FAILURE(row.change(*this));
    std::optional<std::string> mode_before = ReadMode();
    Result<LocalVaultFence> fence = Fence(Context::Background());
    ASSERT_TRUE(fence);
    Status refused = (*intent)->unlock(Context::Background(), service, AsBytes(kPass), fence->fence);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), ErrLocalVaultKeyUnavailable())) << refused.error().Text();
    EXPECT_FALSE(service.State().Unlocked);
    EXPECT_EQ(ReadMode(), mode_before);
    EXPECT_EQ(key_->creates, 0);
  }
}

TEST_F(LocalVaultTest, KeyOfTheWrongSizeIsRefusedBeforeAnythingIsWritten) {
  key_->stored = Secret::Random(16);
  WriteMode(kKeychainRootMode);
  vault::Service service(path_, vault::testing::kCheap);
  Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
  ASSERT_TRUE(intent);
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_TRUE(fence);
  Status refused = (*intent)->unlock(Context::Background(), service, {}, fence->fence);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrLocalVaultKeyUnavailable()));
  EXPECT_TRUE((*intent)->KeyBufferClear());
  EXPECT_FALSE(privatefile::PrivateFileInfo(path_));
  EXPECT_FALSE(service.State().Unlocked);
}

// A document that retires, or a request context that ends, stops every step.
TEST_F(LocalVaultTest, FenceRefusesOnceTheRequestIsGone) {
  auto source = std::make_shared<FakeWriteSource>();
  SetAccountWriteSource(runtime_, source);
  int retired = 0;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<LocalVaultFence> fence = localVaultIntentFence(runtime_, ctx, document_, [&] { ++retired; });
  ASSERT_TRUE(fence) << fence.error().Text();
  ASSERT_TRUE(source->retired);
  source->retired();
  EXPECT_EQ(retired, 1);

  bool ran = false;
  EXPECT_TRUE(fence->fence([&]() -> Status {
    ran = true;
    return {};
  }));
  EXPECT_TRUE(ran);

  // The create is refused before the key store or the vault is touched.
  vault::Service service(path_, vault::testing::kCheap);
  Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
  ASSERT_TRUE(intent);
  cancel();
  Status refused = (*intent)->unlock(ctx, service, {}, fence->fence);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(key_->creates, 0);
  EXPECT_EQ(ReadMode(), std::nullopt);
  fence->stop();
  EXPECT_EQ(source->unregistered, 1);

  // A retired document refuses the probe, and the registration is undone.
  document_->Revoke();
  Result<LocalVaultFence> gone = localVaultIntentFence(runtime_, Context::Background(), document_, [] {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(source->unregistered, 2);
}

TEST_F(LocalVaultTest, FenceRefusesARetiredWriteSource) {
  auto source = std::make_shared<FakeWriteSource>();
  source->refuse = true;
  SetAccountWriteSource(runtime_, source);
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_FALSE(fence);
  EXPECT_TRUE(Is(fence.error(), ErrDocumentAuthorityRevoked()));
}

// The document retires between the unlock of the vault and the record of the passphrase mode:
// the vault opened, but nothing is written behind the gone document.
TEST_F(LocalVaultTest, PassphraseRecordIsFencedByTheDocument) {
  ASSERT_NO_FATAL_FAILURE(MakePassphraseVault());
  vault::Service service(path_, vault::testing::kCheap);
  Result<LocalVaultFence> fence = Fence(Context::Background());
  ASSERT_TRUE(fence);
  int steps = 0;
  LocalVaultStepFence retiring = [&](const std::function<Status()>& step) -> Status {
    if (++steps == 2) document_->Revoke();
    return fence->fence(step);
  };
  Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), false);
  ASSERT_TRUE(intent);
  Status refused = (*intent)->unlock(Context::Background(), service, AsBytes(kPass), retiring);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrDocumentAuthorityRevoked()));
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(ReadMode(), std::nullopt);
}

// The mode file's lease serializes intents between processes.
TEST_F(LocalVaultTest, AnIntentInAnotherProcessHoldsOffPrepare) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Result<std::unique_ptr<localVaultUnlockIntent>> intent = custody_->prepare(Context::Background(), true);
    char byte = intent ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    _exit(intent ? 0 : 1);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  Result<std::unique_ptr<localVaultUnlockIntent>> held_off = custody_->prepare(Context::Background(), true);
  ASSERT_FALSE(held_off);
  EXPECT_TRUE(Is(held_off.error(), privatefile::ErrOpenOrRecovery())) << held_off.error().Text();
  EXPECT_FALSE(Is(held_off.error(), ErrLocalVaultKeyUnavailable()));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Result<std::unique_ptr<localVaultUnlockIntent>> after = custody_->prepare(Context::Background(), true);
  EXPECT_TRUE(after) << after.error().Text();
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
