#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/sync_custody.h"
#include "clients/accountgraph/records.h"
#include "clients/devicelibrary/model.h"
#include "clients/identity/coordinator_testing.h"
#include "clients/signin/errors.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

constexpr std::string_view kNamespace = "com.brimwater.connect";

// A login identity that lends the coordinator's offline account cache, or none.
class CacheIdentity final : public identity::LoginIdentity, public identity::OfflineAccountCacheReader {
 public:
  explicit CacheIdentity(identity::SignInCoordinator* coordinator) : coordinator_(coordinator) {}
  kiv::Status AcquireSilent(const Context&) override { return Ok(); }
  kiv::Status BeginInteractive(const Context&) override { return Ok(); }
  kiv::Status Close(const Context&) override { return Ok(); }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override { return Ok(); }
  kiv::Status SignOut(const Context&) override { return Ok(); }
  identity::LoginStatus Status() override { return {}; }
  kiv::Status ReadOfflineAccountCache(const Context& ctx, const identity::SignInCore::OfflineCacheReader& reader) override {
    return coordinator_->ReadOfflineAccountCache(ctx, reader);
  }

 private:
  identity::SignInCoordinator* coordinator_;
};

class PlainIdentity final : public identity::LoginIdentity {
 public:
  kiv::Status AcquireSilent(const Context&) override { return Ok(); }
  kiv::Status BeginInteractive(const Context&) override { return Ok(); }
  kiv::Status Close(const Context&) override { return Ok(); }
  kiv::Status DispatchBackend(const Context&, identity::BackendDispatcher*) override { return Ok(); }
  kiv::Status SignOut(const Context&) override { return Ok(); }
  identity::LoginStatus Status() override { return {}; }
};

class RecoveredImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    std::shared_ptr<identity::SyncSecretStore> secrets = std::move(*store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = identity::testing::kTenant;
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, secrets, options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    world_.SignIn();
    world_.Rebuild();
  }
  void TearDown() override {
    if (custody_) custody_->closeDeviceMetadata();
  }
  std::string Principal() const {
    return std::string(identity::testing::kTenant) + ":" + identity::testing::kObjectA;
  }
  // The account's managed graph, made and closed again.
  std::string MakeAccountGraph() {
    auto account = custody_->OpenAccount(ctx_, identity::testing::kTenant, identity::testing::kObjectA, 1);
    EXPECT_TRUE(account) << (account ? "" : account.error().Text());
    if (!account) return {};
    std::string scope = (*account)->ScopeKey;
    EXPECT_TRUE((*account)->Close());
    return scope;
  }
  Result<devicelibrary::DeviceSnapshot> Snapshot() {
    std::optional<devicelibrary::DeviceSnapshot> out;
    Status read = custody_->withDeviceMetadata(ctx_, [&](const auto& repo) -> Status {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Fail(snapshot.error());
      out = std::move(*snapshot);
      return Ok();
    });
    if (!read) return Fail(read.error());
    return std::move(*out);
  }

  const Context ctx_ = Context::Background();
  identity::testing::CoordinatorWorld world_;
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<syncAccountCustody> custody_;
};

TEST_F(RecoveredImportTest, ImportsTheCachedAccountsGraphIntoItsCompartment) {
  const std::string scope = MakeAccountGraph();
  ASSERT_FALSE(scope.empty());
  CacheIdentity identity(world_.coordinator.get());
  Status imported = custody_->importRecoveredMetadataFor(world_.Ctx(), &identity, Principal());
  ASSERT_TRUE(imported) << imported.error().Text();
  EXPECT_FALSE(custody_->DeviceMetadataError());
  auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  ASSERT_TRUE(snapshot->Compartments.has_value());
  auto found = snapshot->Compartments.value().find(Principal());
  ASSERT_NE(found, snapshot->Compartments.value().end());
  EXPECT_EQ(found->second.ScopeKey, scope);
  EXPECT_TRUE(found->second.Graph.has_value());
  EXPECT_TRUE(found->second.ImportError.empty());
  bool adopted = false;
  if (snapshot->Adoptions.has_value()) {
    for (const devicelibrary::DeviceAdoption& a : snapshot->Adoptions.value()) adopted |= a.Principal == Principal();
  }
  EXPECT_TRUE(adopted) << "the account's adoption is recorded";

  // Without a principal the cached account is imported as well.
  EXPECT_TRUE(custody_->importRecoveredMetadataFor(world_.Ctx(), &identity, ""));
}

TEST_F(RecoveredImportTest, RefusalsAreRecordedAsTheDeviceMetadataError) {
  PlainIdentity plain;
  Status no_cache = custody_->importRecoveredMetadataFor(world_.Ctx(), &plain, "");
  ASSERT_FALSE(no_cache);
  EXPECT_TRUE(Is(no_cache.error(), signin::ErrContractUnavailable()));
  ASSERT_TRUE(custody_->DeviceMetadataError());
  EXPECT_TRUE(Is(*custody_->DeviceMetadataError(), signin::ErrContractUnavailable()));

  CacheIdentity identity(world_.coordinator.get());
  const std::string other = std::string(identity::testing::kTenant) + ":" + identity::testing::kObjectB;
  Status foreign = custody_->importRecoveredMetadataFor(world_.Ctx(), &identity, other);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(Is(foreign.error(), signin::ErrSessionLapsed())) << foreign.error().Text();
  ASSERT_TRUE(custody_->DeviceMetadataError());
  EXPECT_TRUE(Is(*custody_->DeviceMetadataError(), signin::ErrSessionLapsed()));

  // No graph secret for the account yet: nothing to import from.
  Status missing = custody_->importRecoveredMetadataFor(world_.Ctx(), &identity, Principal());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), accountgraph::ErrUnavailable())) << missing.error().Text();
  EXPECT_TRUE(Is(*custody_->DeviceMetadataError(), accountgraph::ErrUnavailable()));
}

TEST_F(RecoveredImportTest, UnreadableAccountGraphIsRecordedAsImportUnavailable) {
  const std::string scope = MakeAccountGraph();
  ASSERT_FALSE(scope.empty());
  {
    std::ofstream junk(dir_ + "/store-v2/accounts/" + scope + ".vault", std::ios::binary | std::ios::trunc);
    junk << "not a vault";
  }
  CacheIdentity identity(world_.coordinator.get());
  Status imported = custody_->importRecoveredMetadataFor(world_.Ctx(), &identity, Principal());
  ASSERT_FALSE(imported);
  auto snapshot = Snapshot();
  ASSERT_TRUE(snapshot) << snapshot.error().Text();
  ASSERT_TRUE(snapshot->Compartments.has_value());
  auto found = snapshot->Compartments.value().find(Principal());
  ASSERT_NE(found, snapshot->Compartments.value().end());
  EXPECT_EQ(found->second.ImportError, "Library import unavailable");
  EXPECT_EQ(found->second.ScopeKey, scope);
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
