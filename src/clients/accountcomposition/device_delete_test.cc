#include "clients/accountcomposition/device_delete.h"

#include <string>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "clients/accountcomposition/device_delete_testing.h"
#include "clients/library/library.h"

namespace kiv::clients::accountcomposition {
namespace {

using testing::LinkProfile;

Error ErrOf(const Status& s) { return s ? Error::New("no error") : s.error(); }

class DeviceDeleteTest : public testing::DeviceDeleteFixture {
 protected:
  Status Delete(const DeviceDeleteRequest& request, deleteRuntimeResult& result) {
    EXPECT_TRUE(beginProfileDelete(*runtime_, request.profile_id));
    Status s = deleteDeviceProfileWithContext(Ports(), &trace_, request, result);
    EXPECT_FALSE(ProfileDeleting(*runtime_, request.profile_id)) << "the mark outlived the delete";
    return s;
  }
  std::optional<ruri::LocalForgetIntent> Stage(const std::string& id, const std::string& credential = {}) {
    Result<devicelibrary::DeviceLibraryView> view = Editor().Library();
    EXPECT_TRUE(view) << (view ? "" : view.error().Text());
    if (!view) return std::nullopt;
    devicelibrary::DeviceBinding binding;
    if (!credential.empty()) {
      Result<devicelibrary::DeviceBinding> bound = Editor().binding(Handle("credentialMetadata", credential), "credentialMetadata");
      EXPECT_TRUE(bound) << (bound ? "" : bound.error().Text());
      if (!bound) return std::nullopt;
      binding = *bound;
    }
    Result<std::optional<ruri::LocalForgetIntent>> staged = stageDeviceRuriForget(
        Ports(), &trace_, Editor(), Handle("profile", id), view->Generation, view->Library, binding);
    EXPECT_TRUE(staged) << (staged ? "" : staged.error().Text());
    return staged ? *staged : std::nullopt;
  }
  std::vector<std::uint64_t> Stages() {
    std::vector<std::uint64_t> out;
    for (const DeleteDiagnosticRow& r : trace_.rows()) out.push_back(r.stage);
    return out;
  }
  DeleteTrace trace_;
};

TEST_F(DeviceDeleteTest, TheLastLinkProfileOfAHostForgetsTheHostAndHandsTheCredentialToTheWorker) {
  Publish({{"p1", "rdp", "c1"}});
  const std::uint64_t before = Generation();
  deleteRuntimeResult result;
  Status s = Delete(Request("p1", "c1"), result);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(result.DeleteProfileResult.Outcome, library::DeleteOutcome::kDeleted);
  EXPECT_EQ(result.DeleteProfileResult.Revision, before + 1);
  EXPECT_EQ(DispositionText(result), "removed") << "the worker's answer";
  EXPECT_EQ(waited_, std::vector<std::string>{Handle("profile", "p1")});
  EXPECT_FALSE(HasProfile("p1"));
  EXPECT_FALSE(PinKept()) << "the host pin is forgotten";
  EXPECT_EQ(ForgetIntents(), 0u);
  EXPECT_TRUE(PurgeIntentFor("p1"));
  EXPECT_GE(kicks_, 1);
  std::optional<std::uint64_t> cleanup;
  for (const DeleteDiagnosticRow& row : trace_.rows()) {
    if (row.stage == kStageCommit && row.fields.contains("cleanup")) cleanup = row.fields.at("cleanup");
  }
  EXPECT_EQ(cleanup, 1u) << "the worker's row: removed";
}

TEST_F(DeviceDeleteTest, SharingDecidesWhatIsForgotten) {
  // Another protocol of the host: only the target is forgotten.
  Publish({{"p1", "rdp", ""}, {"p2", "vnc", ""}});
  std::optional<ruri::LocalForgetIntent> target = Stage("p1");
  ASSERT_TRUE(target);
  EXPECT_FALSE(target->ForgetHost);
  EXPECT_TRUE(target->ForgetTarget);
  EXPECT_EQ(target->Tag, "rdp");
  EXPECT_EQ(target->HostID, pin_.HostID);
  ASSERT_TRUE(custody_->FinishLocalForget(Context::Background(), *target));

  // The same host and protocol: nothing to forget.
  Publish({{"p1", "vnc", ""}, {"p2", "vnc", ""}});
  EXPECT_FALSE(Stage("p1"));
  // A host whose pin is missing: nothing to forget either.
  Publish({{"p1", "rdp", "", "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0"}});
  EXPECT_FALSE(Stage("p1"));
  EXPECT_EQ(ForgetIntents(), 0u);
}

TEST_F(DeviceDeleteTest, RecoveryRedoesAnInterruptedDeleteAndFinishesTheForget) {
  Publish({{"p1", "rdp", "c1"}});
  // What a crash right after the staging leaves: the intent, the profile still there.
  std::optional<ruri::LocalForgetIntent> staged = Stage("p1", "c1");
  ASSERT_TRUE(staged);
  ASSERT_EQ(ForgetIntents(), 1u);
  ASSERT_TRUE(HasProfile("p1"));

  std::map<std::string, std::optional<Error>> outcomes =
      recoverDeviceRuriForgets(Ports(), Context::Background(), repo_.get());
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_FALSE(outcomes.begin()->second) << outcomes.begin()->second->Text();
  EXPECT_FALSE(HasProfile("p1"));
  EXPECT_TRUE(PurgeIntentFor("p1"));
  EXPECT_FALSE(PinKept());
  EXPECT_EQ(ForgetIntents(), 0u);
}

TEST_F(DeviceDeleteTest, RecoveryHoldsTheProfilesMarkWhileItWaitsForTheCredential) {
  Publish({{"p1", "rdp", "c1"}});
  ASSERT_TRUE(Stage("p1", "c1"));
  std::function<void()> held = lockCredential(*runtime_, std::string(testing::kDeviceCredential));
  std::atomic<bool> finished{false};
  std::thread recovery([&] {
    (void)recoverDeviceRuriForgets(Ports(), Context::Background(), repo_.get());
    finished = true;
  });
  // The recovery has reached the credential's lock once its gate exists twice over: ours and its
  // wait on it show as the gate's use count.
  for (;;) {
    runtime_->mu.ReadLock();
    const long uses = runtime_->credentialGates.at(std::string(testing::kDeviceCredential)).use_count();
    runtime_->mu.ReadUnlock();
    if (uses > 2 || finished) break;
    std::this_thread::yield();
  }
  EXPECT_FALSE(finished.load()) << "the recovery ended without waiting for the credential";
  EXPECT_TRUE(ProfileDeleting(*runtime_, Handle("profile", "p1"))) << "a save or delete could overlap the recovery";
  EXPECT_FALSE(beginProfileDelete(*runtime_, Handle("profile", "p1")));
  held();
  recovery.join();
  EXPECT_FALSE(ProfileDeleting(*runtime_, Handle("profile", "p1")));
  EXPECT_FALSE(HasProfile("p1"));
}

TEST_F(DeviceDeleteTest, RecoveryKeepsTheIntentWhenTheProfileOrTheHostMoved) {
  struct Case {
    const char* name;
    std::vector<LinkProfile> after;
  };
  const std::vector<Case> cases = {
      {"the profile moved to another protocol", {{"p1", "vnc", "c1"}}},
      {"another profile now uses the host", {{"p1", "rdp", "c1"}, {"p3", "vnc", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Publish({{"p1", "rdp", "c1"}});
    std::optional<ruri::LocalForgetIntent> staged = Stage("p1", "c1");
    ASSERT_TRUE(staged);
    Publish(c.after);
    std::map<std::string, std::optional<Error>> outcomes =
        recoverDeviceRuriForgets(Ports(), Context::Background(), repo_.get());
    ASSERT_EQ(outcomes.count(Handle("profile", "p1")), 1u);
    const std::optional<Error>& err = outcomes[Handle("profile", "p1")];
    ASSERT_TRUE(err);
    EXPECT_TRUE(Is(*err, ErrTrustCleanupPending()));
    EXPECT_EQ(ForgetIntents(), 1u);
    EXPECT_TRUE(HasProfile("p1"));
    EXPECT_FALSE(PurgeIntentFor("p1"));
    EXPECT_TRUE(PinKept());
  }
}

TEST_F(DeviceDeleteTest, RefusalsCarryTheirStageAndWriteNothing) {
  Publish({{"p1", "rdp", "c1"}});
  struct Case {
    const char* name;
    std::function<void(DeviceDeleteRequest&)> change;
    std::int64_t stage;
    const Error& cause;
  };
  const std::vector<Case> cases = {
      {"a stale revision", [](DeviceDeleteRequest& r) { --r.expected_revision; }, kStageDeviceCheck,
       library::ErrRevisionConflict()},
      {"another credential", [](DeviceDeleteRequest& r) { r.expected_credential.clear(); }, kStageDeviceCheck,
       library::ErrRevisionConflict()},
      {"no binding for the profile", [](DeviceDeleteRequest& r) { r.profile_id = "h-nothing"; }, kStageProfileBinding,
       devicelibrary::ErrInvalidState()},
      {"a document no longer current", [](DeviceDeleteRequest& r) { r.document->Revoke(); }, kStagePermit,
       desktopstate::ErrDocumentAuthorityRevoked()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceDeleteRequest r = Request("p1", "c1");
    c.change(r);
    deleteRuntimeResult result;
    Status s = Delete(r, result);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "profile delete refused");
    EXPECT_EQ(RefusalStage(s.error()), c.stage);
    EXPECT_TRUE(Is(s.error(), c.cause)) << s.error().Text();
    EXPECT_TRUE(HasProfile("p1"));
    EXPECT_TRUE(PinKept());
    EXPECT_EQ(ForgetIntents(), 0u);
    EXPECT_FALSE(PurgeIntentFor("p1"));
  }
  // Write permits required and two permits given: refused at the permit check.
  DeviceDeletePorts ports = Ports();
  ports.requiresLoginWrite = true;
  DeviceDeleteRequest r = Request("p1", "c1");
  deleteRuntimeResult result;
  Status s = deleteDeviceProfileWithContext(ports, &trace_, r, result);
  EXPECT_EQ(RefusalStage(ErrOf(s)), kStagePermit);
  EXPECT_TRUE(Is(ErrOf(s), desktopstate::ErrDocumentAuthorityRevoked()));
}

TEST_F(DeviceDeleteTest, AProfileWithoutLinkTargetOrCredentialStagesNothingAndWaitsForNoWorker) {
  Publish({{"p1", "rdp", ""}, {"p2", "rdp", ""}});
  deleteRuntimeResult result;
  Status s = Delete(Request("p1", ""), result);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(DispositionText(result), "notPresent");
  EXPECT_TRUE(waited_.empty());
  EXPECT_TRUE(PinKept()) << "p2 still uses the host and protocol";
}

TEST_F(DeviceDeleteTest, AWorkerThatCannotFinishLeavesTheDeleteCommitted) {
  Publish({{"p1", "rdp", "c1"}});
  purge_answer_ = PurgePendingResult();
  deleteRuntimeResult result;
  Status s = Delete(Request("p1", "c1"), result);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCredentialCleanupPending()));
  EXPECT_EQ(RefusalStage(s.error()), kStageCommit);
  EXPECT_EQ(DispositionText(result), "retainedShared");
  EXPECT_EQ(result.DeleteProfileResult.Outcome, library::DeleteOutcome::kDeleted);
  EXPECT_FALSE(HasProfile("p1"));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
