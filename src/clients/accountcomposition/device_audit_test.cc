#include "clients/accountcomposition/device_audit.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "clients/accountgraph/metadata.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dt = devicelibrary::testing;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";
constexpr std::string_view kObject = "11111111-2222-4333-8444-555555555555";
const std::string kPassphrase = "legacy vault passphrase";

void WriteAll(const std::string& path, const std::string& text) {
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, AsBytes(text)));
}

class DeviceAuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace,
                                                platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    secrets_ = std::move(*store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, secrets_, options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    vault_ = std::make_unique<vault::Service>(dir_ + "/credentials.vault", vault::testing::kCheap);
    Status unlocked = vault_->Unlock(ctx_, true, AsBytes(kPassphrase));
    ASSERT_TRUE(unlocked) << unlocked.error().Text();
    intent_.Principal = std::string(devicelibrary::kUnassigned);
    intent_.Scope = std::string(dt::kScope);
    intent_.ProfileHandle = "h-profile";
    intent_.CredentialLogicalID = "c1";
    intent_.DeviceCredentialID = "dev-1";
    intent_.ExpectedGeneration = 1;
  }

  void TearDown() override {
    if (custody_) custody_->closeDeviceMetadata();
  }

  DeviceAuditOutcome Audit(const DeviceAuditFinish& finish = nullptr, std::vector<bool> marker = {}) {
    DeviceAuditOutcome out;
    Status ran = custody_->device()->with(ctx_, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
      out = auditDeviceCredentialWithFinish(ctx_, *repo, *custody_, marker, finish, intent_, vault_.get());
      return Ok();
    });
    EXPECT_TRUE(ran) << ran.error().Text();
    return out;
  }

  // Replaces the device library's compartments.
  void Install(std::vector<devicelibrary::DeviceCompartment> compartments) {
    Status s = custody_->device()->with(ctx_, [&](const std::shared_ptr<devicelibrary::DeviceRepository>& repo) {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Status(Fail(snapshot.error()));
      return repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](devicelibrary::DeviceSnapshot& next) {
        devicelibrary::DeviceSnapshot built = dt::SnapshotWith(compartments, next.Sequence + 10);
        next.Compartments = built.Compartments;
        next.Sequence = built.Sequence;
        return Ok();
      });
    });
    ASSERT_TRUE(s) << s.error().Text();
  }

  std::string Store() const { return dir_ + "/store-v2"; }

  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<identity::SyncSecretStore> secrets_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::unique_ptr<vault::Service> vault_;
  devicelibrary::DevicePurgeIntent intent_;
};

TEST_F(DeviceAuditTest, NothingElseReferencingIsExclusiveAfterTheFinishCheck) {
  int finished = 0;
  auto outcome = Audit([&](const devicelibrary::DeviceSnapshot&) {
    ++finished;
    return Ok();
  });
  EXPECT_EQ(outcome.verdict, "exclusive");
  EXPECT_EQ(finished, 1);

  auto failing = Audit([](const devicelibrary::DeviceSnapshot&) { return Fail(Error::New("changed")); });
  EXPECT_EQ(failing.verdict, "incomplete");
}

TEST_F(DeviceAuditTest, AnotherCompartmentStillReferencingIsDeferred) {
  devicelibrary::DeviceCompartment other = dt::GraphCompartment(std::string(dt::kAccountA));
  other.SourcePending.Set({dt::FolderRecord("f", "", "dev-1")});
  Install({other});
  int finished = 0;
  auto outcome = Audit([&](const devicelibrary::DeviceSnapshot&) {
    ++finished;
    return Ok();
  });
  EXPECT_EQ(outcome.verdict, "deferred");
  EXPECT_EQ(finished, 0) << "nothing is finished for a credential still in use";
  ASSERT_TRUE(outcome.snapshot.Compartments.has_value());
  EXPECT_EQ(outcome.snapshot.Compartments.value().count(std::string(dt::kAccountA)), 1u);

  // The intent's own logical id counts as an alias in its principal's compartment.
  devicelibrary::DeviceCompartment own = dt::GraphCompartment(std::string(devicelibrary::kUnassigned));
  own.SourcePending.Set({dt::FolderRecord("g", "", "c1")});
  Install({own});
  EXPECT_EQ(Audit().verdict, "deferred");
}

TEST_F(DeviceAuditTest, AFallbackOfAPrincipalWithoutCompartmentIsWaiting) {
  auto account = custody_->OpenAccount(ctx_, kTenant, kObject, 1);
  ASSERT_TRUE(account) << account.error().Text();
  auto captured = accountgraph::CaptureManagedMetadata((*account)->Access);
  ASSERT_TRUE(captured);
  auto metadata = DeviceMetadataOf(*captured);
  ASSERT_TRUE(metadata);
  ASSERT_TRUE((*account)->Close());

  devicelibrary::DeviceImport source;
  source.Principal = (*account)->AccountKey();
  source.Scope = (*account)->ScopeKey;
  source.SourceKind = "account";
  source.Managed = json::Field<devicelibrary::MetadataSnapshot>(*metadata);
  custody_->retainImportFallback(source);
  ASSERT_TRUE(custody_->current_import_fallback());
  EXPECT_EQ(Audit().verdict, "waiting");

  source.Principal = std::string(devicelibrary::kUnassigned);
  source.SourceKind = "local";
  custody_->retainImportFallback(source);
  EXPECT_NE(Audit().verdict, "waiting") << "the signed-out fallback is audited, not waited for";
}

TEST_F(DeviceAuditTest, TheManagedStoreFolderIsVetted) {
  // A real account vault with its actor file and a sync preference: understood.
  auto account = custody_->OpenAccount(ctx_, kTenant, kObject, 1);
  ASSERT_TRUE(account);
  ASSERT_TRUE(custody_->InstallActor(ctx_, **account, "AAAAAAAAAAAAAAAAAAAAAA", 1));
  const std::string prefix = (*account)->ScopeKey.substr(0, 32);
  ASSERT_TRUE((*account)->Close());
  WriteAll(Store() + "/prefs/" + prefix + ".json", "{\"v\":1,\"enabled\":true}");
  ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(Store() + "/retained"));
  ASSERT_EQ(Audit().verdict, "exclusive");

  struct Case {
    std::function<void()> make;
    std::function<void()> undo;
    const char* why;
  } cases[] = {
      {[&] { WriteAll(Store() + "/notes.txt", "x"); }, [&] { std::filesystem::remove(Store() + "/notes.txt"); },
       "an unknown file"},
      {[&] { WriteAll(Store() + "/retained/x", "x"); }, [&] { std::filesystem::remove(Store() + "/retained/x"); },
       "a non-empty retained folder"},
      {[&] { std::filesystem::create_directories(Store() + "/accounts/inner"); },
       [&] { std::filesystem::remove(Store() + "/accounts/inner"); }, "a folder inside accounts"},
      {[&] { WriteAll(Store() + "/actors/" + std::string(32, 'c') + ".json", "{\"v\":1,\"enabled\":true} 1"); },
       [&] { std::filesystem::remove(Store() + "/actors/" + std::string(32, 'c') + ".json"); },
       "a control file with a trailing value"},
      {[&] { WriteAll(Store() + "/prefs/" + prefix + ".json", "{\"v\":2,\"enabled\":true}"); },
       [&] { WriteAll(Store() + "/prefs/" + prefix + ".json", "{\"v\":1,\"enabled\":true}"); }, "a preference of v 2"},
      {[&] { WriteAll(Store() + "/local.migrated", "{}"); }, [&] { std::filesystem::remove(Store() + "/local.migrated"); },
       "a migration marker without a local vault"},
      {[&] { WriteAll(Store() + "/accounts/" + std::string(64, 'd') + ".vault", "x"); },
       [&] { std::filesystem::remove(Store() + "/accounts/" + std::string(64, 'd') + ".vault"); },
       "an account vault whose secret is missing"},
  };
  for (const Case& c : cases) {
    c.make();
    EXPECT_EQ(Audit().verdict, "incomplete") << c.why;
    c.undo();
    ASSERT_EQ(Audit().verdict, "exclusive") << "after undoing " << c.why;
  }
}

TEST_F(DeviceAuditTest, AValidActorsFolderAndItsRefusals) {
  const std::string actors = Store() + "/actors";
  const std::string name = std::string(32, 'a');
  const std::string scope = name + std::string(32, 'b');
  auto actor = [&](const std::string& account_key, const std::string& scope_key, const std::string& id) {
    return "{\"v\":1,\"accountKey\":\"" + account_key + "\",\"scopeKey\":\"" + scope_key + "\",\"actorId\":\"" + id +
           "\",\"credentialEpoch\":1,\"publicKeyDigest\":\"x\"}";
  };
  const std::string account_key(dt::kAccountA);
  WriteAll(actors + "/" + name + ".json", actor(account_key, scope, "AAAAAAAAAAAAAAAAAAAAAA"));
  WriteAll(actors + "/" + name + ".json.recovery", actor(account_key, scope, "AAAAAAAAAAAAAAAAAAAAAA"));
  EXPECT_TRUE(devicePurgeControlDirectory(actors, "actors"));
  EXPECT_FALSE(devicePurgeControlDirectory(actors, "prefs")) << "a recovery file belongs to actors only";

  const std::string path = actors + "/" + name + ".json";
  for (const std::string& bad : {actor("unassigned", scope, "AAAAAAAAAAAAAAAAAAAAAA"),
                                 actor(account_key, std::string(64, 'b'), "AAAAAAAAAAAAAAAAAAAAAA"),
                                 actor(account_key, scope, "AAAAAAAAAAAAAAAAAAAAAB")}) {
    WriteAll(path, bad);
    EXPECT_FALSE(devicePurgeControlDirectory(actors, "actors")) << bad;
  }
  EXPECT_FALSE(devicePurgeControlDirectory(actors + "/missing", "actors"));
}

TEST_F(DeviceAuditTest, ABusyCustodyOrALockedVaultIsIncomplete) {
  std::promise<void> held;
  std::promise<void> release;
  std::thread holder([&] {
    std::lock_guard lock(custody_->mu());
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  EXPECT_EQ(Audit().verdict, "incomplete");
  release.set_value();
  holder.join();
  EXPECT_EQ(Audit().verdict, "exclusive");

  ASSERT_TRUE(vault_->Lock());
  EXPECT_EQ(Audit().verdict, "incomplete");
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
