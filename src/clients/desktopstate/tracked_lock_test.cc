#include "clients/desktopstate/tracked_lock.h"

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::clients::desktopstate {
namespace {

// Spins (yielding) until pred holds; false when a stuck peer keeps it from holding for 20 s.
template <class Pred>
bool Eventually(Pred pred) {
  auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > bound) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Holds(const currentstate::Stamp& stamp) {
  std::array<currentstate::Stamp, 1> stamps{stamp};
  return currentstate::TryHold(stamps).has_value();
}

TEST(WorkspaceSourceMutexTest, WriterSectionIsAChangeAndReadersAreNot) {
  workspaceSourceMutex mu;
  auto before = mu.Frontier()->Capture();
  ASSERT_TRUE(before);

  mu.ReadLock();
  EXPECT_TRUE(mu.Frontier()->Capture()) << "a reader opens no change";
  mu.ReadUnlock();
  EXPECT_TRUE(Holds(*before)) << "a reader section leaves earlier stamps valid";

  mu.Lock();
  EXPECT_FALSE(mu.Frontier()->Capture()) << "no stamp while a writer holds the lock";
  EXPECT_FALSE(mu.TryReadLock());
  mu.Unlock();
  EXPECT_FALSE(Holds(*before)) << "a stamp taken before a writer section is stale after it";
  auto after = mu.Frontier()->Capture();
  ASSERT_TRUE(after);
  EXPECT_TRUE(Holds(*after));
  ASSERT_TRUE(mu.TryReadLock());
  mu.ReadUnlock();
}

TEST(WorkspaceSourceMutexTest, LockWaitsForAHoldOfItsFrontier) {
  workspaceSourceMutex mu;
  auto stamp = mu.Frontier()->Capture();
  ASSERT_TRUE(stamp);
  std::array<currentstate::Stamp, 1> stamps{*stamp};
  auto hold = currentstate::TryHold(stamps);
  ASSERT_TRUE(hold);
  std::atomic<bool> locked{false};
  std::thread writer([&] {
    mu.Lock();
    locked = true;
    mu.Unlock();
  });
  // The writer has not taken the raw mutex while it waits for the hold: readers still get in.
  bool reader_got_in = Eventually([&] {
    if (!mu.TryReadLock()) return false;
    mu.ReadUnlock();
    return true;
  });
  EXPECT_TRUE(reader_got_in);
  EXPECT_FALSE(locked.load());
  hold->Release();
  writer.join();
  EXPECT_TRUE(locked.load());
}

TEST(WorkspaceSourceRWMutexTest, WriterSectionIsAChangeAndWaitingWriterKeepsReadersOut) {
  workspaceSourceRWMutex mu;
  auto before = mu.Frontier()->Capture();
  ASSERT_TRUE(before);
  mu.RLock();
  EXPECT_TRUE(mu.Frontier()->Capture());
  std::atomic<bool> written{false};
  std::thread writer([&] {
    mu.Lock();
    written = true;
    mu.Unlock();
  });
  // While the writer waits for the reader, its change is already open and new readers are kept out.
  EXPECT_TRUE(Eventually([&] { return !mu.Frontier()->Capture().has_value(); }));
  EXPECT_TRUE(Eventually([&] {
    if (!mu.TryRLock()) return true;
    mu.RUnlock();
    return false;
  }));
  EXPECT_FALSE(written.load());
  mu.RUnlock();
  writer.join();
  EXPECT_TRUE(written.load());
  EXPECT_FALSE(Holds(*before));
  EXPECT_TRUE(mu.Frontier()->Capture());
  ASSERT_TRUE(mu.TryRLock());
  mu.RUnlock();
}

}  // namespace
}  // namespace kiv::clients::desktopstate
