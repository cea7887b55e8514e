#include "p2p/ruzozaractivationv1/transitions.h"

#include <string>

#include "p2p/ruzozaractivationv1/internal.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

tl::unexpected<Error> Edge(std::string_view code) { return Refuse(kStageTransition, code); }

// The member map of a genuine record of the kind, or null.
const json::Object* RecordMap(const Value& v, std::string_view kind) {
  return v.Kind() == kind ? v.Fields() : nullptr;
}

// The next record supersedes the previous one: it leaves a transaction for another, pending.
bool Supersedes(const json::Object& p, const json::Object& n) {
  return TextOf(p, "state") != "never" && TextOf(n, "state") == "pending" && !SameMember(p, n, "transactionId");
}

bool Has(const json::Object& m, std::string_view name) { return !Absent(m, name); }

// N carries a horizon that is not below P's; a P without one asks nothing of N unless required.
bool HorizonKept(const json::Object& p, const json::Object& n) {
  return !Has(p, "legacyRetireAfter") ||
         (Has(n, "legacyRetireAfter") && NumOf(n, "legacyRetireAfter") >= NumOf(p, "legacyRetireAfter"));
}

Status AckProof(const json::Object& p, const json::Object& n, const Value* ack, const Value& previous) {
  if (ack == nullptr) return Edge("ORIGINAL_ACK_REQUIRED");
  auto q = signedValueMap(*ack, kKindRequest);
  if (!q || TextOf(**q, "operation") != "ack" ||
      !SameMembers(**q, p, {"hostId", "transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64"})) {
    return Edge("ORIGINAL_ACK_MISMATCH");
  }
  auto previous_digest = ServerRecordDigest(previous);
  const json::Value* expected = Find(**q, "expectedRevision");
  if (expected == nullptr || !expected->is_number() || NumberValue(expected) != NumOf(p, "revision") ||
      !previous_digest || TextOf(**q, "expectedRecordDigestBase64") != B64(*previous_digest)) {
    return Edge("ORIGINAL_ACK_CAS");
  }
  auto request_digest = RequestDigest(*ack);
  if (!request_digest || TextOf(n, "hostAckDigestBase64") != B64(*request_digest)) {
    return Edge("ORIGINAL_ACK_DIGEST");
  }
  return {};
}

}  // namespace

Status ValidateServerRecordEdge(const Value& previous, std::uint64_t fence_floor, std::uint64_t writer_floor,
                                const Value& next) {
  const json::Object* pp = RecordMap(previous, kKindServerRecord);
  const json::Object* np = RecordMap(next, kKindServerRecord);
  if (pp == nullptr || np == nullptr) return Edge("RECORD");
  const json::Object& p = *pp;
  const json::Object& n = *np;
  if (!SameMembers(p, n, {"hostId", "connectorKeyDigestBase64", "deploymentId"})) return Edge("IDENTITY");
  const std::uint64_t revision = NumOf(p, "revision");
  if (revision == kMaxSafeInteger || NumOf(n, "revision") != revision + 1) return Edge("CAS");
  const std::string edge = std::string(TextOf(p, "state")) + "->" + std::string(TextOf(n, "state"));
  const bool supersede = Supersedes(p, n);
  if (!supersede && edge != "never->pending" && edge != "pending->pending" && edge != "pending->activated" &&
      edge != "activated->activated") {
    return Edge("STATE");
  }
  if (!supersede && TextOf(p, "state") != "never" &&
      !SameMembers(p, n, {"transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64",
                   "fenceGeneration"})) {
    return Edge("CONTINUITY");
  }
  const std::uint64_t writer = NumOf(n, "writerGeneration");
  if (writer < NumOf(p, "writerGeneration") || writer < writer_floor) return Edge("WRITER");
  const std::uint64_t fence = NumOf(n, "fenceGeneration");
  if (supersede) {
    const bool ok = fence > fence_floor && fence > NumOf(p, "fenceGeneration") && !Has(n, "hostAckDigestBase64") &&
                    Has(n, "legacyRetireAfter") && HorizonKept(p, n);
    return ok ? Status{} : Edge("SUPERSEDE_CONTINUITY");
  }
  if (edge == "never->pending") {
    return fence >= 1 && fence > fence_floor && !Has(n, "hostAckDigestBase64") ? Status{} : Edge("BEGIN_CONTINUITY");
  }
  if (edge == "pending->pending") {
    return HorizonKept(p, n) && !Has(n, "hostAckDigestBase64") ? Status{} : Edge("REFRESH_CONTINUITY");
  }
  if (edge == "pending->activated") {
    const bool ok = Has(p, "legacyRetireAfter") && HorizonKept(p, n) && !Has(n, "hostAckDigestBase64");
    return ok ? Status{} : Edge("HORIZON");
  }
  const bool ok = SameMembers(p, n, {"writerGeneration", "legacyRetireAfter", "clockUncertaintySeconds"}) &&
                  !Has(p, "hostAckDigestBase64") && Has(n, "hostAckDigestBase64");
  return ok ? Status{} : Edge("ACK_CONTINUITY");
}

Status ValidateServerTransition(const Value& previous, const Value& next, const ServerTransitionOptions& o) {
  const json::Object* pp = RecordMap(previous, kKindServerRecord);
  if (pp == nullptr) return Edge("PREVIOUS");
  const json::Object* np = RecordMap(next, kKindServerRecord);
  if (np == nullptr) return Edge("NEXT");
  const json::Object& p = *pp;
  const json::Object& n = *np;
  if (Status s = ValidateServerRecordEdge(previous, NumOf(p, "fenceGeneration"), NumOf(p, "writerGeneration"), next);
      !s) {
    return s;
  }
  const std::uint64_t writer = NumOf(n, "writerGeneration");
  if (Supersedes(p, n)) {
    return o.Authoritative && o.AllowWrites && writer == o.WriterGeneration ? Status{} : Edge("SUPERSEDE_AUTHORITY");
  }
  const std::string_view from = TextOf(p, "state");
  const std::string_view to = TextOf(n, "state");
  if (from == "pending" && to == "activated") {
    if (!Has(p, "legacyRetireAfter") || NumOf(n, "legacyRetireAfter") < NumOf(p, "legacyRetireAfter")) {
      return Edge("HORIZON");
    }
    if (writer != o.WriterGeneration) return Edge("WRITER");
  } else if (from == "never" && to == "pending") {
    if (NumOf(n, "fenceGeneration") == 0 || writer != o.WriterGeneration || Has(n, "hostAckDigestBase64")) {
      return Edge("BEGIN_CONTINUITY");
    }
  } else if (from == "pending" && to == "pending") {
    if (!HorizonKept(p, n) || writer != o.WriterGeneration || Has(n, "hostAckDigestBase64")) {
      return Edge("REFRESH_CONTINUITY");
    }
  } else if (from == "activated" && to == "activated") {
    if (!SameMembers(p, n, {"writerGeneration", "legacyRetireAfter", "clockUncertaintySeconds"})) {
      return Edge("ACK_CONTINUITY");
    }
    if (Status s = AckProof(p, n, o.AckRequest, previous); !s) return s;
  }
  if (NumOf(n, "revision") != NumOf(p, "revision") + 1) return Edge("CAS");
  bool admitted = false;
  if (from == "never" && to == "pending") {
    admitted = o.AllowWrites;
  } else if (from == "pending" && to == "pending") {
    admitted = o.AllowWrites;
  } else if (from == "pending" && to == "activated") {
    admitted = o.AllowWrites && o.Authoritative && o.AllowCommit;
  } else if (from == "activated" && to == "activated") {
    admitted = !Has(p, "hostAckDigestBase64") && Has(n, "hostAckDigestBase64");
  }
  return admitted ? Status{} : Edge("STATE");
}

Status ValidateLocalTransition(const Value& previous, const Value& next) {
  const json::Object* pp = RecordMap(previous, kKindLocalRecord);
  if (pp == nullptr) return Edge("PREVIOUS");
  const json::Object* np = RecordMap(next, kKindLocalRecord);
  if (np == nullptr) return Edge("NEXT");
  const json::Object& p = *pp;
  const json::Object& n = *np;
  if (!SameMembers(p, n, {"hostId", "connectorKeyDigestBase64", "deploymentId", "installationId"})) return Edge("IDENTITY");
  const bool supersede = Supersedes(p, n);
  const std::string_view from = TextOf(p, "state");
  const std::string_view to = TextOf(n, "state");
  const std::uint64_t p_server = NumOf(p, "serverRevision");
  const std::uint64_t n_server = NumOf(n, "serverRevision");
  if (from != "never") {
    if (!supersede &&
        !SameMembers(p, n, {"transactionId", "associationGeneration", "policyRevision", "policyStateDigestBase64"})) {
      return Edge("CONTINUITY");
    }
    if (n_server < p_server || (n_server == p_server && !SameMember(p, n, "serverRecordDigestBase64"))) {
      return Edge("SERVER_CONTINUITY");
    }
  }
  if (NumOf(n, "revision") != NumOf(p, "revision") + 1) return Edge("CAS");
  const bool admitted = supersede || (from == "never" && to == "pending") || (from == "pending" && to == "pending") ||
                        (from == "pending" && to == "activated") || (from == "activated" && to == "activated");
  if (!admitted) return Edge("STATE");
  if (!supersede && from == "pending" && to == "pending" && n_server <= p_server) return Edge("PENDING_CONTINUITY");
  if (from == "activated" && to == "activated" && n_server <= p_server) return Edge("ACK_CONTINUITY");
  return {};
}

Status ValidateLocalSupersede(const Value& previous, const Value& next, const Value& server) {
  if (Status s = ValidateLocalTransition(previous, next); !s) return s;
  const json::Object* s = RecordMap(server, kKindServerRecord);
  const json::Object& p = *previous.Fields();
  const json::Object& n = *next.Fields();
  if (s == nullptr || TextOf(p, "state") == "never" || TextOf(n, "state") != "pending" ||
      SameMember(p, n, "transactionId")) {
    return Edge("SUPERSEDE_STATE");
  }
  if (!SameMembers(*s, n, {"hostId", "connectorKeyDigestBase64", "deploymentId"})) return Edge("IDENTITY");
  auto digest = ServerRecordDigest(server);
  if (!digest || NumOf(n, "serverRevision") != NumOf(*s, "revision") ||
      TextOf(n, "serverRecordDigestBase64") != B64(*digest)) {
    return Edge("SUPERSEDE_REFERENCE");
  }
  return {};
}

}  // namespace kiv::p2p::ruzozaractivationv1
