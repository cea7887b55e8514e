// Many callers on one StreamAgent at once, as the broker's tasks call it: grant exchanges
// (policyMu, then mu, the whole write and read), supervision checks, fence reads, reconciles,
// and a stop in the middle. Run under ThreadSanitizer; every lock is taken in the one order, so
// the lock-order check of the ranked mutexes stays silent, and nobody hangs or crashes when the
// stop cuts the agent off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "host/broker/streamagent/agent.h"
#include "host/broker/streamagent/agent_testing.h"
#include "host/machineservice/ipcfailure.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using namespace std::chrono_literals;

TEST(StreamAgentStressTest, CallersOnEveryLockAndAStopInTheMiddle) {
  testing::AgentWorld world;
  world.Script("ready 64 32\n");
  auto launched = world.Launch();
  ASSERT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  std::shared_ptr<StreamAgent> agent = *launched;

  std::atomic<bool> stop{false};
  std::atomic<int> acknowledged{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200 && !stop; ++i) {
        std::lock_guard policy(agent->policyMu);
        std::unique_lock lock(agent->mu);
        if (agent->stopped) break;
        AgentRecord grant = agent->base;
        grant.operation = streamtypes::kAgentOpGrant;
        grant.args = {};
        grant.flags = streamtypes::kGrantFlagDefaultDesktop | streamtypes::kGrantFlagViewOnly;
        grant.connection[0] = static_cast<uint8_t>(t + 1);
        grant.connection[1] = static_cast<uint8_t>(i);
        if (!agent->command(grant)) {
          ++refused;
          continue;
        }
        auto reply = agent->readReply(kAgentReplyLimit);
        if (reply && reply->sequence == grant.sequence) {
          agent->leases[grant.connection] = grant;
          ++acknowledged;
        } else {
          ++refused;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) (void)agent->Check();
  });
  threads.emplace_back([&] {
    while (!stop) {
      (void)agent->IsFenced();
      (void)agent->GeometryReady();
      (void)agent->instance();
    }
  });
  threads.emplace_back([&] {
    while (!stop) (void)agent->Reconcile(agent->selection);
  });
  threads.emplace_back([&] {
    while (!stop) {
      std::unique_lock lock(agent->mu);
      (void)agent->currentSelectionLocked(lock, kAgentSelectionWindow);
    }
  });
  // Let the exchanges run, then stop the agent beneath them all.
  while (acknowledged < 50) std::this_thread::yield();
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Status stopped = agent->Stop(ctx);
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  EXPECT_GE(acknowledged.load(), 50);
  EXPECT_TRUE(agent->IsFenced());
  EXPECT_FALSE(agent->Check().has_value());
  std::lock_guard lock(agent->mu);
  EXPECT_TRUE(agent->stopped);
  EXPECT_TRUE(agent->leases.empty());
}

}  // namespace
}  // namespace kiv::host::broker
