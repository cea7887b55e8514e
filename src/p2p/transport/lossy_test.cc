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

// One end starts its handshake as soon as its own checks succeed, while the other's checks have
// not yet: here the offerer, made the DTLS client by an offer that asks for it (as a peer may), while
// the answerer's checks are held back. The answerer's reply flight waits for its path and goes out
// with it, so both ends are connected well before the one-second retransmission that a flight
// sent into no path would wait for.
TEST(LossyPath, HandshakeFlightWaitsForThePathNotForARetransmission) {
  using std::chrono::milliseconds;
  LossyRelay relay(0, 0, 11);
  relay.HoldChecksOf(1);
  testing::StateLog offer_states, answer_states;
  ThroughRelay t(relay, testing::LoopbackConfig("sid-early"), testing::LoopbackConfig("sid-early"),
                 [&](int s) { offer_states.Add(s); }, [&](int s) { answer_states.Add(s); });
  t.Connect(relay, [](std::string sdp) {
    auto at = sdp.find("a=setup:actpass");
    if (at != std::string::npos) sdp.replace(at, 15, "a=setup:active");
    return sdp;
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(offer_states.WaitFor(3));
  ASSERT_TRUE(answer_states.WaitFor(3));
  auto hello = relay.FirstDTLS(0), reply = relay.FirstDTLS(1);
  ASSERT_TRUE(hello && reply);
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  EXPECT_LT(*reply - *hello, milliseconds(600)) << "the answerer's first flight came " << ms(*reply - *hello) << " ms late";
  for (auto* log : {&offer_states, &answer_states}) {
    auto connected = log->At(3);
    ASSERT_TRUE(connected);
    EXPECT_LT(*connected - *hello, milliseconds(700)) << ms(*connected - *hello) << " ms after the handshake began";
  }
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
