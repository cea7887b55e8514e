// The clone receipt index "clone/v1/receipts" of a managed graph vault: one receipt per committed
// clone into this graph, answering lookups by operation id for 7 days after its commit.
//
//   {"v":N,"scopeKey":"<64 hex>","receipts":[{"operationId","requestDigest","source":{...},
//     "destination":{...},"selection":<stored selection>,"closureDigest","inventoryDigest",
//     "policyDigest","mappings":[{"kind","sourceId","destinationId"}],"createdCounts":{...},
//     "reusedTagCount","committedAt","expiresAt","pendingThrough"}]}
//
// Every receipt is checked whole: its digests and ids, its stored selection, the request digest
// recomputed from it, its times, its mappings against the selection and the created counts, and
// the destination's generations and digests against the counts.
//
// The provenance record "clone/v2/provenance" keeps the clone links (which operation copied which
// source records to which destination records); it is written in version 3 form
// {"v":3,"scopeKey","links":[...]} and a version 2 record {"v":2,"scopeKey","receipts":[...]} is
// read as the links of its receipts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "clients/accountgraph/clone.h"
#include "clients/vault/store/store.h"

namespace kiv::clients::accountgraph {

inline constexpr std::string_view kCloneReceiptsKey = "clone/v1/receipts";
inline constexpr std::size_t kCloneReceiptsMaxBytes = 262144;

// The receipts of an index; ErrMalformed for an index or receipt that fails its checks.
Result<std::vector<json::Value>> decodeManagedCloneReceipts(std::string_view raw, std::string_view scope_key);
bool validManagedCloneReceipt(std::string_view scope_key, const json::Value& receipt);
bool validManagedCloneMappings(const CloneSelection& selection, const json::Value& receipt);
Result<CloneSelection> decodeManagedCloneSelection(const json::Value& stored);
// SHA-256 of "KIV-CLONE-REQUEST-V1", a zero byte and the canonical clone encoding of the request.
Result<std::string> managedCloneRequestDigest(const json::Value& receipt);
// The canonical clone encoding: the store's canonical JSON for texts, unsigned integers up to
// 2^53 - 1, objects and arrays; anything else (null, booleans, other numbers) fails.
Result<std::string> encodeCloneCanonicalValue(const json::Value& value);
CloneCounts CloneCountsOf(const json::Value& counts);

inline constexpr std::string_view kCloneProvenanceKey = "clone/v2/provenance";
inline constexpr std::size_t kCloneProvenanceMaxBytes = 524288;

struct CloneMapping {
  std::string Kind;
  std::string SourceID;
  std::string DestinationID;
  bool operator==(const CloneMapping&) const = default;
};
// One clone link.
struct CloneRuri {
  std::string OperationID;
  std::string RequestDigest;
  std::string SourceScope;
  std::string DestinationScope;
  std::uint64_t SourceGeneration = 0;
  std::uint64_t DestinationGeneration = 0;
  std::string SourceDigest;
  std::string DestinationDigest;
  std::vector<CloneMapping> Mappings;
  bool operator==(const CloneRuri&) const = default;
};
struct managedCloneProvenance {
  std::int64_t V = 3;
  std::string ScopeKey;
  std::vector<CloneRuri> links;
};
bool validCloneRuri(std::string_view scope_key, const CloneRuri& link);
// The stored provenance (none: no links) as version 3; "vault storage failure" above 512 KiB,
// ErrMalformed for any other refusal.
Result<managedCloneProvenance> decodeCloneProvenance(const std::optional<std::string>& raw, std::string_view scope_key);
// The provenance record after the stored receipts and `added`, each checked against the graph:
// the stored links first, then the links of receipts not among them, in order.
Result<std::string> cloneProvenance(const vault::Records& records, std::string_view scope_key,
                                    const std::vector<json::Value>& added, const GraphV2& graph);
std::string EncodeCloneProvenance(const managedCloneProvenance& provenance);

}  // namespace kiv::clients::accountgraph
