#include <gtest/gtest.h>

#include "p2p/hostactivation/errors.h"
#include "p2p/hostactivation/store.h"
#include "p2p/hostactivation/store_testing.h"

namespace kiv::p2p::hostactivation {
namespace {

using namespace testing;

bool IsConflict(const Status& s) { return !s && s.error().SameAs(ErrActivationStateConflict()); }
template <class T>
bool Fails(const Result<T>& r, const Error& e) {
  return !r && r.error().SameAs(e);
}

const std::string kPolicyDigest = encoding::Base64UrlEncode(Bytes(32, std::byte{8}));

// The golden begin in flight: the pending head, its unanswered begin and the mirror at the
// service's pending record.
stateObject InFlight() {
  ct::LocalHistory local;
  ct::ServerHistory server;
  stateObject s = NeverState();
  const std::vector<std::string> records = {local.never, local.pending};
  s.History = {Stored(local.never), Stored(local.pending)};
  s.HighWater = LocalMark(records, true, false);
  s.Anchor = av::AnchorOf(s.HighWater);
  s.Server = Mirror(server.pending, true, false);
  s.Exchange = Stored(ct::With(ct::kExchangeJSON, "receipt", json::Value()));
  s.OriginalRequestDigest = std::string(43, 'A');
  return s;
}

stateObject Read(StoreRig& rig) { return rig.store->validate(*rig.Content())->object; }

TEST(RepairLatch, TheTokenIsTheFrozenOneOfTheGoldenState) {
  StoreRig rig;
  rig.Put(Encoded(InFlight()));
  auto token = rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest);
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(av::B64(*token), ct::kRepairToken64);
  EXPECT_EQ(rig.probe->swaps.load(), 0);

  // Every field counts.
  for (auto other : {rig.store->RepairConfirmToken("lineage-mismatch", 3, 10, kPolicyDigest),
                     rig.store->RepairConfirmToken("policy-changed", 4, 10, kPolicyDigest),
                     rig.store->RepairConfirmToken("policy-changed", 3, 11, kPolicyDigest),
                     rig.store->RepairConfirmToken("policy-changed", 3, 10, std::string(43, 'A'))}) {
    ASSERT_TRUE(other);
    EXPECT_NE(av::B64(*other), ct::kRepairToken64);
  }
  // Refused arguments.
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 3, 0, kPolicyDigest), ErrActivationStateConflict()));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 3, av::kMaxSafeInteger + 1, kPolicyDigest),
                    ErrActivationStateConflict()));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 0, 10, kPolicyDigest), ErrActivationStateConflict()));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest + "="),
                    ErrActivationStateConflict()));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("other", 3, 10, kPolicyDigest), ErrActivationStateConflict()));

  // Without a stored exchange the request field is empty: another token.
  stateObject bare = InFlight();
  bare.Exchange.reset();
  bare.OriginalRequestDigest.reset();
  rig.Put(Encoded(bare));
  auto without = rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest);
  ASSERT_TRUE(without);
  EXPECT_NE(av::B64(*without), ct::kRepairToken64);

  // A latch fixes the cause.
  ASSERT_TRUE(rig.store->LatchRepair("lineage-mismatch"));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest), ErrRepairEvidenceChanged()));
  EXPECT_TRUE(rig.store->RepairConfirmToken("lineage-mismatch", 3, 10, kPolicyDigest));
}

TEST(RepairLatch, TheFirstLatchStandsAndAQuarantineDropsIt) {
  StoreRig rig;
  rig.Put(Encoded(InFlight()));
  rig.probe->fail_lock = true;
  EXPECT_TRUE(IsConflict(rig.store->LatchRepair("")));  // refused before any lock
  EXPECT_TRUE(IsConflict(rig.store->QuarantineServer("ack-unverifiable")));
  rig.probe->fail_lock = false;

  ASSERT_TRUE(rig.store->LatchRepair("policy-changed"));
  const int swaps = rig.probe->swaps.load();
  ASSERT_TRUE(rig.store->LatchRepair("lineage-mismatch"));
  EXPECT_EQ(rig.probe->swaps.load(), swaps);
  ASSERT_TRUE(Read(rig).Repair);
  EXPECT_EQ(Read(rig).Repair->Cause, "policy-changed");
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedUntrusted));
  // Every writer stops at the latch.
  EXPECT_TRUE(Fails(rig.store->PutExchange(ct::Must("local-exchange", ct::With(ct::kExchangeJSON, "receipt",
                                                                               json::Value()))),
                    ErrRepairLatched()));

  const av::HighWater before = Read(rig).Server->HighWater;
  ASSERT_TRUE(rig.store->QuarantineServer("foreign-transaction"));
  const stateObject q = Read(rig);
  EXPECT_FALSE(q.Repair);
  EXPECT_EQ(q.Server->HighWater.Status, "quarantined");
  EXPECT_EQ(q.Server->QuarantineCause, "foreign-transaction");
  EXPECT_EQ(q.Server->HighWater.Revision, before.Revision + 1);
  EXPECT_EQ(q.Server->Anchor, av::AnchorOf(q.Server->HighWater));
  const int after = rig.probe->swaps.load();
  ASSERT_TRUE(rig.store->QuarantineServer("server-contradiction"));
  EXPECT_EQ(rig.probe->swaps.load(), after);
  EXPECT_EQ(Read(rig).Server->QuarantineCause, "foreign-transaction");
  EXPECT_TRUE(Fails(rig.store->LatchRepair("policy-changed"), ErrServerMirrorQuarantined()));
  EXPECT_TRUE(Fails(rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest), ErrActivationStateConflict()));

  StoreRig never;
  never.Put(Encoded(NeverState()));
  EXPECT_TRUE(IsConflict(never.store->LatchRepair("policy-changed")));   // no mirror
  EXPECT_TRUE(IsConflict(never.store->QuarantineServer("server-contradiction")));
}

TEST(RepairLatch, BeginRepairReplacesTheLatchOnceForTheConfirmedToken) {
  ct::LocalHistory local;
  StoreRig rig;
  rig.Put(Encoded(InFlight()));
  const av::Value head = ct::Must("local-record", local.pending);
  auto next_for = [&](json::Value transaction) {
    return ct::Must("local-record", ct::Set(local.pending, {{"revision", ct::Num(3)},
                                                            {"transactionId", transaction},
                                                            {"serverRevision", ct::Num(2)},
                                                            {"serverRecordDigestBase64",
                                                             json::Value(ct::kPendingRecordDigest64)},
                                                            {"policyRevision", ct::Num(10)}}));
  };
  auto exchange_for = [&](const av::Value& next, json::Value transaction) {
    return ct::Must("local-exchange",
                    ct::Set(ct::With(ct::kExchangeJSON, "receipt", json::Value()),
                            {{"operation", json::Value("supersede")},
                             {"transactionId", transaction},
                             {"request/value/operation", json::Value("supersede")},
                             {"request/value/transactionId", transaction},
                             {"request/value/requestId", ct::Id16(12)},
                             {"request/value/expectedRevision", ct::Num(2)},
                             {"request/value/expectedRecordDigestBase64", json::Value(ct::kPendingRecordDigest64)},
                             {"request/value/localRecordDigestBase64",
                              json::Value(ct::DigestText(av::LocalRecordDigest(next)))},
                             {"request/value/policyRevision", ct::Num(10)}}));
  };
  const av::Value next = next_for(ct::Id16(9));
  const av::Value exchange = exchange_for(next, ct::Id16(9));

  auto unlatched = rig.store->BeginRepair(head, next, exchange, 3, 10, kPolicyDigest, crypto::Sha256Digest{});
  ASSERT_FALSE(unlatched);
  EXPECT_TRUE(unlatched.error().SameAs(ErrRepairEvidenceChanged())) << "no latch";
  ASSERT_TRUE(rig.store->LatchRepair("policy-changed"));
  auto token = rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest);
  ASSERT_TRUE(token);
  crypto::Sha256Digest wrong = *token;
  wrong[0] ^= std::byte{1};
  auto mismatch = rig.store->BeginRepair(head, next, exchange, 3, 10, kPolicyDigest, wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_TRUE(mismatch.error().SameAs(ErrRepairEvidenceChanged()));
  // A next record reusing the head's transaction.
  const json::Value reused = json::Value(std::string(*ct::Must("local-record", local.pending).Signed("transactionId")->if_string()));
  auto again = rig.store->BeginRepair(head, next_for(reused), exchange_for(next_for(reused), reused), 3, 10,
                                      kPolicyDigest, *token);
  EXPECT_TRUE(IsConflict(again));

  auto began = rig.store->BeginRepair(head, next, exchange, 3, 10, kPolicyDigest, *token);
  ASSERT_TRUE(began) << began.error().Text();
  const stateObject s = Read(rig);
  EXPECT_FALSE(s.Repair);
  EXPECT_EQ(s.History.back(), Stored(next.Encode()));
  EXPECT_EQ(s.Exchange, Stored(exchange.Encode()));
  EXPECT_EQ(s.OriginalRequestDigest,
            requestDetails(decodeExchangeCanonical(exchange.Encode())->view)->digest);
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedPending));
  auto second = rig.store->BeginRepair(head, next, exchange, 3, 10, kPolicyDigest, *token);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrRepairEvidenceChanged()));
}

// A repair of a completed activation whose window is full: the new record enters, the oldest
// leaves, and the mark's maxima follow the window.
TEST(RepairLatch, BeginRepairOnAFullWindowDropsTheOldestRecord) {
  ct::ServerHistory server;
  StoreRig rig;
  const stateObject completed = CompletedState();
  rig.Put(Encoded(completed));
  ASSERT_TRUE(rig.store->LatchRepair("policy-changed"));
  const av::Value head = ct::Must("local-record", AsText(*decodeStoredBytes(completed.History.back())));
  const std::string mirror_digest = ct::DigestText(av::ServerRecordDigest(ct::Must("server-record", server.acknowledged)));
  const av::Value next = ct::Must("local-record", ct::Set(head.Encode(), {{"revision", ct::Num(6)},
                                                                          {"state", json::Value("pending")},
                                                                          {"transactionId", ct::Id16(9)},
                                                                          {"policyRevision", ct::Num(10)}}));
  const av::Value exchange = ct::Must(
      "local-exchange",
      ct::Set(ct::With(ct::kExchangeJSON, "receipt", json::Value()),
              {{"operation", json::Value("supersede")},
               {"transactionId", ct::Id16(9)},
               {"request/value/operation", json::Value("supersede")},
               {"request/value/transactionId", ct::Id16(9)},
               {"request/value/expectedRevision", ct::Num(5)},
               {"request/value/expectedRecordDigestBase64", json::Value(mirror_digest)},
               {"request/value/localRecordDigestBase64", json::Value(ct::DigestText(av::LocalRecordDigest(next)))},
               {"request/value/policyRevision", ct::Num(10)}}));
  auto token = rig.store->RepairConfirmToken("policy-changed", 3, 10, kPolicyDigest);
  ASSERT_TRUE(token) << token.error().Text();
  auto began = rig.store->BeginRepair(head, next, exchange, 3, 10, kPolicyDigest, *token);
  ASSERT_TRUE(began) << began.error().Text();
  const stateObject after = Read(rig);
  ASSERT_EQ(after.History.size(), kMaxHistory);
  EXPECT_EQ(after.History.front(), completed.History[1]);
  EXPECT_EQ(after.History.back(), Stored(next.Encode()));
  EXPECT_FALSE(after.Repair);
  EXPECT_TRUE(after.HighWater.EverActivated);  // kept though the head is pending again
  EXPECT_EQ(after.HighWater.ServerRevision, 5u);
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedPending));
}

TEST(ServerMirror, AReceiptAdvancesTheMirrorAndARepeatWritesNothing) {
  StoreRig rig;
  ct::ServerHistory server;
  stateObject fresh = NeverState();
  fresh.Server = Mirror(server.never, false, false, ct::kReceiptGeneration - 1);
  rig.Put(Encoded(fresh));
  const av::Value receipt = ct::Must("message", ct::kReceiptJSON);
  auto first = rig.store->ObserveServerReceipt(receipt, ct::GoldenSnapshot());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(first->observation);
  EXPECT_EQ(first->checkpoint.Head.Kind, "available");
  EXPECT_EQ(first->checkpoint.HighWater.Digest, ct::kPendingRecordDigest64);
  EXPECT_EQ(Read(rig).Server->Record, Stored(server.pending));
  EXPECT_EQ(rig.probe->swaps.load(), 1);
  auto again = rig.store->ObserveServerReceipt(receipt, ct::GoldenSnapshot());
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_FALSE(again->observation);
  EXPECT_EQ(rig.probe->swaps.load(), 1);

  // A quarantined mirror answers every receipt with the stored checkpoint, writing nothing.
  ASSERT_TRUE(rig.store->QuarantineServer("server-contradiction"));
  const int swaps = rig.probe->swaps.load();
  auto regressed = rig.store->ObserveServerReceipt(receipt, ct::GoldenSnapshot());
  ASSERT_TRUE(regressed);
  ASSERT_TRUE(regressed->observation);
  EXPECT_EQ(regressed->observation->Text(), "server-observation-regressed: hostactivation: server mirror quarantined");
  EXPECT_EQ(regressed->checkpoint.HighWater.Status, "quarantined");
  EXPECT_EQ(rig.probe->swaps.load(), swaps);

  StoreRig empty;
  EXPECT_TRUE(Fails(empty.store->ObserveServerReceipt(receipt, ct::GoldenSnapshot()), ErrActivationStateConflict()));
  av::ReceiptSnapshot wrong = ct::GoldenSnapshot();
  wrong.observationGeneration += 1;
  empty.probe->fail_lock = true;
  auto unproven = empty.store->ObserveServerReceipt(receipt, wrong);
  ASSERT_FALSE(unproven);
  EXPECT_NE(unproven.error().Text(), "probe: lock failed");  // refused before the lock
}

// A receipt carrying `record`, observed at `generation`, with the evidence that proves it.
std::pair<av::Value, av::ReceiptSnapshot> ReceiptOf(const std::string& record, std::uint64_t generation) {
  const std::string digest = ct::DigestText(av::ServerRecordDigest(ct::Must("server-record", record)));
  const av::Value receipt = ct::Must("message", ct::Set(std::string(ct::kReceiptJSON),
                                                         {{"value/record", ct::Parse(record)},
                                                          {"value/recordDigestBase64", json::Value(digest)},
                                                          {"value/outcome", json::Value("acknowledged")},
                                                          {"value/observationGeneration", ct::Num(generation)}}));
  av::ReceiptSnapshot s = ct::GoldenSnapshot();
  s.observationGeneration = generation;
  s.recordDigest = digest;
  s.digest = av::B64(crypto::Sha256(*av::ReceiptBytes(receipt)));
  s.rawDigest = av::B64(crypto::Sha256(AsBytes(receipt.Encode())));
  return {receipt, s};
}

TEST(ServerMirror, AnAcknowledgmentIsVerifiedAgainstTheStoredAckRequest) {
  ct::ServerHistory server;
  const auto [receipt, evidence] = ReceiptOf(server.acknowledged, 10);
  // The stored ack request is the one the acknowledgment names: the mirror advances, no latch.
  {
    StoreRig rig;
    stateObject s = ActivatedState("ack");
    s.Exchange = Stored(ct::Set(ct::With(ct::kExchangeJSON, "receipt", json::Value()),
                                {{"operation", json::Value("ack")}, {"request", ct::Parse(server.ack_request)}}));
    rig.Put(Encoded(s));
    auto seen = rig.store->ObserveServerReceipt(receipt, evidence);
    ASSERT_TRUE(seen) << seen.error().Text();
    EXPECT_FALSE(seen->observation) << seen->observation->Text();
    const stateObject after = Read(rig);
    EXPECT_FALSE(after.Repair);
    EXPECT_EQ(after.Server->Record, Stored(server.acknowledged));
    EXPECT_EQ(after.Server->HighWater.Status, "current");
  }
  // Another stored request: the record is kept, a latch is on disk before the answer.
  {
    StoreRig rig;
    rig.Put(Encoded(ActivatedState("ack")));
    auto seen = rig.store->ObserveServerReceipt(receipt, evidence);
    ASSERT_TRUE(seen) << seen.error().Text();
    ASSERT_TRUE(seen->observation);
    EXPECT_EQ(seen->observation->Text(), "server-ack-unverifiable: hostactivation: repair latched");
    EXPECT_TRUE(Is(*seen->observation, ErrRepairLatched()));
    const stateObject after = Read(rig);
    ASSERT_TRUE(after.Repair);
    EXPECT_EQ(after.Repair->Cause, "ack-unverifiable");
    EXPECT_EQ(after.Server->Record, Stored(server.acknowledged));
    EXPECT_EQ(int(rig.store->Observe()), int(kObservedUntrusted));
  }
}

// A receipt of another record under the revision the mirror holds contradicts it: the mark is
// quarantined on disk with the stored record kept, and the caller hears of it after.
TEST(ServerMirror, AContradictingReceiptQuarantinesTheMirror) {
  ct::ServerHistory server;
  StoreRig rig;
  stateObject s = InFlight();
  s.Server = Mirror(ct::With(server.pending, "clockUncertaintySeconds", ct::Num(3)), true, false,
                    ct::kReceiptGeneration - 1);
  // The head names the mirrored record.
  s.Exchange.reset();
  s.OriginalRequestDigest.reset();
  rig.Put(Encoded(s));
  auto seen = rig.store->ObserveServerReceipt(ct::Must("message", ct::kReceiptJSON), ct::GoldenSnapshot());
  ASSERT_TRUE(seen) << seen.error().Text();
  ASSERT_TRUE(seen->observation);
  EXPECT_EQ(seen->observation->Text(), "server-observation-regressed: hostactivation: server mirror quarantined");
  const stateObject after = Read(rig);
  EXPECT_EQ(after.Server->HighWater.Status, "quarantined");
  EXPECT_EQ(after.Server->QuarantineCause, "server-contradiction");
  EXPECT_EQ(after.Server->Record, s.Server->Record);
  EXPECT_EQ(int(rig.store->Observe()), int(kObservedUntrusted));
}

}  // namespace
}  // namespace kiv::p2p::hostactivation
