#include "clients/accountcomposition/device_purge_pass.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/profile_delete.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
namespace dt = devicelibrary::testing;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "11111111-2222-3333-4444-555555555555";
const std::string kPassphrase = "legacy vault passphrase";

void ExpectResult(const devicePurgeResult& got, const devicePurgeResult& want, const std::string& name) {
  EXPECT_EQ(got.disposition, want.disposition) << name;
  EXPECT_EQ(got.err.has_value(), want.err.has_value()) << name << (got.err ? ": " + got.err->Text() : "");
  if (got.err && want.err) {
    EXPECT_TRUE(Is(*got.err, *want.err)) << name << ": " << got.err->Text();
  }
  EXPECT_EQ(got.deferred, want.deferred) << name;
  EXPECT_EQ(got.waiting, want.waiting) << name;
}

// A Runtime with an open vault holding credential dev-1, the library scopes over a custody and
// its device library, and a purge intent for profile p1 of account A, whose deletion is
// committed unless a case says otherwise.
class DevicePurgePassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::UseFakeGraphServices();
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, std::move(*store), options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    runtime_.Vault = std::make_unique<vault::Service>(dir_ + "/credentials.vault", vault::testing::kCheap);
    ASSERT_TRUE(runtime_.Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    runtime_.libraryScopes = std::make_shared<syncLibraryScopes>(custody_, nullptr);
    intent_.Principal = std::string(dt::kAccountA);
    intent_.Scope = std::string(dt::kScope);
    intent_.ProfileHandle = "h-p1";
    intent_.ProfileLogicalID = "p1";
    intent_.CredentialLogicalID = "c1";
    intent_.DeviceCredentialID = "dev-1";
    intent_.ExpectedGeneration = 1;
  }
  void TearDown() override {
    if (worker_) {
      worker_->cancel();
      (void)worker_->done()->Wait(Context::Background());
    }
    if (custody_) custody_->closeDeviceMetadata();
    if (runtime_.Vault) (void)runtime_.Vault->Lock();
  }

  void PutCredential() {
    ASSERT_TRUE(runtime_.Vault->Update(runtime_.Vault->State().Epoch, [](vault::Tx& tx) {
      return credentials::Put(&tx, credentials::testing::PasswordRecord("dev-1", "hunter2"));
    }));
  }
  bool CredentialStored() {
    Result<bool> present = credentialPresent(runtime_.Vault.get(), "dev-1");
    EXPECT_TRUE(present);
    return present && *present;
  }
  // Replaces the compartments and records the intent.
  void Install(std::vector<dl::DeviceCompartment> compartments) {
    Status s = custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Status(Fail(snapshot.error()));
      Status written = repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
        dl::DeviceSnapshot built = dt::SnapshotWith(compartments, next.Sequence + 10);
        next.Compartments = built.Compartments;
        next.Sequence = built.Sequence;
        return Ok();
      });
      if (!written) return written;
      return repo->PutPurgeIntent(ctx_, intent_);
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::vector<dl::DevicePurgeIntent> Intents() {
    std::vector<dl::DevicePurgeIntent> out;
    EXPECT_TRUE(custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      auto read = repo->PurgeIntents(ctx_);
      if (!read) return Status(Fail(read.error()));
      out = *read;
      return Ok();
    }));
    return out;
  }
  devicePurgeResult Wait(DeviceForgetRecovery forgets = nullptr) {
    worker_ = newDevicePurgeWorker(runtime_, std::move(forgets), clock_);
    return worker_->wait(ctx_, intent_.ProfileHandle);
  }

  FakeClock clock_;
  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<syncAccountCustody> custody_;
  desktopstate::Runtime runtime_{currentstate::NewFrontier(), currentstate::NewFrontier()};
  dl::DevicePurgeIntent intent_;
  std::shared_ptr<devicePurgeWorker> worker_;
};

TEST_F(DevicePurgePassTest, IntentsEndAsTheirLibrariesSay) {
  struct Case {
    std::string name;
    bool credential = true;
    bool profile_live = false;
    bool other_reference = false;
    devicePurgeResult want;
    bool credential_after;
    bool intent_after;
  };
  const std::vector<Case> cases = {
      {"exclusive: deleted", true, false, false, PurgeRemovedResult(), false, false},
      {"already absent", false, false, false, PurgeNotPresentResult(), false, false},
      {"profile live again", true, true, false, PurgeLiveResult(), true, false},
      {"referenced by another account", true, false, true, PurgeDeferredResult(), true, true},
  };
  for (const Case& c : cases) {
    TearDown();
    worker_.reset();
    SetUp();
    if (c.credential) PutCredential();
    dl::DeviceCompartment account = dt::GraphCompartment(std::string(dt::kAccountA));
    if (c.profile_live) {
      dt::AddRecord(account, dt::ProfileRecord("p1"));
      dt::Rebuild(account);
    }
    std::vector<dl::DeviceCompartment> compartments{account};
    if (c.other_reference) {
      dl::DeviceCompartment other = dt::GraphCompartment(std::string(dt::kAccountB));
      other.SourcePending.Set({dt::FolderRecord("f", "", "dev-1")});
      compartments.push_back(other);
    }
    Install(compartments);
    ExpectResult(Wait(), c.want, c.name);
    EXPECT_EQ(CredentialStored(), c.credential_after) << c.name;
    EXPECT_EQ(Intents().size(), c.intent_after ? 1u : 0u) << c.name;
  }
}

// A profile being deleted by the UI is left alone: pending, nothing touched.
TEST_F(DevicePurgePassTest, AMarkedProfileStaysPending) {
  PutCredential();
  Install({dt::GraphCompartment(std::string(dt::kAccountA))});
  ASSERT_TRUE(beginProfileDelete(runtime_, "h-p1"));
  ExpectResult(Wait(), PurgePendingResult(), "marked");
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(Intents().size(), 1u);
  endProfileDelete(runtime_, "h-p1");
  worker_->kick();
  ExpectResult(worker_->wait(ctx_, "h-p1"), PurgeRemovedResult(), "released");
  EXPECT_FALSE(CredentialStored());
}

// A failed staged link forget of the profile: trust pending, and the credential is not touched.
TEST_F(DevicePurgePassTest, AFailedForgetKeepsTheCredential) {
  PutCredential();
  Install({dt::GraphCompartment(std::string(dt::kAccountA))});
  int recoveries = 0;
  ExpectResult(Wait([&](const Context&, dl::DeviceRepository* repo) {
                 ++recoveries;
                 EXPECT_NE(repo, nullptr);
                 return std::map<std::string, std::optional<Error>>{{"h-p1", Error::New("forget failed")}};
               }),
               PurgeTrustPendingResult(), "forget failed");
  EXPECT_GE(recoveries, 1);
  EXPECT_TRUE(CredentialStored());
  EXPECT_EQ(Intents().size(), 1u);
}

// Without a device-library scope selector every pass fails: pending, and a retry every 10 seconds.
TEST_F(DevicePurgePassTest, WithoutLibraryScopesEveryPassIsPending) {
  runtime_.libraryScopes.reset();
  ExpectResult(Wait(), PurgePendingResult(), "no scopes");
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeRetryDelay));
  std::uint64_t before = worker_->passes();
  clock_.Advance(kPurgeRetryDelay);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(kPurgeRetryDelay));
  EXPECT_EQ(worker_->passes(), before + 1);
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
