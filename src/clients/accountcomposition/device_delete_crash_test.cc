// A device-library delete of a link profile killed at every boundary of its writes (the staged
// forget in the client vault, the device purge intent, the device library commit, the finished
// forget), then the purge worker's forget recovery and, when the profile is still there, the
// delete run again: the profile, its host pin and the hand-over of its credential end up all
// done or all undone, and afterwards all done. After every kill, and again at the end, the purge
// worker evaluates the recorded intents: it never removes the device credential while its
// profile stays, and in the end no device credential is left that nothing references.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/device_delete.h"
#include "clients/accountcomposition/device_delete_testing.h"
#include "clients/accountcomposition/device_purge_pass.h"
#include "clients/accountcomposition/profile_delete.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/credentials/records.h"
#include "clients/identity/secrets.h"
#include "clients/vault/privatefile/kill_points_testing.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::clients::accountcomposition {
namespace {

// The child's own vault custody, repository and Runtime, and the delete planned before it started.
struct Child {
  std::shared_ptr<ruri::VaultCustody> custody;
  devicelibrary::DeviceRepository* repo = nullptr;
  desktopstate::Runtime* runtime = nullptr;
  const DeviceDeleteRequest* planned = nullptr;
};

class DeviceDeleteCrashTest : public testing::DeviceDeleteFixture {
 public:
  using DeviceDeleteFixture::Editor;
  using DeviceDeleteFixture::Ports;

 protected:
  void CloseAll() {
    repo_.reset();
    ASSERT_TRUE(service_->Lock());
  }
  void ReopenVault() {
    ASSERT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(ruri::testing::kPass)));
    epoch_ = service_->State().Epoch;
    Result<std::shared_ptr<ruri::VaultCustody>> c =
        ruri::VaultCustody::NewVaultCustody(ruri::NewServiceVaultPort(service_, epoch_), fences_);
    ASSERT_TRUE(c);
    custody_ = *c;
  }
  void ReopenAll() {
    ReopenVault();
    OpenRepository();
  }
  // The device credential the profile's credential record stands for, in the client vault.
  void PutDeviceCredential() {
    ASSERT_TRUE(service_->Update(epoch_, [](vault::Tx& tx) {
      return credentials::Put(&tx, credentials::testing::PasswordRecord(std::string(testing::kDeviceCredential),
                                                                        "hunter2"));
    }));
  }
  // The sync-account custody the purge's audit reads, over a data root of its own with no accounts.
  void OpenPurgeCustody() {
    const std::string dir = root_->path() + "/purge";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir));
    auto store = identity::NewSyncSecretStoreIn(dir + "/secrets", "com.brimwater.connect",
                                                platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store) << store.error().Text();
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir, std::move(*store), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    purge_custody_ = *custody;
  }
  struct PurgeOutcome {
    bool credential = true;  // the device credential still stored
    std::size_t intents = 0;
  };
  // The purge worker's evaluation of every recorded intent, on a Runtime of its own over the vault
  // file (the fixture's vault locked meanwhile) and the open device library. Right after a crash an
  // intent whose delete did not commit stays pending; once the deletes are done, `settled`, every
  // intent must end.
  PurgeOutcome RunPurge(bool settled) {
    PurgeOutcome out;
    const Context ctx = Context::Background();
    EXPECT_TRUE(service_->Lock());
    desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime.Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    EXPECT_TRUE(runtime.Vault->Unlock(ctx, false, AsBytes(ruri::testing::kPass)));
    std::shared_ptr<devicelibrary::DeviceRepository> repo(repo_.get(), [](devicelibrary::DeviceRepository*) {});
    DevicePurgeParts parts{&runtime, purge_custody_.get(), repo};
    Result<std::vector<devicelibrary::DevicePurgeIntent>> intents = repo_->PurgeIntents(ctx);
    EXPECT_TRUE(intents);
    if (intents) {
      for (const devicelibrary::DevicePurgeIntent& intent : *intents) {
        devicePurgeResult r = evaluateIntent(ctx, parts, intent);
        if (settled) {
          EXPECT_FALSE(r.err) << intent.ProfileHandle << ": " << r.err->Text();
        }
      }
    }
    Result<bool> present = credentialPresent(runtime.Vault.get(), std::string(testing::kDeviceCredential));
    EXPECT_TRUE(present);
    out.credential = !present || *present;
    Result<std::vector<devicelibrary::DevicePurgeIntent>> left = repo_->PurgeIntents(ctx);
    EXPECT_TRUE(left);
    out.intents = left ? left->size() : 0;
    EXPECT_TRUE(runtime.Vault->Lock());
    runtime.Close();
    ReopenVault();
    return out;
  }

  std::shared_ptr<syncAccountCustody> purge_custody_;
  void KillEverywhere(const std::function<bool(DeviceDeleteCrashTest&, const Child&)>& call);
  void Restore() {
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(dir_ + ".seed", dir_, std::filesystem::copy_options::recursive);
  }
};

void DeviceDeleteCrashTest::KillEverywhere(const std::function<bool(DeviceDeleteCrashTest&, const Child&)>& call) {
  const DeviceDeleteRequest planned = Request("p1", "c1");
  OpenPurgeCustody();
  CloseAll();
  std::filesystem::copy(dir_, dir_ + ".seed", std::filesystem::copy_options::recursive);

  std::string labels;
  bool ran_through = false;
  for (int kill_at = 1; kill_at < 400 && !ran_through; ++kill_at) {
    Restore();
    std::shared_ptr<vault::Service> child_service;
    std::shared_ptr<ruri::VaultCustody> child_custody;
    std::unique_ptr<devicelibrary::DeviceRepository> child_repo;
    std::unique_ptr<desktopstate::Runtime> child_runtime;
    std::optional<std::string> label = vault::testing::RunKilledAt(
        kill_at,
        [&] { return call(*this, Child{child_custody, child_repo.get(), child_runtime.get(), &planned}); },
        [&] {
          child_service = std::make_shared<vault::Service>(path_, vault::testing::kCheap);
          if (!child_service->Unlock(Context::Background(), false, AsBytes(ruri::testing::kPass))) return false;
          Result<std::shared_ptr<ruri::VaultCustody>> c = ruri::VaultCustody::NewVaultCustody(
              ruri::NewServiceVaultPort(child_service, child_service->State().Epoch), ruri::HostFences::New());
          if (!c) return false;
          child_custody = *c;
          Result<std::unique_ptr<devicelibrary::DeviceRepository>> repo =
              devicelibrary::OpenDeviceRepository(Context::Background(), dir_, devicelibrary::testing::FixedKey());
          if (!repo) return false;
          child_repo = std::move(*repo);
          child_runtime =
              std::make_unique<desktopstate::Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
          return true;
        });
    ReopenAll();
    if (!label) {
      ran_through = true;
    } else {
      labels += *label + "\n";
    }
    SCOPED_TRACE(label.value_or("ran through"));
    const bool profile = HasProfile("p1");
    const bool pin = PinKept();
    const bool forget = ForgetIntents() > 0;
    const bool handed = PurgeIntentFor("p1");
    if (profile && !forget) {
      EXPECT_TRUE(pin) << "the host was forgotten while its profile stayed";
    }
    if (!profile) {
      EXPECT_TRUE(forget || !pin) << "the profile went but its host stays pinned with nothing to forget it";
      EXPECT_TRUE(handed) << "the profile went but nothing hands its credential to the purge worker";
    }
    if (ran_through) {
      EXPECT_FALSE(profile || pin || forget);
      EXPECT_TRUE(handed);
    }

    // The purge worker right after the crash: a profile still there keeps its credential.
    const PurgeOutcome early = RunPurge(ran_through);
    if (profile) {
      EXPECT_TRUE(early.credential) << "the purge removed the credential of a profile still there";
    }
    if (ran_through) {
      EXPECT_FALSE(early.credential) << "the deleted profile's credential was left behind";
      EXPECT_EQ(early.intents, 0u);
      break;
    }

    // The purge worker's forget recovery, then the delete again when the profile is still there.
    std::map<std::string, std::optional<Error>> outcomes =
        recoverDeviceRuriForgets(Ports(), Context::Background(), repo_.get());
    for (const auto& [id, err] : outcomes) EXPECT_FALSE(err) << id << ": " << err->Text();
    if (HasProfile("p1")) {
      ASSERT_TRUE(beginProfileDelete(*runtime_, planned.profile_id));
      deleteRuntimeResult result;
      DeviceDeleteRequest again = Request("p1", "c1");
      Status s = deleteDeviceProfileWithContext(Ports(), nullptr, again, result);
      EXPECT_TRUE(s) << s.error().Text();
    }
    EXPECT_FALSE(HasProfile("p1"));
    EXPECT_FALSE(PinKept());
    EXPECT_EQ(ForgetIntents(), 0u);
    // Handed over, unless the purge after the crash already took the credential.
    EXPECT_TRUE(PurgeIntentFor("p1") || !early.credential);
    // And the purge worker then leaves no credential that nothing references.
    const PurgeOutcome late = RunPurge(true);
    EXPECT_FALSE(late.credential) << "a credential nothing references is left";
    EXPECT_EQ(late.intents, 0u);
    CloseAll();
  }
  EXPECT_TRUE(ran_through) << "the delete never ran through";
  for (const char* step : {"temp-written\n", "replaced\n"}) {
    EXPECT_NE(labels.find(step), std::string::npos) << step << " not reached in\n" << labels;
  }
}

TEST_F(DeviceDeleteCrashTest, DeleteKilledAtEveryWriteTheWorkerAndTheNextDeleteFinish) {
  Publish({{"p1", "rdp", "c1"}});
  PutDeviceCredential();
  KillEverywhere([](DeviceDeleteCrashTest& t, const Child& child) {
    DeviceDeleteRequest r = *child.planned;
    r.document = desktopstate::NewDocument("doc", 1, nullptr);
    r.editor = t.Editor(child.repo);
    if (!beginProfileDelete(*child.runtime, r.profile_id)) return false;
    deleteRuntimeResult result;
    return static_cast<bool>(
        deleteDeviceProfileWithContext(t.Ports(child.custody, child.runtime), nullptr, r, result));
  });
}

TEST_F(DeviceDeleteCrashTest, ForgetRecoveryKilledAtEveryWriteTheNextRecoveryFinishes) {
  // What a crash right after the staging of a delete leaves: the forget intent, the profile.
  Publish({{"p1", "rdp", "c1"}});
  Result<devicelibrary::DeviceLibraryView> view = Editor().Library();
  ASSERT_TRUE(view);
  Result<devicelibrary::DeviceBinding> credential = Editor().binding(Handle("credentialMetadata", "c1"), "credentialMetadata");
  ASSERT_TRUE(credential);
  ASSERT_TRUE(stageDeviceRuriForget(Ports(), nullptr, Editor(), Handle("profile", "p1"), view->Generation, view->Library,
                                    *credential));
  ASSERT_EQ(ForgetIntents(), 1u);
  PutDeviceCredential();
  KillEverywhere([](DeviceDeleteCrashTest& t, const Child& child) {
    std::map<std::string, std::optional<Error>> outcomes =
        recoverDeviceRuriForgets(t.Ports(child.custody, child.runtime), Context::Background(), child.repo);
    return outcomes.size() == 1 && !outcomes.begin()->second;
  });
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
