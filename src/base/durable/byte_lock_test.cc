#include "base/durable/byte_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>

#include "base/durable/test_dir.h"

namespace kiv::durable {
namespace {

using namespace std::chrono_literals;

TEST(ByteLock, SharedHoldersExcludeAnExclusiveOneAndTheOtherWayRound) {
  testing::TestDir dir;
  const std::string path = dir.path() + "/x.lock";
  auto a = ByteLock::Open(path);
  auto b = ByteLock::Open(path);
  auto c = ByteLock::Open(path);
  ASSERT_TRUE(a && b && c);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two opens of the same file in one process hold it shared together, and exclude an exclusive.
  ASSERT_TRUE(a->LockShared(Context::Background()));
  ASSERT_TRUE(b->LockShared(Context::Background()));
  auto taken = c->TryExclusive();
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);

  // An upgrade waits until the other shared holder lets go.
  auto upgraded = std::async(std::launch::async, [&] { return a->UpgradeExclusive(Context::Background()); });
  EXPECT_EQ(upgraded.wait_for(200ms), std::future_status::timeout);
  b->Close();
  ASSERT_EQ(upgraded.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(upgraded.get());

  // Held exclusive: a shared lock waits, and its wait ends with its context.
  auto bounded = WithTimeout(Context::Background(), 50ms);
  Status waited = c->LockShared(bounded.first);
  ASSERT_FALSE(waited);
  EXPECT_TRUE(Is(waited.error(), DeadlineExceeded()));
  ASSERT_TRUE(a->DowngradeShared(Context::Background()));
  EXPECT_TRUE(c->LockShared(Context::Background()));
  ASSERT_TRUE(a->Unlock());
  ASSERT_TRUE(c->Unlock());
  taken = a->TryExclusive();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

}  // namespace
}  // namespace kiv::durable
