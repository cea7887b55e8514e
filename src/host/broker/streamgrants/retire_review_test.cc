// A worker's drain asks for its retirement under a 1 s limit. While another connection's grant
// is being answered, within the 2 s every reply may take, the drain waits for the agent's lock;
// when its limit ends first it should give up (refused), not take the agent and the whole
// session down with it.
#include <future>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/retire.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
using testing::Request;

using StreamRetirementReview = testing::AgentFixture;

TEST_F(StreamRetirementReview, ADrainWaitingBehindAGrantInTimeDoesNotKillTheAgent) {
  ASSERT_TRUE(Standby());
  ASSERT_TRUE(Attend(4).granted);
  const ConnectionID draining = Request(4).Native;

  agent.protocol.delay = 1200ms;  // the next grant is acknowledged within its 2 s, after 1.2 s
  auto grant = std::async(std::launch::async, [&] { return Attend(5); });
  ASSERT_TRUE(agent.WaitSent(3));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the grant's read and the agent's answer

  auto [drain_ctx, cancel] = WithTimeout(ctx, 1s);  // the endpoint's limit for a drain
  auto drain = std::async(std::launch::async, [&, c = drain_ctx] { return RetireConnection(agent, c, draining); });
  ASSERT_TRUE(clock.WaitForTimers(4));  // the drain's limit and its first wait for the lock
  clock.Advance(1s);
  Status drained = drain.get();
  clock.Advance(200ms);  // the grant's acknowledgement arrives
  GrantAttendedResult granted = grant.get();

  EXPECT_FALSE(drained);
  EXPECT_EQ(agent.hard_kills, 0) << "a retirement that never reached the agent killed it";
  EXPECT_FALSE(agent.pipe_closed);
  EXPECT_TRUE(granted.granted) << (granted.error ? granted.error->Text() : "");
}

}  // namespace
}  // namespace kiv::host::broker
