#include <gtest/gtest.h>

#include <stdexcept>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

bool IsConflict(const Status& s) { return !s && s.error().SameAs(ErrActivationStateConflict()); }

// The golden transaction: the never head, its begin request (unanswered), the pending record it
// creates, the answered begin and the refreshed record its receipt leads to.
struct Golden {
  ct::LocalHistory local;
  ct::ServerHistory server;
  av::Value never = ct::Must("local-record", local.never);
  av::Value pending = ct::Must("local-record", local.pending);
  av::Value refreshed = ct::Must("local-record", local.refreshed);
  std::string open_text = ct::With(ct::kExchangeJSON, "receipt", json::Value());
  av::Value open = ct::Must("local-exchange", open_text);
  av::Value answered = ct::Must("local-exchange", ct::kExchangeJSON);
  std::string request = decodeExchangeCanonical(open.Encode())->view.Request;

  // The never head mirrored at the service's never record: where a first begin starts.
  stateObject Fresh() const {
    stateObject s = NeverState();
    s.Server = Mirror(server.never, false, false);
    return s;
  }
  av::Value Exchange(std::vector<std::pair<std::string, json::Value>> members) const {
    return ct::Must("local-exchange", ct::Set(open_text, std::move(members)));
  }
};

// The stored document, decoded.
stateObject Stored(StoreRig& rig) {
  auto v = rig.store->validate(*rig.Content());
  if (!v) throw std::runtime_error(v.error().Text());
  return v->object;
}

void MirrorAt(StoreRig& rig, const std::string& server_record) {
  stateObject s = Stored(rig);
  s.Server = Mirror(server_record, true, false);
  rig.Put(Encoded(s));
}

TEST(StoreTransactions, BeginPendingOpensOnceAndRepeatsWriteNothing) {
  Golden g;
  StoreRig rig;
  rig.Put(Encoded(g.Fresh()));
  ASSERT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  const stateObject s = Stored(rig);
  ASSERT_EQ(s.History.size(), 2u);
  EXPECT_EQ(s.History[1], testing::Stored(g.pending.Encode()));
  EXPECT_EQ(s.Exchange, testing::Stored(g.open.Encode()));
  EXPECT_EQ(s.OriginalRequestDigest, ct::DigestText(av::RequestDigest(ct::Must("message", g.request))));
  EXPECT_TRUE(s.HighWater.EverPending);
  EXPECT_EQ(s.HighWater.Observed, g.Fresh().HighWater.Observed + 1);
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedPending));
  const int swaps = rig.probe->swaps.load();
  EXPECT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
  // Another begin while an exchange is stored.
  const av::Value other = g.Exchange({{"request/value/requestId", ct::Id16(12)}});
  EXPECT_TRUE(IsConflict(rig.store->BeginPending(g.never, g.pending, other)));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
}

TEST(StoreTransactions, BeginPendingRefusals) {
  Golden g;
  struct Case {
    std::string name;
    stateObject state;
  };
  stateObject pending_mirror = g.Fresh();
  pending_mirror.Server = Mirror(g.server.pending, true, false);
  stateObject latched = PendingState();
  const std::vector<Case> cases = {
      {"no mirror", NeverState()},
      {"mirror already pending", pending_mirror},
  };
  for (const Case& c : cases) {
    StoreRig rig;
    rig.Put(Encoded(c.state));
    EXPECT_TRUE(IsConflict(rig.store->BeginPending(g.never, g.pending, g.open))) << c.name;
    EXPECT_EQ(rig.probe->swaps.load(), 0) << c.name;
  }
  StoreRig rig;
  EXPECT_TRUE(IsConflict(rig.store->BeginPending(g.never, g.pending, g.open))) << "no state";
  rig.Put(Encoded(g.Fresh()));
  const av::Value wrong_expected = g.Exchange({{"request/value/expectedRecordDigestBase64", ct::Digest32(1)}});
  EXPECT_TRUE(IsConflict(rig.store->BeginPending(g.never, g.pending, wrong_expected)));
  auto bad = rig.store->BeginPending(av::Value(), g.pending, g.open);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "hostactivation: invalid expected record: hostactivation: activation state conflict");
  EXPECT_TRUE(Is(bad.error(), ErrActivationStateConflict()));
  auto answered = rig.store->BeginPending(g.never, g.pending, g.answered);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().Text(), "hostactivation: invalid begin exchange: hostactivation: activation state conflict");
  EXPECT_EQ(rig.probe->swaps.load(), 0);
}

TEST(StoreTransactions, AdvanceAppliesTheReceiptTheMirrorHolds) {
  Golden g;
  StoreRig rig;
  rig.Put(Encoded(g.Fresh()));
  ASSERT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  // The mirror does not hold the receipt's record yet.
  EXPECT_TRUE(IsConflict(rig.store->Advance(g.pending, g.refreshed, g.answered)));
  MirrorAt(rig, g.server.pending);
  ASSERT_TRUE(rig.store->Advance(g.pending, g.refreshed, g.answered));
  stateObject s = Stored(rig);
  ASSERT_EQ(s.History.size(), 3u);
  EXPECT_EQ(s.History.back(), testing::Stored(g.refreshed.Encode()));
  EXPECT_EQ(s.Exchange, testing::Stored(g.answered.Encode()));
  EXPECT_EQ(s.OriginalRequestDigest, std::nullopt);
  EXPECT_EQ(s.HighWater.ServerRevision, 2u);
  const int swaps = rig.probe->swaps.load();
  EXPECT_TRUE(rig.store->Advance(g.pending, g.refreshed, g.answered));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
  // A head that is no longer the expected record.
  const av::Value bound_from_never = ct::Must(
      "local-record", ct::Set(g.local.pending, {{"serverRevision", ct::Num(2)},
                                                {"serverRecordDigestBase64", json::Value(ct::kPendingRecordDigest64)}}));
  EXPECT_TRUE(IsConflict(rig.store->Advance(g.never, bound_from_never, g.answered)));

  auto bad = rig.store->Advance(av::Value(), g.refreshed, g.answered);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().rfind("hostactivation: invalid expected record: ", 0), 0u);
  EXPECT_FALSE(Is(bad.error(), ErrActivationStateConflict())) << bad.error().Text();
  auto open = rig.store->Advance(g.pending, g.refreshed, g.open);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Text(), "hostactivation: invalid receipt exchange: hostactivation: activation state conflict");
  auto unbound = rig.store->Advance(g.never, g.pending, g.answered);  // the receipt names revision 2, not 1
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().Text(), "hostactivation: receipt binding: hostactivation: activation state conflict");
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
}

TEST(StoreTransactions, AdvanceFromNeverWithoutAStoredRequest) {
  Golden g;
  StoreRig rig;
  stateObject s = g.Fresh();
  s.Server = Mirror(g.server.pending, true, false);
  rig.Put(Encoded(s));
  const av::Value next = ct::Must("local-record", ct::Set(g.local.pending, {{"serverRevision", ct::Num(2)},
                                                                             {"serverRecordDigestBase64",
                                                                              json::Value(ct::kPendingRecordDigest64)}}));
  ASSERT_TRUE(rig.store->Advance(g.never, next, g.answered));
  const stateObject after = Stored(rig);
  EXPECT_EQ(after.Exchange, testing::Stored(g.answered.Encode()));
  EXPECT_EQ(after.History.size(), 2u);
}

TEST(StoreTransactions, PutExchangeByHeadAndStoredExchange) {
  Golden g;
  StoreRig rig;
  rig.Put(Encoded(g.Fresh()));
  ASSERT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  const av::Value commit = g.Exchange({{"operation", json::Value("commit")},
                                       {"request/value/operation", json::Value("commit")},
                                       {"request/value/requestId", ct::Id16(13)}});
  const av::Value ack = g.Exchange({{"operation", json::Value("ack")}, {"request/value/operation", json::Value("ack")}});
  // A commit over the unanswered begin, an ack at a pending head.
  EXPECT_TRUE(IsConflict(rig.store->PutExchange(commit)));
  EXPECT_TRUE(IsConflict(rig.store->PutExchange(ack)));
  // The stored request again is a repeat.
  const int swaps = rig.probe->swaps.load();
  EXPECT_TRUE(rig.store->PutExchange(g.open));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
  auto receipt = rig.store->PutExchange(g.answered);
  ASSERT_FALSE(receipt);
  EXPECT_EQ(receipt.error().Text(), "hostactivation: invalid request exchange: hostactivation: activation state conflict");

  // Over the answered begin of the same transaction a commit is stored with its own digest. Its
  // request names the head it is valid at only loosely here: PutExchange binds by transaction.
  MirrorAt(rig, g.server.pending);
  ASSERT_TRUE(rig.store->Advance(g.pending, g.refreshed, g.answered));
  ASSERT_TRUE(rig.store->PutExchange(commit));
  const stateObject s = Stored(rig);
  EXPECT_EQ(s.Exchange, testing::Stored(commit.Encode()));
  auto commit_request = decodeExchangeCanonical(commit.Encode());
  EXPECT_EQ(s.OriginalRequestDigest, requestDetails(commit_request->view)->digest);
}

TEST(StoreTransactions, ReplaceKeepsTheFirstRequestsDigest) {
  Golden g;
  StoreRig rig;
  rig.Put(Encoded(g.Fresh()));
  ASSERT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  const std::optional<std::string> first = Stored(rig).OriginalRequestDigest;
  const av::Value resent = g.Exchange({{"request/value/requestId", ct::Id16(14)}});
  EXPECT_TRUE(IsConflict(rig.store->ReplaceUnansweredRequest(g.open, g.open)));
  EXPECT_TRUE(IsConflict(rig.store->ReplaceUnansweredRequest(
      g.open, g.Exchange({{"request/value/requestId", ct::Id16(14)}, {"request/value/policyRevision", ct::Num(10)}}))));
  ASSERT_TRUE(rig.store->ReplaceUnansweredRequest(g.open, resent));
  stateObject s = Stored(rig);
  EXPECT_EQ(s.Exchange, testing::Stored(resent.Encode()));
  EXPECT_EQ(s.OriginalRequestDigest, first);
  const int swaps = rig.probe->swaps.load();
  EXPECT_TRUE(rig.store->ReplaceUnansweredRequest(g.open, resent));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
  EXPECT_EQ(Stored(rig).OriginalRequestDigest, first);
  auto answered = rig.store->ReplaceUnansweredRequest(g.answered, resent);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().Text(),
            "hostactivation: invalid previous request: hostactivation: activation state conflict");
}

TEST(StoreTransactions, AppendBoundsTheObservationCounter) {
  Golden g;
  for (const auto& [observed, ok] : std::vector<std::pair<std::uint64_t, bool>>{
           {av::kMaxSafeInteger - 1, true}, {av::kMaxSafeInteger, false}}) {
    StoreRig rig;
    stateObject s = g.Fresh();
    s.HighWater.Observed = s.HighWater.Accepted = observed;
    s.Anchor = av::AnchorOf(s.HighWater);
    rig.Put(Encoded(s));
    auto began = rig.store->BeginPending(g.never, g.pending, g.open);
    EXPECT_EQ(bool(began), ok) << observed << (began ? "" : began.error().Text());
    if (!ok) {
      EXPECT_TRUE(IsConflict(began));
    }
  }
}

TEST(StoreTransactions, BindArchivedRequestWritesNothing) {
  Golden g;
  StoreRig rig;
  rig.Put(Encoded(g.Fresh()));
  ASSERT_TRUE(rig.store->BeginPending(g.never, g.pending, g.open));
  const std::string transaction = decodeExchangeCanonical(g.open.Encode())->view.TransactionId;
  const int swaps = rig.probe->swaps.load();
  auto bound = rig.store->BindArchivedRequest(transaction, g.request);
  ASSERT_TRUE(bound) << bound.error().Text();
  EXPECT_TRUE(bound->bound);
  EXPECT_EQ(bound->request, g.request);
  EXPECT_FALSE(rig.store->BindArchivedRequest(std::string(22, 'A'), g.request));
  auto other = rig.store->BindArchivedRequest(transaction, ct::With(g.request, "value/requestId", ct::Id16(15)));
  EXPECT_FALSE(other && other->bound);
  // Quarantined mirror.
  stateObject q = Stored(rig);
  q.Server->HighWater.Status = "quarantined";
  q.Server->QuarantineCause = "server-contradiction";
  q.Server->Anchor = av::AnchorOf(q.Server->HighWater);
  rig.Put(Encoded(q));
  const int after_put = rig.probe->swaps.load();
  auto quarantined = rig.store->BindArchivedRequest(transaction, g.request);
  ASSERT_FALSE(quarantined);
  EXPECT_TRUE(quarantined.error().SameAs(ErrServerMirrorQuarantined()));
  EXPECT_EQ(rig.probe->swaps.load(), after_put);
  EXPECT_EQ(swaps, after_put);  // Put writes through the backend itself, not the probe
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
