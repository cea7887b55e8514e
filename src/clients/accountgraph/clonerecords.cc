#include "clients/accountgraph/clonerecords.h"

#include <chrono>
#include <map>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/canonical_value.h"
#include "base/json/json.h"
#include "base/json/shape.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store.h"
#include "clients/vault/privatefile/privatefile.h"

namespace kiv::clients::accountgraph {

using json::EveryElement;
using json::Folded;
using json::Shaped;
using json::StrictKind;
using json::StrictShape;
using json::TextOf;
using json::UnsignedOf;

namespace {

using K = StrictKind;

const StrictShape kIndexShape = {{"v", K::kInteger}, {"scopeKey", K::kText}, {"receipts", K::kArray}};
const StrictShape kReceiptShape = {
    {"operationId", K::kText},    {"requestDigest", K::kText},  {"source", K::kObject},
    {"destination", K::kObject},  {"selection", K::kAny},       {"closureDigest", K::kText},
    {"inventoryDigest", K::kText}, {"policyDigest", K::kText},  {"mappings", K::kArray},
    {"createdCounts", K::kObject}, {"reusedTagCount", K::kUnsigned}, {"committedAt", K::kText},
    {"expiresAt", K::kText},      {"pendingThrough", K::kUnsigned}};
const StrictShape kSourceShape = {{"kind", K::kText},           {"scopeKey", K::kText},
                                  {"lifecycleEpoch", K::kUnsigned}, {"graphGeneration", K::kUnsigned},
                                  {"graphDigest", K::kText},    {"archiveId", K::kText, false}};
const StrictShape kDestinationShape = {{"kind", K::kText},          {"scopeKey", K::kText},
                                       {"lifecycleEpoch", K::kUnsigned}, {"beforeGeneration", K::kUnsigned},
                                       {"afterGeneration", K::kUnsigned}, {"beforeDigest", K::kText},
                                       {"afterDigest", K::kText}};
const StrictShape kMappingShape = {{"kind", K::kText}, {"sourceId", K::kText}, {"destinationId", K::kText}};
const StrictShape& CountsShape() {
  static const StrictShape s = [] {
    StrictShape out;
    for (std::string_view kind : kRecordKinds) out.push_back({kind, K::kUnsigned});
    return out;
  }();
  return s;
}

bool Hex64(std::string_view s) { return ValidScopeKey(s); }
bool Safe(std::uint64_t n) { return n <= kMaxJsonInteger; }

// No null and no boolean anywhere: the canonical form refuses the numbers it cannot write.
bool CloneCanonicalValue(const json::Value& v) {
  if (const json::Array* a = v.if_array()) {
    for (const json::Value& e : *a) {
      if (!CloneCanonicalValue(e)) return false;
    }
    return true;
  }
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      if (!CloneCanonicalValue(m.value)) return false;
    }
    return true;
  }
  return v.is_string() || v.is_number();
}

}  // namespace

CloneCounts CloneCountsOf(const json::Value& counts) {
  CloneCounts out{};
  for (std::size_t i = 0; i < std::size(kRecordKinds); ++i) out[i] = UnsignedOf(counts, kRecordKinds[i]);
  return out;
}

Result<std::string> encodeCloneCanonicalValue(const json::Value& value) {
  if (!CloneCanonicalValue(value)) return Fail(ErrMalformed());
  Result<std::string> out = json::EncodeCanonicalValue(value);
  if (!out) return Fail(ErrMalformed());
  return out;
}

Result<CloneSelection> decodeManagedCloneSelection(const json::Value& stored) {
  json::Value wrapper = json::Object{{"action", "cloneLocal"}, {"selection", stored}};
  Result<ClonePrepareRequest> request = DecodeClonePrepareRequest(json::Encode(wrapper, kRecordWrite));
  if (!request) return Fail(ErrMalformed());
  if (request->Selection.Mode == kCloneRootsMode) {
    static const StrictShape kRootsShape = {{"mode", K::kText}, {"roots", K::kArray}};
    static const StrictShape kRootShape = {{"kind", K::kText}, {"id", K::kText}};
    if (!Shaped(stored, kRootsShape) || !EveryElement(Folded(stored, "roots"), kRootShape)) return Fail(ErrMalformed());
    const json::Array& roots = *Folded(stored, "roots")->if_array();
    if (roots.size() != request->Selection.Roots.size()) return Fail(ErrMalformed());
    for (std::size_t i = 0; i < roots.size(); ++i) {
      if (TextOf(roots[i], "kind") != request->Selection.Roots[i].Kind ||
          TextOf(roots[i], "id") != request->Selection.Roots[i].ID) {
        return Fail(ErrMalformed());
      }
    }
  }
  return request->Selection;
}

Result<std::string> managedCloneRequestDigest(const json::Value& receipt) {
  const json::Value* stored = Folded(receipt, "selection");
  if (!stored) return Fail(ErrMalformed());
  Result<CloneSelection> selection = decodeManagedCloneSelection(*stored);
  if (!selection) return Fail(selection.error());
  json::Object selection_value{{"mode", selection->Mode}};
  if (selection->Mode == kCloneRootsMode) {
    json::Array roots;
    for (const TypedCloneRoot& r : selection->Roots) roots.push_back(json::Object{{"kind", r.Kind}, {"id", r.ID}});
    selection_value.push_back({"roots", std::move(roots)});
  }
  const json::Value& s = *Folded(receipt, "source");
  const json::Value& d = *Folded(receipt, "destination");
  json::Object source{{"kind", TextOf(s, "kind")},
                      {"scopeKey", TextOf(s, "scopeKey")},
                      {"lifecycleEpoch", UnsignedOf(s, "lifecycleEpoch")},
                      {"graphGeneration", UnsignedOf(s, "graphGeneration")},
                      {"graphDigest", TextOf(s, "graphDigest")}};
  if (TextOf(s, "kind") == kScopeRetained) source.push_back({"archiveId", TextOf(s, "archiveId")});
  json::Value request = json::Object{
      {"action", "cloneLocal"},
      {"operationId", TextOf(receipt, "operationId")},
      {"selection", std::move(selection_value)},
      {"source", std::move(source)},
      {"destination", json::Object{{"kind", TextOf(d, "kind")},
                                   {"scopeKey", TextOf(d, "scopeKey")},
                                   {"lifecycleEpoch", UnsignedOf(d, "lifecycleEpoch")},
                                   {"beforeGeneration", UnsignedOf(d, "beforeGeneration")},
                                   {"beforeDigest", TextOf(d, "beforeDigest")}}},
      {"closureDigest", TextOf(receipt, "closureDigest")},
      {"inventoryDigest", TextOf(receipt, "inventoryDigest")},
      {"policyDigest", TextOf(receipt, "policyDigest")}};
  Result<std::string> encoded = encodeCloneCanonicalValue(request);
  if (!encoded) return Fail(encoded.error());
  std::string input("KIV-CLONE-REQUEST-V1", 20);
  input.push_back('\0');
  input += *encoded;
  crypto::Sha256Digest digest = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(input.data()), input.size()));
  return encoding::HexEncode(ByteView(digest));
}

bool validManagedCloneMappings(const CloneSelection& selection, const json::Value& receipt) {
  const json::Value* mappings = Folded(receipt, "mappings");
  if (!EveryElement(mappings, kMappingShape)) return false;
  std::optional<std::string> previous;
  std::set<std::pair<std::string, std::string>> destinations;
  std::map<std::string, std::string> profiles;  // source id to destination id
  std::map<std::string, std::uint64_t> per_kind;
  for (const json::Value& m : *mappings->if_array()) {
    const std::string kind = TextOf(m, "kind"), from = TextOf(m, "sourceId"), to = TextOf(m, "destinationId");
    std::string key = kind + std::string(1, '\0') + from;
    if (previous && !(key > *previous)) return false;
    previous = key;
    if (kind == "tag") {
      if (to != from) return false;
    } else if (!destinations.insert({kind, to}).second) {
      return false;
    }
    if (kind == "profile") profiles[from] = to;
    ++per_kind[kind];
  }
  for (const json::Value& m : *mappings->if_array()) {
    if (TextOf(m, "kind") != "favorite") continue;
    auto profile = profiles.find(TextOf(m, "sourceId"));
    if (profile == profiles.end() || profile->second != TextOf(m, "destinationId")) return false;
  }
  if (selection.Mode == kCloneRootsMode) {
    for (const TypedCloneRoot& root : selection.Roots) {
      bool mapped = false;
      for (const json::Value& m : *mappings->if_array()) {
        mapped = mapped || (TextOf(m, "kind") == root.Kind && TextOf(m, "sourceId") == root.ID);
      }
      if (!mapped) return false;
    }
  }
  const json::Value& counts = *Folded(receipt, "createdCounts");
  for (std::string_view kind : kRecordKinds) {
    std::uint64_t expected = UnsignedOf(counts, kind);
    if (kind == "tag") expected += UnsignedOf(receipt, "reusedTagCount");
    if (per_kind[std::string(kind)] != expected) return false;
  }
  return true;
}

bool validManagedCloneReceipt(std::string_view scope_key, const json::Value& receipt) {
  if (!Shaped(receipt, kReceiptShape)) return false;
  const json::Value& s = *Folded(receipt, "source");
  const json::Value& d = *Folded(receipt, "destination");
  if (!Shaped(s, kSourceShape) || !Shaped(d, kDestinationShape) || !Shaped(*Folded(receipt, "createdCounts"), CountsShape())) {
    return false;
  }
  if (TextOf(d, "scopeKey") != scope_key || !validManagedServiceID(TextOf(receipt, "operationId"))) return false;
  for (const std::string& digest : {TextOf(receipt, "requestDigest"), TextOf(s, "scopeKey"), TextOf(s, "graphDigest"),
                                    TextOf(d, "beforeDigest"), TextOf(d, "afterDigest"), TextOf(receipt, "closureDigest"),
                                    TextOf(receipt, "inventoryDigest"), TextOf(receipt, "policyDigest")}) {
    if (!Hex64(digest)) return false;
  }
  const std::string source_kind = TextOf(s, "kind"), destination_kind = TextOf(d, "kind");
  if ((source_kind != kScopeLocal && source_kind != kScopeAccount && source_kind != kScopeRetained) ||
      (destination_kind != kScopeLocal && destination_kind != kScopeAccount)) {
    return false;
  }
  if ((source_kind != kScopeLocal && UnsignedOf(s, "lifecycleEpoch") == 0) ||
      (destination_kind == kScopeAccount && UnsignedOf(d, "lifecycleEpoch") == 0)) {
    return false;
  }
  if (source_kind == kScopeRetained ? !validManagedServiceID(TextOf(s, "archiveId")) : !TextOf(s, "archiveId").empty()) {
    return false;
  }
  for (std::uint64_t n : {UnsignedOf(s, "lifecycleEpoch"), UnsignedOf(s, "graphGeneration"), UnsignedOf(d, "lifecycleEpoch"),
                          UnsignedOf(d, "beforeGeneration"), UnsignedOf(d, "afterGeneration"),
                          UnsignedOf(receipt, "pendingThrough")}) {
    if (!Safe(n)) return false;
  }
  Result<CloneSelection> selection = decodeManagedCloneSelection(*Folded(receipt, "selection"));
  if (!selection) return false;
  Result<std::string> digest = managedCloneRequestDigest(receipt);
  if (!digest || *digest != TextOf(receipt, "requestDigest")) return false;
  const std::string committed = TextOf(receipt, "committedAt");
  if (!validMillisecondTimestamp(committed)) return false;
  Result<Time> committed_at = timefmt::Parse(committed);
  if (!committed_at || MillisecondTimestamp(*committed_at + std::chrono::seconds(604800)) != TextOf(receipt, "expiresAt")) {
    return false;
  }
  if (!validManagedCloneMappings(*selection, receipt)) return false;
  std::uint64_t created = 0;
  for (std::uint64_t n : CloneCountsOf(*Folded(receipt, "createdCounts"))) created += n;
  const std::uint64_t before = UnsignedOf(d, "beforeGeneration"), after = UnsignedOf(d, "afterGeneration");
  const bool same_digest = TextOf(d, "beforeDigest") == TextOf(d, "afterDigest");
  if (created > 0) return before < kMaxJsonInteger && after == before + 1 && !same_digest;
  return after == before && same_digest;
}

Result<std::vector<json::Value>> decodeManagedCloneReceipts(std::string_view raw, std::string_view scope_key) {
  if (!Hex64(scope_key) || raw.size() > kCloneReceiptsMaxBytes) return Fail(ErrMalformed());
  Result<json::Value> index = ScanManagedEntry(raw, kCloneReceiptsMaxBytes);
  if (!index || !Shaped(*index, kIndexShape) || TextOf(*index, "scopeKey") != scope_key) return Fail(ErrMalformed());
  std::vector<json::Value> out;
  std::set<std::string> seen;
  for (const json::Value& receipt : *Folded(*index, "receipts")->if_array()) {
    if (!seen.insert(TextOf(receipt, "operationId")).second || !validManagedCloneReceipt(scope_key, receipt)) {
      return Fail(ErrMalformed());
    }
    out.push_back(receipt);
  }
  return out;
}

namespace {

CloneRuri LinkOfReceipt(const json::Value& receipt) {
  const json::Value& s = *Folded(receipt, "source");
  const json::Value& d = *Folded(receipt, "destination");
  CloneRuri link{TextOf(receipt, "operationId"), TextOf(receipt, "requestDigest"), TextOf(s, "scopeKey"),
                 TextOf(d, "scopeKey"), UnsignedOf(s, "graphGeneration"), UnsignedOf(d, "afterGeneration"),
                 TextOf(s, "graphDigest"), TextOf(d, "afterDigest"), {}};
  for (const json::Value& m : *Folded(receipt, "mappings")->if_array()) {
    link.Mappings.push_back({TextOf(m, "kind"), TextOf(m, "sourceId"), TextOf(m, "destinationId")});
  }
  return link;
}

const StrictShape kLinkShape = {{"operationId", K::kText},        {"requestDigest", K::kText, false},
                                {"SourceScope", K::kText},        {"DestinationScope", K::kText},
                                {"SourceGeneration", K::kUnsigned}, {"DestinationGeneration", K::kUnsigned},
                                {"SourceDigest", K::kText},       {"DestinationDigest", K::kText},
                                {"Mappings", K::kArray}};
const StrictShape kLinkMappingShape = {{"Kind", K::kText}, {"SourceID", K::kText}, {"DestinationID", K::kText}};

std::optional<CloneRuri> LinkOfValue(const json::Value& v) {
  if (!Shaped(v, kLinkShape) || !EveryElement(Folded(v, "Mappings"), kLinkMappingShape)) return std::nullopt;
  CloneRuri link{TextOf(v, "operationId"), TextOf(v, "requestDigest"), TextOf(v, "SourceScope"),
                 TextOf(v, "DestinationScope"), UnsignedOf(v, "SourceGeneration"), UnsignedOf(v, "DestinationGeneration"),
                 TextOf(v, "SourceDigest"), TextOf(v, "DestinationDigest"), {}};
  for (const json::Value& m : *Folded(v, "Mappings")->if_array()) {
    link.Mappings.push_back({TextOf(m, "Kind"), TextOf(m, "SourceID"), TextOf(m, "DestinationID")});
  }
  return link;
}

}  // namespace

bool validCloneRuri(std::string_view scope_key, const CloneRuri& link) {
  if (!validManagedServiceID(link.OperationID) || !Hex64(link.RequestDigest) || !Hex64(link.SourceScope) ||
      link.DestinationScope != scope_key || !Hex64(link.SourceDigest) || !Hex64(link.DestinationDigest) ||
      !Safe(link.SourceGeneration) || !Safe(link.DestinationGeneration)) {
    return false;
  }
  std::optional<std::string> previous;
  std::set<std::string> destinations;
  for (const CloneMapping& m : link.Mappings) {
    bool known = false;
    for (std::string_view kind : kRecordKinds) known = known || kind == m.Kind;
    if (!known || m.SourceID.empty() || m.SourceID.size() > kMaxRecordIdBytes || m.DestinationID.empty() ||
        m.DestinationID.size() > kMaxRecordIdBytes) {
      return false;
    }
    std::string key = m.Kind + std::string(1, '\0') + m.SourceID;
    if (previous && !(key > *previous)) return false;
    previous = key;
    if (!destinations.insert(m.Kind + std::string(1, '\0') + m.DestinationID).second) return false;
  }
  return true;
}

Result<managedCloneProvenance> decodeCloneProvenance(const std::optional<std::string>& raw, std::string_view scope_key) {
  managedCloneProvenance out;
  out.ScopeKey = std::string(scope_key);
  if (!raw) return out;
  if (raw->size() > kCloneProvenanceMaxBytes) return Fail(vault::privatefile::ErrStorageFailure());
  Result<json::Value> value = ScanManagedEntry(*raw, kCloneProvenanceMaxBytes);
  if (!value) return Fail(ErrMalformed());
  const json::Value* version = Folded(*value, "v");
  Result<std::int64_t> v = version ? version->ToInt64() : Result<std::int64_t>(Fail(ErrMalformed()));
  if (!v) return Fail(ErrMalformed());
  if (*v == 2) {
    static const StrictShape kV2 = {{"v", K::kInteger}, {"scopeKey", K::kText}, {"receipts", K::kArray}};
    if (!Shaped(*value, kV2) || TextOf(*value, "scopeKey") != scope_key) return Fail(ErrMalformed());
    for (const json::Value& receipt : *Folded(*value, "receipts")->if_array()) {
      if (!validManagedCloneReceipt(scope_key, receipt)) return Fail(ErrMalformed());
      out.links.push_back(LinkOfReceipt(receipt));
    }
  } else if (*v == 3) {
    static const StrictShape kV3 = {{"v", K::kInteger}, {"scopeKey", K::kText}, {"links", K::kArray}};
    if (!Shaped(*value, kV3) || TextOf(*value, "scopeKey") != scope_key) return Fail(ErrMalformed());
    for (const json::Value& l : *Folded(*value, "links")->if_array()) {
      std::optional<CloneRuri> link = LinkOfValue(l);
      if (!link) return Fail(ErrMalformed());
      out.links.push_back(std::move(*link));
    }
  } else {
    return Fail(ErrMalformed());
  }
  std::set<std::string> operations;
  for (const CloneRuri& link : out.links) {
    if (!operations.insert(link.OperationID).second || !validCloneRuri(scope_key, link)) return Fail(ErrMalformed());
  }
  return out;
}

std::string EncodeCloneProvenance(const managedCloneProvenance& provenance) {
  json::Array links;
  for (const CloneRuri& l : provenance.links) {
    json::Object link{{"operationId", l.OperationID}};
    if (!l.RequestDigest.empty()) link.push_back({"requestDigest", l.RequestDigest});
    json::Array mappings;
    for (const CloneMapping& m : l.Mappings) {
      mappings.push_back(json::Object{{"Kind", m.Kind}, {"SourceID", m.SourceID}, {"DestinationID", m.DestinationID}});
    }
    link.push_back({"SourceScope", l.SourceScope});
    link.push_back({"DestinationScope", l.DestinationScope});
    link.push_back({"SourceGeneration", l.SourceGeneration});
    link.push_back({"DestinationGeneration", l.DestinationGeneration});
    link.push_back({"SourceDigest", l.SourceDigest});
    link.push_back({"DestinationDigest", l.DestinationDigest});
    link.push_back({"Mappings", std::move(mappings)});
    links.push_back(std::move(link));
  }
  return json::Encode(json::Object{{"v", std::int64_t{3}}, {"scopeKey", provenance.ScopeKey}, {"links", std::move(links)}},
                      kRecordWrite);
}

Result<std::string> cloneProvenance(const vault::Records& records, std::string_view scope_key,
                                    const std::vector<json::Value>& added, const GraphV2& graph) {
  Result<managedCloneProvenance> provenance = decodeCloneProvenance(RecordBytes(records, kCloneProvenanceKey), scope_key);
  if (!provenance) return Fail(provenance.error());
  std::vector<json::Value> receipts;
  if (std::optional<std::string> index = RecordBytes(records, kCloneReceiptsKey)) {
    Result<std::vector<json::Value>> stored = decodeManagedCloneReceipts(*index, scope_key);
    if (!stored) return Fail(stored.error());
    receipts = std::move(*stored);
  }
  receipts.insert(receipts.end(), added.begin(), added.end());
  std::map<std::string, std::size_t> by_operation;
  for (std::size_t i = 0; i < provenance->links.size(); ++i) by_operation[provenance->links[i].OperationID] = i;
  std::optional<std::string> graph_digest;
  for (const json::Value& receipt : receipts) {
    if (!validManagedCloneReceipt(scope_key, receipt)) return Fail(ErrMalformed());
    const json::Value& destination = *Folded(receipt, "destination");
    const std::uint64_t after = UnsignedOf(destination, "afterGeneration");
    if (after > graph.GraphGeneration) return Fail(ErrMalformed());
    if (after == graph.GraphGeneration) {
      if (!graph_digest) {
        Result<std::string> bytes = Encode(scope_key, graph);
        if (!bytes) return Fail(ErrMalformed());
        graph_digest = encoding::HexEncode(
            ByteView(crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes->data()), bytes->size()))));
      }
      if (*graph_digest != TextOf(destination, "afterDigest")) return Fail(ErrMalformed());
    }
    CloneRuri link = LinkOfReceipt(receipt);
    auto known = by_operation.find(link.OperationID);
    if (known != by_operation.end()) {
      if (!(provenance->links[known->second] == link)) return Fail(ErrMalformed());
      continue;
    }
    by_operation[link.OperationID] = provenance->links.size();
    provenance->links.push_back(std::move(link));
  }
  std::string out = EncodeCloneProvenance(*provenance);
  if (out.size() > kCloneProvenanceMaxBytes) return Fail(vault::privatefile::ErrStorageFailure());
  return out;
}

}  // namespace kiv::clients::accountgraph
