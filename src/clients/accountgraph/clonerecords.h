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
// the destination's generations and digests against the counts. The provenance record
// "clone/v2/provenance" is not read by this store yet.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
#include "clients/accountgraph/clone.h"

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

}  // namespace kiv::clients::accountgraph
