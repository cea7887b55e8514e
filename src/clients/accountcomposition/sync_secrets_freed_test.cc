// The named sync secrets leave no copy in freed memory while the sync-account custody uses them:
// the install-scope secret, an account graph's key and its actor seed, and the local graph's key,
// through opening an account (graph, actor credential, device library) and its request
// signatures. This binary runs on the scanning allocator of freed_scan_testing, so it tests
// nothing else.
#include "clients/accountcomposition/sync_custody.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/accountcomposition/device_authority.h"
#include "clients/accountcomposition/request_credential.h"
#include "clients/accountgraph/scope.h"
#include "clients/identity/secrets.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";

class SyncSecretsFreed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    std::filesystem::create_directories(dir_);
    auto store =
        identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    secrets_ = std::move(*store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, secrets_, options);
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = *custody;
    // A first round makes every secret, the graphs, the actor record and the device library.
    Use();
  }

  // Copies of a named secret as the store holds it, taken outside any scan.
  Bytes Named(const std::string& name) {
    Result<identity::SecretLookup> found = secrets_->LoadExisting(&ctx_, name, kNamedSecretSize);
    EXPECT_TRUE(found && found->found) << name;
    if (!found || !found->found) return Bytes(kNamedSecretSize);
    return Bytes(found->secret.View().begin(), found->secret.View().end());
  }

  // One account opened, its actor installed, two requests signed, the device library read, the
  // local graph opened, and everything closed again.
  void Use() {
    Result<std::shared_ptr<syncAccount>> account = custody_->OpenAccount(ctx_, kTenant, "object-1", 1);
    ASSERT_TRUE(account) << account.error().Text() << " " << account.error().Stage();
    scope_key_ = (*account)->ScopeKey;
    std::shared_ptr<syncRequestCredential> credential = (*account)->credential();
    ASSERT_TRUE(credential);
    ASSERT_TRUE(credential->PublicKey(ctx_));
    ASSERT_TRUE(credential->Sign(ctx_, AsBytes("POST /sync/v1/pull")));
    ASSERT_TRUE(custody_->InstallActor(ctx_, **account, "AAAAAAAAAAAAAAAAAAAAAA", 1));
    ASSERT_TRUE(credential->Sign(ctx_, AsBytes("POST /sync/v1/push")));
    Status device = custody_->withDeviceMetadata(ctx_, [](const std::shared_ptr<devicelibrary::DeviceRepository>&) {
      return Status(Ok());
    });
    ASSERT_TRUE(device) << device.error().Text();
    ASSERT_TRUE((*account)->Close());
    Result<accountgraph::Access> local = custody_->OpenLocal(ctx_);
    ASSERT_TRUE(local) << local.error().Text();
    if (local->Store) {
      ASSERT_TRUE(local->Store->Close());
    }
    // The next round opens the device library again, deriving its wrapping key anew.
    ASSERT_TRUE(custody_->device()->rekey(secrets_));
  }

  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<identity::SyncSecretStore> secrets_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::string scope_key_;
};

TEST_F(SyncSecretsFreed, NoNamedSecretOutlivesItsUse) {
  ASSERT_EQ(scope_key_.size(), 64u);
  const Bytes install = Named(std::string(kInstallScopeSecret));
  Result<accountgraph::LocalContext> local = accountgraph::NewLocalContext(custody_->device()->dataDir(), install);
  ASSERT_TRUE(local);
  struct Case {
    std::string name;
  } cases[] = {
      {std::string(kInstallScopeSecret)},
      {"graph-" + scope_key_.substr(0, 32)},
      {"actor-" + scope_key_.substr(0, 32)},
      {"graph-" + local->ScopeKey().substr(0, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes secret = Named(c.name);
    {
      FreedMemoryScan scan(secret);
      Use();
      EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
    }
  }
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
