// Threads on activation stores at once: readers (Observe, Snapshot), a writer, serving
// subscribers running steps, on one store and on two stores over one folder. Every read sees a
// whole valid document, every step runs only on the marks it asked for, and at most 64
// subscriptions are ever registered.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

// A state directory with a completed activation, and stores over it on the real clock.
struct Folder {
  std::optional<platform::TempRoot> root;
  std::string dir;
  Folder() {
    auto made = platform::TempRoot::Make(false);
    EXPECT_TRUE(made);
    root.emplace(std::move(*made));
    dir = root->path() + "/state";
    auto backend = PrepareStateDir(dir, SystemClock());
    EXPECT_TRUE(backend);
    auto store = NewStore();
    EXPECT_TRUE(store->writeTransaction(
        [](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
          return BuildResult{Encoded(CompletedState())};
        }));
  }
  std::shared_ptr<Store> NewStore() const {
    auto backend = PrepareStateDir(dir, SystemClock());
    auto store = Store::Open(*backend, std::string(ct::kHostID), std::string(ct::kKeyDigest));
    return store ? *store : nullptr;
  }
};

// The documents the writer moves between: the completed activation, the same with the mirror's
// counters moved on (the serving identity stays), and an activated head with an ack in flight
// (no serving identity).
std::vector<std::string> Documents() {
  stateObject counted = CompletedState();
  counted.Server->HighWater.Observed += 1;
  counted.Server->HighWater.Accepted += 1;
  counted.Server->HighWater.Revision += 1;
  counted.Server->Anchor = av::AnchorOf(counted.Server->HighWater);
  return {Encoded(CompletedState()), Encoded(counted), Encoded(ActivatedState("ack"))};
}

TEST(StoreConcurrency, ReadersWritersAndServingStepsAtOnce) {
  Folder folder;
  const std::vector<std::string> docs = Documents();
  const std::shared_ptr<Store> one = folder.NewStore(), two = folder.NewStore();
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0}, writes{0}, steps{0}, snapshots{0}, ended{0};
  std::vector<std::thread> threads;
  // Readers pause between operations so that the writer, whose lock polls every 10 ms, is not
  // starved by readers re-taking the file lock at once.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  for (const std::shared_ptr<Store>& store : {one, two}) {
    threads.emplace_back([&, store] {
      while (!stop) {
        if (store->Observe() != kObservedActivated) ++bad;
        pause();
      }
    });
    threads.emplace_back([&, store] {
      while (!stop) {
        auto snap = store->Snapshot();
        if (!snap || snap->History.size() != 4) {
          ++bad;
        } else {
          ++snapshots;
        }
        pause();
      }
    });
    threads.emplace_back([&, store] {
      while (!stop) {
        auto snap = store->Snapshot();
        if (!snap) {
          ++bad;
          continue;
        }
        const av::HighWater local = snap->HighWater;
        auto sub = store->SubscribeServing([&] {
          ++ended;
          return std::vector<ServingEffect>{};
        }, {local, snap->Server->HighWater});
        if (!sub) continue;  // the state changed since the snapshot, or has no serving identity
        for (int i = 0; i < 5; ++i) {
          Status s = (*sub)->WithServingState([&](const LocalSnapshot& in) -> Status {
            if (!(in.HighWater == local)) ++bad;
            ++steps;
            return Ok();
          }, local);
          if (!s && !s.error().SameAs(ErrActivationStateConflict())) ++bad;
        }
        (*sub)->Unsubscribe();
        pause();
      }
    });
  }
  // The writer alternates stores and moves through the documents in turn.
  threads.emplace_back([&] {
    for (int i = 0; i < 30; ++i) {
      const std::shared_ptr<Store>& store = i % 2 ? one : two;
      Status s = store->writeTransaction(
          [&](const std::optional<std::string>& current, const validatedState*) -> Result<BuildResult> {
            std::size_t at = 0;
            while (at < docs.size() && docs[at] != *current) ++at;
            return BuildResult{docs[(at + 1) % docs.size()]};
          });
      if (s) {
        ++writes;
      } else {
        ++bad;
      }
    }
    stop = true;
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(writes.load(), 30);
  EXPECT_GT(snapshots.load(), 0);
  EXPECT_GT(steps.load(), 0);
  auto last = one->Snapshot();
  EXPECT_TRUE(last) << last.error().Text();
}

TEST(StoreConcurrency, NeverMoreThanSixtyFourSubscriptions) {
  Folder folder;
  const std::shared_ptr<Store> store = folder.NewStore();
  auto snap = store->Snapshot();
  ASSERT_TRUE(snap);
  const servingIdentity marks{snap->HighWater, snap->Server->HighWater};
  std::atomic<int> taken{0}, refused{0};
  std::vector<std::shared_ptr<ServingSubscription>> kept[8];
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        auto sub = store->SubscribeServing([] { return std::vector<ServingEffect>{}; }, marks);
        if (sub) {
          ++taken;
          kept[t].push_back(*sub);
        } else {
          EXPECT_TRUE(sub.error().SameAs(ErrActivationStateConflict()));
          ++refused;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(taken.load(), int(kMaxServingSubscriptions));
  EXPECT_EQ(refused.load(), 8 * 12 - int(kMaxServingSubscriptions));
  // Any thread's may be the one let go: on a loaded machine one thread may have got none.
  auto holder = std::find_if(std::begin(kept), std::end(kept), [](const auto& subs) { return !subs.empty(); });
  ASSERT_NE(holder, std::end(kept));
  holder->front()->Unsubscribe();
  EXPECT_TRUE(store->SubscribeServing([] { return std::vector<ServingEffect>{}; }, marks));
}

// A writer thread ends subscriptions while their owners unsubscribe: Unsubscribe returns only
// once the effects of a marker already called have finished, and effects run outside the locks
// (one of them reads the store).
TEST(StoreConcurrency, UnsubscribeRacingAnEndingWrite) {
  Folder folder;
  const std::shared_ptr<Store> store = folder.NewStore();
  const std::vector<std::string> docs = Documents();
  for (int round = 0; round < 20; ++round) {
    auto snap = store->Snapshot();
    ASSERT_TRUE(snap);
    std::atomic<bool> marked{false}, effect_done{false};
    auto sub = store->SubscribeServing(
        [&] {
          marked = true;
          return std::vector<ServingEffect>{[&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            (void)store->Observe();
            effect_done = true;
          }};
        },
        {snap->HighWater, snap->Server->HighWater});
    ASSERT_TRUE(sub) << round;
    std::thread writer([&] {
      EXPECT_TRUE(store->writeTransaction(
          [&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
            return BuildResult{docs[2]};
          }));
    });
    std::thread leaver([&] {
      while (!marked) std::this_thread::yield();
      (*sub)->Unsubscribe();
      EXPECT_TRUE(effect_done.load()) << round;
    });
    writer.join();
    leaver.join();
    EXPECT_TRUE((*sub)->Lost());
    ASSERT_TRUE(store->writeTransaction(
        [&](const std::optional<std::string>&, const validatedState*) -> Result<BuildResult> {
          return BuildResult{docs[0]};
        }));
  }
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
