#include "p2p/ruzozaractivationv1/recovery.h"

#include <string>

#include "p2p/ruzozaractivationv1/internal.h"
#include "p2p/ruzozaractivationv1/transitions.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

constexpr std::string_view kRefuseRepair = "RefuseProtectedRepair";
constexpr std::string_view kUnknownRefuse = "UnknownRefuse";

const json::Object& MapOrEmpty(const Value& v) {
  static const json::Object kEmpty;
  const json::Object* m = v.Fields();
  return m == nullptr ? kEmpty : *m;
}

bool SameTexts(const json::Object& a, const json::Object& b, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (TextOf(a, n) != TextOf(b, n)) return false;
  }
  return true;
}

ServerTransitionOptions Replay(const Value& next, const Value* ack_request) {
  ServerTransitionOptions o;
  o.WriterGeneration = mustNumFromValue(next, "writerGeneration");
  o.Authoritative = o.AllowWrites = o.AllowCommit = true;
  o.AckRequest = ack_request;
  return o;
}

}  // namespace

std::vector<Value> currentTransactionSegment(std::span<const Value> records) {
  if (records.empty()) return {};
  const json::Object& last = MapOrEmpty(records.back());
  std::size_t begin = records.size() - 1;
  while (begin > 0 && SameMember(MapOrEmpty(records[begin - 1]), last, "transactionId")) --begin;
  return std::vector<Value>(records.begin() + static_cast<std::ptrdiff_t>(begin), records.end());
}

std::string_view ClassifyRecoveryFromHistory(std::span<const Value> local, std::span<const Value> server,
                                             const Value* ack_request, const ReceiptCompletion& read,
                                             const HighWaterAnchor& expected_anchor) {
  if (!read.valid || read.operation != "read" || !(read.anchor == expected_anchor) || local.empty() ||
      server.empty()) {
    return kRefuseRepair;
  }
  for (std::size_t i = 1; i < local.size(); ++i) {
    if (!ValidateLocalTransition(local[i - 1], local[i])) return kRefuseRepair;
  }
  for (std::size_t i = 1; i < server.size(); ++i) {
    const Value* q = i + 1 == server.size() ? ack_request : nullptr;
    if (!ValidateServerTransition(server[i - 1], server[i], Replay(server[i], q))) return kRefuseRepair;
  }
  const Value& l = local.back();
  const Value& s = server.back();
  auto s_digest = ServerRecordDigest(s);
  if (!s_digest || *s_digest != read.recordDigest) return kRefuseRepair;
  const json::Object& lm = MapOrEmpty(l);
  const json::Object& sm = MapOrEmpty(s);
  if (!SameTexts(lm, sm, {"hostId", "connectorKeyDigestBase64", "deploymentId"})) return kRefuseRepair;
  const std::string_view ls = TextOf(lm, "state");
  const std::string_view ss = TextOf(sm, "state");
  const bool same_transaction = SameTexts(lm, sm, {"transactionId"});
  if (ls == "pending" && ss == "never") {
    if (NumOf(lm, "serverRevision") == NumOf(sm, "revision") &&
        TextOf(lm, "serverRecordDigestBase64") == B64(*s_digest)) {
      return "RetryBegin";
    }
  } else if (ls == "pending" && ss == "pending" && same_transaction) {
    return "ContinueCommit";
  } else if (ls == "pending" && ss == "activated" && same_transaction) {
    return "PersistLocalActivatedThenAck";
  } else if (ls == "activated" && ss == "activated" && same_transaction) {
    if (Absent(sm, "hostAckDigestBase64")) return "RetryAck";
    if (ack_request != nullptr) {
      auto q = RequestDigest(*ack_request);
      if (q && B64(*q) == TextOf(sm, "hostAckDigestBase64")) return "RevalidateStartup";
    }
  }
  return kRefuseRepair;
}

std::string_view ProjectValidatedActivation(const ValidatedActivation& v) {
  const HighWater& sw = v.ServerHighWater;
  const HighWater& lw = v.LocalHighWater;
  if (v.ReadReceipt.Kind() != kKindReceipt || v.ReadSnapshot == nullptr || v.Now == 0 || v.ServerRecords.empty() ||
      v.LocalRecords.empty() || !validHighWaterState(sw) || !validHighWaterState(lw)) {
    return kUnknownRefuse;
  }
  if (sw.Side != "server" || lw.Side != "local" || sw.Host != lw.Host || sw.KeyDigest != lw.KeyDigest ||
      sw.Deployment != lw.Deployment) {
    return kUnknownRefuse;
  }
  auto receipt_map = signedValueMap(v.ReadReceipt, kKindReceipt);
  if (!receipt_map) return kUnknownRefuse;
  const json::Object& r = **receipt_map;
  auto observed = ReceiptServerObservation(v.ReadReceipt, *v.ReadSnapshot);
  if (!observed || !(observed->observation == v.ServerHead)) return kUnknownRefuse;
  if (TextOf(r, "outcome") != "observed") return kUnknownRefuse;
  auto bytes = ReceiptBytes(v.ReadReceipt);
  if (!bytes || B64(crypto::Sha256(*bytes)) != v.ReadSnapshot->digest ||
      B64(crypto::Sha256(AsBytes(v.ReadReceipt.Encode()))) != v.ReadSnapshot->rawDigest ||
      TextOf(r, "recordDigestBase64") != v.ReadSnapshot->recordDigest) {
    return kUnknownRefuse;
  }
  const std::uint64_t issued = NumOf(r, "issuedAt");
  const std::uint64_t expires = NumOf(r, "expiresAt");
  if (expires != v.ReadSnapshot->expiresAt || issued > v.Now || v.Now >= expires || expires - issued > 30 ||
      Find(r, "record") == nullptr) {
    return kUnknownRefuse;
  }
  const std::vector<Value> servers = currentTransactionSegment(v.ServerRecords);
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].Kind() != kKindServerRecord) return kUnknownRefuse;
    if (i > 0 && !ValidateServerTransition(servers[i - 1], servers[i], Replay(servers[i], v.AckRequest))) {
      return kUnknownRefuse;
    }
  }
  const std::vector<Value> locals = currentTransactionSegment(v.LocalRecords);
  for (std::size_t i = 0; i < locals.size(); ++i) {
    if (locals[i].Kind() != kKindLocalRecord) return kUnknownRefuse;
    if (i > 0 && !ValidateLocalTransition(locals[i - 1], locals[i])) return kUnknownRefuse;
  }
  const Value& s = v.ServerRecords.back();
  const Value& l = v.LocalRecords.back();
  auto s_digest = ServerRecordDigest(s);
  auto l_digest = LocalRecordDigest(l);
  if (!s_digest || !l_digest || mustNumFromValue(s, "revision") != sw.RecordRevision || B64(*s_digest) != sw.Digest ||
      mustNumFromValue(l, "revision") != lw.RecordRevision || B64(*l_digest) != lw.Digest) {
    return kUnknownRefuse;
  }
  if (TextOf(r, "recordDigestBase64") != sw.Digest) return kUnknownRefuse;
  HighWaterEvidence server_evidence = ValidateHighWaterReadback(v.ServerAnchor, sw, sw, v.ServerHead);
  HighWaterEvidence local_evidence = ValidateHighWaterReadback(v.LocalAnchor, lw, lw, v.LocalHead);
  if (!server_evidence.status || server_evidence.evidence != "CurrentEvidence" || !local_evidence.status ||
      local_evidence.evidence != "CurrentEvidence") {
    return kUnknownRefuse;
  }
  const json::Object& sm = *s.Fields();
  const json::Object& lm = *l.Fields();
  if (TextOf(lm, "state") != "never" &&
      (NumOf(lm, "serverRevision") != NumOf(sm, "revision") || TextOf(lm, "serverRecordDigestBase64") != sw.Digest)) {
    return kUnknownRefuse;
  }
  if (sw.EverActivated && lw.EverActivated && TextOf(sm, "state") == "activated" &&
      !Absent(sm, "hostAckDigestBase64") && TextOf(lm, "state") == "activated" &&
      SameMembers(sm, lm, {"hostId", "connectorKeyDigestBase64", "deploymentId", "transactionId",
                           "associationGeneration", "policyRevision", "policyStateDigestBase64"})) {
    return "ActivatedConsistent";
  }
  if (sw.EverPending || lw.EverPending) return "FencedPending";
  return "NeverProvisioned";
}

}  // namespace kiv::p2p::ruzozaractivationv1
