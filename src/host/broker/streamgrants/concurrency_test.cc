// Every grant operation at once on one agent, from several threads: the locks keep one exchange
// at a time on the pipe (the agent sees consecutive sequences and never a record it must reject),
// nothing deadlocks, and afterwards the agent's table equals the broker's.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/input.h"
#include "host/broker/streamgrants/retire.h"
#include "host/broker/streamgrants/sas.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using testing::Request;

class StreamGrantsConcurrency : public testing::AgentFixture {};

TEST_F(StreamGrantsConcurrency, EveryOperationAtOnce) {
  ASSERT_TRUE(Standby());
  // The retirements' lock waits run on the real clock; the agent answers at once.
  const Context real = Context::Background(SystemClock());
  std::atomic<int> ceremonies{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 rng(t + 1);
      for (int i = 0; i < 150; ++i) {
        const uint8_t n = uint8_t(1 + rng() % 12);
        const ConnectionID id = Request(n).Native;
        switch (rng() % 7) {
          case 0:
            (void)GrantAttendedConnection(agent, real, &authority, testing::kRuntime, false, binding, Request(n));
            break;
          case 1:
            (void)RetireConnection(agent, real, id);
            break;
          case 2:
            (void)InputConnection(agent, real, 1, id, {30, 1, 0}, [](auto...) {});
            break;
          case 3:
            if (auto proof = AuthorizeSAS(agent, real, id)) (void)SASProofCurrent(agent, *proof);
            break;
          case 4:
            if (controlCeremony(agent, real, true)) ++ceremonies;
            (void)controlCeremony(agent, real, false);
            break;
          case 5:
            (void)viewConnectionWithBindingObservation(agent, false, binding, id);
            (void)SASControllerCapability(agent, id);
            break;
          case 6:
            if (rng() % 10 == 0) (void)retireSessionPeers(agent, real, binding);
            break;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  if (agent.state.held) {
    ASSERT_TRUE(controlCeremony(agent, real, false));
  }
  EXPECT_FALSE(agent.fenced);
  EXPECT_EQ(agent.hard_kills, 0);
  EXPECT_GT(ceremonies.load(), 0);
  std::vector<AgentRecord> sent = agent.Sent();
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i].sequence, i + 1);
  ExpectAgentAgrees();
}

}  // namespace
}  // namespace kiv::host::broker
