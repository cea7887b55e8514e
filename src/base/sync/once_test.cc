#include "base/sync/once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

TEST(OnceTest, ConcurrentCallersShareTheFirstOutcome) {
  Context ctx = Context::Background();
  Once<int> once;
  std::atomic<int> runs{0};
  Signal release;
  std::vector<Result<int>> results(8, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      results[i] = once.Do(ctx, [&]() -> Result<int> {
        ++runs;
        (void)release.Wait(ctx);  // hold the others back while they pile up
        return 40 + runs.load();
      });
    });
  }
  release.Fire();
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs, 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 41);
  }
  EXPECT_TRUE(once.Done());
  EXPECT_EQ(once.Do(ctx, [] { return Result<int>(0); }).value(), 41);
}

TEST(OnceTest, RemembersAFailure) {
  Context ctx = Context::Background();
  Once<> once;
  const Error boom = Error::New("boom");
  int runs = 0;
  for (int i = 0; i < 3; ++i) {
    Status s = once.Do(ctx, [&]() -> Status {
      ++runs;
      return Fail(boom);
    });
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), boom));
  }
  EXPECT_EQ(runs, 1);
}

TEST(OnceTest, ARunThatThrowsLeavesNoOutcome) {
  Once<int> once;
  EXPECT_THROW((void)once.Do(Context::Background(), []() -> Result<int> { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_FALSE(once.Done());
  // This caller's context is already stopped, so it would fail at once if it had to wait: it
  // gets 5 only because nothing is left running.
  auto [stopped, cancel] = WithCancel(Context::Background());
  cancel();
  int runs = 0;
  Result<int> got = once.Do(stopped, [&]() -> Result<int> {
    ++runs;
    return 5;
  });
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, 5);
  EXPECT_EQ(once.Do(stopped, [] { return Result<int>(6); }).value(), 5);
  EXPECT_EQ(runs, 1);
}

TEST(OnceTest, WaitersTakeOverFromARunThatThrows) {
  Context ctx = Context::Background();
  Once<int> once;
  Signal started, release;
  std::thread first([&] {
    EXPECT_THROW((void)once.Do(ctx,
                               [&]() -> Result<int> {
                                 started.Fire();
                                 (void)release.Wait(ctx);
                                 throw std::runtime_error("boom");
                               }),
                 std::runtime_error);
  });
  ASSERT_TRUE(started.Wait(ctx).has_value());
  constexpr int kWaiters = 4;
  std::atomic<int> runs{0};
  std::vector<Result<int>> results(kWaiters, 0);
  std::vector<Signal> calling(kWaiters);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i] {
      calling[i].Fire();
      results[i] = once.Do(ctx, [&, i]() -> Result<int> {
        ++runs;
        return 10 + i;
      });
    });
  }
  for (Signal& s : calling) ASSERT_TRUE(s.Wait(ctx).has_value());
  release.Fire();  // the first run throws while the others wait (or are about to)
  first.join();
  for (auto& t : waiters) t.join();
  // One waiter ran its own function; every waiter got that one outcome.
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(results[0].has_value()) << results[0].error().Text();
  EXPECT_GE(*results[0], 10);
  EXPECT_LT(*results[0], 10 + kWaiters);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    EXPECT_EQ(*r, *results[0]);
  }
  EXPECT_TRUE(once.Done());
}

TEST(OnceTest, WaiterGivesUpWithItsContextWhileTheFirstRuns) {
  FakeClock clock;
  Context root = Context::Background(clock);
  Once<int> once;
  Signal started, release;
  std::thread first([&] {
    auto r = once.Do(root, [&]() -> Result<int> {
      started.Fire();
      (void)release.Wait(root);
      return 7;
    });
    EXPECT_EQ(r.value(), 7);
  });
  ASSERT_TRUE(started.Wait(root).has_value());
  auto [ctx, cancel] = WithTimeout(root, 2s);
  Result<int> waited = 0;
  std::thread second([&, ctx = ctx] { waited = once.Do(ctx, [] { return Result<int>(99); }); });
  clock.Advance(2s);
  second.join();
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(Is(waited.error(), DeadlineExceeded()));
  EXPECT_FALSE(once.Done());
  release.Fire();
  first.join();
  EXPECT_EQ(once.Do(root, [] { return Result<int>(99); }).value(), 7);
}

}  // namespace
}  // namespace kiv::sync
