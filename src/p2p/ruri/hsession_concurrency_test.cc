#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruri/hsession.h"

namespace kiv::p2p::ruri {
namespace {

// Stop from the watchdog, the bridge, a revocation and the peer connection's state handler at
// once: the teardown runs once, and no caller returns before it has finished.
TEST(SessionStopConcurrency, ManyStoppersOneTeardown) {
  for (int round = 0; round < 200; round++) {
    SessionTable table;
    auto hs = std::make_shared<hSession>();
    hs->sid = "s";
    hs->family = round % 2 == 0 ? kFamilyLegacy : kFamilyV3;
    std::atomic<int> teardowns{0};
    std::atomic<bool> finished{false};
    hs->managementRelease = [&] {
      teardowns++;
      std::this_thread::yield();
      finished = true;
    };
    table.sessions["s"] = hs;
    std::atomic<int> early{0};
    std::atomic<int> removed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      threads.emplace_back([&, t] {
        if (t % 2 == 0) {
          if (finishSessionLocal(table, hs, "lease", reportFailure("s", "lease"))) removed++;
        } else {
          hs->stop();
        }
        if (!finished) early++;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(teardowns.load(), 1);
    EXPECT_EQ(early.load(), 0) << "a stopper returned before the teardown finished";
    EXPECT_EQ(removed.load(), 1);
    std::lock_guard lock(hs->mu);
    EXPECT_TRUE(hs->accessRetired);
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
