// Concurrency of the account sync: runs of one account never overlap while its state stays
// readable, and two settles of one conflict intent race to exactly one winner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "clients/accountcomposition/sync_conflicts.h"
#include "clients/accountcomposition/sync_cycle.h"
#include "clients/accountcomposition/sync_owner.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
using testing::FakeAccount;
using testing::FakeCustody;
using testing::FakeLogin;

// Grants every session and records how many are in flight at once.
class CountingDispatcher final : public identity::SyncSessionDispatcher {
 public:
  Status DispatchSync(const Context& ctx, const identity::SyncCallback& fn) override {
    const int now = ++in_flight_;
    int seen = most_.load();
    while (now > seen && !most_.compare_exchange_weak(seen, now)) {
    }
    Status s = fn(ctx, "token-a", std::string(testing::kTenant) + ":" + std::string(testing::kObject), 1);
    --in_flight_;
    return s;
  }
  int most() const { return most_.load(); }

 private:
  std::atomic<int> in_flight_{0};
  std::atomic<int> most_{0};
};

class SyncConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    Result<std::unique_ptr<FakeCustody>> custody = FakeCustody::Open(root_->path() + "/data");
    ASSERT_TRUE(custody) << custody.error().Text();
    custody_ = std::move(*custody);
  }
  std::optional<platform::TempRoot> root_;
  std::unique_ptr<FakeCustody> custody_;
};

TEST_F(SyncConcurrencyTest, RunsOfOneAccountNeverOverlap) {
  CountingDispatcher dispatcher;
  auto account = std::make_shared<FakeAccount>();
  account->SetActor(SyncActorPort{"AAAAAAAAAAAAAAAAAAAAAA", 1});
  syncCycle::Parts parts;
  parts.dispatcher = &dispatcher;
  parts.custody = custody_.get();
  parts.account = account;
  parts.baseURL = "https://127.0.0.1:1/";  // every run fails on the network, quickly
  Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(parts));
  ASSERT_TRUE(built) << built.error().Text();
  std::shared_ptr<syncCycle> cycle = built->cycle;
  ASSERT_TRUE(cycle->preference().SetEnabled(true));

  std::atomic<bool> done{false};
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) {
    runners.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        if (t % 2 == 0) {
          EXPECT_FALSE(cycle->RefreshAndPull(Context::Background()));
        } else {
          EXPECT_FALSE(cycle->Push(Context::Background()));
        }
      }
    });
  }
  int reads = 0;
  std::thread reader([&] {
    while (!done.load()) {
      Result<SyncStateView> view = cycle->state().State();
      EXPECT_TRUE(view);
      ++reads;
      (void)cycle->preference().Enabled();
    }
  });
  for (std::thread& r : runners) r.join();
  done = true;
  reader.join();
  EXPECT_EQ(dispatcher.most(), 1);
  EXPECT_GT(reads, 0);
}

TEST_F(SyncConcurrencyTest, TwoSettlesOfOneIntentHaveOneWinner) {
  const std::string principal = std::string(dl::testing::kAccountA);
  dl::DeviceCompartment c = dl::testing::GraphCompartment(principal);
  dl::testing::AddRecord(c, dl::testing::FolderRecord("f1", {}, {}, dl::testing::Rev("2026-03-01T10:00:00.000Z", 2)));
  c.Conflicts.Set({dl::DeviceConflict{{"folder", "f1"},
                                      dl::testing::FolderRecord("f1", {}, {}, dl::testing::Rev("2026-03-01T09:00:00.000Z", 1)),
                                      dl::testing::FolderRecord("f1", {}, {}, dl::testing::Rev("2026-03-01T10:00:00.000Z", 2))}});
  dl::testing::Rebuild(c);
  dl::DeviceRepository& repo = custody_->repository();
  ASSERT_TRUE(repo.transactGuarded(Context::Background(), repo.Snapshot()->Generation, true, nullptr,
                                   [&](dl::DeviceSnapshot& next) {
                                     next.Sequence = std::max<std::uint64_t>(next.Sequence, 20);
                                     if (!next.Compartments.has_value()) next.Compartments.Set({});
                                     (*next.Compartments.mutable_value())[principal] = c;
                                     return Ok();
                                   }));
  std::atomic<int> writes{0};
  syncActionAuthority authority(std::make_shared<FakeAccount>(), custody_.get(), [&] { ++writes; });
  Result<SyncV3PreparedIntent> intent =
      authority.Prepare(Context::Background(), "abandonConflict", {"h-" + principal + "-folder-f1"});
  ASSERT_TRUE(intent) << intent.error().Text();
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> settlers;
  for (int i = 0; i < 4; ++i) {
    settlers.emplace_back([&] {
      Result<SyncV3SettleOutcome> r = authority.Settle(Context::Background(), intent->IntentID, "abandonConflict");
      if (r) {
        ++won;
      } else if (r.error().Text() == "sync landing runtime unavailable") {
        ++refused;
      }
    });
  }
  for (std::thread& s : settlers) s.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), 3);
  EXPECT_EQ(writes.load(), 1);
}


// UI operations on several tasks while the sign-in changes epochs: every open finds the old
// scheduler gone (the pool refuses a second one for the scope key), and every account but the
// last open one ends closed.
TEST_F(SyncConcurrencyTest, RoutingFollowsEpochChanges) {
  FakeLogin login;
  login.Set("signedIn", 1);
  FakeClock clock;
  syncOwnerRouter::Parts parts;
  parts.identity = &login;
  parts.custody = custody_.get();
  parts.baseURL = "https://127.0.0.1:1/";
  parts.clock = &clock;
  Result<std::unique_ptr<syncOwnerRouter>> owner = syncOwnerRouter::newSyncOwnerRouter(std::move(parts));
  ASSERT_TRUE(owner) << owner.error().Text();
  std::atomic<bool> done{false};
  std::atomic<int> scheduler_failures{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&] {
      while (!done.load()) {
        Result<SyncV3Status> s = (*owner)->SyncStatus(Context::Background());
        if (!s && SyncV3FailureStage(s.error()) == "SYNC_OPEN_SCHEDULER_FAILED") ++scheduler_failures;
        (*owner)->Foreground();
      }
    });
  }
  for (std::uint64_t epoch = 2; epoch <= 12; ++epoch) {
    login.Set("signedIn", epoch);
    EXPECT_TRUE((*owner)->signedIn(Context::Background()));
  }
  done = true;
  for (std::thread& c : callers) c.join();
  EXPECT_EQ(scheduler_failures.load(), 0);
  std::vector<std::shared_ptr<FakeAccount>> opened = custody_->opened;
  ASSERT_GE(opened.size(), 11u);  // epochs 2 to 12, and 1 when a caller came first
  for (std::size_t i = 0; i + 1 < opened.size(); ++i) EXPECT_TRUE(opened[i]->closed.load()) << i;
  EXPECT_FALSE(opened.back()->closed.load());
  EXPECT_TRUE((*owner)->Close());
  EXPECT_TRUE(opened.back()->closed.load());
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
