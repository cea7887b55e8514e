// A device-library delete of a link profile killed at every boundary of its writes (the staged
// forget in the client vault, the device purge intent, the device library commit, the finished
// forget), then the purge worker's forget recovery and, when the profile is still there, the
// delete run again: the profile, its host pin and the hand-over of its credential end up all
// done or all undone, and afterwards all done.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/device_delete.h"
#include "clients/accountcomposition/device_delete_testing.h"
#include "clients/vault/privatefile/kill_points_testing.h"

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
  void ReopenAll() {
    ASSERT_TRUE(service_->Unlock(Context::Background(), false, AsBytes(ruri::testing::kPass)));
    epoch_ = service_->State().Epoch;
    Result<std::shared_ptr<ruri::VaultCustody>> c =
        ruri::VaultCustody::NewVaultCustody(ruri::NewServiceVaultPort(service_, epoch_), fences_);
    ASSERT_TRUE(c);
    custody_ = *c;
    OpenRepository();
  }
  void KillEverywhere(const std::function<bool(DeviceDeleteCrashTest&, const Child&)>& call);
  void Restore() {
    std::filesystem::remove_all(dir_);
    std::filesystem::copy(dir_ + ".seed", dir_, std::filesystem::copy_options::recursive);
  }
};

void DeviceDeleteCrashTest::KillEverywhere(const std::function<bool(DeviceDeleteCrashTest&, const Child&)>& call) {
  const DeviceDeleteRequest planned = Request("p1", "c1");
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
    EXPECT_TRUE(PurgeIntentFor("p1"));
    CloseAll();
  }
  EXPECT_TRUE(ran_through) << "the delete never ran through";
  for (const char* step : {"temp-written\n", "replaced\n"}) {
    EXPECT_NE(labels.find(step), std::string::npos) << step << " not reached in\n" << labels;
  }
}

TEST_F(DeviceDeleteCrashTest, DeleteKilledAtEveryWriteTheWorkerAndTheNextDeleteFinish) {
  Publish({{"p1", "rdp", "c1"}});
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
  KillEverywhere([](DeviceDeleteCrashTest& t, const Child& child) {
    std::map<std::string, std::optional<Error>> outcomes =
        recoverDeviceRuriForgets(t.Ports(child.custody, child.runtime), Context::Background(), child.repo);
    return outcomes.size() == 1 && !outcomes.begin()->second;
  });
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
