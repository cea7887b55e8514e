// Two agents whose only path is a UDP relay of the test that drops and reorders a share of the
// datagrams: the streams still arrive whole and in order.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::transport {
namespace {

using testing::LossyRelay;
using testing::ThroughRelay;

TEST(LossyPath, StreamsArriveWholeAndInOrder) {
  LossyRelay relay(0.03, 0.05, 20261227);
  ThroughRelay t(relay, testing::LoopbackConfig("sid-lossy"), testing::LoopbackConfig("sid-lossy"));
  t.Connect(relay);
  testing::ExpectExchange(*t.a, *t.b, 1 << 20);
  EXPECT_GT(relay.dropped(), 0);
  EXPECT_GT(relay.reordered(), 0);
  auto pair = t.a->SelectedPair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->remote.port, relay.port_for_a());
}

// A path that goes silent makes the connection disconnected after the disconnected time-out on
// the agent's clock; traffic that comes back makes it connected again; silence past the failed
// time-out as well makes it failed.
TEST(LossyPath, SilentPathDisconnectsRecoversAndFails) {
  LossyRelay relay(0, 0, 7);
  FakeClock clock;
  auto cfg = testing::LoopbackConfig("sid-silent");
  cfg.Lifetime = Context::Background(clock);
  cfg.DisconnectedTimeout = std::chrono::seconds(2);
  cfg.FailedTimeout = std::chrono::seconds(3);
  testing::StateLog states;
  ThroughRelay t(relay, cfg, testing::LoopbackConfig("sid-silent"), [&](int s) { states.Add(s); });
  t.Connect(relay);
  ASSERT_TRUE(states.WaitFor(3));

  relay.SetDrop(1.0);
  for (int i = 0; i < 10 && !states.WaitFor(4, 100); ++i) clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(states.WaitFor(4));
  EXPECT_FALSE(states.WaitFor(5, 0));

  // Back: the peer's next packet (a message here) reconnects.
  relay.SetDrop(0);
  auto ch = t.b->Channel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->dc->Write(ToBytes("ping")));
  auto count3 = [&] {
    auto all = states.States();
    return std::count(all.begin(), all.end(), 3);
  };
  for (int i = 0; i < 100 && count3() < 2; ++i) states.WaitFor(-1, 50);
  EXPECT_EQ(count3(), 2);

  relay.SetDrop(1.0);
  for (int i = 0; i < 40 && !states.WaitFor(5, 50); ++i) clock.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(states.WaitFor(5));
  auto all = states.States();
  // connected, disconnected, connected again, then the last word is failed.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), 5);
}

}  // namespace
}  // namespace kiv::p2p::transport
