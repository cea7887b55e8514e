// The reads of the archived exchange: which transaction, answered or not, the server mirror's
// standing, and the lock, load and absent-state failures.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

template <class T>
std::string Verdict(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

std::string TransactionOf(StoreRig& rig) {
  auto v = rig.store->validate(*rig.Content());
  if (!v || !v->exchangeView) throw std::runtime_error("no exchange stored");
  return v->exchangeView->TransactionId;
}

stateObject Quarantined(stateObject s) {
  s.Server->HighWater.Status = "quarantined";
  s.Server->Anchor = av::AnchorOf(s.Server->HighWater);
  s.Server->QuarantineCause = "server-contradiction";
  return s;
}

TEST(ActivationReads, AnUnansweredExchangeAndItsDigest) {
  StoreRig rig;
  rig.Put(Encoded(ActivatedState("ack")));
  const std::string tx = TransactionOf(rig);
  auto exchange = rig.store->Exchange(tx);
  ASSERT_TRUE(exchange) << exchange.error().Text();
  EXPECT_FALSE(exchange->mirror);
  EXPECT_EQ(exchange->value.Encode(), rig.store->Snapshot()->Exchange->Encode());
  auto digest = rig.store->OriginalUnansweredRequestDigest(tx);
  ASSERT_TRUE(digest) << digest.error().Text();
  EXPECT_EQ(digest->value, std::string(43, 'A'));
  EXPECT_FALSE(digest->mirror);

  const std::string conflict = "hostactivation: activation state conflict";
  EXPECT_EQ(Verdict(rig.store->Exchange(tx + "x")), conflict) << "another transaction while one is archived";
  EXPECT_EQ(Verdict(rig.store->OriginalUnansweredRequestDigest(tx + "x")), conflict);
}

TEST(ActivationReads, AnAnsweredExchangeHasNoUnansweredDigest) {
  StoreRig rig;
  rig.Put(Encoded(PendingState()));
  const std::string tx = TransactionOf(rig);
  EXPECT_EQ(Verdict(rig.store->Exchange(tx)), "ok");
  EXPECT_EQ(Verdict(rig.store->OriginalUnansweredRequestDigest(tx)), "hostactivation: activation state conflict");
  rig.Put(Encoded(CompletedState()));
  EXPECT_EQ(Verdict(rig.store->Exchange(tx)), "hostactivation: activation state conflict") << "nothing archived";
}

TEST(ActivationReads, AQuarantinedMirrorStillGivesTheValue) {
  StoreRig rig;
  rig.Put(Encoded(Quarantined(ActivatedState("ack"))));
  const std::string tx = TransactionOf(rig);
  auto exchange = rig.store->Exchange(tx);
  ASSERT_TRUE(exchange) << exchange.error().Text();
  ASSERT_TRUE(exchange->mirror);
  EXPECT_EQ(exchange->mirror->Text(), "hostactivation: server mirror quarantined");
  auto digest = rig.store->OriginalUnansweredRequestDigest(tx);
  ASSERT_TRUE(digest);
  EXPECT_EQ(digest->value, std::string(43, 'A'));
  ASSERT_TRUE(digest->mirror);
  EXPECT_TRUE(digest->mirror->SameAs(ErrServerMirrorQuarantined()));
}

TEST(ActivationReads, LockLoadAndAbsentState) {
  StoreRig rig;
  EXPECT_EQ(Verdict(rig.store->Exchange("tx")), "hostactivation: activation state conflict") << "no state";
  rig.Put(Encoded(ActivatedState("ack")));
  const std::string tx = TransactionOf(rig);
  rig.probe->fail_lock = true;
  EXPECT_EQ(Verdict(rig.store->Exchange(tx)), "hostactivation: lock: probe: lock failed");
  rig.probe->fail_lock = false;
  rig.probe->fail_load = true;
  EXPECT_EQ(Verdict(rig.store->OriginalUnansweredRequestDigest(tx)), "hostactivation: load: probe: load failed");
  rig.probe->fail_load = false;
  EXPECT_EQ(Verdict(rig.store->Exchange(tx)), "ok") << "the lock was left held";
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
