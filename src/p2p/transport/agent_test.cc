#include "p2p/transport/agent.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "p2p/transport/agent_testing.h"

namespace kiv::p2p::transport {
namespace {

using testing::CandidateRelay;
using testing::LoopbackConfig;
using testing::ReceiveStream;
using testing::SendStream;
using testing::StateLog;
using testing::WaitReady;

// When each side's candidates are let through.
enum class Trickle {
  kAtOnce,          // as they are gathered
  kBeforeAnswer,    // the answerer's reach the offerer before the answer does
  kAfterAnswer,     // both sides' only after the answer was applied
};

struct Pair {
  StateLog offer_states, answer_states;
  std::shared_ptr<Agent> offerer, answerer;
  std::unique_ptr<CandidateRelay> to_answerer, to_offerer;

  explicit Pair(TransportConfig a = LoopbackConfig("sid-1"), TransportConfig b = LoopbackConfig("sid-1")) {
    auto o = NewAgent([this](int s) { offer_states.Add(s); }, std::move(a));
    auto r = NewAgent([this](int s) { answer_states.Add(s); }, std::move(b));
    EXPECT_TRUE(o) << o.error().Text();
    EXPECT_TRUE(r) << r.error().Text();
    offerer = *o;
    answerer = *r;
    to_answerer = std::make_unique<CandidateRelay>(*offerer, answerer);
    to_offerer = std::make_unique<CandidateRelay>(*answerer, offerer);
  }
  ~Pair() {
    (void)offerer->Close();
    (void)answerer->Close();
  }

  // Offer, answer and trickle in the given order.
  void Negotiate(Trickle order, const std::string& label = "kiv") {
    auto offer = offerer->OfferInit(label);
    ASSERT_TRUE(offer) << offer.error().Text();
    if (order == Trickle::kAtOnce) {
      to_answerer->Open();
      to_offerer->Open();
    }
    auto answer = answerer->AcceptOffer(*offer);
    ASSERT_TRUE(answer) << answer.error().Text();
    if (order == Trickle::kBeforeAnswer) {
      // Let gathering produce some candidates first, then deliver them before the answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      to_offerer->Open();
      to_answerer->Open();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(offerer->HandleAnswer(*answer));
    if (order == Trickle::kAfterAnswer) {
      to_answerer->Open();
      to_offerer->Open();
    }
  }
};

void ExpectExchange(Agent& a, Agent& b, std::uint64_t bytes) {
  auto ca = a.Channel();
  auto cb = b.Channel();
  ASSERT_TRUE(ca) << ca.error().Text();
  ASSERT_TRUE(cb) << cb.error().Text();
  Result<crypto::Sha256Digest> sent_ab = Fail(Error::New("not run")), sent_ba = Fail(Error::New("not run"));
  testing::Received got_ab, got_ba;
  std::thread w1([&] { sent_ab = SendStream(*ca->dc, bytes, 1); });
  std::thread w2([&] { sent_ba = SendStream(*cb->dc, bytes, 2); });
  std::thread r1([&] { got_ab = ReceiveStream(*cb->rwc, bytes); });
  std::thread r2([&] { got_ba = ReceiveStream(*ca->rwc, bytes); });
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  ASSERT_TRUE(sent_ab) << sent_ab.error().Text();
  ASSERT_TRUE(sent_ba) << sent_ba.error().Text();
  EXPECT_FALSE(got_ab.end) << got_ab.end->Text();
  EXPECT_FALSE(got_ba.end) << got_ba.end->Text();
  EXPECT_EQ(got_ab.bytes, bytes);
  EXPECT_EQ(got_ba.bytes, bytes);
  EXPECT_EQ(got_ab.digest, *sent_ab);
  EXPECT_EQ(got_ba.digest, *sent_ba);
}

class AgentTrickle : public ::testing::TestWithParam<Trickle> {};

// Offer and answer with candidates trickled in each order; a few MiB cross both ways intact, and
// the fingerprints each side reports match what the other observed.
TEST_P(AgentTrickle, ConnectsAndCarriesBytesBothWays) {
  Pair p;
  p.Negotiate(GetParam());
  ASSERT_TRUE(WaitReady(*p.offerer));
  ASSERT_TRUE(WaitReady(*p.answerer));
  EXPECT_TRUE(p.offer_states.WaitFor(3));
  EXPECT_TRUE(p.answer_states.WaitFor(3));
  ExpectExchange(*p.offerer, *p.answerer, 3 << 20);

  auto lo = p.offerer->LocalCertFingerprint();
  auto ra = p.answerer->RemoteCertFingerprint();
  ASSERT_TRUE(lo);
  ASSERT_TRUE(ra) << ra.error().Text();
  EXPECT_EQ(*lo, *ra);
  EXPECT_TRUE(std::regex_match(*lo, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*p.answerer->LocalCertFingerprint(), *p.offerer->RemoteCertFingerprint());
  EXPECT_NE(*lo, *p.answerer->LocalCertFingerprint());

  auto stats = p.offerer->Stats();
  EXPECT_EQ(stats.Outcome, "direct-host");
  EXPECT_GT(stats.Candidates.LocalHost, 0);
  EXPECT_GT(stats.BytesSent, 3u << 20);
  auto pair = p.offerer->SelectedPair();
  ASSERT_TRUE(pair) << pair.error().Text();
  EXPECT_EQ(pair->local.type, CandidateType::kHost);
}

INSTANTIATE_TEST_SUITE_P(Orders, AgentTrickle,
                         ::testing::Values(Trickle::kAtOnce, Trickle::kBeforeAnswer, Trickle::kAfterAnswer));

}  // namespace
}  // namespace kiv::p2p::transport
