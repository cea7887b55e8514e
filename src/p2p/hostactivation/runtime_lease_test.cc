#include "p2p/hostactivation/runtime_lease.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"
#include "p2p/hostactivation/backend_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using durable::testing::WriteWhole;

// A backend that names a directory without checking it, as a caller with no store may pass.
class NamedDirectory final : public Backend, public RuntimeDirectoryBackend {
 public:
  explicit NamedDirectory(std::string dir) : dir_(std::move(dir)) {}
  Result<std::optional<Bytes>> Load() override { return std::optional<Bytes>(); }
  Result<ReleaseFunc> Lock() override { return ReleaseFunc([] {}); }
  Result<bool> Swap(ByteView, ByteView) override { return false; }
  Result<std::string> RuntimeStateDir() const override { return dir_; }

 private:
  std::string dir_;
};

// One with only the byte operations.
class BytesOnly final : public Backend {
 public:
  Result<std::optional<Bytes>> Load() override { return std::optional<Bytes>(); }
  Result<ReleaseFunc> Lock() override { return ReleaseFunc([] {}); }
  Result<bool> Swap(ByteView, ByteView) override { return false; }
};

class RuntimeLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> made = platform::TempRoot::Make(false);
    ASSERT_TRUE(made) << made.error().Text();
    root_.emplace(std::move(*made));
    dir_ = root_->path() + "/state";
    Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(dir_, clock_);
    ASSERT_TRUE(b) << b.error().Text();
    backend_ = *b;
  }
  std::shared_ptr<RuntimeLease> Acquire() {
    Result<std::shared_ptr<RuntimeLease>> lease = AcquireRuntimeLock(backend_);
    EXPECT_TRUE(lease) << lease.error().Text();
    return lease ? *lease : nullptr;
  }
  std::string LockPath() const { return dir_ + "/runtime.lock"; }

  std::optional<platform::TempRoot> root_;
  FakeClock clock_;
  std::string dir_;
  std::shared_ptr<windowsFileBackend> backend_;
};

// Runs fn in a forked child and gives its exit code.
template <class F>
int InChild(F fn) {
  const pid_t pid = fork();
  if (pid < 0) return -2;
  if (pid == 0) _exit(fn());
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST_F(RuntimeLeaseTest, ASecondTakerIsRefusedAtOnceUntilTheRelease) {
  std::shared_ptr<RuntimeLease> lease = Acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));
  struct stat st {};
  ASSERT_EQ(lstat(LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Result<std::shared_ptr<RuntimeLease>> same = AcquireRuntimeLock(backend_);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().Text(), "hostactivation: runtime lock held");
  EXPECT_TRUE(Is(same.error(), ErrRuntimeLockHeld()));
  // Another backend over the same folder, in another process: refused at once too.
  EXPECT_EQ(InChild([&] {
              FakeClock clock;
              Result<std::shared_ptr<windowsFileBackend>> other = PrepareStateDir(dir_, clock);
              if (!other) return 1;
              Result<std::shared_ptr<RuntimeLease>> r = AcquireRuntimeLock(*other);
              return !r && Is(r.error(), ErrRuntimeLockHeld()) ? 0 : 2;
            }),
            0);

  lease->Release();
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get()));
  std::shared_ptr<RuntimeLease> next = Acquire();
  ASSERT_TRUE(next);
  // Releasing the old lease again leaves the new one alone.
  lease->Release();
  EXPECT_TRUE(next->Held(testing::StoreOn(backend_).get()));
  EXPECT_TRUE(Is(AcquireRuntimeLock(backend_).error(), ErrRuntimeLockHeld()));
  next->Release();
  EXPECT_EQ(InChild([&] { return AcquireRuntimeLock(backend_) ? 0 : 1; }), 0);
}

TEST_F(RuntimeLeaseTest, AHolderThatDiesLosesTheLease) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    Result<std::shared_ptr<RuntimeLease>> lease = AcquireRuntimeLock(backend_);
    char c = lease ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  ASSERT_EQ(c, 'y');
  EXPECT_TRUE(Is(AcquireRuntimeLock(backend_).error(), ErrRuntimeLockHeld()));
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::shared_ptr<RuntimeLease> lease = Acquire();
  ASSERT_TRUE(lease);
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));
}

// Many processes take the lease at once: exactly one gets it, every other one is told it is held.
TEST_F(RuntimeLeaseTest, OneOfManyRacingProcessesGetsTheLease) {
  constexpr int kRacers = 8;
  for (int round = 0; round < 5; ++round) {
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> racers;
    for (int i = 0; i < kRacers; ++i) {
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        close(go[1]);
        close(results[0]);
        char c = 0;
        (void)!read(go[0], &c, 1);  // all start when the parent closes its end
        Result<std::shared_ptr<RuntimeLease>> lease = AcquireRuntimeLock(backend_);
        c = lease ? 'L' : Is(lease.error(), ErrRuntimeLockHeld()) ? 'h' : 'e';
        (void)!write(results[1], &c, 1);
        // Held until every racer has tried: the parent reads all answers, then ends them.
        pause();
        _exit(0);
      }
      racers.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    close(go[1]);
    std::string answers;
    char c;
    while (answers.size() < kRacers && read(results[0], &c, 1) == 1) answers += c;
    close(results[0]);
    for (pid_t pid : racers) {
      kill(pid, SIGKILL);
      int status = 0;
      waitpid(pid, &status, 0);
    }
    ASSERT_EQ(answers.size(), static_cast<std::size_t>(kRacers)) << answers;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 'L'), 1) << answers;
    EXPECT_EQ(std::count(answers.begin(), answers.end(), 'h'), kRacers - 1) << answers;
  }
}

TEST_F(RuntimeLeaseTest, HeldOnlyForTheFolderAndLockFileItWasTakenOn) {
  std::shared_ptr<RuntimeLease> lease = Acquire();
  ASSERT_TRUE(lease);
  FakeClock clock;
  Result<std::shared_ptr<windowsFileBackend>> other = PrepareStateDir(root_->path() + "/other", clock);
  ASSERT_TRUE(other);
  auto bytes_only = std::make_shared<BytesOnly>();
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));
  EXPECT_FALSE(lease->Held(testing::StoreOn(*other).get()));
  EXPECT_FALSE(lease->Held(testing::StoreOn(bytes_only).get()));
  EXPECT_FALSE(lease->Held(nullptr));
  // A second backend over the same folder is the same state.
  Result<std::shared_ptr<windowsFileBackend>> again = PrepareStateDir(dir_, clock);
  ASSERT_TRUE(again);
  EXPECT_TRUE(lease->Held(testing::StoreOn(*again).get()));

  // The held lock file renamed away (here nothing forbids it): the name reaches another file, and
  // the lease no longer holds, even once a file of that name is back.
  ASSERT_EQ(rename(LockPath().c_str(), (dir_ + "/moved.lock").c_str()), 0);
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get()));
  ASSERT_EQ(symlink((dir_ + "/moved.lock").c_str(), LockPath().c_str()), 0);
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get())) << "a link to the held file";
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  // A new lease takes the new file of that name; only that one holds.
  std::shared_ptr<RuntimeLease> newer = Acquire();
  ASSERT_TRUE(newer);
  EXPECT_TRUE(newer->Held(testing::StoreOn(backend_).get()));
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get())) << "a new file of the held name";
  newer->Release();
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(rename((dir_ + "/moved.lock").c_str(), LockPath().c_str()), 0);
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));

  // The state folder replaced by another of the same name.
  ASSERT_EQ(rename(dir_.c_str(), (dir_ + ".old").c_str()), 0);
  ASSERT_TRUE(PrepareStateDir(dir_, clock));
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get()));
  ASSERT_EQ(rename(dir_.c_str(), (dir_ + ".new").c_str()), 0);
  ASSERT_EQ(rename((dir_ + ".old").c_str(), dir_.c_str()), 0);
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));
  // A folder that no longer verifies as protected.
  ASSERT_EQ(chmod(dir_.c_str(), 0705), 0);
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get()));
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  EXPECT_TRUE(lease->Held(testing::StoreOn(backend_).get()));
  lease->Release();
  EXPECT_FALSE(lease->Held(testing::StoreOn(backend_).get()));
}

TEST_F(RuntimeLeaseTest, BackendsAndFoldersThatCannotCarryALease) {
  ASSERT_EQ(symlink(dir_.c_str(), (root_->path() + "/link").c_str()), 0);
  ASSERT_TRUE(WriteWhole(root_->path() + "/file", "x"));
  struct Case {
    std::string name;
    std::shared_ptr<Backend> backend;
    std::string want;
  };
  const std::string conflict = "hostactivation: activation state conflict";
  FakeClock clock;
  const Case cases[] = {
      {"no backend", nullptr, conflict},
      {"bytes only", std::make_shared<BytesOnly>(), conflict},
      {"empty directory", std::make_shared<NamedDirectory>(""), conflict},
      {"missing directory", std::make_shared<NamedDirectory>(root_->path() + "/missing"), conflict},
      {"a file", std::make_shared<NamedDirectory>(root_->path() + "/file"), conflict},
      {"a link to the folder", std::make_shared<NamedDirectory>(root_->path() + "/link"), conflict},
      // The file backend checks its folder first and says why.
      {"file backend over a link",
       newWindowsFileBackend(root_->path() + "/link", kActivationStateFile, kActivationStateTempFile,
                             kActivationLockFile, kMaxActivationState, clock),
       "protected path " + root_->path() + "/link is not a directory"},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<RuntimeLease>> lease = AcquireRuntimeLock(c.backend);
    ASSERT_FALSE(lease) << c.name;
    EXPECT_EQ(lease.error().Text(), c.want) << c.name;
    if (c.want == conflict) {
      EXPECT_TRUE(Is(lease.error(), ErrActivationStateConflict())) << c.name;
    }
  }
  // A lock file that is not protected: the protected-path check's own words, unwrapped.
  ASSERT_TRUE(WriteWhole(LockPath(), ""));
  ASSERT_EQ(chmod(LockPath().c_str(), 0644), 0);
  Result<std::shared_ptr<RuntimeLease>> open = AcquireRuntimeLock(backend_);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text().rfind(LockPath() + ": dacl grants access to unexpected SID ", 0), 0u) << open.error().Text();
  ASSERT_EQ(unlink(LockPath().c_str()), 0);
  ASSERT_EQ(symlink((dir_ + "/elsewhere").c_str(), LockPath().c_str()), 0);
  Result<std::shared_ptr<RuntimeLease>> link = AcquireRuntimeLock(backend_);
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Text(), "protected path " + LockPath() + " is not a regular file");
  struct stat st {};
  EXPECT_NE(lstat((dir_ + "/elsewhere").c_str(), &st), 0) << "created through the link";
}

TEST_F(RuntimeLeaseTest, EnterAdmitsOneOperationAtATime) {
  std::shared_ptr<RuntimeLease> lease = Acquire();
  ASSERT_TRUE(lease);
  Result<ReleaseFunc> first = lease->Enter();
  ASSERT_TRUE(first) << first.error().Text();
  Result<ReleaseFunc> refused = lease->Enter();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrRuntimeLockHeld()));
  // Released from another thread, after the caller returned.
  std::thread([release = *first] { release(); }).join();
  Result<ReleaseFunc> second = lease->Enter();
  ASSERT_TRUE(second) << second.error().Text();
  (*first)();  // a second run of an old release function releases nothing
  EXPECT_FALSE(lease->Enter());
  // Releasing the lease neither waits for nor ends the running operation.
  lease->Release();
  EXPECT_FALSE(lease->Enter());
  (*second)();
  ReleaseFunc kept = *lease->Enter();
  lease.reset();
  kept();  // outliving the lease
}

TEST(ActivationErrors, FixedTextsKeepTheirIdentityWhenWrapped) {
  const std::pair<const Error*, std::string_view> errors[] = {
      {&ErrActivationStateConflict(), "hostactivation: activation state conflict"},
      {&ErrRuntimeLockHeld(), "hostactivation: runtime lock held"},
      {&ErrActivationRepairPending(), "activation-repair-pending"},
  };
  for (const auto& [err, text] : errors) {
    EXPECT_EQ(err->Text(), text);
    const Error wrapped = Error::Wrap("dial: ", *err);
    EXPECT_TRUE(Is(wrapped, *err)) << text;
    for (const auto& [other, other_text] : errors) {
      if (other != err) {
        EXPECT_FALSE(Is(wrapped, *other)) << text << " is not " << other_text;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
