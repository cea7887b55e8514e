#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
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

// The teardown closes the agent, whose close waits for its loop task; that task is the one
// delivering the closed state to the session's handler. The handler must hand the stop off and
// return, or the two wait on each other.
TEST(SessionStopConcurrency, TheStateHandlerNeverWaitsForTheTeardown) {
  for (int round = 0; round < 50; round++) {
    SessionTable table;
    auto hs = std::make_shared<hSession>();
    hs->sid = "s";
    hs->family = round % 2 == 0 ? kFamilyLegacy : kFamilyV3;
    table.sessions["s"] = hs;
    std::mutex mu;
    std::condition_variable cv;
    bool loop_free = false;  // the agent's loop task has returned from the handler
    bool torn_down = false;
    std::atomic<int> agent_closes{0};
    struct Agent final : SessionAgent {
      std::function<void()> close;
      void Close() override { close(); }
    };
    auto agent = std::make_shared<Agent>();
    agent->close = [&] {
      agent_closes++;
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return loop_free; }))
          << "the agent's loop task is stuck in the state handler";
    };
    hs->agent = agent;
    hs->managementRelease = [&] {
      std::lock_guard lock(mu);
      torn_down = true;
      cv.notify_all();
    };
    std::thread loop([&] {
      onConnectionStateChange(hs, 6);
      std::lock_guard lock(mu);
      loop_free = true;
      cv.notify_all();
    });
    std::thread watchdog([&] { finishSessionLocal(table, hs, "lease-lapsed", reportFailure("s", "lease-lapsed")); });
    std::thread bridge([&] { hs->stop(); });
    std::thread revocation([&] { hs->stop(); });
    loop.join();
    watchdog.join();
    bridge.join();
    revocation.join();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return torn_down; }));
    }
    hs->stop();  // returns once the handed-off stop, if it ran the teardown, has finished
    EXPECT_EQ(agent_closes.load(), 1);
    onConnectionStateChange(hs, 3);  // other states do nothing
  }
}

}  // namespace
}  // namespace kiv::p2p::ruri
