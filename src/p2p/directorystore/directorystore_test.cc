#include "p2p/directorystore/directorystore.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "p2p/directorystore/lock_testing.h"

namespace kiv::p2p::directorystore {
namespace {

using durable::testing::ListDir;
using durable::testing::TestDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(DirectoryStoreLock, EmptyPathCreatesNothing) {
  Result<std::unique_ptr<Lock>> lock = AcquireLock("");
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), ErrEmptyPath()));
  EXPECT_EQ(lock.error().Text(), "directorystore: empty path");
}

TEST(DirectoryStoreLock, CreatesTheMissingFolderAndLockFile) {
  TestDir dir;
  const mode_t old = umask(0);  // what the folder passes down must not decide the modes
  const std::string store = dir / "state/link/paired.json";
  Result<std::unique_ptr<Lock>> lock = AcquireLock(store);
  umask(old);
  ASSERT_TRUE(lock) << lock.error().Text();
  EXPECT_EQ(ModeOf(dir / "state"), 0700u);
  EXPECT_EQ(ModeOf(dir / "state/link"), 0700u);
  EXPECT_EQ(ModeOf(store + ".lock"), 0600u);
  EXPECT_TRUE((*lock)->Release());
  std::string content = "x";
  ASSERT_TRUE(durable::testing::ReadWhole(store + ".lock", content));
  EXPECT_EQ(content, "");
  EXPECT_EQ(ListDir(dir / "state/link"), std::vector<std::string>{"paired.json.lock"});
}

TEST(DirectoryStoreLock, ASecondHolderInTheSameProcessIsRefusedUntilRelease) {
  TestDir dir;
  const std::string store = dir / "paired.json";
  Result<std::unique_ptr<Lock>> first = AcquireLock(store);
  ASSERT_TRUE(first);
  Result<std::unique_ptr<Lock>> second = AcquireLock(store);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrWriterLockHeld()));
  EXPECT_EQ(second.error().Text(), "directorystore: writer lock held");
  EXPECT_TRUE((*first)->Release());
  EXPECT_TRUE((*first)->Release());  // a second release does nothing
  EXPECT_FALSE((*first)->held());
  EXPECT_TRUE(AcquireLock(store));
  EXPECT_TRUE(Release(nullptr));
}

// A holder in another process: refused while it lives, free once it is killed (the system drops
// the lock of a dead holder).
TEST(DirectoryStoreLock, AnotherProcessHoldingTheLockIsRefusedAtOnce) {
  TestDir dir;
  const std::string store = dir / "paired.json";
  testing::LockHeldElsewhere other(store);
  ASSERT_TRUE(other.Started());
  ASSERT_TRUE(other.Held());
  Result<std::unique_ptr<Lock>> mine = AcquireLock(store);
  ASSERT_FALSE(mine);
  EXPECT_TRUE(Is(mine.error(), ErrWriterLockHeld()));
  ASSERT_TRUE(other.Kill());
  EXPECT_TRUE(AcquireLock(store));
}

TEST(DirectoryStoreLock, TheAfterReleaseHookRunsOnceAfterTheLockIsFree) {
  TestDir dir;
  const std::string store = dir / "paired.json";
  Result<std::unique_ptr<Lock>> lock = AcquireLock(store);
  ASSERT_TRUE(lock);
  std::atomic<int> runs{0};
  bool free_when_run = false;
  const Error hook_error = Error::New("hook failed");
  (*lock)->SetAfterRelease([&]() -> Status {
    ++runs;
    free_when_run = static_cast<bool>(AcquireLock(store));
    return Fail(hook_error);
  });
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!(*lock)->Release()) ++failures;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(failures.load(), 1);  // only the call that ran the hook reports its error
  EXPECT_TRUE(free_when_run);
}

}  // namespace
}  // namespace kiv::p2p::directorystore
