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
                 [&](PeerState s) { offer_states.Add(s); }, [&](PeerState s) { answer_states.Add(s); });
  t.Connect(relay, [](std::string sdp) {
    auto at = sdp.find("a=setup:actpass");
    if (at != std::string::npos) sdp.replace(at, 15, "a=setup:active");
    return sdp;
  });
  if (HasFatalFailure()) return;
  ASSERT_TRUE(offer_states.WaitFor(PeerState::kConnected));
  ASSERT_TRUE(answer_states.WaitFor(PeerState::kConnected));
  auto hello = relay.FirstDTLS(0), reply = relay.FirstDTLS(1);
  ASSERT_TRUE(hello && reply);
  auto ms = [](auto d) { return std::chrono::duration_cast<milliseconds>(d).count(); };
  EXPECT_LT(*reply - *hello, milliseconds(600)) << "the answerer's first flight came " << ms(*reply - *hello) << " ms late";
  for (auto* log : {&offer_states, &answer_states}) {
    auto connected = log->At(PeerState::kConnected);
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
  ThroughRelay t(relay, cfg, testing::LoopbackConfig("sid-silent"), [&](PeerState s) { states.Add(s); });
  t.Connect(relay);
  ASSERT_TRUE(states.WaitFor(PeerState::kConnected));

  relay.SetDrop(1.0);
  for (int i = 0; i < 10 && !states.WaitFor(PeerState::kDisconnected, 100); ++i) clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(states.WaitFor(PeerState::kDisconnected));
  EXPECT_FALSE(states.WaitFor(PeerState::kFailed, 0));

  // Back: the peer's next packet (a message here) reconnects.
  relay.SetDrop(0);
  auto ch = t.b->Channel();
  ASSERT_TRUE(ch);
  ASSERT_TRUE(ch->dc->Write(ToBytes("ping")));
  auto count3 = [&] {
    auto all = states.States();
    return std::count(all.begin(), all.end(), PeerState::kConnected);
  };
  (void)states.WaitCount(PeerState::kConnected, 2, 5000);
  EXPECT_EQ(count3(), 2);

  relay.SetDrop(1.0);
  for (int i = 0; i < 40 && !states.WaitFor(PeerState::kFailed, 50); ++i) clock.Advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(states.WaitFor(PeerState::kFailed));
  auto all = states.States();
  // connected, disconnected, connected again, then the last word is failed.
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back(), PeerState::kFailed);
}

}  // namespace
}  // namespace kiv::p2p::transport
