// The sync cycle: the state a failure leaves, the failure classes, the preference file, and the
// stage code each failing step wraps its error in (against the sync service stand-in, and
// against a port where nothing listens).
#include "clients/accountcomposition/sync_cycle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/signin/errors.h"
#include "clients/sync/errors.h"
#include "clients/syncstaging/staging.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

using testing::FakeAccount;
using testing::FakeCustody;
using testing::FakeDispatcher;

Error Service(const std::string& code, const Error& category = sync::ErrInvalidResponse()) {
  return sync::ServiceFailure{code, {}, category}.AsError();
}

TEST(SyncStateTest, FailureMapsToStateAndCode) {
  struct Case {
    Error err;
    std::string state;
    std::optional<std::string> code;
  };
  const std::vector<Case> cases = {
      {syncstaging::ErrCapacityReached(), "offline", "ACCOUNT_SYNC_CAPACITY_REACHED"},
      {syncstaging::ErrClockNeedsCorrection(), "offline", "CLOCK_NEEDS_CORRECTION"},
      {devicelibrary::ErrFull(), "offline", "DEVICE_LIBRARY_FULL"},
      {sync::ErrTransportUnavailable(), "offline", std::nullopt},
      {Service("PROOF_INVALID", sync::ErrAuthenticationRequired()), "authenticationRequired", "PROOF_INVALID"},
      {Service("AUTH_REQUIRED", sync::ErrAuthenticationRequired()), "authenticationRequired", "AUTH_REQUIRED"},
      {Service("ACTOR_REVOKED", sync::ErrAuthenticationRequired()), "authenticationRequired", "ACTOR_REVOKED"},
      {Service("ACTOR_MISMATCH", sync::ErrAuthenticationRequired()), "authenticationRequired", "ACTOR_MISMATCH"},
      {Service("SYNC_DISABLED", sync::ErrWriteDenied()), "readOnly", "SYNC_DISABLED"},
      {Service("BODY_TOO_LARGE"), "sizeBlocked", "BODY_TOO_LARGE"},
      {Service("CAPACITY_BLOCKED"), "sizeBlocked", "CAPACITY_BLOCKED"},
      {Service("MERGE_CONFLICT", sync::ErrRevisionConflict()), "mergeConflict", "MERGE_CONFLICT"},
      {Service("ACCOUNT_DELETED"), "deleting", "ACCOUNT_DELETED"},
      {Service("CONTRACT_UPDATE_REQUIRED"), "updateRequired", "CONTRACT_UPDATE_REQUIRED"},
      {Service("BASE_STALE", sync::ErrRevisionConflict()), "offline", "BASE_STALE"},
      {Error::New("something else"), "offline", std::nullopt},
      // A stage error is seen through, and a sentinel wins over a service code it also carries.
      {syncStageError("SYNC_ACTIVATION_PULL_OTHER", Service("MERGE_CONFLICT", sync::ErrRevisionConflict())),
       "mergeConflict", "MERGE_CONFLICT"},
      {syncStageError("SYNC_DEVICE_PUT", Error::Join({sync::ErrTransportUnavailable(), Service("ACCOUNT_DELETED")})),
       "offline", std::nullopt},
  };
  for (const Case& c : cases) {
    syncStateReader reader;
    reader.begin("syncing");
    reader.succeed(Time::FromUnixMillis(1'772'359'200'250));
    reader.begin("pushing");
    reader.fail(c.err);
    Result<SyncStateView> view = reader.State();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, c.state) << c.err.Text();
    EXPECT_EQ(view->failureCode, c.code) << c.err.Text();
    EXPECT_EQ(view->lastSuccessAt, "2026-03-01T10:00:00.250Z") << c.err.Text();
  }
}

TEST(SyncStateTest, PhasesAndRecovery) {
  syncStateReader reader;
  EXPECT_EQ(reader.State()->state, "idle");
  EXPECT_FALSE(reader.State()->lastSuccessAt);
  reader.begin("syncing");
  EXPECT_EQ(reader.State()->state, "pulling");
  reader.fail(Service("MERGE_CONFLICT", sync::ErrRevisionConflict()));
  reader.begin("pushing");
  EXPECT_EQ(reader.State()->state, "pushing");
  EXPECT_EQ(reader.State()->failureCode, "MERGE_CONFLICT");  // kept while the next run is under way
  reader.succeed(Time::FromUnixMillis(1'772'359'200'000));
  EXPECT_EQ(reader.State()->state, "idle");
  EXPECT_FALSE(reader.State()->failureCode);
  EXPECT_EQ(reader.State()->lastSuccessAt, "2026-03-01T10:00:00.000Z");
}

TEST(SyncStageTest, ClassesAndStageCodes) {
  const std::vector<std::pair<Error, std::string>> classes = {
      {sync::ErrAuthenticationRequired(), "AUTH"},
      {sync::ErrRevisionConflict(), "CONFLICT"},
      {sync::ErrWriteDenied(), "DENIED"},
      {sync::ErrTransportUnavailable(), "TRANSPORT"},
      {sync::ErrInvalidResponse(), "INVALID"},
      {Error::New("other"), "OTHER"},
      {Service("MERGE_CONFLICT", sync::ErrRevisionConflict()), "CONFLICT"},
      // The first sentinel of the order wins.
      {Error::Join({sync::ErrTransportUnavailable(), sync::ErrAuthenticationRequired()}), "AUTH"},
      {syncStageError("SYNC_DEVICE_PUT", sync::ErrWriteDenied()), "DENIED"},
  };
  for (const auto& [err, want] : classes) EXPECT_EQ(syncActivationClass(err), want) << err.Text();

  const Error inner = syncStageError("SYNC_DEVICE_STAGE", syncstaging::ErrClockNeedsCorrection());
  const Error outer = syncStageError("SYNC_ACTIVATION_PUSH_OTHER", inner);
  EXPECT_EQ(outer.Text(), "sync stage failed");
  EXPECT_EQ(SyncV3FailureStage(outer), "SYNC_ACTIVATION_PUSH_OTHER");
  EXPECT_EQ(SyncV3FailureStage(inner), "SYNC_DEVICE_STAGE");
  EXPECT_TRUE(Is(outer, syncstaging::ErrClockNeedsCorrection()));
  EXPECT_FALSE(SyncV3FailureStage(syncstaging::ErrClockNeedsCorrection()));
}

class SyncCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);
  }
  void Build(std::string base_url, std::optional<sync::SyncHttpClient> client = std::nullopt) {
    syncCycle::Parts parts;
    parts.dispatcher = &dispatcher_;
    parts.custody = custody_.get();
    parts.account = account_;
    parts.baseURL = std::move(base_url);
    parts.client = std::move(client);
    Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(parts));
    ASSERT_TRUE(built) << built.error().Text();
    cycle_ = built->cycle;
  }
  void StartService() {
    fixture_ = std::make_unique<sync::testing::SyncServiceFixture>(
        std::vector<std::pair<std::string, std::string>>{{"token-a", account_->Principal()}},
        std::vector<sync::testing::FixtureActor>{});
    ASSERT_TRUE(fixture_->started());
    Build(fixture_->Origin(), fixture_->Client());
  }
  // The stage code of a failed run, checked to wrap an error of the given class.
  static std::string Stage(const Error& err) { return SyncV3FailureStage(err).value_or("(none)"); }

  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  FakeDispatcher dispatcher_;
  std::shared_ptr<syncCycle> cycle_;
  std::unique_ptr<sync::testing::SyncServiceFixture> fixture_;
  Context ctx_ = Context::Background();
};

TEST_F(SyncCycleTest, PreferenceFile) {
  Build("https://127.0.0.1:1/");
  const std::string path = custody_->Root() + "/prefs/" + std::string(testing::kScope).substr(0, 32) + ".json";
  EXPECT_EQ(cycle_->preference().path(), path);
  EXPECT_EQ(*cycle_->preference().Enabled(), false);
  ASSERT_TRUE(cycle_->preference().SetEnabled(true));
  EXPECT_EQ(*cycle_->preference().Enabled(), true);
  ASSERT_TRUE(cycle_->preference().SetEnabled(false));
  EXPECT_EQ(*cycle_->preference().Enabled(), false);

  const std::vector<std::string> damaged = {R"({"v":2,"enabled":true})", R"({"v":1,"enabled":true,"x":1})",
                                            R"({"v":1,"enabled":true}{"v":1,"enabled":true})",
                                            R"({"enabled":true})", R"({"v":1,"enabled":"yes"})", "[]"};
  for (const std::string& text : damaged) {
    ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, AsBytes(text)));
    Result<bool> enabled = cycle_->preference().Enabled();
    ASSERT_FALSE(enabled) << text;
    EXPECT_EQ(enabled.error().Text(), "managed account graph unavailable") << text;
    Result<bool> run = cycle_->RefreshAndPull(ctx_);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().Text(), "sync disabled by preference");
  }
  ASSERT_TRUE(vault::privatefile::WritePrivateFile(path, AsBytes(R"({"v":1,"enabled":true})" + std::string(240, ' '))));
  Result<bool> oversized = cycle_->preference().Enabled();
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(Is(oversized.error(), vault::privatefile::ErrStorageFailure()));
  EXPECT_EQ(dispatcher_.dispatches.load(), 0);
}

TEST_F(SyncCycleTest, DisabledRunsTouchNothing) {
  Build("https://127.0.0.1:1/");
  Result<bool> pulled = cycle_->RefreshAndPull(ctx_);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().Text(), "sync disabled by preference");
  Status pushed = cycle_->Push(ctx_);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().Text(), "sync disabled by preference");
  EXPECT_EQ(cycle_->state().State()->state, "idle");
  EXPECT_FALSE(cycle_->state().State()->lastSuccessAt);
  EXPECT_EQ(dispatcher_.dispatches.load(), 0);
}

TEST_F(SyncCycleTest, StageCodesWithoutAService) {
  Build("https://127.0.0.1:1/");  // nothing listens there
  ASSERT_TRUE(cycle_->preference().SetEnabled(true));

  // The sign-in grants no session.
  const Error refused = Error::New("sign-in busy");
  dispatcher_.refusal = refused;
  Result<bool> r = cycle_->RefreshAndPull(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "sync stage failed");
  EXPECT_EQ(Stage(r.error()), "SYNC_ACTIVATION_SESSION_FAILED");
  EXPECT_TRUE(Is(r.error(), refused));
  Status p = cycle_->Push(ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(Stage(p.error()), "SYNC_ACTIVATION_SESSION_FAILED");
  dispatcher_.refusal.reset();

  // No actor: the enrolment fails on the network.
  r = cycle_->RefreshAndPull(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Stage(r.error()), "SYNC_ACTIVATION_ENROLL_TRANSPORT");
  EXPECT_EQ(cycle_->state().State()->state, "offline");
  EXPECT_FALSE(cycle_->state().State()->failureCode);

  // With an actor the pull fails on the network.
  account_->SetActor(SyncActorPort{"AAAAAAAAAAAAAAAAAAAAAA", 1});
  r = cycle_->RefreshAndPull(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(Stage(r.error()), "SYNC_ACTIVATION_PULL_TRANSPORT");
  EXPECT_TRUE(Is(r.error(), sync::ErrTransportUnavailable()));

  // A push before any pull: the policy is unknown.
  p = cycle_->Push(ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(Stage(p.error()), "SYNC_ACTIVATION_PUSH_INVALID");
  EXPECT_EQ(sync::ServiceFailureOf(p.error())->Code, "CONTRACT_UPDATE_REQUIRED");
  EXPECT_EQ(cycle_->state().State()->state, "updateRequired");
  EXPECT_EQ(cycle_->state().State()->failureCode, "CONTRACT_UPDATE_REQUIRED");
}

TEST_F(SyncCycleTest, EnrolsPullsAndReportsAMergeConflict) {
  StartService();
  ASSERT_TRUE(cycle_->preference().SetEnabled(true));
  Result<bool> r = cycle_->RefreshAndPull(ctx_);
  ASSERT_TRUE(r) << r.error().Text() << fixture_->Output();
  EXPECT_TRUE(*r);
  EXPECT_EQ(custody_->installs.load(), 1);
  ASSERT_TRUE(account_->Actor());
  EXPECT_EQ(cycle_->state().State()->state, "idle");
  ASSERT_TRUE(cycle_->state().State()->lastSuccessAt);
  EXPECT_TRUE(sync::CanonicalTimestamp(*cycle_->state().State()->lastSuccessAt));
  const std::string success = *cycle_->state().State()->lastSuccessAt;
  // The pulled (empty) head is installed into the account's compartment.
  Result<devicelibrary::DeviceSnapshot> snapshot = custody_->repository().Snapshot();
  ASSERT_TRUE(snapshot);
  ASSERT_TRUE(snapshot->Compartments.value().count(account_->Principal()));
  EXPECT_TRUE(snapshot->Compartments.value().at(account_->Principal()).SourceSync.Baseline.has_value());
  EXPECT_GE(custody_->retention_notes.load(), 1);

  // The service refuses the push as a merge conflict.
  fixture_->Script({"fail:MERGE_CONFLICT:409"});
  Status p = cycle_->Push(ctx_);
  ASSERT_FALSE(p);
  EXPECT_EQ(Stage(p.error()), "SYNC_ACTIVATION_PUSH_CONFLICT");
  EXPECT_TRUE(sync::ValidatedMergeConflictID(p.error()));
  EXPECT_EQ(cycle_->state().State()->state, "mergeConflict");
  EXPECT_EQ(cycle_->state().State()->lastSuccessAt, success);

  // The head was pulled after the refusal.
  const std::string log = fixture_->Output();
  const std::size_t refused_at = log.find("\"PUT /billing/sync/v1/library HTTP/1.1\" 409");
  ASSERT_NE(refused_at, std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /billing/sync/v1/library HTTP/1.1\"", refused_at), std::string::npos) << log;

  // A session the service rejects, refreshed by the sign-in: the account shows offline.
  fixture_->Script({"fail:AUTH_REQUIRED:401"});
  r = cycle_->RefreshAndPull(ctx_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(sync::ErrTransportUnavailable())) << Stage(r.error());
  EXPECT_FALSE(SyncV3FailureStage(r.error()));
  EXPECT_EQ(dispatcher_.rejection_refreshes.load(), 1);
  EXPECT_EQ(cycle_->state().State()->state, "offline");
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
