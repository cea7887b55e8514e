// The lifecycle driver from many threads at once: page admissions, retirements and replacement
// requests, window activity changes, activity reconciliation and duty snapshots race against
// retirement tasks on real threads, with barrier and retire hooks that call back into the driver.
// At the end every retirement has finished and the driver is consistent: closed, nothing live.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "clients/nativeconnect/lifecycle_driver.h"

namespace kiv::clients::nativeconnect {
namespace {

TEST(LifecycleDriverConcurrency, RacingCommandsAndRetirementTasks) {
  auto coordinator = NewLifecycleCoordinator();
  std::mutex tasks_mu;
  std::vector<std::thread> tasks;
  std::atomic<int> barriers{0}, retires{0}, replaces{0}, released{0};
  std::atomic<std::uint64_t> activity_revision{1};
  auto source = std::make_shared<NativeActivitySource>();
  source->observe = [&] {
    NativeActivityObservation o;
    o.Generation = 1;
    o.Revision = activity_revision.load();
    o.LastRestrictiveRevision = o.Revision / 3;
    return o;
  };
  std::shared_ptr<LifecycleDriver> driver;
  LifecycleDriverHooks hooks;
  hooks.retire = [&] { retires.fetch_add(1); };
  hooks.barrier = [&]() -> Status {
    // A barrier that sometimes fails and that reads the driver while it waits.
    (void)driver->NativeDutySnapshot();
    return barriers.fetch_add(1) % 5 == 4 ? Fail(Error::New("barrier failed")) : Ok();
  };
  hooks.replace = [&] { replaces.fetch_add(1); };
  hooks.spawn = [&](std::function<void()> f) {
    std::lock_guard lock(tasks_mu);
    tasks.emplace_back(std::move(f));
  };
  driver = std::make_shared<LifecycleDriver>(coordinator, hooks, source);

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        switch ((t + i) % 9) {
          case 0: {
            const BeginResult g = driver->Admit();
            if (g.ok && i % 2 == 0) driver->AdmissionFailed(g.generation);
            break;
          }
          case 1:
            driver->RequestReplacement();
            break;
          case 2:
            driver->Inactive();
            break;
          case 3:
            driver->Active();
            break;
          case 4:
            (void)driver->ClaimReplacement(driver->ReplacementGeneration());
            break;
          case 5:
            (void)driver->InputReady();
            break;
          case 6:
            activity_revision.fetch_add(1);
            driver->ReconcileNativeActivity();
            break;
          case 7:
            driver->NativeProcessLost();
            break;
          case 8:
            (void)driver->AllowFrameworkReplacement();
            break;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  driver->CloseAfter([&] { released.fetch_add(1); });
  // Join the retirement tasks, including those started while others were joined.
  for (;;) {
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(tasks_mu);
      batch.swap(tasks);
    }
    if (batch.empty()) break;
    for (auto& th : batch) th.join();
  }
  // A failed last barrier leaves the release waiting for the retry; Active retries it.
  for (int i = 0; i < 10 && released.load() == 0; ++i) {
    driver->Active();
    std::vector<std::thread> batch;
    {
      std::lock_guard lock(tasks_mu);
      batch.swap(tasks);
    }
    for (auto& th : batch) th.join();
  }
  const LifecycleNativeDutySnapshot duty = driver->NativeDutySnapshot();
  EXPECT_TRUE(duty.Closed);
  EXPECT_EQ(duty.PreparedGeneration, 0u);
  EXPECT_EQ(released.load(), 1);
  EXPECT_FALSE(driver->InputReady());
  EXPECT_EQ(driver->Admit(), BeginResult{});
  EXPECT_TRUE(coordinator->Snapshot().Dead);
  EXPECT_GT(retires.load(), 0);
  EXPECT_GT(barriers.load(), 0);
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
