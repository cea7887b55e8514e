#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/sync/queue.h"
#include "base/sync/select.h"
#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

TEST(SignalTest, FiresOnceAndReleasesEveryWaiter) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Signal s;
  EXPECT_FALSE(s.Fired());
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&] {
      if (s.Wait(ctx)) ++woke;
    });
  }
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Fired());
  EXPECT_TRUE(s.Wait(ctx).has_value());  // later waits end at once
}

TEST(SignalTest, WaitEndsWithTheContext) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1s);
  Signal s;
  Status status;
  std::thread waiter([&, ctx = ctx] { status = s.Wait(ctx); });
  clock.Advance(1s);
  waiter.join();
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(Is(status.error(), DeadlineExceeded()));
}

TEST(SelectTest, ReadyOnEntryPicksTheLowestReadyCase) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  auto [stopped, cancel] = WithCancel(ctx);
  cancel();
  Signal idle, fired;
  fired.Fire();
  BoundedQueue<int> empty(1), holding(1), closed(1);
  ASSERT_TRUE(holding.TrySend(7));
  closed.Close();
  struct Case {
    const char* name;
    std::vector<sync::Case> cases;
    size_t want;
  } cases[] = {
      {"fired signal", {idle, empty, fired}, 2},
      {"queue with an item", {idle, holding, fired}, 1},
      {"closed queue", {closed, idle}, 0},
      {"elapsed timer", {idle, sync::Case::After(0s)}, 1},
      {"stopped context", {empty, sync::Case::Done(stopped), fired}, 1},
  };
  for (const auto& c : cases) {
    auto r = Select(ctx, c.cases);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  EXPECT_EQ(holding.Size(), 1u);  // Select only reports readiness
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(SelectTest, WakesForTheFirstEventAndUnregisters) {
  enum class Wake { kSignal, kQueue, kTimer, kOtherContext, kOwnContext };
  struct Case {
    const char* name;
    Wake wake;
    size_t want;  // the case index, or SIZE_MAX for the context's error
  } cases[] = {
      {"signal", Wake::kSignal, 0},
      {"queue", Wake::kQueue, 1},
      {"timer", Wake::kTimer, 2},
      {"other context", Wake::kOtherContext, 3},
      {"own context", Wake::kOwnContext, SIZE_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto [ctx, cancel] = WithCancel(Context::Background(clock));
    auto [other, cancel_other] = WithCancel(Context::Background(clock));
    Signal s;
    BoundedQueue<int> q(1);
    Result<size_t> r = 0;
    std::thread selector([&, ctx = ctx, other = other] {
      r = Select(ctx, {s, q, sync::Case::After(30s), sync::Case::Done(other)});
    });
    ASSERT_TRUE(clock.WaitForTimers(1));  // the selector has registered its cases
    switch (c.wake) {
      case Wake::kSignal:
        s.Fire();
        break;
      case Wake::kQueue:
        ASSERT_TRUE(q.TrySend(1));
        break;
      case Wake::kTimer:
        clock.Advance(30s);
        break;
      case Wake::kOtherContext:
        cancel_other();
        break;
      case Wake::kOwnContext:
        cancel();
        break;
    }
    selector.join();
    if (c.want == SIZE_MAX) {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(Is(r.error(), Canceled()));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.want);
    }
    EXPECT_EQ(clock.PendingTimers(), 0u);
    // The selector's waiter is gone: further events must not reach it.
    s.Fire();
    q.TrySend(2);
    q.Close();
  }
}

TEST(SelectTest, TimerCaseFiresWhenAdvancedNotBefore) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  Signal never;
  std::atomic<bool> returned{false};
  Result<size_t> r = 0;
  std::thread selector([&] {
    r = Select(ctx, {never, sync::Case::After(30s)});
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(29s);
  // Give a wrongly woken selector the chance to return before checking.
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(returned);
  clock.Advance(1s);
  selector.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 1u);
}

TEST(SelectTest, StoppedContextFailsAtOnce) {
  FakeClock clock;
  auto [ctx, cancel] = WithTimeout(Context::Background(clock), 1s);
  clock.Advance(1s);
  Signal fired;
  fired.Fire();
  auto r = Select(ctx, {fired});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), DeadlineExceeded()));
}

// Consumers select on a queue and a stop signal while producers send: every item is taken
// exactly once, and the consumers all leave when the signal fires.
TEST(SelectTest, ConcurrentSelectOnQueueAndSignal) {
  constexpr int kProducers = 3, kConsumers = 3, kItems = 1000;
  Context ctx = Context::Background();
  BoundedQueue<int> q(4);
  Signal stop;
  std::vector<std::atomic<int>> seen(kProducers * kItems);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        auto r = Select(ctx, {q, stop});
        ASSERT_TRUE(r.has_value());
        if (*r == 1) {
          while (auto v = q.TryReceive()) ++seen[*v], ++taken;
          return;
        }
        if (auto v = q.TryReceive()) ++seen[*v], ++taken;  // another consumer may win it
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kItems; ++i) ASSERT_TRUE(q.Send(ctx, p * kItems + i).has_value());
    });
  }
  for (auto& t : producers) t.join();
  stop.Fire();  // consumers drain what is left before leaving
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken, kProducers * kItems);
  for (size_t v = 0; v < seen.size(); ++v) ASSERT_EQ(seen[v], 1) << v;
}

}  // namespace
}  // namespace kiv::sync
