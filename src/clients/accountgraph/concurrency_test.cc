// One managed graph vault used from several threads at once: every operation serialises on the
// vault store's lock, conflicting plans apply at most once each, and nothing is lost.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/local.h"
#include "clients/accountgraph/store_testing.h"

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

}  // namespace
}  // namespace kiv::clients::accountgraph
