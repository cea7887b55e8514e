// Threads of one process on the state directory: the transaction lock serializes compare-and-swap
// cycles of several backends over the same files, and the runtime lease admits one operation at a
// time while others check, enter and release it at once.
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/lock_file.h"
#include "p2p/hostactivation/backend.h"
#include "p2p/hostactivation/backend_testing.h"
#include "p2p/hostactivation/runtime_lease.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

class StateConcurrency : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> made = platform::TempRoot::Make(false);
    ASSERT_TRUE(made) << made.error().Text();
    root_.emplace(std::move(*made));
    dir_ = root_->path() + "/state";
    ASSERT_TRUE(PrepareStateDir(dir_, SystemClock()));
  }
  std::optional<platform::TempRoot> root_;
  std::string dir_;
};

// Each thread has a backend of its own over the same files (as two stores over one folder would)
// and adds one to a counter per locked cycle: lock, load, swap, read back, release. Without the
// lock excluding the other threads, cycles would share the temporary file or lose increments.
TEST_F(StateConcurrency, LockedSwapCyclesLoseNoUpdate) {
  constexpr int kThreads = 4;
  constexpr int kCycles = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(dir_, SystemClock());
      if (!b) {
        ++failures;
        return;
      }
      for (int i = 0; i < kCycles; ++i) {
        if (!testing::IncrementCounter(**b)) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(dir_, SystemClock());
  ASSERT_TRUE(b);
  Result<std::optional<Bytes>> final_count = (*b)->Load();
  ASSERT_TRUE(final_count && *final_count);
  EXPECT_EQ(AsText(**final_count), std::to_string(kThreads * kCycles));
}

// Threads entering the lease at once: never two operations inside. Held and Release race with
// them; once released, Held is false for good and a new lease can be taken.
TEST_F(StateConcurrency, TheLeaseAdmitsOneOperationWhileOthersRace) {
  Result<std::shared_ptr<windowsFileBackend>> b = PrepareStateDir(dir_, SystemClock());
  ASSERT_TRUE(b);
  Result<std::shared_ptr<RuntimeLease>> lease = AcquireRuntimeLock(*b);
  ASSERT_TRUE(lease) << lease.error().Text();
  const std::shared_ptr<Store> store = testing::StoreOn(*b);
  std::atomic<int> inside{0}, overlaps{0}, entered{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        Result<ReleaseFunc> release = (*lease)->Enter();
        if (!release) continue;
        ++entered;
        if (inside.fetch_add(1) != 0) ++overlaps;
        (void)(*lease)->Held(store.get());
        inside.fetch_sub(1);
        // Released from another thread now and then, and twice: it releases once.
        if (i % 7 == 0) {
          std::thread([r = *release] { r(); }).join();
        } else {
          (*release)();
        }
        (*release)();
      }
    });
  }
  std::thread checker([&] {
    while (!stop.load()) (void)(*lease)->Held(store.get());
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(entered.load(), 0);
  EXPECT_TRUE((*lease)->Held(store.get()));
  std::thread releaser([&] { (*lease)->Release(); });
  (*lease)->Release();
  releaser.join();
  stop = true;
  checker.join();
  EXPECT_FALSE((*lease)->Held(store.get()));
  EXPECT_TRUE(AcquireRuntimeLock(*b));
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
