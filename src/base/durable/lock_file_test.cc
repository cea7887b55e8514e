#include "base/durable/lock_file.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include "base/durable/test_dir.h"

using namespace std::chrono_literals;

namespace kiv::durable {
namespace {

using testing::TestDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// Runs fn in a child process and returns its exit code (-1 if it did not exit normally).
template <class F>
int InChild(F fn) {
  pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(LockFileTest, SecondOpenInSameProcessIsRefused) {
  TestDir dir;
  std::string path = LockFile::PathFor(dir / "state.json");
  EXPECT_EQ(path, dir / "state.json.lock");

  Result<LockFile> first = LockFile::TryLock(path);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(first->held());
  EXPECT_EQ(first->path(), path);

  Result<LockFile> second = LockFile::TryLock(path);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(Is(second.error(), ErrLocked())) << second.error().Text();

  // Moving the holder keeps the lock held.
  LockFile moved = std::move(*first);
  EXPECT_TRUE(moved.held());
  EXPECT_FALSE(LockFile::TryLock(path).has_value());

  moved.Unlock();
  EXPECT_FALSE(moved.held());
  {
    Result<LockFile> third = LockFile::TryLock(path);
    ASSERT_TRUE(third.has_value()) << third.error().Text();
    EXPECT_FALSE(LockFile::TryLock(path).has_value());
  }
  // Destruction released it; the lock file itself stays.
  EXPECT_TRUE(LockFile::TryLock(path).has_value());
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST(LockFileTest, LocksAreIndependentPerPath) {
  TestDir dir;
  Result<LockFile> a = LockFile::TryLock(dir / "updates.lock");
  Result<LockFile> b = LockFile::TryLock(dir / "runtime.lock");
  EXPECT_TRUE(a.has_value());
  EXPECT_TRUE(b.has_value());
}

TEST(LockFileTest, CreatedWithExplicitModeExistingLeftAlone) {
  TestDir dir;
  mode_t old = umask(077);
  Result<LockFile> made = LockFile::TryLock(dir / "x.lock", LockOptions{0644});
  umask(old);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(ModeOf(dir / "x.lock"), 0644u);
  made->Unlock();

  ASSERT_EQ(chmod((dir / "x.lock").c_str(), 0660), 0);
  Result<LockFile> again = LockFile::TryLock(dir / "x.lock", LockOptions{0600});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(ModeOf(dir / "x.lock"), 0660u);

  if (geteuid() == 0) {
    Result<LockFile> owned = LockFile::TryLock(dir / "o.lock", LockOptions{0640, 3'999'011, 3'999'012});
    ASSERT_TRUE(owned.has_value());
    struct stat st {};
    ASSERT_EQ(stat((dir / "o.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 3'999'011u);
    EXPECT_EQ(st.st_gid, 3'999'012u);
  }
}

TEST(LockFileTest, RefusesSymlinkAndMissingFolder) {
  TestDir dir;
  ASSERT_EQ(symlink("elsewhere", (dir / "l.lock").c_str()), 0);
  Result<LockFile> link = LockFile::TryLock(dir / "l.lock");
  ASSERT_FALSE(link.has_value());
  EXPECT_FALSE(Is(link.error(), ErrLocked()));
  struct stat st {};
  EXPECT_NE(lstat((dir / "elsewhere").c_str(), &st), 0) << "created through the link";

  Result<LockFile> missing = LockFile::TryLock(dir / "none/x.lock");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(LockFileTest, TwoProcessesContend) {
  TestDir dir;
  std::string path = dir / "runtime.lock";
  std::optional<LockFile> held;
  {
    Result<LockFile> r = LockFile::TryLock(path);
    ASSERT_TRUE(r.has_value());
    held.emplace(std::move(*r));
  }
  // While the parent holds it, the child's TryLock fails with ErrLocked.
  EXPECT_EQ(InChild([&] {
              Result<LockFile> r = LockFile::TryLock(path);
              return !r.has_value() && Is(r.error(), ErrLocked()) ? 0 : 1;
            }),
            0);
  held.reset();
  EXPECT_EQ(InChild([&] { return LockFile::TryLock(path).has_value() ? 0 : 1; }), 0);

  // The other way round: a child holds it; killing the child releases it.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ready[0]);
    Result<LockFile> r = LockFile::TryLock(path);
    char c = r.has_value() ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(2);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  Result<LockFile> blocked = LockFile::TryLock(path);
  EXPECT_FALSE(blocked.has_value());
  if (!blocked.has_value()) {
    EXPECT_TRUE(Is(blocked.error(), ErrLocked()));
  }
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(LockFile::TryLock(path).has_value());
}

// The held lock renamed away between a second locker's open and its lock: that locker must end up
// holding the file the name now reaches, so a third locker of the name is refused.
std::optional<LockFile>* rename_holder = nullptr;
std::string rename_to;
void RenameHeldLockAndRelease(const std::string& lock_path) {
  if (rename_holder == nullptr) return;
  EXPECT_EQ(rename(lock_path.c_str(), rename_to.c_str()), 0);
  rename_holder->reset();  // the renamed file is free now, so the waiter's lock on it succeeds
  rename_holder = nullptr;
}

TEST(LockFileTest, ALockFileRenamedBeforeTheLockIsOpenedAgain) {
  TestDir dir;
  const std::string path = dir / "runtime.lock";
  std::optional<LockFile> first;
  {
    Result<LockFile> r = LockFile::TryLock(path);
    ASSERT_TRUE(r.has_value());
    first.emplace(std::move(*r));
  }
  rename_holder = &first;
  rename_to = dir / "moved.lock";
  internal::SetLockOpenedObserverForTest(RenameHeldLockAndRelease);
  Result<LockFile> second = LockFile::TryLock(path);
  internal::SetLockOpenedObserverForTest(nullptr);
  ASSERT_TRUE(second.has_value()) << second.error().Text();
  EXPECT_EQ(rename_holder, nullptr) << "the hook did not run";
  struct stat held {}, named {};
  ASSERT_EQ(fstat(second->fd(), &held), 0);
  ASSERT_EQ(lstat(path.c_str(), &named), 0);
  EXPECT_EQ(held.st_ino, named.st_ino);
  Result<LockFile> third = LockFile::TryLock(path);
  ASSERT_FALSE(third.has_value()) << "two holders of one lock name";
  EXPECT_TRUE(Is(third.error(), ErrLocked()));
}

// Lock waits on the context's clock: a fake clock drives its retries and its time-out.
class LockWaitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    path_ = dir_ / "wait.lock";
    Result<LockFile> r = LockFile::TryLock(path_);
    ASSERT_TRUE(r.has_value());
    holder_.emplace(std::move(*r));
  }

  // Starts Lock on a worker thread; the result lands in result_ and done_ turns true.
  void Start(const Context& ctx) {
    worker_ = std::thread([this, ctx] {
      Result<LockFile> r = LockFile::Lock(ctx, path_);
      result_.emplace(std::move(r));
      done_ = true;
    });
  }
  void Join() {
    if (worker_.joinable()) worker_.join();
  }
  void TearDown() override {
    Join();
  }

  TestDir dir_;
  std::string path_;
  FakeClock clock_;
  std::optional<LockFile> holder_;
  std::thread worker_;
  std::atomic<bool> done_{false};
  std::optional<Result<LockFile>> result_;
};

TEST_F(LockWaitTest, AcquiresOnARetryAfterRelease) {
  Start(Context::Background(clock_));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kLockRetryInterval);  // a retry while still held
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_FALSE(done_);
  holder_.reset();
  // Released, but the waiter only tries again when its clock says so.
  EXPECT_FALSE(done_);
  EXPECT_EQ(clock_.PendingTimers(), 1u);
  clock_.Advance(kLockRetryInterval);
  Join();
  ASSERT_TRUE(result_.has_value());
  ASSERT_TRUE(result_->has_value()) << (*result_).error().Text();
  EXPECT_TRUE((*result_)->held());
  EXPECT_FALSE(LockFile::TryLock(path_).has_value());
}

TEST_F(LockWaitTest, EndsWhenCanceled) {
  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  Start(ctx);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  Join();
  ASSERT_TRUE(result_.has_value());
  ASSERT_FALSE(result_->has_value());
  EXPECT_TRUE(Is(result_->error(), Canceled())) << result_->error().Text();
}

TEST_F(LockWaitTest, EndsAtTheDeadline) {
  auto [ctx, cancel] = WithTimeout(Context::Background(clock_), 35ms);
  Start(ctx);
  ASSERT_TRUE(clock_.WaitForTimers(2));  // the deadline and the first retry
  clock_.Advance(34ms);
  EXPECT_FALSE(done_);
  clock_.Advance(1ms);
  Join();
  ASSERT_TRUE(result_.has_value());
  ASSERT_FALSE(result_->has_value());
  EXPECT_TRUE(Is(result_->error(), DeadlineExceeded())) << result_->error().Text();
}

TEST_F(LockWaitTest, FreeLockNeedsNoWaitButAnEndedContextIsRefused) {
  holder_.reset();
  Result<LockFile> got = LockFile::Lock(Context::Background(clock_), path_);
  ASSERT_TRUE(got.has_value());
  got->Unlock();

  auto [ctx, cancel] = WithCancel(Context::Background(clock_));
  cancel();
  Result<LockFile> refused = LockFile::Lock(ctx, path_);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), Canceled()));
}

}  // namespace
}  // namespace kiv::durable
