#include "p2p/ruzozaractivationv1/highwater.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using namespace testing;  // NOLINT: the golden constants and the document edits

const std::string kForeign = encoding::Base64UrlEncode(Bytes(16, std::byte{9}));
const std::string kDigestA = encoding::Base64UrlEncode(Bytes(32, std::byte{0xA}));
const std::string kDigestB = encoding::Base64UrlEncode(Bytes(32, std::byte{0xB}));

// A current server mark at record revision 2, observed last at generation 10.
HighWater Current() {
  HighWater m;
  m.Side = "server";
  m.Source = kSource;
  m.Status = "current";
  m.Digest = kDigestA;
  m.Host = std::string(kHostID);
  m.KeyDigest = std::string(kKeyDigest);
  m.Deployment = encoding::Base64UrlEncode(Bytes(16, std::byte{3}));
  m.Revision = 5;
  m.RecordRevision = 2;
  m.Fence = 1;
  m.Writer = 7;
  m.Accepted = 10;
  m.Retired = 4;
  m.Observed = 10;
  m.EverPending = true;
  return m;
}

HighWater Retired() {
  HighWater m = Current();
  m.Status = "retired";
  m.Accepted = 8;
  m.Retired = 10;
  return m;
}

HighWater Quarantined() {
  HighWater m = Retired();
  m.Status = "quarantined";
  return m;
}

HighWater AtRevision(HighWater m, std::uint64_t revision) {
  m.Revision = revision;
  return m;
}

Observation Available(std::uint64_t generation, std::uint64_t record_revision, const std::string& digest) {
  return Observation{"available", kSource, digest, generation, record_revision};
}

struct AdvanceRow {
  std::string name;
  HighWater mark;
  Observation o;
  std::string code;  // "ok" or the error
  std::string status;
  std::string result;
  std::uint64_t revision;
  std::uint64_t observed;
};

TEST(ActivationHighWater, AdvanceTable) {
  const AdvanceRow rows[] = {
      {"newer generation, same record", Current(), Available(11, 2, kDigestA), "ok", "current", "CandidateCurrent", 6,
       11},
      {"newer generation, next record", Current(), Available(11, 3, kDigestB), "ok", "current", "CandidateCurrent", 6,
       11},
      {"same generation, same record", Current(), Available(10, 2, kDigestA), "ok", "current", "CandidateCurrent", 5,
       10},
      {"same generation, next record", Current(), Available(10, 3, kDigestB), "high-water:RETIRED_OBSERVATION",
       "current", "NotCurrent", 5, 10},
      {"two records ahead", Current(), Available(11, 4, kDigestB), "ok", "quarantined", "NotCurrent", 6, 11},
      {"same revision, another digest", Current(), Available(11, 2, kDigestB), "ok", "quarantined", "NotCurrent", 6,
       11},
      {"record going back", Current(), Available(11, 1, kDigestB), "ok", "quarantined", "NotCurrent", 6, 11},
      {"older generation", Current(), Available(9, 2, kDigestA), "ok", "quarantined", "NotCurrent", 6, 10},
      {"foreign source keeps Observed", Current(), Observation{"available", kForeign, kDigestA, 12, 2}, "ok",
       "quarantined", "NotCurrent", 6, 10},
      {"available without a source", Current(), Observation{"available", "", kDigestA, 11, 2}, "ok", "quarantined",
       "NotCurrent", 6, 10},
      {"malformed digest", Current(), Available(11, 2, "AAAA"), "ok", "quarantined", "NotCurrent", 6, 11},
      {"untrusted retires whatever its generation", Current(), Observation{"untrusted", "", "", 1, 0}, "ok",
       "retired", "NotCurrent", 6, 10},
      {"unavailable, newer generation", Current(), Observation{"unavailable", kSource, "", 12, 0}, "ok", "retired",
       "NotCurrent", 6, 12},
      {"unavailable without a source", Current(), Observation{"unavailable", "", "", 12, 0}, "ok", "retired",
       "NotCurrent", 6, 12},
      {"unavailable, same generation while current", Current(), Observation{"unavailable", kSource, "", 10, 0}, "ok",
       "quarantined", "NotCurrent", 6, 10},
      {"retired: untrusted raises nothing", Retired(), Observation{"untrusted", kSource, "", 10, 0}, "ok", "retired",
       "NotCurrent", 5, 10},
      {"retired: unavailable, same generation", Retired(), Observation{"unavailable", kSource, "", 10, 0}, "ok",
       "retired", "NotCurrent", 5, 10},
      {"retired: available, same generation", Retired(), Available(10, 2, kDigestA),
       "high-water:RETIRED_OBSERVATION", "retired", "NotCurrent", 5, 10},
      {"retired: revived by the same record", Retired(), Available(11, 2, kDigestA), "ok", "current",
       "CandidateCurrent", 6, 11},
      {"quarantined stays", Quarantined(), Available(11, 2, kDigestA), "ok", "quarantined", "NotCurrent", 5, 10},
      {"invalid mark", AtRevision(Current(), 0), Available(11, 2, kDigestA), "high-water:ABSENT", "current",
       "NotCurrent", 0, 10},
      // One bound for validity and change: a mark at 2^53 - 2 is valid but cannot change again.
      {"at the last revision", AtRevision(Current(), kMaxHighWaterRevision), Available(11, 2, kDigestA),
       "high-water:OVERFLOW", "current", "NotCurrent", kMaxHighWaterRevision, 10},
      {"quarantine at the last revision", AtRevision(Current(), kMaxHighWaterRevision), Available(9, 2, kDigestA),
       "high-water:OVERFLOW", "current", "NotCurrent", kMaxHighWaterRevision, 10},
      {"past the last revision", AtRevision(Current(), kMaxHighWaterRevision + 1), Available(11, 2, kDigestA),
       "high-water:ABSENT", "current", "NotCurrent", kMaxHighWaterRevision + 1, 10},
  };
  for (const AdvanceRow& row : rows) {
    HighWaterAdvance a = AdvanceHighWater(row.o, row.mark);
    EXPECT_EQ(CodeOf(a.status), row.code) << row.name;
    EXPECT_EQ(a.mark.Status, row.status) << row.name;
    EXPECT_EQ(a.result, row.result) << row.name;
    EXPECT_EQ(a.mark.Revision, row.revision) << row.name;
    EXPECT_EQ(a.mark.Observed, row.observed) << row.name;
    if (a.mark.Status != "current" && row.mark.Status != a.mark.Status) {
      EXPECT_EQ(a.mark.Retired, a.mark.Observed) << row.name;
    }
    if (!a.status || row.mark.Status == "quarantined") {
      EXPECT_EQ(a.mark, row.mark) << row.name;
    } else {
      EXPECT_TRUE(validHighWaterState(a.mark)) << row.name;
    }
  }
  // A step to the next record takes its revision and digest.
  HighWaterAdvance next = AdvanceHighWater(Available(11, 3, kDigestB), Current());
  EXPECT_EQ(next.mark.RecordRevision, 3u);
  EXPECT_EQ(next.mark.Digest, kDigestB);
  EXPECT_EQ(next.mark.Accepted, 11u);
}

TEST(ActivationHighWater, QuarantineMovesObservedOnlyForItsOwnSource) {
  HighWaterChange own = QuarantineHighWater(Available(15, 2, kDigestA), Current());
  ASSERT_TRUE(own.status);
  EXPECT_EQ(own.mark.Observed, 15u);
  EXPECT_EQ(own.mark.Retired, 15u);
  EXPECT_EQ(own.mark.Accepted, 10u);
  HighWaterChange foreign = QuarantineHighWater(Observation{"available", kForeign, kDigestA, 15, 2}, Current());
  EXPECT_EQ(foreign.mark.Observed, 10u);
  EXPECT_EQ(foreign.mark.Retired, 10u);
  // Already quarantined: the very same mark, so its anchor stays valid.
  HighWaterChange again = QuarantineHighWater(Available(20, 2, kDigestA), own.mark);
  EXPECT_EQ(again.mark, own.mark);
  EXPECT_EQ(CodeOf(QuarantineHighWater(Available(20, 2, kDigestA), HighWater{}).status), "high-water:ABSENT");
}

TEST(ActivationHighWater, CheckpointDigestCoversEveryField) {
  const HighWater base = Current();
  const std::string digest = HighWaterCheckpointDigest(base);
  EXPECT_EQ(digest.size(), 43u);
  const std::vector<std::function<void(HighWater&)>> changes = {
      [](HighWater& m) { m.Side = "local"; },       [](HighWater& m) { m.Source = kForeign; },
      [](HighWater& m) { m.Status = "retired"; },   [](HighWater& m) { m.Digest = kDigestB; },
      [](HighWater& m) { m.Host[0] = '1'; },        [](HighWater& m) { m.KeyDigest = kDigestB; },
      [](HighWater& m) { m.Deployment = kSource; }, [](HighWater& m) { m.Installation = kSource; },
      [](HighWater& m) { m.ServerDigest = kDigestB; }, [](HighWater& m) { ++m.Revision; },
      [](HighWater& m) { ++m.RecordRevision; },     [](HighWater& m) { ++m.ServerRevision; },
      [](HighWater& m) { ++m.Fence; },              [](HighWater& m) { ++m.Writer; },
      [](HighWater& m) { ++m.Accepted; },           [](HighWater& m) { ++m.Retired; },
      [](HighWater& m) { ++m.Observed; },           [](HighWater& m) { m.EverPending = false; },
      [](HighWater& m) { m.EverActivated = true; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    HighWater m = base;
    changes[i](m);
    EXPECT_NE(HighWaterCheckpointDigest(m), digest) << "field " << i;
  }
  const HighWaterAnchor anchor = AnchorOf(base);
  EXPECT_EQ(CodeOf(ValidateHighWaterAgainstAnchor(anchor, base)), "ok");
  EXPECT_EQ(CodeOf(ValidateHighWaterAgainstAnchor(HighWaterAnchor{kSource, digest, 4}, base)), "high-water:ANCHOR");
  EXPECT_EQ(CodeOf(ValidateHighWaterAgainstAnchor(HighWaterAnchor{kForeign, digest, 5}, base)), "high-water:ANCHOR");
  EXPECT_EQ(CodeOf(ValidateHighWaterAgainstAnchor(HighWaterAnchor{kSource, kDigestA, 5}, base)), "high-water:ANCHOR");
}

TEST(ActivationHighWater, ReadbackEvidence) {
  const HighWater m = Current();
  const Observation head{"available", kSource, kDigestA, 10, 2};
  struct Row {
    std::string name;
    HighWater written, read;
    Observation head;
    std::string evidence, code;
  };
  HighWater other = m;
  other.Fence = 2;
  const Row rows[] = {
      {"current", m, m, head, "CurrentEvidence", "ok"},
      {"head of another generation", m, m, Observation{"available", kSource, kDigestA, 9, 2}, "RetiredEvidence",
       "high-water:NOT_CURRENT"},
      {"untrusted head", m, m, Observation{"untrusted", kSource, kDigestA, 10, 2}, "RetiredEvidence",
       "high-water:NOT_CURRENT"},
      {"read back another mark", m, other, head, "", "high-water:READBACK"},
  };
  for (const Row& row : rows) {
    HighWaterEvidence e = ValidateHighWaterReadback(AnchorOf(row.read), row.written, row.read, row.head);
    EXPECT_EQ(e.evidence, row.evidence) << row.name;
    EXPECT_EQ(CodeOf(e.status), row.code) << row.name;
  }
  const HighWater retired = Retired();
  HighWaterEvidence e = ValidateHighWaterReadback(AnchorOf(retired), retired, retired, head);
  EXPECT_EQ(e.evidence, "RetiredEvidence");
  EXPECT_EQ(CodeOf(e.status), "high-water:NOT_CURRENT");
  EXPECT_EQ(CodeOf(ValidateHighWaterReadback(AnchorOf(retired), m, m, head).status), "high-water:ANCHOR");
}

TEST(ActivationHighWater, ProvisionFromTheFirstLocalRecord) {
  const LocalHistory h;
  const Value never = Must("local-record", h.never);
  HighWater m;
  m.Side = "local";
  m.Source = encoding::Base64UrlEncode(Bytes(16, std::byte{6}));  // the installation id
  m.Status = "current";
  m.Digest = DigestText(LocalRecordDigest(never));
  m.Host = std::string(kHostID);
  m.KeyDigest = std::string(kKeyDigest);
  m.Deployment = encoding::Base64UrlEncode(Bytes(16, std::byte{3}));
  m.Installation = m.Source;
  m.Revision = m.RecordRevision = m.Accepted = m.Observed = 1;
  const Observation head{"available", m.Source, m.Digest, 1, 1};
  HighWater second = m;
  second.Revision = 2;
  HighWater other_install = m;
  other_install.Installation = kSource;
  struct Row {
    std::string name;
    Value record;
    HighWater mark;
    HighWaterAnchor anchor;
    Observation head;
    std::string want;
  };
  const Row rows[] = {
      {"first mark", never, m, AnchorOf(m), head, "ok"},
      {"not the first revision", never, second, AnchorOf(second), head, "high-water:PROVISIONING"},
      {"record of the other side", Must("server-record", kNeverRecordJSON), m, AnchorOf(m), head,
       "high-water:PROVISIONING_RECORD"},
      {"another record", Must("local-record", kLocalRecordJSON), m, AnchorOf(m), head,
       "high-water:PROVISIONING_RECORD"},
      {"another installation", never, other_install, AnchorOf(other_install), head, "high-water:PROVISIONING_RECORD"},
      {"stale anchor", never, m, HighWaterAnchor{m.Source, kDigestA, 1}, head, "high-water:ANCHOR"},
      {"head of another generation", never, m, AnchorOf(m), Observation{"available", m.Source, m.Digest, 2, 1},
       "high-water:PROVISIONING_HEAD"},
  };
  for (const Row& row : rows) {
    HighWaterChange c = ProvisionHighWaterFromRecord(row.record, row.mark, row.anchor, row.head);
    EXPECT_EQ(CodeOf(c.status), row.want) << row.name;
    EXPECT_EQ(c.mark, c.status ? row.mark : HighWater{}) << row.name;
  }
}

// ---- The server side ----------------------------------------------------------------------------

TEST(ActivationServerHighWater, ReceiptObservationProof) {
  const Value receipt = Must("message", kReceiptJSON);
  auto proven = ReceiptServerObservation(receipt, GoldenSnapshot());
  ASSERT_TRUE(proven) << proven.error().Text();
  EXPECT_EQ(proven->observation,
            (Observation{"available", kSource, std::string(kPendingRecordDigest64), kReceiptGeneration, 2}));
  EXPECT_EQ(proven->record.Encode(), kPendingRecordJSON);
  const std::vector<std::function<void(ReceiptSnapshot&)>> changes = {
      [](ReceiptSnapshot& s) { s.digest = kDigestA; },
      [](ReceiptSnapshot& s) { s.rawDigest = kDigestA; },
      [](ReceiptSnapshot& s) { s.recordDigest = kDigestA; },
      [](ReceiptSnapshot& s) { s.hasObservation = false; },
      [](ReceiptSnapshot& s) { s.observationSource = kForeign; },
      [](ReceiptSnapshot& s) { s.observationGeneration = 5; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    ReceiptSnapshot s = GoldenSnapshot();
    changes[i](s);
    EXPECT_EQ(CodeOf(ReceiptServerObservation(receipt, s)), "context:RECEIPT_OBSERVATION_PROOF") << "member " << i;
  }
  EXPECT_EQ(CodeOf(ReceiptServerObservation(Must("message", kRequestJSON), GoldenSnapshot())),
            "context:RECEIPT_OBSERVATION_PROOF");
}

TEST(ActivationServerHighWater, ProvisionOnlyFromTheNeverRecord) {
  const Value never = Must("server-record", kNeverRecordJSON);
  const Observation o{"available", kSource, std::string(kNeverRecordDigest64), 4, 1};
  ServerHighWater first = ProvisionHostServerHighWater(o, never);
  ASSERT_TRUE(first.status);
  EXPECT_EQ(first.mark.Writer, 7u);
  EXPECT_EQ(first.mark.Observed, 4u);
  EXPECT_EQ(first.anchor, AnchorOf(first.mark));
  EXPECT_EQ(CodeOf(ProvisionHostServerHighWater(o, Must("server-record", kPendingRecordJSON)).status),
            "high-water:PROVISIONING_RECORD");
  EXPECT_EQ(CodeOf(ProvisionHostServerHighWater(Observation{"available", kSource, kDigestA, 4, 1}, never).status),
            "high-water:PROVISIONING_RECORD");
  EXPECT_EQ(CodeOf(ProvisionHostServerHighWater(Observation{"available", kSource, o.Digest, 4, 2}, never).status),
            "high-water:PROVISIONING_HEAD");
}

TEST(ActivationServerHighWater, AdvanceTable) {
  const ServerHistory h;
  const Value never = Must("server-record", h.never);
  const Value pending = Must("server-record", h.pending);
  const Value activated = Must("server-record", h.activated);
  const Value acknowledged = Must("server-record", h.acknowledged);
  const Value ack = Must("message", h.ack_request);
  const Value other_ack = Must("message", With(h.ack_request, "value/requestId", Id16(9)));
  const Value other_never = Must("server-record", With(h.never, "clockUncertaintySeconds", Num(3)));
  const HighWater at_never = MarkOf(never, 4, false, false);
  const HighWater at_activated = MarkOf(activated, 8, true, true);
  HighWater high_writer = at_never;
  high_writer.Writer = 9;
  HighWater quarantined = at_never;
  quarantined.Status = "quarantined";
  quarantined.Retired = quarantined.Observed;
  struct Row {
    std::string name;
    HighWater mark;
    HighWaterAnchor anchor;
    Value previous;
    Observation o;
    Value next;
    const Value* ack;
    bool records_only;
    std::string code, status, result;
    std::uint64_t revision;
  };
  const Row rows[] = {
      {"begin", at_never, AnchorOf(at_never), never, Of(pending, 5), pending, nullptr, false, "ok", "current",
       "CandidateCurrent", 4},
      {"the same record again", at_never, AnchorOf(at_never), never, Of(never, 5), never, nullptr, false, "ok",
       "current", "CandidateCurrent", 4},
      {"the same revision, another record", at_never, AnchorOf(at_never), never, Of(never, 5), other_never, nullptr,
       false, "ok", "quarantined", "NotCurrent", 4},
      {"two records ahead", at_never, AnchorOf(at_never), never, Of(activated, 5), activated, nullptr, false, "ok",
       "quarantined", "NotCurrent", 4},
      {"observation not of the next record", at_never, AnchorOf(at_never), never, Of(pending, 5), never, nullptr,
       false, "ok", "quarantined", "NotCurrent", 4},
      {"writer below the mark's", high_writer, AnchorOf(high_writer), never, Of(pending, 5), pending, nullptr, false,
       "ok", "quarantined", "NotCurrent", 4},
      {"own generation naming another record", at_never, AnchorOf(at_never), never, Of(pending, 4), pending, nullptr,
       false, "ok", "quarantined", "NotCurrent", 4},
      {"stale anchor", at_never, HighWaterAnchor{kSource, kDigestA, 3}, never, Of(pending, 5), pending, nullptr, false,
       "high-water:ANCHOR", "current", "NotCurrent", 3},
      {"previous record not the mark's", at_never, AnchorOf(at_never), pending, Of(pending, 5), pending, nullptr,
       false, "high-water:PREVIOUS_RECORD", "current", "NotCurrent", 3},
      {"quarantined mark", quarantined, AnchorOf(quarantined), never, Of(pending, 5), pending, nullptr, false, "ok",
       "quarantined", "NotCurrent", 3},
      {"acknowledgment with its request", at_activated, AnchorOf(at_activated), activated, Of(acknowledged, 9),
       acknowledged, &ack, false, "ok", "current", "CandidateCurrent", 4},
      {"acknowledgment with another request", at_activated, AnchorOf(at_activated), activated, Of(acknowledged, 9),
       acknowledged, &other_ack, false, "ok", "quarantined", "NotCurrent", 4},
      {"acknowledgment, records only", at_activated, AnchorOf(at_activated), activated, Of(acknowledged, 9),
       acknowledged, nullptr, true, "ok", "current", "CandidateCurrent", 4},
      {"records only refuses any other edge", at_never, AnchorOf(at_never), never, Of(pending, 5), pending, nullptr,
       true, "ok", "quarantined", "NotCurrent", 4},
  };
  for (const Row& row : rows) {
    ServerHighWater r = row.records_only
                            ? AdvanceHostServerHighWaterRecordsOnly(row.anchor, row.mark, row.previous, row.o, row.next)
                            : AdvanceHostServerHighWater(row.anchor, row.mark, row.previous, row.o, row.next, row.ack);
    EXPECT_EQ(CodeOf(r.status), row.code) << row.name;
    EXPECT_EQ(r.mark.Status, row.status) << row.name;
    EXPECT_EQ(r.result, row.result) << row.name;
    EXPECT_EQ(r.mark.Revision, row.revision) << row.name;
    if (r.status) {
      EXPECT_EQ(r.anchor, AnchorOf(r.mark)) << row.name;
    } else {
      EXPECT_EQ(r.mark, row.mark) << row.name;
    }
  }
  // A begin folds the record's fence, writer and state into the mark.
  ServerHighWater begun = AdvanceHostServerHighWater(AnchorOf(at_never), at_never, never, Of(pending, 5), pending,
                                                     nullptr);
  EXPECT_EQ(begun.mark.RecordRevision, 2u);
  EXPECT_EQ(begun.mark.Fence, 1u);
  EXPECT_TRUE(begun.mark.EverPending);
  EXPECT_FALSE(begun.mark.EverActivated);
  // The same record again moves only the generations and the revision.
  ServerHighWater same = AdvanceHostServerHighWater(AnchorOf(at_never), at_never, never, Of(never, 5), never, nullptr);
  HighWater expected = at_never;
  expected.Revision = 4;
  expected.Accepted = expected.Observed = 5;
  EXPECT_EQ(same.mark, expected);
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
