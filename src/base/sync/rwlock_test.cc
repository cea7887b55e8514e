#include "base/sync/rwlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace kiv::sync {
namespace {

TEST(RwLockTest, ReadersShareWritersExclude) {
  RwLock l;
  EXPECT_TRUE(l.TryLockShared());
  EXPECT_TRUE(l.TryLockShared());
  EXPECT_FALSE(l.TryLock());
  l.UnlockShared();
  EXPECT_FALSE(l.TryLock());
  l.UnlockShared();
  EXPECT_TRUE(l.TryLock());
  EXPECT_FALSE(l.TryLock());
  EXPECT_FALSE(l.TryLockShared());
  l.Unlock();
  EXPECT_TRUE(l.TryLockShared());
  l.UnlockShared();
}

TEST(RwLockTest, WaitingWriterKeepsNewReadersOutAndGivesUpWithItsContext) {
  FakeClock clock;
  Context root = Context::Background(clock);
  RwLock l;
  ASSERT_TRUE(l.LockShared(root).has_value());
  auto [ctx, cancel] = WithTimeout(root, 5s);
  Status wrote;
  std::thread writer([&, ctx = ctx] { wrote = l.Lock(ctx); });
  // Once the writer waits, readers are refused (writer preference).
  while (l.TryLockShared()) {
    l.UnlockShared();
    std::this_thread::yield();
  }
  clock.Advance(5s);
  writer.join();
  ASSERT_FALSE(wrote.has_value());
  EXPECT_TRUE(Is(wrote.error(), DeadlineExceeded()));
  // The writer gave up, so readers are welcome again and the first reader still holds.
  EXPECT_TRUE(l.TryLockShared());
  EXPECT_FALSE(l.TryLock());
  l.UnlockShared();
  l.UnlockShared();
  EXPECT_TRUE(l.TryLock());
  l.Unlock();
}

TEST(RwLockTest, HoldsMayBeReleasedOnAnotherThread) {
  Context ctx = Context::Background();
  RwLock l;
  ASSERT_TRUE(l.Lock(ctx).has_value());
  std::thread([&] { l.Unlock(); }).join();
  ASSERT_TRUE(l.LockShared(ctx).has_value());
  std::thread([&] { l.UnlockShared(); }).join();
  EXPECT_TRUE(l.TryLock());
  l.Unlock();
}

TEST(RwLockTest, LockedReaderBlocksUntilWriterUnlocks) {
  FakeClock clock;
  Context ctx = Context::Background(clock);
  RwLock l;
  ASSERT_TRUE(l.Lock(ctx).has_value());
  auto [reader_ctx, cancel] = WithCancel(ctx);
  Status read;
  std::thread reader([&, rc = reader_ctx] { read = l.LockShared(rc); });
  cancel();
  reader.join();
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(Is(read.error(), Canceled()));
  std::atomic<bool> got{false};
  std::thread second([&] {
    ASSERT_TRUE(l.LockShared(ctx).has_value());
    got = true;
    l.UnlockShared();
  });
  l.Unlock();
  second.join();
  EXPECT_TRUE(got);
}

// Writers and readers hammer one lock: a writer is always alone, readers never see a writer.
TEST(RwLockTest, ConcurrentReadersAndWriters) {
  Context ctx = Context::Background();
  RwLock l;
  std::atomic<int> readers{0}, writers{0};
  std::atomic<bool> bad{false};
  int value = 0;  // guarded by l; TSan checks the exclusion
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        if (t % 3 == 0) {
          ASSERT_TRUE(l.Lock(ctx).has_value());
          if (++writers != 1 || readers != 0) bad = true;
          ++value;
          --writers;
          l.Unlock();
        } else {
          ASSERT_TRUE(l.LockShared(ctx).has_value());
          ++readers;
          if (writers != 0) bad = true;
          (void)value;
          --readers;
          l.UnlockShared();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(value, 2 * 500);
}

}  // namespace
}  // namespace kiv::sync
