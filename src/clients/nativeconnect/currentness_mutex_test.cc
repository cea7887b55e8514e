#include "clients/nativeconnect/currentness_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kiv::clients::nativeconnect {
namespace {

using currentstate::Stamp;
using currentstate::TryHold;

bool Holds(const Stamp& stamp) {
  Stamp stamps[] = {stamp};
  return TryHold(stamps).has_value();
}

TEST(CurrentnessMutex, LockStalesEarlierStampsAndBlocksCapturesUntilUnlock) {
  CurrentnessMutex mu;
  const std::optional<Stamp> before = mu.Frontier()->Capture();
  ASSERT_TRUE(before && before->Valid());
  mu.Lock();
  EXPECT_FALSE(mu.Frontier()->Capture()) << "a capture inside the exclusive section";
  EXPECT_FALSE(Holds(*before)) << "a hold inside the exclusive section";
  mu.Unlock();
  EXPECT_FALSE(Holds(*before)) << "the stamp from before the section is still current";
  const std::optional<Stamp> after = mu.Frontier()->Capture();
  ASSERT_TRUE(after);
  EXPECT_GT(after->revision, before->revision);
  EXPECT_TRUE(Holds(*after));
}

TEST(CurrentnessMutex, ReadLockKeepsStampsCurrent) {
  CurrentnessMutex mu;
  const std::optional<Stamp> before = mu.Frontier()->Capture();
  ASSERT_TRUE(before);
  mu.ReadLock();
  EXPECT_TRUE(mu.Frontier()->Capture()) << "a read section opened a change";
  mu.Unlock();
  EXPECT_TRUE(Holds(*before));
  // A read section between two writes ends nothing: the next write's Unlock still ends its own
  // change, so captures work again afterwards.
  mu.Lock();
  mu.Unlock();
  mu.ReadLock();
  mu.Unlock();
  EXPECT_TRUE(mu.Frontier()->Capture());
}

TEST(CurrentnessMutex, EveryWriteMovesTheRevision) {
  CurrentnessMutex mu;
  uint64_t last = mu.Frontier()->Capture()->revision;
  for (int i = 0; i < 3; ++i) {
    mu.Lock();
    mu.Unlock();
    const uint64_t now = mu.Frontier()->Capture()->revision;
    EXPECT_GT(now, last);
    last = now;
  }
}

// A writer that meets a hold waits where the change opens, keeping the mutex, and goes on once
// the hold is released; the stamp it held is stale afterwards.
TEST(CurrentnessMutex, AHoldBlocksLockUntilReleased) {
  CurrentnessMutex mu;
  const std::optional<Stamp> stamp = mu.Frontier()->Capture();
  ASSERT_TRUE(stamp);
  Stamp stamps[] = {*stamp};
  std::optional<currentstate::Hold> hold = TryHold(stamps);
  ASSERT_TRUE(hold);
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    mu.Lock();
    locked = true;
    mu.Unlock();
  });
  // The writer cannot finish Lock while the hold lasts, however long it runs.
  for (int i = 0; i < 1000 && !locked; ++i) std::this_thread::yield();
  EXPECT_FALSE(locked.load());
  hold->Release();
  writer.join();
  EXPECT_TRUE(locked.load());
  EXPECT_FALSE(Holds(*stamp));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
