#include "p2p/ruzozaractivationv1/highwater.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/json/json.h"
#include "p2p/ruzozaractivationv1/internal.h"
#include "p2p/ruzozaractivationv1/transitions.h"

namespace kiv::p2p::ruzozaractivationv1 {
namespace {

tl::unexpected<Error> Mark(std::string_view code) { return Refuse(kStageHighWater, code); }

constexpr std::string_view kCandidate = "CandidateCurrent";
constexpr std::string_view kNotCurrent = "NotCurrent";

// Raises the mark's revision, or fails OVERFLOW at the shared bound.
Status Raise(HighWater& m) {
  if (m.Revision >= kMaxHighWaterRevision) return Mark("OVERFLOW");
  ++m.Revision;
  return {};
}

HighWaterAdvance Quarantined(const Observation& o, const HighWater& m) {
  HighWaterChange q = QuarantineHighWater(o, m);
  return {std::move(q.mark), std::string(kNotCurrent), std::move(q.status)};
}

// A well-formed available observation that does not take the mark's record backwards.
bool WellFormedAvailable(const Observation& o, const HighWater& m) {
  return o.Kind == "available" && IsCanonicalB64(o.Source, 16) && IsCanonicalB64(o.Digest, 32) &&
         o.Generation >= 1 && o.RecordRevision >= 1 && o.RecordRevision >= m.RecordRevision &&
         (o.RecordRevision != m.RecordRevision || o.Digest == m.Digest);
}

void AppendField(std::string& out, std::string_view name, std::string_view text) {
  json::WriteOptions options;
  options.escape_html = true;
  options.escape_line_separators = true;
  if (out.size() > 1) out.push_back(',');
  json::AppendString(out, name, options);
  out.push_back(':');
  json::AppendString(out, text, options);
}

void AppendField(std::string& out, std::string_view name, std::uint64_t n) {
  out.push_back(',');
  json::AppendString(out, name, json::WriteOptions{});
  out.push_back(':');
  out += std::to_string(n);
}

void AppendFlag(std::string& out, std::string_view name, bool b) {
  out.push_back(',');
  json::AppendString(out, name, json::WriteOptions{});
  out += b ? ":true" : ":false";
}

}  // namespace

std::string HighWaterCheckpointDigest(const HighWater& m) {
  std::string out = "{";
  AppendField(out, "Side", m.Side);
  AppendField(out, "Source", m.Source);
  AppendField(out, "Status", m.Status);
  AppendField(out, "Digest", m.Digest);
  AppendField(out, "Host", m.Host);
  AppendField(out, "KeyDigest", m.KeyDigest);
  AppendField(out, "Deployment", m.Deployment);
  AppendField(out, "Installation", m.Installation);
  AppendField(out, "ServerDigest", m.ServerDigest);
  AppendField(out, "Revision", m.Revision);
  AppendField(out, "RecordRevision", m.RecordRevision);
  AppendField(out, "ServerRevision", m.ServerRevision);
  AppendField(out, "Fence", m.Fence);
  AppendField(out, "Writer", m.Writer);
  AppendField(out, "Accepted", m.Accepted);
  AppendField(out, "Retired", m.Retired);
  AppendField(out, "Observed", m.Observed);
  AppendFlag(out, "EverPending", m.EverPending);
  AppendFlag(out, "EverActivated", m.EverActivated);
  out.push_back('}');
  return B64(crypto::Sha256(AsBytes(out)));
}

HighWaterAnchor AnchorOf(const HighWater& m) { return {m.Source, HighWaterCheckpointDigest(m), m.Revision}; }

bool validHighWaterState(const HighWater& m) {
  if (m.Side != "server" && m.Side != "local") return false;
  if (!IsCanonicalB64(m.Source, 16) || !IsCanonicalB64(m.Digest, 32) || !IsHostIDText(m.Host) ||
      !IsCanonicalB64(m.KeyDigest, 32) || !IsCanonicalB64(m.Deployment, 16)) {
    return false;
  }
  if (m.Side == "local" && !IsCanonicalB64(m.Installation, 16)) return false;
  if (m.Revision < 1 || m.Revision > kMaxHighWaterRevision) return false;
  if (m.RecordRevision < 1 || m.Observed < 1 || m.Observed < m.Accepted || m.Observed < m.Retired) return false;
  if (m.EverActivated && !m.EverPending) return false;
  return m.Status == "current" || m.Status == "retired" || m.Status == "quarantined";
}

HighWaterChange QuarantineHighWater(const Observation& o, const HighWater& m) {
  if (!validHighWaterState(m)) return {m, Mark("ABSENT")};
  if (m.Status == "quarantined") return {m, {}};
  HighWater next = m;
  if (Status s = Raise(next); !s) return {m, std::move(s)};
  next.Status = "quarantined";
  if (o.Source == m.Source && o.Generation > next.Observed) next.Observed = o.Generation;
  next.Retired = next.Observed;
  return {std::move(next), {}};
}

HighWaterAdvance AdvanceHighWater(const Observation& o, const HighWater& m) {
  const std::string not_current(kNotCurrent);
  if (!validHighWaterState(m)) return {m, not_current, Mark("ABSENT")};
  if (m.Status == "quarantined") return {m, not_current, {}};
  if (!o.Source.empty() && o.Source != m.Source) return Quarantined(o, m);
  HighWater next = m;
  if (o.Kind == "untrusted") {
    if (m.Status != "retired") {
      if (Status s = Raise(next); !s) return {m, not_current, std::move(s)};
      next.Status = "retired";
    }
    next.Retired = next.Observed;
    return {std::move(next), not_current, {}};
  }
  if (o.Generation < m.Observed) return Quarantined(o, m);
  if (o.Kind == "unavailable") {
    if (o.Generation == m.Observed && m.Status == "retired") return {m, not_current, {}};
    if (o.Generation > m.Observed) {
      if (Status s = Raise(next); !s) return {m, not_current, std::move(s)};
      next.Status = "retired";
      next.Observed = next.Retired = o.Generation;
      return {std::move(next), not_current, {}};
    }
    return Quarantined(o, m);
  }
  if (!WellFormedAvailable(o, m)) return Quarantined(o, m);
  if (o.Generation == m.Observed) {
    if (m.Status == "current" && o.RecordRevision == m.RecordRevision && o.Digest == m.Digest) {
      return {m, std::string(kCandidate), {}};
    }
    return {m, not_current, Mark("RETIRED_OBSERVATION")};
  }
  if (o.RecordRevision > m.RecordRevision + 1) return Quarantined(o, m);
  if (Status s = Raise(next); !s) return {m, not_current, std::move(s)};
  next.Status = "current";
  next.Accepted = next.Observed = o.Generation;
  if (o.RecordRevision > m.RecordRevision) {
    next.RecordRevision = o.RecordRevision;
    next.Digest = o.Digest;
  }
  return {std::move(next), std::string(kCandidate), {}};
}

Status ValidateHighWaterAgainstAnchor(const HighWaterAnchor& a, const HighWater& m) {
  if (!validHighWaterState(m) || a.Source != m.Source || a.Revision != m.Revision ||
      a.Digest != HighWaterCheckpointDigest(m)) {
    return Mark("ANCHOR");
  }
  return {};
}

HighWaterChange ProvisionHighWaterFromRecord(const Value& record, const HighWater& m, const HighWaterAnchor& a,
                                             const Observation& head) {
  if (!validHighWaterState(m) || m.Status != "current" || m.Revision != 1 || m.Accepted != m.Observed ||
      m.Retired != 0) {
    return {HighWater{}, Mark("PROVISIONING")};
  }
  const bool server = m.Side == "server";
  const json::Object* r = record.Kind() == (server ? kKindServerRecord : kKindLocalRecord) ? record.Fields() : nullptr;
  if (r == nullptr) return {HighWater{}, Mark("PROVISIONING_RECORD")};
  auto digest = server ? ServerRecordDigest(record) : LocalRecordDigest(record);
  const bool matches = digest && B64(*digest) == m.Digest && NumOf(*r, "revision") == m.RecordRevision &&
                       TextOf(*r, "hostId") == m.Host && TextOf(*r, "connectorKeyDigestBase64") == m.KeyDigest &&
                       TextOf(*r, "deploymentId") == m.Deployment &&
                       (server || TextOf(*r, "installationId") == m.Installation);
  if (!matches) return {HighWater{}, Mark("PROVISIONING_RECORD")};
  if (Status s = ValidateHighWaterAgainstAnchor(a, m); !s) return {HighWater{}, std::move(s)};
  if (head.Kind != "available" || head.Source != m.Source || head.Generation != m.Observed ||
      head.RecordRevision != m.RecordRevision || head.Digest != m.Digest) {
    return {HighWater{}, Mark("PROVISIONING_HEAD")};
  }
  return {m, {}};
}

HighWaterEvidence ValidateHighWaterReadback(const HighWaterAnchor& a, const HighWater& written,
                                            const HighWater& read, const Observation& head) {
  if (!(written == read)) return {"", Mark("READBACK")};
  if (Status s = ValidateHighWaterAgainstAnchor(a, read); !s) return {"", std::move(s)};
  if (read.Status == "current" && head.Kind == "available" && head.Source == read.Source &&
      head.Digest == read.Digest && head.RecordRevision == read.RecordRevision && head.Generation == read.Observed) {
    return {"CurrentEvidence", {}};
  }
  return {"RetiredEvidence", Mark("NOT_CURRENT")};
}

// ---- The server side ----------------------------------------------------------------------------

namespace {

// A copy of a JSON value whose objects list their members sorted by name.
json::Value Sorted(const json::Value& v) {
  if (const json::Object* o = v.if_object()) {
    json::Object out;
    for (const json::Member& m : *o) out.push_back({m.name, Sorted(m.value)});
    std::sort(out.begin(), out.end(), [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    return json::Value(std::move(out));
  }
  if (const json::Array* a = v.if_array()) {
    json::Array out;
    for (const json::Value& e : *a) out.push_back(Sorted(e));
    return json::Value(std::move(out));
  }
  return v;
}

bool IsAckEdge(const json::Object& p, const json::Object& n) {
  return TextOf(p, "state") == "activated" && Absent(p, "hostAckDigestBase64") && TextOf(n, "state") == "activated" &&
         !Absent(n, "hostAckDigestBase64");
}

ServerHighWater Advance(const HighWaterAnchor& a, const HighWater& m, const Value& previous, const Observation& o,
                        const Value& next, const Value* ack_request, bool records_only) {
  const std::string not_current(kNotCurrent);
  auto quarantine = [&]() {
    HighWaterChange q = QuarantineHighWater(o, m);
    HighWaterAnchor fresh = AnchorOf(q.mark);
    return ServerHighWater{std::move(q.mark), std::move(fresh), not_current, std::move(q.status)};
  };
  if (Status s = ValidateHighWaterAgainstAnchor(a, m); !s) return {m, a, not_current, std::move(s)};
  auto previous_digest = ServerRecordDigest(previous);
  if (m.Side != "server" || !previous_digest || B64(*previous_digest) != m.Digest ||
      mustNumFromValue(previous, "revision") != m.RecordRevision) {
    return {m, a, not_current, Mark("PREVIOUS_RECORD")};
  }
  if (m.Status == "quarantined") return {m, a, not_current, {}};
  if (o.Kind == "available" && o.Generation == m.Observed &&
      (o.RecordRevision != m.RecordRevision || o.Digest != m.Digest)) {
    return quarantine();
  }
  const json::Object& p = *previous.Fields();
  const json::Object* np = next.Kind() == kKindServerRecord ? next.Fields() : nullptr;
  if (records_only && (np == nullptr || !IsAckEdge(p, *np) || o.RecordRevision != m.RecordRevision + 1)) {
    return quarantine();
  }
  HighWaterAdvance advanced = AdvanceHighWater(o, m);
  if (advanced.result != kCandidate || !advanced.status) {
    HighWaterAnchor fresh = AnchorOf(advanced.mark);
    return {std::move(advanced.mark), std::move(fresh), std::move(advanced.result), std::move(advanced.status)};
  }
  auto next_digest = ServerRecordDigest(next);
  if (!next_digest || B64(*next_digest) != o.Digest || mustNumFromValue(next, "revision") != o.RecordRevision) {
    return quarantine();
  }
  HighWater folded = std::move(advanced.mark);
  if (o.RecordRevision == m.RecordRevision) {
    if (previous.Encode() != next.Encode()) return quarantine();
    HighWaterAnchor fresh = AnchorOf(folded);
    return {std::move(folded), std::move(fresh), std::string(kCandidate), {}};
  }
  if (!ValidateServerRecordEdge(previous, m.Fence, m.Writer, next)) return quarantine();
  const json::Object& n = *np;
  if (IsAckEdge(p, n) && !records_only) {
    ServerTransitionOptions options;
    options.AckRequest = ack_request;
    if (!ValidateServerTransition(previous, next, options)) return quarantine();
  }
  folded.Fence = std::max(folded.Fence, NumOf(n, "fenceGeneration"));
  folded.Writer = std::max(folded.Writer, NumOf(n, "writerGeneration"));
  const std::string_view state = TextOf(n, "state");
  if (state == "pending" || state == "activated") folded.EverPending = true;
  if (state == "activated") folded.EverActivated = true;
  HighWaterAnchor fresh = AnchorOf(folded);
  return {std::move(folded), std::move(fresh), std::string(kCandidate), {}};
}

}  // namespace

Result<ReceiptObservation> ReceiptServerObservation(const Value& receipt, const ReceiptSnapshot& s) {
  auto map = signedValueMap(receipt, kKindReceipt);
  auto bytes = ReceiptBytes(receipt);
  if (!map || !bytes) return Refuse(kStageContext, "RECEIPT_OBSERVATION_PROOF");
  const json::Object& m = **map;
  const json::Value* generation = Find(m, "observationGeneration");
  const bool proven = B64(crypto::Sha256(*bytes)) == s.digest &&
                      B64(crypto::Sha256(AsBytes(receipt.Encode()))) == s.rawDigest &&
                      TextOf(m, "recordDigestBase64") == s.recordDigest && s.hasObservation &&
                      TextOf(m, "observationSourceIdentity") == s.observationSource && generation != nullptr &&
                      generation->is_number() && NumberValue(generation) == s.observationGeneration;
  if (!proven) return Refuse(kStageContext, "RECEIPT_OBSERVATION_PROOF");
  const json::Value* record = Find(m, "record");
  const std::string text = json::Encode(record == nullptr ? json::Value() : Sorted(*record), json::WriteOptions{});
  auto decoded = DecodeEntry("server-record", text);
  if (!decoded) return Fail(decoded.error());
  Observation o{"available", s.observationSource, s.recordDigest, s.observationGeneration,
                mustNumFromValue(*decoded, "revision")};
  return ReceiptObservation{std::move(o), std::move(*decoded)};
}

ServerHighWater ProvisionHostServerHighWater(const Observation& o, const Value& record) {
  const json::Object* r = record.Kind() == kKindServerRecord ? record.Fields() : nullptr;
  if (r == nullptr || TextOf(*r, "state") != "never" || NumOf(*r, "revision") != 1) {
    return {HighWater{}, HighWaterAnchor{}, "", Mark("PROVISIONING_RECORD")};
  }
  HighWater m;
  m.Side = "server";
  m.Source = o.Source;
  m.Status = "current";
  m.Digest = o.Digest;
  m.Host = TextOf(*r, "hostId");
  m.KeyDigest = TextOf(*r, "connectorKeyDigestBase64");
  m.Deployment = TextOf(*r, "deploymentId");
  m.Revision = 1;
  m.RecordRevision = NumOf(*r, "revision");
  m.Fence = NumOf(*r, "fenceGeneration");
  m.Writer = NumOf(*r, "writerGeneration");
  m.Accepted = m.Observed = o.Generation;
  HighWaterAnchor anchor{m.Source, HighWaterCheckpointDigest(m), 1};
  HighWaterChange checked = ProvisionHighWaterFromRecord(record, m, anchor, o);
  return {std::move(checked.mark), std::move(anchor), "", std::move(checked.status)};
}

ServerHighWater AdvanceHostServerHighWater(const HighWaterAnchor& a, const HighWater& m, const Value& previous,
                                           const Observation& o, const Value& next, const Value* ack_request) {
  return Advance(a, m, previous, o, next, ack_request, false);
}

ServerHighWater AdvanceHostServerHighWaterRecordsOnly(const HighWaterAnchor& a, const HighWater& m,
                                                      const Value& previous, const Observation& o,
                                                      const Value& next) {
  return Advance(a, m, previous, o, next, nullptr, true);
}

}  // namespace kiv::p2p::ruzozaractivationv1
