#include "base/sync/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

TEST(BoundedQueueTest, NonBlockingCallsRespectCapacityAndOrder) {
  BoundedQueue<int> q(3);
  EXPECT_EQ(q.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(q.TrySend(i));
  EXPECT_FALSE(q.TrySend(4));
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.TryReceive(), 1);
  EXPECT_TRUE(q.TrySend(5));
  std::vector<int> got;
  while (auto v = q.TryReceive()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{2, 3, 5}));
  EXPECT_FALSE(q.TryReceive().has_value());
  BoundedQueue<int> zero(0);  // treated as one slot
  EXPECT_TRUE(zero.TrySend(1));
  EXPECT_FALSE(zero.TrySend(2));
}

TEST(BoundedQueueTest, TrySendMovesOnlyWhenAccepted) {
  BoundedQueue<std::unique_ptr<int>> q(1);
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2);
  EXPECT_TRUE(q.TrySend(std::move(a)));
  EXPECT_FALSE(q.TrySend(std::move(b)));
  ASSERT_NE(b, nullptr);  // refused, so still ours
  EXPECT_EQ(*b, 2);
  EXPECT_EQ(**q.TryReceive(), 1);
}

TEST(BoundedQueueTest, CloseDrainsThenReportsClosed) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  BoundedQueue<int> q(4);
  ASSERT_TRUE(q.TrySend(1));
  ASSERT_TRUE(q.Send(ctx, 2).has_value());
  q.Close();
  q.Close();
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.TrySend(3));
  Status sent = q.Send(ctx, 3);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(Is(sent.error(), ErrQueueClosed()));
  EXPECT_EQ(q.Receive(ctx).value(), 1);
  EXPECT_EQ(q.Receive(ctx).value(), 2);
  for (int i = 0; i < 2; ++i) {
    auto r = q.Receive(ctx);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrQueueClosed()));
  }
}

TEST(BoundedQueueTest, BlockedCallsEndOnCloseCancelAndDeadline) {
  enum class End { kClose, kCancel, kDeadline };
  struct Case {
    const char* name;
    End end;
    const Error* want;
  } cases[] = {
      {"close", End::kClose, &ErrQueueClosed()},
      {"cancel", End::kCancel, &Canceled()},
      {"deadline", End::kDeadline, &DeadlineExceeded()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithTimeout(Context::Background(clock), 5s);
    BoundedQueue<int> empty(1), full(1);
    ASSERT_TRUE(full.TrySend(0));
    Status sent;
    Result<int> received = 0;
    std::thread sender([&, ctx = ctx] { sent = full.Send(ctx, 1); });
    std::thread receiver([&, ctx = ctx] { received = empty.Receive(ctx); });
    switch (c.end) {
      case End::kClose:
        // Let both block first; a close that comes before the wait must end it too.
        std::this_thread::yield();
        full.Close();
        empty.Close();
        break;
      case End::kCancel:
        cancel();
        break;
      case End::kDeadline:
        clock.Advance(5s);
        break;
    }
    sender.join();
    receiver.join();
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(Is(sent.error(), *c.want));
    ASSERT_FALSE(received.has_value());
    EXPECT_TRUE(Is(received.error(), *c.want));
    EXPECT_EQ(full.Size(), 1u);  // the refused item was not queued
  }
}

TEST(BoundedQueueTest, SendWaitsForRoom) {
  Context ctx = Context::Background();
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.TrySend(1));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.Send(ctx, 2).has_value());
    sent = true;
  });
  EXPECT_EQ(q.Receive(ctx).value(), 1);
  EXPECT_EQ(q.Receive(ctx).value(), 2);  // blocks until the sender got its room
  sender.join();
  EXPECT_TRUE(sent);
}

// Several producers and consumers through a small queue: every item arrives exactly once and
// each producer's items arrive in the order sent.
TEST(BoundedQueueTest, ConcurrentProducersAndConsumers) {
  constexpr int kProducers = 4, kConsumers = 3, kItems = 2000;
  Context ctx = Context::Background();
  BoundedQueue<int> q(8);
  std::vector<std::vector<int>> got(kConsumers);
  std::vector<std::thread> consumers, producers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, c] {
      for (;;) {
        auto r = q.Receive(ctx);
        if (!r) {
          EXPECT_TRUE(Is(r.error(), ErrQueueClosed()));
          return;
        }
        got[c].push_back(*r);
      }
    });
  }
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) {
        int v = p * kItems + i;
        if (i % 3 == 0 && q.TrySend(v)) continue;
        ASSERT_TRUE(q.Send(ctx, v).has_value());
      }
    });
  }
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  std::vector<int> count(kProducers * kItems);
  for (const auto& list : got) {
    std::vector<int> last(kProducers, -1);
    for (int v : list) {
      ++count[v];
      EXPECT_GT(v, last[v / kItems]);
      last[v / kItems] = v;
    }
  }
  for (size_t v = 0; v < count.size(); ++v) ASSERT_EQ(count[v], 1) << v;
}

}  // namespace
}  // namespace kiv::sync
