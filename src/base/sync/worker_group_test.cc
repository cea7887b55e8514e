#include "base/sync/worker_group.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <system_error>
#include <thread>

#include "base/sync/signal.h"

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

TEST(WorkerGroupTest, CloseStopsAndJoinsEveryWorker) {
  FakeClock clock;
  std::atomic<int> started{0}, finished{0};
  std::atomic<bool> saw_cancel{true};
  {
    WorkerGroup group(Context::Background(clock));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(group.Go([&](Context ctx) {
        ++started;
        Status s = ctx.Sleep(1h);  // only the group's stop ends this
        if (s || !Is(s.error(), Canceled())) saw_cancel = false;
        ++finished;
      }));
    }
    ASSERT_TRUE(clock.WaitForTimers(4));
    group.Close();
    EXPECT_EQ(finished, 4);  // joined, not merely signalled
    EXPECT_TRUE(group.context().Done());
    group.Close();  // idempotent
    EXPECT_FALSE(group.Go([&](Context) { ++started; }));
  }
  EXPECT_EQ(started, 4);
  EXPECT_TRUE(saw_cancel);
}

// A thread that cannot be started (here: a default stack no mapping can hold) throws out of Go
// and leaves no record behind; the group goes on starting workers once threads start again.
TEST(WorkerGroupTest, AThreadThatCannotStartLeavesNothingHeld) {
  WorkerGroup group;
  pthread_attr_t saved, huge;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_getattr_default_np(&huge), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&huge, std::size_t{1} << 50), 0);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  std::atomic<int> ran{0};
  bool threw = false;
  try {
    group.Go([&](Context) { ++ran; });
  } catch (const std::system_error&) {
    threw = true;
  }
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(threw);
  EXPECT_EQ(group.Held(), 0u);
  ASSERT_TRUE(group.Go([&](Context) { ++ran; }));
  EXPECT_EQ(group.Held(), 1u);
  group.Close();
  EXPECT_EQ(ran, 1);
}

TEST(WorkerGroupTest, DestructorCloses) {
  std::atomic<bool> finished{false};
  {
    WorkerGroup group;
    Signal running;
    group.Go([&](Context ctx) {
      running.Fire();
      Signal never;
      (void)never.Wait(ctx);
      finished = true;
    });
    ASSERT_TRUE(running.Wait(Context::Background()).has_value());
  }
  EXPECT_TRUE(finished);
}

TEST(WorkerGroupTest, ParentStopReachesWorkers) {
  FakeClock clock;
  auto [parent, cancel] = WithTimeout(Context::Background(clock), 10s);
  WorkerGroup group(parent);
  Signal done;
  group.Go([&](Context ctx) {
    Signal never;
    if (!never.Wait(ctx) && Is(*ctx.Err(), DeadlineExceeded())) done.Fire();
  });
  clock.Advance(10s);
  EXPECT_TRUE(done.Wait(Context::Background()).has_value());
}

TEST(WorkerGroupTest, ManyShortWorkersAndConcurrentClose) {
  WorkerGroup group;
  std::atomic<int> ran{0};
  std::thread spawner([&] {
    for (int i = 0; i < 200; ++i) {
      if (!group.Go([&](Context) { ++ran; })) break;
    }
  });
  std::thread closer([&] { group.Close(); });
  spawner.join();
  closer.join();
  group.Close();
  const int before = ran;
  EXPECT_FALSE(group.Go([&](Context) { ++ran; }));
  EXPECT_EQ(ran, before);  // every accepted worker had finished when Close returned
}

}  // namespace
}  // namespace kiv::sync
