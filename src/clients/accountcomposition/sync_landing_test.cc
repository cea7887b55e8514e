// The account's sync landing over a real device library and cycle: the status and its snapshot
// generation, pages, turning sync on and off, and what the landing refuses.
#include "clients/accountcomposition/sync_landing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>

#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/syncstaging/staging.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
using testing::FakeAccount;
using testing::FakeCustody;
using testing::FakeDispatcher;

dl::SyncRecord Tag(const std::string& name, const std::string& at) {
  std::string quoted;
  json::AppendCanonicalString(quoted, name);
  Result<dl::SyncRecord> r = dl::DecodeDeviceRecord(
      "{\"type\":\"tag\",\"id\":" + quoted + ",\"revision\":{\"wallTime\":\"\",\"counter\":0,\"actorId\":\"\"}," +
      "\"deleted\":false,\"doc\":{\"name\":" + quoted + ",\"updatedAt\":\"" + at + "\"}}");
  if (!r) std::abort();
  return *r;
}

class SyncLandingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);
    // The account's compartment with an installed (empty) graph.
    dl::DeviceCompartment c = dl::testing::GraphCompartment(account_->Principal());
    dl::testing::Rebuild(c);
    dl::DeviceRepository& repo = custody_->repository();
    ASSERT_TRUE(repo.transactGuarded(ctx_, repo.Snapshot()->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
      if (!next.Compartments.has_value()) next.Compartments.Set({});
      (*next.Compartments.mutable_value())[account_->Principal()] = c;
      return Ok();
    }));

    syncCycle::Parts parts;
    parts.dispatcher = &dispatcher_;
    parts.custody = custody_.get();
    parts.account = account_;
    parts.baseURL = "https://127.0.0.1:1/";  // nothing listens: every run fails on the network
    Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(parts));
    ASSERT_TRUE(built) << built.error().Text();
    cycle_ = built->cycle;
    auto reader = std::make_shared<deviceSyncReader>(custody_.get(), account_->Principal());
    SyncLandingRuntime::Parts landing;
    landing.account = [this] { return std::make_pair(state_, epoch_); };
    landing.graph = reader;
    landing.conflicts = reader;
    landing.cycle = built->coordinator;
    landing.preference = cycle_->SharedPreference();
    landing.state = cycle_->SharedState();
    landing.actions = std::make_shared<syncActionAuthority>(account_, custody_.get(), nullptr, &clock_);
    landing.clock = &clock_;
    landing_ = std::make_unique<SyncLandingRuntime>(std::move(landing));
  }
  void AddTags(int n) {
    dl::DeviceRepository& repo = custody_->repository();
    for (int i = 0; i < n; ++i) {
      const std::string at = "2026-03-01T09:15:00.250Z";
      ASSERT_TRUE(repo.SaveCandidate(ctx_, repo.Snapshot()->Generation, account_->Principal(), at,
                                     Tag("t" + std::to_string(100 + i), at)));
    }
  }

  FakeClock clock_;
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
  std::shared_ptr<FakeAccount> account_ = std::make_shared<FakeAccount>();
  FakeDispatcher dispatcher_;
  std::shared_ptr<syncCycle> cycle_;
  std::unique_ptr<SyncLandingRuntime> landing_;
  std::string state_ = "signedIn";
  std::uint64_t epoch_ = 3;
  Context ctx_ = Context::Background();
};

TEST_F(SyncLandingTest, StatusAndItsGeneration) {
  Result<SyncV3Status> first = landing_->SyncStatus(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->State, "disabled");
  EXPECT_FALSE(first->RequestedEnabled);
  EXPECT_EQ(first->SnapshotGeneration, 1u);
  EXPECT_EQ(first->AccountEpoch, 3u);
  EXPECT_EQ(landing_->SyncStatus(ctx_)->SnapshotGeneration, 1u);
  AddTags(1);
  Result<SyncV3Status> next = landing_->SyncStatus(ctx_);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SnapshotGeneration, 2u);
  EXPECT_EQ(next->PendingCount, 1u);

  // A landing never serves a second epoch.
  epoch_ = 4;
  EXPECT_FALSE(landing_->SyncStatus(ctx_));
  state_ = "signedOut";
  Result<SyncV3Status> out = landing_->SyncStatus(ctx_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->State, "signedOut");
  EXPECT_EQ(out->SnapshotGeneration, 1u);
}

TEST_F(SyncLandingTest, EpochBeyondSafeIntegersIsRefused) {
  epoch_ = kMaxSafeGeneration + 1;
  Result<SyncV3Status> status = landing_->SyncStatus(ctx_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Text(), "sync landing runtime unavailable");
}

TEST_F(SyncLandingTest, Pages) {
  AddTags(40);
  Result<SyncV3Status> status = landing_->SyncStatus(ctx_);
  ASSERT_TRUE(status);
  Result<SyncV3Page> page = landing_->SyncPage(ctx_, "pending", "", status->SnapshotGeneration);
  ASSERT_TRUE(page) << page.error().Text();
  EXPECT_EQ(page->Count, 40u);
  EXPECT_EQ(page->Pending.size(), 32u);
  EXPECT_EQ(page->Pending[0].RecordType, "tag");
  EXPECT_EQ(page->Pending[0].Operation, "upsert");
  EXPECT_TRUE(std::is_sorted(page->Pending.begin(), page->Pending.end(),
                             [](const SyncV3PendingEntry& a, const SyncV3PendingEntry& b) { return a.ID < b.ID; }));
  for (auto [kind, cursor, generation] :
       {std::tuple<std::string, std::string, std::uint64_t>{"pending", "", status->SnapshotGeneration - 1},
        {"pending", "c-1", status->SnapshotGeneration},
        {"other", "", status->SnapshotGeneration}}) {
    Result<SyncV3Page> refused = landing_->SyncPage(ctx_, kind, cursor, generation);
    ASSERT_FALSE(refused) << kind << cursor << generation;
    EXPECT_EQ(refused.error().Text(), "sync landing runtime unavailable");
  }
  Result<SyncV3Page> conflicts = landing_->SyncPage(ctx_, "conflicts", "", status->SnapshotGeneration);
  ASSERT_TRUE(conflicts);
  EXPECT_EQ(conflicts->Count, 0u);
}

TEST_F(SyncLandingTest, TurningSyncOnAndOff) {
  Result<SyncV3PreparedIntent> enable = landing_->SyncPrepare(ctx_, "enable", {});
  ASSERT_TRUE(enable);
  EXPECT_EQ(enable->IntentID.size(), 22u);
  EXPECT_EQ(enable->Summary, "Turn on sync after checking the latest account library");
  EXPECT_EQ(enable->ExpiresAt, sync::FormatTimestamp(clock_.Now() + std::chrono::minutes(5)));
  EXPECT_EQ(landing_->SyncPrepare(ctx_, "disable", {})->Summary, "Turn off sync and keep all local and queued changes");
  EXPECT_FALSE(landing_->SyncPrepare(ctx_, "cloneLocal", {}));

  // Turning it on fails on the network: the stage is reported, the preference stays off.
  account_->SetActor(SyncActorPort{"AAAAAAAAAAAAAAAAAAAAAA", 1});
  Result<SyncV3SettleOutcome> on = landing_->SyncSettle(ctx_, enable->IntentID, "enable", "confirm");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().Text(), "sync stage failed");
  EXPECT_EQ(SyncV3FailureStage(on.error()), "SYNC_ACTIVATION_PULL_TRANSPORT");
  EXPECT_TRUE(Is(on.error(), ErrLandingUnavailable()));
  EXPECT_FALSE(Is(on.error(), sync::ErrTransportUnavailable()));
  EXPECT_EQ(*cycle_->preference().Enabled(), false);

  // Sync-now is refused while sync is off, and wraps every failure.
  Result<SyncV3Status> now = landing_->SyncNow(ctx_);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().Text(), "sync landing runtime unavailable");
  ASSERT_TRUE(cycle_->preference().SetEnabled(true));
  now = landing_->SyncNow(ctx_);
  ASSERT_FALSE(now);
  EXPECT_EQ(now.error().Text(), "sync landing runtime unavailable");
  EXPECT_FALSE(SyncV3FailureStage(now.error()));

  // A cancel changes nothing; a disable turns it off.
  const int dispatches = dispatcher_.dispatches.load();
  Result<SyncV3SettleOutcome> cancelled = landing_->SyncSettle(ctx_, "x", "disable", "cancel");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_EQ(*cycle_->preference().Enabled(), true);
  ASSERT_TRUE(landing_->SyncSettle(ctx_, "x", "disable", "confirm"));
  EXPECT_EQ(*cycle_->preference().Enabled(), false);
  EXPECT_EQ(dispatcher_.dispatches.load(), dispatches);
}

TEST_F(SyncLandingTest, DeletionStatusAndLocalSecret) {
  Result<SyncV3DeletionStatus> deletion = landing_->AccountDeletionStatus(ctx_);
  ASSERT_TRUE(deletion);
  EXPECT_EQ(deletion->State, "none");
  Status secret = landing_->RequestLocalSecret(ctx_, "install-scope");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Text(), "sync landing runtime unavailable");
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
