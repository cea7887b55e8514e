#include "p2p/ruzozaractivationv1/transitions.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozaractivationv1/contract_testing.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

using namespace testing;  // NOLINT: the golden constants and the document edits

ServerTransitionOptions All(std::uint64_t writer, const Value* ack = nullptr) {
  return ServerTransitionOptions{writer, true, true, true, ack};
}

TEST(ActivationTransitions, ServerEdgeTable) {
  const ServerHistory h;
  const Value ack = Must("message", h.ack_request);
  const Value commit_request = Must("message", With(h.ack_request, "value/operation", json::Value("commit")));
  const Value other_association = Must("message", With(h.ack_request, "value/associationGeneration", Num(4)));
  const Value stale_revision = Must("message", With(h.ack_request, "value/expectedRevision", Num(3)));
  const Value stale_digest = Must("message", With(h.ack_request, "value/expectedRecordDigestBase64", Digest32(5)));
  const ServerTransitionOptions none{7, false, false, false, nullptr};
  const ServerTransitionOptions writes_only{7, false, true, false, nullptr};
  struct Row {
    std::string name;
    std::string previous, next;
    ServerTransitionOptions options;
    std::string want;
  };
  const Row rows[] = {
      {"begin", h.never, h.pending, All(7), "ok"},
      {"begin without admission", h.never, h.pending, none, "transition:STATE"},
      {"begin for another writer", h.never, h.pending, All(8), "transition:BEGIN_CONTINUITY"},
      {"refresh", h.pending, h.refreshed, All(7), "ok"},
      {"refresh dropping the horizon", h.pending, Set(h.refreshed, {{"legacyRetireAfter", json::Value()}}), All(7),
       "transition:REFRESH_CONTINUITY"},
      {"refresh lowering the horizon", h.pending, Set(h.refreshed, {{"legacyRetireAfter", Num(kHorizon - 1)}}),
       All(7), "transition:REFRESH_CONTINUITY"},
      {"refresh changing the policy", h.pending, Set(h.refreshed, {{"policyRevision", Num(10)}}), All(7),
       "transition:CONTINUITY"},
      {"refresh skipping a revision", h.pending, Set(h.refreshed, {{"revision", Num(4)}}), All(7),
       "transition:CAS"},
      {"refresh with a lower writer", h.pending, Set(h.refreshed, {{"writerGeneration", Num(6)}}), All(6),
       "transition:WRITER"},
      {"refresh without admission", h.pending, h.refreshed, none, "transition:STATE"},
      {"commit", h.refreshed, h.activated, All(7), "ok"},
      {"commit without a horizon before", Set(h.pending, {{"legacyRetireAfter", json::Value()}}),
       Set(h.activated, {{"revision", Num(3)}}), All(7), "transition:HORIZON"},
      {"commit lowering the horizon", h.refreshed, Set(h.activated, {{"legacyRetireAfter", Num(kHorizon)}}), All(7),
       "transition:HORIZON"},
      {"commit for another writer", h.refreshed, Set(h.activated, {{"writerGeneration", Num(8)}}), All(7),
       "transition:WRITER"},
      {"commit without AllowCommit", h.refreshed, h.activated, writes_only, "transition:STATE"},
      {"acknowledgment", h.activated, h.acknowledged, All(7, &ack), "ok"},
      {"acknowledgment with no admission flags", h.activated, h.acknowledged,
       ServerTransitionOptions{0, false, false, false, &ack}, "ok"},
      {"acknowledgment without the request", h.activated, h.acknowledged, All(7), "transition:ORIGINAL_ACK_REQUIRED"},
      {"acknowledgment by a commit request", h.activated, h.acknowledged, All(7, &commit_request),
       "transition:ORIGINAL_ACK_MISMATCH"},
      {"acknowledgment of another association", h.activated, h.acknowledged, All(7, &other_association),
       "transition:ORIGINAL_ACK_MISMATCH"},
      {"acknowledgment against an older revision", h.activated, h.acknowledged, All(7, &stale_revision),
       "transition:ORIGINAL_ACK_CAS"},
      {"acknowledgment against another record", h.activated, h.acknowledged, All(7, &stale_digest),
       "transition:ORIGINAL_ACK_CAS"},
      {"acknowledgment of another digest", h.activated, Set(h.acknowledged, {{"hostAckDigestBase64", Digest32(5)}}),
       All(7, &ack), "transition:ORIGINAL_ACK_DIGEST"},
      {"acknowledgment changing the clock", h.activated,
       Set(h.acknowledged, {{"clockUncertaintySeconds", Num(3)}}), All(7, &ack), "transition:ACK_CONTINUITY"},
      // The record edge check refuses both of these before any acknowledgment proof is looked at.
      {"second acknowledgment", h.acknowledged,
       Set(h.acknowledged, {{"revision", Num(6)}, {"hostAckDigestBase64", Digest32(5)}}), All(7, &ack),
       "transition:ACK_CONTINUITY"},
      {"acknowledgment edge without an ack digest", h.activated, Set(h.activated, {{"revision", Num(5)}}),
       All(7, &ack), "transition:ACK_CONTINUITY"},
      {"supersede", h.activated, h.superseded, All(7), "ok"},
      {"supersede from pending", h.pending,
       Set(h.superseded, {{"revision", Num(3)}, {"legacyRetireAfter", Num(kHorizon)}}), All(7), "ok"},
      {"supersede without authority", h.activated, h.superseded, writes_only, "transition:SUPERSEDE_AUTHORITY"},
      {"supersede for another writer", h.activated, h.superseded, All(8), "transition:SUPERSEDE_AUTHORITY"},
      {"supersede without a higher fence", h.activated, Set(h.superseded, {{"fenceGeneration", Num(1)}}), All(7),
       "transition:SUPERSEDE_CONTINUITY"},
      {"supersede without a horizon", h.activated, Set(h.superseded, {{"legacyRetireAfter", json::Value()}}),
       All(7), "transition:SUPERSEDE_CONTINUITY"},
      {"supersede skipping a revision", h.activated, Set(h.superseded, {{"revision", Num(6)}}), All(7),
       "transition:CAS"},
      {"activated back to pending in one transaction", h.activated,
       Set(h.activated, {{"revision", Num(5)}, {"state", json::Value("pending")}}), All(7), "transition:STATE"},
      // An activated record has revision 3 at least, so it can never follow the never record.
      {"never to activated", h.never, Set(h.activated, {{"revision", Num(3)}}), All(7), "transition:CAS"},
      {"another deployment", h.pending, Set(h.refreshed, {{"deploymentId", Id16(9)}}), All(7),
       "transition:IDENTITY"},
      {"previous not a server record", std::string(kLocalRecordJSON), h.pending, All(7), "transition:PREVIOUS"},
      {"next not a server record", h.never, std::string(kLocalRecordJSON), All(7), "transition:NEXT"},
  };
  for (const Row& row : rows) {
    const std::string previous_entry = row.previous == kLocalRecordJSON ? "local-record" : "server-record";
    const std::string next_entry = row.next == kLocalRecordJSON ? "local-record" : "server-record";
    Status s = ValidateServerTransition(Must(previous_entry, row.previous), Must(next_entry, row.next), row.options);
    EXPECT_EQ(CodeOf(s), row.want) << row.name;
  }
}

TEST(ActivationTransitions, RecordEdgeFloors) {
  const ServerHistory h;
  const Value never = Must("server-record", h.never);
  const Value pending = Must("server-record", h.pending);
  const Value refreshed = Must("server-record", h.refreshed);
  EXPECT_EQ(CodeOf(ValidateServerRecordEdge(never, 0, 0, pending)), "ok");
  EXPECT_EQ(CodeOf(ValidateServerRecordEdge(never, 1, 0, pending)), "transition:BEGIN_CONTINUITY");
  EXPECT_EQ(CodeOf(ValidateServerRecordEdge(pending, 0, 8, refreshed)), "transition:WRITER");
  EXPECT_EQ(CodeOf(ValidateServerRecordEdge(Must("local-record", kLocalRecordJSON), 0, 0, pending)),
            "transition:RECORD");
  // The last safe revision has no successor.
  const Value last = Must("server-record", Set(h.pending, {{"revision", Num(kMaxSafeInteger)}}));
  EXPECT_EQ(CodeOf(ValidateServerRecordEdge(last, 0, 0, refreshed)), "transition:CAS");
}

TEST(ActivationTransitions, LocalEdgeTable) {
  const LocalHistory h;
  const std::string superseded = Set(h.activated, {{"revision", Num(5)},
                                                   {"state", json::Value("pending")},
                                                   {"transactionId", Id16(9)},
                                                   {"associationGeneration", Num(4)}});
  struct Row {
    std::string name;
    std::string previous, next;
    std::string want;
  };
  const Row rows[] = {
      {"leaving never with any transaction", h.never, h.pending, "ok"},
      {"refresh", h.pending, h.refreshed, "ok"},
      {"activation", h.refreshed, h.activated, "ok"},
      {"activation at the same server revision", h.refreshed, Set(h.activated, {{"serverRevision", Num(2)},
                                                                               {"serverRecordDigestBase64",
                                                                                json::Value(kPendingRecordDigest64)}}),
       "ok"},
      {"acknowledgment", h.activated, h.acknowledged, "ok"},
      {"refresh at the same server revision", h.pending, Set(h.refreshed, {{"serverRevision", Num(1)},
                                                                          {"serverRecordDigestBase64",
                                                                           json::Value(kNeverRecordDigest64)}}),
       "transition:PENDING_CONTINUITY"},
      {"same server revision, another digest", h.pending, Set(h.refreshed, {{"serverRevision", Num(1)}}),
       "transition:SERVER_CONTINUITY"},
      {"server revision lowered", h.refreshed, Set(h.activated, {{"serverRevision", Num(1)}}),
       "transition:SERVER_CONTINUITY"},
      {"acknowledgment without a rise", h.activated, Set(h.acknowledged, {{"serverRevision", Num(4)},
                                                                         {"serverRecordDigestBase64", Digest32(4)}}),
       "transition:ACK_CONTINUITY"},
      {"policy changed outside a supersede", h.pending, Set(h.refreshed, {{"policyRevision", Num(10)}}),
       "transition:CONTINUITY"},
      {"another installation", h.pending, Set(h.refreshed, {{"installationId", Id16(9)}}), "transition:IDENTITY"},
      {"revision skipped", h.pending, Set(h.refreshed, {{"revision", Num(4)}}), "transition:CAS"},
      {"supersede", h.activated, superseded, "ok"},
      {"supersede keeping the server revision with another digest", h.activated,
       Set(superseded, {{"serverRecordDigestBase64", Digest32(6)}}), "transition:SERVER_CONTINUITY"},
      {"activated back to pending in one transaction", h.activated,
       Set(h.activated, {{"revision", Num(5)}, {"state", json::Value("pending")}}), "transition:STATE"},
      {"never to activated", h.never, Set(h.pending, {{"state", json::Value("activated")}}), "transition:STATE"},
      {"previous not a local record", std::string(kNeverRecordJSON), h.pending, "transition:PREVIOUS"},
  };
  for (const Row& row : rows) {
    const std::string previous_entry = row.previous == kNeverRecordJSON ? "server-record" : "local-record";
    Status s = ValidateLocalTransition(Must(previous_entry, row.previous), Must("local-record", row.next));
    EXPECT_EQ(CodeOf(s), row.want) << row.name;
  }
}

TEST(ActivationTransitions, LocalSupersedeNamesItsServerRecord) {
  const LocalHistory h;
  const ServerHistory s;
  const Value server = Must("server-record", s.superseded);
  const std::string digest = DigestText(ServerRecordDigest(server));
  const std::string next = Set(h.activated, {{"revision", Num(5)},
                                             {"state", json::Value("pending")},
                                             {"transactionId", Id16(9)},
                                             {"serverRevision", Num(5)},
                                             {"serverRecordDigestBase64", json::Value(digest)}});
  struct Row {
    std::string name;
    std::string previous, next;
    Value server;
    std::string want;
  };
  const Row rows[] = {
      {"names the record", h.activated, next, server, "ok"},
      {"not a supersede", h.pending, h.refreshed, server, "transition:SUPERSEDE_STATE"},
      {"server value of another kind", h.activated, next, Must("local-record", kLocalRecordJSON),
       "transition:SUPERSEDE_STATE"},
      {"another deployment", h.activated, next, Must("server-record", With(s.superseded, "deploymentId", Id16(9))),
       "transition:IDENTITY"},
      {"another revision", h.activated, Set(next, {{"serverRevision", Num(6)}}), server,
       "transition:SUPERSEDE_REFERENCE"},
      {"another digest", h.activated, Set(next, {{"serverRecordDigestBase64", Digest32(6)}}), server,
       "transition:SUPERSEDE_REFERENCE"},
      {"local edge fails first", h.activated, Set(next, {{"revision", Num(7)}}), server, "transition:CAS"},
  };
  for (const Row& row : rows) {
    Status st = ValidateLocalSupersede(Must("local-record", row.previous), Must("local-record", row.next), row.server);
    EXPECT_EQ(CodeOf(st), row.want) << row.name;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruzozaractivationv1
