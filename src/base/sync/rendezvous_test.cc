#include "base/sync/rendezvous.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "base/sync/select.h"
#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

template <class T>
void AwaitWaiting(const Rendezvous<T>& r, size_t n) {
  while (r.Waiting() != n) std::this_thread::yield();
}

TEST(RendezvousTest, SendCompletesOnlyWhenTheItemIsTaken) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Rendezvous<int> r;
  std::atomic<bool> sent{false};
  Status status;
  std::thread sender([&] {
    status = r.Send(ctx, 7);
    sent = true;
  });
  AwaitWaiting(r, 1);
  EXPECT_FALSE(sent.load());  // waiting with its item offered, not yet delivered
  auto got = r.Receive(ctx);
  sender.join();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, 7);
  EXPECT_TRUE(status.has_value());
  EXPECT_EQ(r.Waiting(), 0u);
  EXPECT_FALSE(r.TryReceive().has_value());  // nothing buffered behind it
}

TEST(RendezvousTest, NothingWaitingMeansTryReceiveFindsNothing) {
  Rendezvous<int> r;
  EXPECT_FALSE(r.TryReceive().has_value());
}

TEST(RendezvousTest, SenderWhoseContextEndsWithdrawsItsItem) {
  FakeClock clock;
  Context root = Context::Background(clock);
  struct Row {
    const char* name;
    bool by_deadline;
  };
  for (const Row& row : {Row{"cancelled", false}, Row{"deadline", true}}) {
    SCOPED_TRACE(row.name);
    Rendezvous<std::unique_ptr<int>> r;
    auto [ctx, cancel] = row.by_deadline ? WithTimeout(root, 5s) : WithCancel(root);
    Status status;
    std::thread sender([&, c = ctx] { status = r.Send(c, std::make_unique<int>(1)); });
    AwaitWaiting(r, 1);
    if (row.by_deadline) {
      clock.Advance(5s);
    } else {
      cancel();
    }
    sender.join();
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(Is(status.error(), row.by_deadline ? DeadlineExceeded() : Canceled()));
    EXPECT_EQ(r.Waiting(), 0u);
    EXPECT_FALSE(r.TryReceive().has_value());  // withdrawn: nobody may take it afterwards
  }
}

TEST(RendezvousTest, SendOnAnEndedContextOffersNothing) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  cancel();
  Rendezvous<int> r;
  Status status = r.Send(ctx, 1);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(Is(status.error(), Canceled()));
  EXPECT_FALSE(r.TryReceive().has_value());
}

TEST(RendezvousTest, CloseFailsWaitingAndLaterSendersAndWakesReceivers) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Rendezvous<int> r;
  Status waiting;
  std::thread sender([&] { waiting = r.Send(ctx, 1); });
  AwaitWaiting(r, 1);
  r.Close();
  sender.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(Is(waiting.error(), ErrQueueClosed()));
  Status later = r.Send(ctx, 2);
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(Is(later.error(), ErrQueueClosed()));
  auto got = r.Receive(ctx);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrQueueClosed()));
  EXPECT_FALSE(r.TryReceive().has_value());
}

TEST(RendezvousTest, ReceiverGivesUpWithItsContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 2s);
  Rendezvous<int> r;
  Result<int> got = 0;
  std::thread receiver([&, c = ctx] { got = r.Receive(c); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(2s);
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), DeadlineExceeded()));
}

TEST(RendezvousTest, SelectWakesForAWaitingSenderInOrder) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Rendezvous<int> r;
  Signal other;
  std::vector<Status> sent(2);
  std::thread first([&] { sent[0] = r.Send(ctx, 1); });
  AwaitWaiting(r, 1);
  std::thread second([&] { sent[1] = r.Send(ctx, 2); });
  AwaitWaiting(r, 2);
  for (int want : {1, 2}) {
    auto ready = Select(ctx, {other, r});
    ASSERT_TRUE(ready.has_value());
    EXPECT_EQ(*ready, 1u);
    EXPECT_EQ(r.TryReceive(), want);  // first offered, first taken
  }
  first.join();
  second.join();
  EXPECT_TRUE(sent[0].has_value());
  EXPECT_TRUE(sent[1].has_value());
}

// Senders that give up at random against receivers that take at random: an item reaches a
// receiver exactly when its send reported success, and never twice.
TEST(RendezvousTest, ConcurrentSendersAndWithdrawalsDeliverEachAcceptedItemOnce) {
  const unsigned seed = std::random_device{}();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE(seed);
  Context root = Context::Background();
  Rendezvous<int> r;
  constexpr int kSenders = 6, kPerSender = 200;
  std::mutex mu;
  std::multiset<int> received;
  std::vector<std::vector<bool>> accepted(kSenders, std::vector<bool>(kPerSender));
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSenders; ++s) {
    threads.emplace_back([&, s] {
      std::mt19937 rng(seed + s);
      for (int i = 0; i < kPerSender; ++i) {
        auto [ctx, cancel] = WithCancel(root);
        std::thread canceller;
        if (rng() % 2 == 0) canceller = std::thread([&c = cancel] { c(); });
        Status st = r.Send(ctx, s * kPerSender + i);
        if (canceller.joinable()) canceller.join();
        accepted[s][i] = st.has_value();
        if (!st.has_value()) {
          EXPECT_TRUE(Is(st.error(), Canceled()));
        }
      }
      ++finished;
    });
  }
  auto take = [&](bool blocking) {
    auto [ctx, cancel] = WithTimeout(root, 1ms);
    std::optional<int> got;
    if (blocking) {
      auto v = r.Receive(ctx);
      if (v.has_value()) got = *v;
    } else {
      got = r.TryReceive();
    }
    if (got) {
      std::lock_guard lock(mu);
      received.insert(*got);
    }
  };
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(seed ^ (0x9e37u + t));
      while (finished.load() < kSenders) take(rng() % 2 == 0);
      while (r.Waiting() > 0) take(false);
    });
  }
  for (auto& t : threads) t.join();
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kPerSender; ++i) {
      const int item = s * kPerSender + i;
      EXPECT_EQ(received.count(item), accepted[s][i] ? 1u : 0u) << "item " << item;
    }
  }
}

}  // namespace
}  // namespace kiv::sync
