// One managed graph vault used from several threads at once: every operation serialises on the
// vault store's lock, conflicting plans apply at most once each, and nothing is lost.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"
#include "clients/accountgraph/tasks.h"

namespace kiv::clients::accountgraph {
namespace {

class ConcurrentGraphTest : public testing::DataRootTest {};

TEST_F(ConcurrentGraphTest, WritersAndReadersOnOneAccess) {
  Access a = Create(Account(1));
  std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(a);
  constexpr int kWriters = 4;
  constexpr int kChanges = 8;
  std::atomic<int> refused{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kChanges; ++i) {
        profile::SyncRecord tag;
        tag.Tag.emplace(testing::Tag("w" + std::to_string(w) + "-" + std::to_string(i)));
        tag.Tag->Revision = {};
        // Prepared plans race; one that lost to another writer's apply is prepared again.
        for (;;) {
          Result<VerifiedLocalChangeSet> plan = prepareManagedLocal(*store, {tag}, std::nullopt);
          ASSERT_TRUE(plan) << plan.error().Text();
          Status applied = a.Local->Apply(*plan);
          if (applied) break;
          ASSERT_TRUE(Is(applied.error(), ErrUnavailable())) << applied.error().Text();
          refused.fetch_add(1);
        }
      }
    });
  }
  std::thread reader([&] {
    auto* sync = dynamic_cast<SyncReader*>(a.Store.get());
    while (!done.load()) {
      Result<GraphV2> g = a.Store->Graph();
      ASSERT_TRUE(g) << g.error().Text();
      Result<SyncSnapshot> snap = sync->SyncSnapshot();
      ASSERT_TRUE(snap) << snap.error().Text();
      EXPECT_LE(snap->Pending.size(), static_cast<std::size_t>(kWriters * kChanges));
      ASSERT_TRUE(DescribeManagedAccess(a));
    }
  });
  for (std::thread& t : threads) t.join();
  done = true;
  reader.join();
  Result<GraphV2> g = a.Store->Graph();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->GraphGeneration, static_cast<std::uint64_t>(kWriters * kChanges));
  EXPECT_EQ(g->Records.Tags->size(), static_cast<std::size_t>(kWriters * kChanges));
  Result<SyncSnapshot> snap = dynamic_cast<SyncReader*>(a.Store.get())->SyncSnapshot();
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Pending.size(), static_cast<std::size_t>(kWriters * kChanges));
  for (std::size_t i = 0; i < snap->Pending.size(); ++i) {
    EXPECT_EQ(snap->Pending[i].Sequence, i + 1);
    EXPECT_EQ(snap->Pending[i].GraphGeneration, i + 1);
  }
  a.Store->Close();
}

// The task authority's currentness check takes a lock of its own (the sign-in coordinator's),
// which its holder takes before the store's: task calls on one thread and that order on another
// must never meet in the opposite order (ThreadSanitizer names an inversion even when the threads
// did not happen to deadlock).
TEST_F(ConcurrentGraphTest, TaskCallsAndTheCoordinatorsLockOrder) {
  Access a = Create(Account(1));
  std::shared_ptr<managedGraphStore> store = *managedStoreForAccess(a);
  std::mutex coordinator;
  Context ctx = aitasks::taskauthority::WithAuthority(Context::Background(), store->accountPrincipal, [&] {
    std::lock_guard<std::mutex> held(coordinator);
    return Ok();
  });
  std::atomic<bool> done{false};
  std::thread holder([&] {
    while (!done.load()) {
      {
        std::lock_guard<std::mutex> held(coordinator);
        ASSERT_TRUE(a.Store->Graph());
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 3; ++i) {
    aitasks::taskdata::AITask task{"0000000" + std::to_string(i) + "-0000-4000-8000-000000000000", 0, "t", "i", "mac", false};
    ASSERT_TRUE(a.TaskLocal->EditTasks(ctx, static_cast<std::uint64_t>(i), [&](aitasks::taskdata::AITaskSnapshot& s) {
      s.Tasks.push_back(task);
      return Ok();
    }));
    Result<aitasks::taskdata::AITaskSnapshot> read = a.TaskLocal->ReadTasks(ctx);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->Tasks.size(), static_cast<std::size_t>(i + 1));
  }
  done = true;
  holder.join();
  a.Store->Close();
}

}  // namespace
}  // namespace kiv::clients::accountgraph
