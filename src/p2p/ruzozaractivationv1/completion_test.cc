#include "p2p/ruzozaractivationv1/completion.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract_testing.h"
#include "p2p/ruzozaractivationv1/recovery.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using namespace testing;  // NOLINT: the golden constants and the document edits

// The local mark naming a local record, observed last at its own revision.
HighWater LocalMarkOf(const Value& record, bool ever_activated) {
  return MarkOf(record, mustNumFromValue(record, "revision"), true, ever_activated);
}

Observation LocalHeadOf(const HighWater& m) {
  return Observation{"available", m.Source, m.Digest, m.Observed, m.RecordRevision};
}

// The archived exchange of a request, still open.
std::string OpenExchange(const std::string& request, std::string_view operation) {
  std::string e = With(kExchangeJSON, "request", Parse(request));
  e = With(e, "operation", json::Value(operation));
  return Must("local-exchange", With(e, "receipt", json::Value())).Encode();
}

// The text with its top-level members in reverse order.
std::string Reversed(const std::string& text) {
  json::Value doc = Parse(text);
  std::reverse(doc.if_object()->begin(), doc.if_object()->end());
  return Text(doc);
}

BoundRequestState StateFor(const std::string& exchange) {
  BoundRequestState s;
  s.record = Must("local-record", kLocalRecordJSON);
  s.exchange = exchange;
  s.highWater = LocalMarkOf(s.record, false);
  s.anchor = AnchorOf(s.highWater);
  s.head = LocalHeadOf(s.highWater);
  return s;
}

TEST(ActivationCompletion, BoundRequestRows) {
  const std::string request(kRequestJSON);
  const std::string open = OpenExchange(request, "begin");
  const std::string other_id = Must("message", With(request, "value/requestId", Id16(9))).Encode();
  const std::string other_local = Must("message", With(request, "value/localRecordDigestBase64", Digest32(9))).Encode();
  const std::string ack = Must("message", With(request, "value/operation", json::Value("ack"))).Encode();
  BoundRequestState never_head = StateFor(open);
  never_head.record = Must("local-record", LocalHistory().never);
  struct Row {
    std::string name;
    std::string request;
    BoundRequestState state;
    std::string want;
  };
  const Row rows[] = {
      {"archived open request", request, StateFor(open), "ok"},
      {"members in another order", Reversed(request), StateFor(open), "order:REQ_BYTES"},
      {"white space", " " + request, StateFor(open), "order:REQ_BYTES"},
      {"a read", Must("message", With(With(With(With(With(With(With(With(request, "value/operation",
                                                                               json::Value("read")),
                                                                          "value/transactionId", json::Value()),
                                                                     "value/expectedRevision", json::Value()),
                                                                "value/expectedRecordDigestBase64", json::Value()),
                                                           "value/localRecordDigestBase64", json::Value()),
                                                      "value/associationGeneration", json::Value()),
                                                 "value/policyRevision", json::Value()),
                                            "value/policyStateDigestBase64", json::Value()))
                      .Encode(),
       StateFor(open), "order:REQ_BYTES"},
      {"head in state never", request, never_head, "order:LOCAL_READBACK"},
      {"exchange already answered", request, StateFor(std::string(kExchangeJSON)), "order:ARCHIVE"},
      {"exchange not canonical", request, StateFor(open + " "), "order:ARCHIVE"},
      {"other bytes than the archived ones", other_id, StateFor(open), "order:ARCHIVE_EXACT"},
      {"request of another local record", other_local, StateFor(OpenExchange(other_local, "begin")),
       "order:REQ_ASSOC"},
      {"ack at a pending head", ack, StateFor(OpenExchange(ack, "ack")), "order:OP_AT_HEAD"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(ValidateBoundRequestCompletion(row.request, row.state)), row.want) << row.name;
  }
  auto bound = ValidateBoundRequestCompletion(request, StateFor(open));
  ASSERT_TRUE(bound);
  EXPECT_TRUE(bound->bound);
  EXPECT_EQ(bound->request, request);
  EXPECT_EQ(B64(bound->requestDigest), kRequestDigest64);
  EXPECT_EQ(B64(bound->localRecordDigest), kLocalRecordDigest64);
}

TEST(ActivationCompletion, ReceiptRows) {
  const Value receipt = Must("message", kReceiptJSON);
  const Value pending = Must("server-record", kPendingRecordJSON);
  const HighWater mark = MarkOf(pending, kReceiptGeneration, true, false);
  const Observation head = Of(pending, kReceiptGeneration);
  ReceiptSnapshot other_generation = GoldenSnapshot();
  other_generation.observationGeneration = 5;
  ReceiptSnapshot other_raw = GoldenSnapshot();
  other_raw.rawDigest = std::string(kRequestDigest64);
  struct Row {
    std::string name;
    Value receipt;
    ReceiptSnapshot snapshot;
    Value record;
    Observation head;
    std::string want;
  };
  const Row rows[] = {
      {"completing receipt", receipt, GoldenSnapshot(), pending, head, "ok"},
      {"not a receipt", Must("message", kRequestJSON), GoldenSnapshot(), pending, head, "order:COMPLETION_KIND"},
      {"record of the other side", receipt, GoldenSnapshot(), Must("local-record", kLocalRecordJSON), head,
       "order:COMPLETION_KIND"},
      {"mark not current under the head", receipt, GoldenSnapshot(), pending, Of(pending, 3),
       "high-water:NOT_CURRENT"},
      {"snapshot of another generation", receipt, other_generation, pending, head, "order:COMPLETION_OBSERVATION"},
      {"snapshot of other bytes", receipt, other_raw, pending, head, "order:COMPLETION_OBSERVATION"},
      {"record one revision behind", receipt, GoldenSnapshot(), Must("server-record", kNeverRecordJSON), head,
       "order:COMPLETION_READBACK"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(CodeOf(ValidateReceiptCompletion(row.receipt, row.snapshot, row.record, mark, AnchorOf(mark), row.head)),
              row.want)
        << row.name;
  }
  auto done = ValidateReceiptCompletion(receipt, GoldenSnapshot(), pending, mark, AnchorOf(mark), head);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->valid);
  EXPECT_EQ(B64(done->receiptDigest), kReceiptDigest64);
  EXPECT_EQ(B64(done->rawDigest), kReceiptRawDigest64);
  EXPECT_EQ(B64(done->recordDigest), kPendingRecordDigest64);
  // The checkpoint digest is SHA-256 of the checkpoint text, not of the mark's JSON.
  EXPECT_EQ(done->checkpointDigest, crypto::Sha256(AsBytes(HighWaterCheckpointDigest(mark))));
  EXPECT_EQ(done->anchor, AnchorOf(mark));
}

// ---- Recovery classification ----------------------------------------------------------------------

// A valid read completion of a server record, under an anchor.
ReceiptCompletion ReadOf(const Value& record, const HighWaterAnchor& anchor) {
  ReceiptCompletion c;
  c.recordDigest = *ServerRecordDigest(record);
  c.operation = "read";
  c.anchor = anchor;
  c.valid = true;
  return c;
}

TEST(ActivationRecovery, ClassificationTable) {
  const ServerHistory s;
  const LocalHistory l;
  auto server = [](std::initializer_list<std::string> texts) {
    std::vector<Value> out;
    for (const std::string& t : texts) out.push_back(Must("server-record", t));
    return out;
  };
  auto local = [](std::initializer_list<std::string> texts) {
    std::vector<Value> out;
    for (const std::string& t : texts) out.push_back(Must("local-record", t));
    return out;
  };
  const Value ack = Must("message", s.ack_request);
  const HighWaterAnchor anchor{kSource, std::string(kNeverMarkCheckpoint), 3};
  const std::string local_activated = Set(l.activated, {{"revision", Num(3)}, {"serverRevision", Num(4)}});
  struct Row {
    std::string name;
    std::vector<Value> local, server;
    const Value* ack;
    ReceiptCompletion read;
    std::string want;
  };
  auto read = [&](const std::vector<Value>& h) { return ReadOf(h.back(), anchor); };
  const std::vector<Value> at_never = server({s.never});
  const std::vector<Value> at_pending = server({s.never, s.pending});
  const std::vector<Value> at_activated = server({s.never, s.pending, s.refreshed, s.activated});
  const std::vector<Value> at_acknowledged = server({s.never, s.pending, s.refreshed, s.activated, s.acknowledged});
  ReceiptCompletion begin_read = read(at_never);
  begin_read.operation = "begin";
  ReceiptCompletion other_anchor = read(at_never);
  other_anchor.anchor.Revision = 4;
  ReceiptCompletion invalid = read(at_never);
  invalid.valid = false;
  const Row rows[] = {
      {"begin lost", local({l.never, l.pending}), at_never, nullptr, read(at_never), "RetryBegin"},
      {"begin lost, local names another record", local({l.never, Set(l.pending, {{"serverRevision", Num(2)}})}),
       at_never, nullptr, read(at_never), "RefuseProtectedRepair"},
      {"nothing begun", local({l.never}), at_never, nullptr, read(at_never), "RefuseProtectedRepair"},
      {"begun, not committed", local({l.never, l.pending}), at_pending, nullptr, read(at_pending), "ContinueCommit"},
      {"pending under another transaction", local({l.never, Set(l.pending, {{"transactionId", Id16(9)}})}),
       at_pending, nullptr, read(at_pending), "RefuseProtectedRepair"},
      {"committed, not stored", local({l.never, l.pending}), at_activated, nullptr, read(at_activated),
       "PersistLocalActivatedThenAck"},
      {"activated, not acknowledged", local({l.never, l.pending, local_activated}), at_activated, nullptr,
       read(at_activated), "RetryAck"},
      {"acknowledged with the request", local({l.never, l.pending, local_activated}), at_acknowledged, &ack,
       read(at_acknowledged), "RevalidateStartup"},
      {"acknowledged without the request", local({l.never, l.pending, local_activated}), at_acknowledged, nullptr,
       read(at_acknowledged), "RefuseProtectedRepair"},
      {"completion of a begin", local({l.never, l.pending}), at_never, nullptr, begin_read, "RefuseProtectedRepair"},
      {"completion under another anchor", local({l.never, l.pending}), at_never, nullptr, other_anchor,
       "RefuseProtectedRepair"},
      {"no valid completion", local({l.never, l.pending}), at_never, nullptr, invalid, "RefuseProtectedRepair"},
      {"completion of another record", local({l.never, l.pending}), at_pending, nullptr, read(at_never),
       "RefuseProtectedRepair"},
      {"broken local history", local({l.never, l.refreshed}), at_pending, nullptr, read(at_pending),
       "RefuseProtectedRepair"},
      {"broken server history", local({l.never, l.pending}), server({s.never, s.refreshed}), nullptr,
       read(server({s.refreshed})), "RefuseProtectedRepair"},
      {"empty local history", {}, at_never, nullptr, read(at_never), "RefuseProtectedRepair"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(ClassifyRecoveryFromHistory(row.local, row.server, row.ack, row.read, anchor), row.want) << row.name;
  }
}

TEST(ActivationRecovery, TransactionSegment) {
  const ServerHistory s;
  std::vector<Value> h = {Must("server-record", s.never), Must("server-record", s.pending),
                          Must("server-record", s.refreshed), Must("server-record", s.activated)};
  EXPECT_EQ(currentTransactionSegment(h).size(), 3u);
  h.push_back(Must("server-record", s.superseded));
  ASSERT_EQ(currentTransactionSegment(h).size(), 1u);
  EXPECT_EQ(currentTransactionSegment(h)[0].Encode(), s.superseded);
  EXPECT_EQ(currentTransactionSegment({h.data(), 1}).size(), 1u);  // records without one are alike
  EXPECT_TRUE(currentTransactionSegment({}).empty());
}

// ---- The activation projection --------------------------------------------------------------------

class ActivationProjection : public ::testing::Test {
 protected:
  void SetUp() override {
    acknowledged_ = Must("server-record", s_.acknowledged);
    const std::string ack_digest = DigestText(ServerRecordDigest(acknowledged_));
    pending_local_ = Must("local-record", l_.pending);
    activated_local_text_ = Set(l_.pending, {{"revision", Num(3)},
                                             {"state", json::Value("activated")},
                                             {"serverRevision", Num(5)},
                                             {"serverRecordDigestBase64", json::Value(ack_digest)}});
    ack_ = Must("message", s_.ack_request);
    v_ = Build(kReceiptIssuedAt, kReceiptIssuedAt + 30, "observed", activated_local_text_, true);
  }

  // A projection input for a read receipt of the acknowledged record and the local record.
  ValidatedActivation Build(std::uint64_t issued, std::uint64_t expires, std::string_view outcome,
                            const std::string& local_text, bool two_local_records) {
    std::string r = With(kReceiptJSON, "value/record", Parse(s_.acknowledged));
    r = Set(r, {{"value/recordDigestBase64", json::Value(DigestText(ServerRecordDigest(acknowledged_)))},
                {"value/outcome", json::Value(outcome)},
                {"value/observationGeneration", Num(9)},
                {"value/issuedAt", Num(issued)},
                {"value/expiresAt", Num(expires)}});
    ValidatedActivation v;
    v.ReadReceipt = Must("message", r);
    snapshot_ = ReceiptSnapshot{};
    snapshot_.observationSource = kSource;
    snapshot_.observationGeneration = 9;
    snapshot_.hasObservation = true;
    snapshot_.digest = B64(crypto::Sha256(*ReceiptBytes(v.ReadReceipt)));
    snapshot_.rawDigest = B64(crypto::Sha256(AsBytes(v.ReadReceipt.Encode())));
    snapshot_.recordDigest = DigestText(ServerRecordDigest(acknowledged_));
    snapshot_.outcome = std::string(outcome);
    snapshot_.expiresAt = expires;
    v.ReadSnapshot = &snapshot_;
    const Value local = Must("local-record", local_text);
    v.ServerRecords = {acknowledged_};
    v.LocalRecords = two_local_records ? std::vector<Value>{pending_local_, local} : std::vector<Value>{local};
    v.ServerHighWater = MarkOf(acknowledged_, 9, true, true);
    v.ServerAnchor = AnchorOf(v.ServerHighWater);
    v.ServerHead = Of(acknowledged_, 9);
    v.LocalHighWater = LocalMarkOf(local, true);
    v.LocalAnchor = AnchorOf(v.LocalHighWater);
    v.LocalHead = LocalHeadOf(v.LocalHighWater);
    v.AckRequest = &ack_;
    v.Now = issued;
    return v;
  }

  ServerHistory s_;
  LocalHistory l_;
  Value acknowledged_, pending_local_, ack_;
  std::string activated_local_text_;
  ReceiptSnapshot snapshot_;
  ValidatedActivation v_;
};

TEST_F(ActivationProjection, ConsistentActivation) {
  EXPECT_EQ(ProjectValidatedActivation(v_), "ActivatedConsistent");
  ValidatedActivation late = v_;
  late.Now = kReceiptIssuedAt + 29;
  EXPECT_EQ(ProjectValidatedActivation(late), "ActivatedConsistent");
}

TEST_F(ActivationProjection, RefusalRows) {
  struct Row {
    std::string name;
    std::function<void(ValidatedActivation&)> change;
    std::string want;
  };
  const Row rows[] = {
      {"now at expiresAt", [](ValidatedActivation& v) { v.Now = kReceiptIssuedAt + 30; }, "UnknownRefuse"},
      {"now before issuedAt", [](ValidatedActivation& v) { v.Now = kReceiptIssuedAt - 1; }, "UnknownRefuse"},
      {"now 0", [](ValidatedActivation& v) { v.Now = 0; }, "UnknownRefuse"},
      {"no snapshot", [](ValidatedActivation& v) { v.ReadSnapshot = nullptr; }, "UnknownRefuse"},
      {"head of another generation", [](ValidatedActivation& v) { v.ServerHead.Generation = 8; }, "UnknownRefuse"},
      {"stale server anchor", [](ValidatedActivation& v) { v.ServerAnchor.Revision = 2; }, "UnknownRefuse"},
      {"stale local anchor", [](ValidatedActivation& v) { v.LocalAnchor.Digest = v.ServerAnchor.Digest; },
       "UnknownRefuse"},
      {"marks of two deployments",
       [](ValidatedActivation& v) {
         v.LocalHighWater.Deployment = kSource;
         v.LocalAnchor = AnchorOf(v.LocalHighWater);
       },
       "UnknownRefuse"},
      {"no server records", [](ValidatedActivation& v) { v.ServerRecords.clear(); }, "UnknownRefuse"},
      {"retired local mark",
       [](ValidatedActivation& v) {
         v.LocalHighWater.Status = "retired";
         v.LocalHighWater.Retired = v.LocalHighWater.Observed;
         v.LocalAnchor = AnchorOf(v.LocalHighWater);
       },
       "UnknownRefuse"},
  };
  for (const Row& row : rows) {
    ValidatedActivation v = v_;
    row.change(v);
    EXPECT_EQ(ProjectValidatedActivation(v), row.want) << row.name;
  }
}

TEST_F(ActivationProjection, ReceiptWindowAndOutcome) {
  EXPECT_EQ(ProjectValidatedActivation(Build(kReceiptIssuedAt, kReceiptIssuedAt + 31, "observed",
                                             activated_local_text_, true)),
            "UnknownRefuse");
  EXPECT_EQ(ProjectValidatedActivation(Build(kReceiptIssuedAt, kReceiptIssuedAt + 30, "acknowledged",
                                             activated_local_text_, true)),
            "UnknownRefuse");
}

TEST_F(ActivationProjection, DisagreeingRecordsAreOnlyPending) {
  // Both marks activated, but the records differ in their policy revision.
  ValidatedActivation v = Build(kReceiptIssuedAt, kReceiptIssuedAt + 30, "observed",
                                Set(activated_local_text_, {{"policyRevision", Num(10)}}), false);
  EXPECT_EQ(ProjectValidatedActivation(v), "FencedPending");
  v.ServerHighWater.EverActivated = v.ServerHighWater.EverPending = false;
  v.LocalHighWater.EverActivated = v.LocalHighWater.EverPending = false;
  v.ServerAnchor = AnchorOf(v.ServerHighWater);
  v.LocalAnchor = AnchorOf(v.LocalHighWater);
  EXPECT_EQ(ProjectValidatedActivation(v), "NeverProvisioned");
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
