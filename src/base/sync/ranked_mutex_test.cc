#include "base/sync/ranked_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace kiv::sync {
namespace {

#if KIV_DEBUG_CHECKS

class RankedMutexTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(RankedMutexTest, IncreasingRanksAreAllowed) {
  RankedMutex low(1, "low"), mid(2, "mid"), high(3, "high");
  {
    std::lock_guard a(low);
    std::unique_lock b(mid);
    std::lock_guard c(high);
  }
  // Released out of order, then taken again from a lower rank.
  std::unique_lock a(low);
  std::unique_lock c(high);
  a.unlock();
  std::unique_lock b(mid, std::defer_lock);
  EXPECT_DEATH(b.lock(), "taking \"mid\" \\(rank 2\\) while holding \"high\" \\(rank 3\\)");
  c.unlock();
  b.lock();  // nothing above mid is held now
}

TEST_F(RankedMutexTest, InversionsAbortWithBothNames) {
  struct Case {
    int held, taken;
    const char* pattern;
  } cases[] = {
      {5, 3, "lock order violation: taking \"second\" \\(rank 3\\) while holding \"first\" \\(rank 5\\)"},
      {4, 4, "lock order violation: taking \"second\" \\(rank 4\\) while holding \"first\" \\(rank 4\\)"},
  };
  for (const auto& c : cases) {
    RankedMutex first(c.held, "first"), second(c.taken, "second");
    EXPECT_DEATH(
        {
          std::lock_guard a(first);
          std::lock_guard b(second);
        },
        c.pattern);
  }
  RankedMutex self(1, "self");
  EXPECT_DEATH(
      {
        std::lock_guard a(self);
        self.lock();
      },
      "taking \"self\" \\(rank 1\\) while holding \"self\"");
}

TEST_F(RankedMutexTest, TryLockOutOfOrderIsAllowedAndTracked) {
  RankedMutex low(1, "low"), high(2, "high"), higher(3, "higher");
  {
    std::lock_guard h(high);
    ASSERT_TRUE(low.try_lock());  // cannot deadlock, so not refused
    low.unlock();
  }
  // A try-locked hold counts: taking a rank at or below it aborts.
  ASSERT_TRUE(higher.try_lock());
  std::unique_lock held(higher, std::adopt_lock);
  EXPECT_DEATH(high.lock(), "taking \"high\" \\(rank 2\\) while holding \"higher\" \\(rank 3\\)");
  held.unlock();
  std::lock_guard ok(high);
}

#else

TEST(RankedMutexTest, IsAPlainMutexWithoutDebugChecks) {
  static_assert(sizeof(RankedMutex) == sizeof(std::mutex));
  RankedMutex high(2), low(1);
  std::lock_guard a(high);
  std::lock_guard b(low);  // no check in this build
  std::thread([&] { EXPECT_FALSE(low.try_lock()); }).join();
}

#endif

}  // namespace
}  // namespace kiv::sync
