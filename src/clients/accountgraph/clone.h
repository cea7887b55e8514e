// Copying library records from one graph into another: the clone selection (the whole library, or
// up to 256 chosen profiles and provider folder overlays), the closure a copy must carry (every
// record a dependency reference reaches, and each included profile's favorite, all live, with
// acyclic SSH jump-host chains, summarised by counts and a digest), and the rewrite of one record
// document for its new home through an id mapping.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/inventory.h"

namespace kiv::clients::accountgraph {

const Error& ErrInvalidCloneClosure();   // "invalid clone closure"
const Error& ErrInvalidCloneContract();  // "invalid desktop connect v3 clone contract"

inline constexpr std::string_view kCloneAllMode = "allBookmarksAndOrganization";
inline constexpr std::string_view kCloneRootsMode = "roots";
inline constexpr std::size_t kMaxCloneRoots = 256;
inline constexpr std::size_t kMaxClosureRecords = 8192;
// The domain tag of the closure digest; the zero byte after it is hashed too.
inline constexpr std::string_view kClosureDigestTag{"KIV-GRAPH-CLONE-CLOSURE-V1\0", 27};

struct TypedCloneRoot {
  std::string Kind;
  std::string ID;
  auto operator<=>(const TypedCloneRoot&) const = default;
};

// Mode kCloneAllMode without roots, or kCloneRootsMode with them.
struct CloneSelection {
  std::string Mode;
  std::vector<TypedCloneRoot> Roots;
};

// "invalid desktop connect v3 clone contract" unless the selection is the whole library or 1 to
// 256 distinct roots, each a profile or a provider folder overlay with an id of 1 to 255 code points.
Status ValidateCloneSelection(const CloneSelection& selection);

// The clone prepare request: {"action":"cloneLocal","selection":{...}}, read exactly (bounded,
// no numbers, no member but the declared ones); a roots selection comes back with its roots
// sorted by kind, then id. Any failure is "invalid desktop connect v3 clone contract".
struct ClonePrepareRequest {
  std::string Action;
  CloneSelection Selection;
};
Result<ClonePrepareRequest> DecodeClonePrepareRequest(std::string_view raw);

// One sync conflict as the user interface sees it.
struct ConflictSummaryV3 {
  std::string ID;    // a public service id
  std::string Kind;  // "concurrent" or "graph"
  std::optional<std::string> RecordType;
  std::optional<std::string> DisplayName;
  std::vector<std::string> AllowedActions;
  std::string CreatedAt;  // a millisecond UTC timestamp
  // "invalid desktop connect v3 clone contract" unless every member is within its bounds.
  Status Validate() const;
};

// Exactly 22 characters of unpadded URL-safe base64 that decode to 16 bytes and encode back the same.
bool canonicalPublicServiceID(std::string_view text);
// YYYY-MM-DDTHH:MM:SS.mmmZ naming a real instant, that writes back to the same text.
bool validMillisecondTimestamp(std::string_view text);

// The records' old kind and id to their new id.
using TypedMapping = std::map<RecordRef, std::string>;

struct IncludedRecord {
  std::string Kind;
  std::string ID;
  json::Value Revision;   // the record's "revision" member as stored
  std::string DocDigest;  // SHA-256 of the canonical "doc"
};

// Per kind, in the order of kRecordKinds.
using CloneCounts = std::array<std::uint64_t, 8>;

struct CloneClosure {
  std::vector<TypedCloneRoot> Roots;
  std::vector<IncludedRecord> Records;
  CloneCounts Counts{};
  std::vector<RecordRef> Dependencies;
  std::string InventoryDigest;
  std::string PolicyDigest;
  std::string ClosureDigest;
};

Result<CloneClosure> Closure(const ValidatedInventory& inventory, const GraphV2& graph, const CloneSelection& selection);
// Closure over the generic value of a graph document.
Result<CloneClosure> ClosureOfGraphValue(const ValidatedInventory& inventory, const json::Value& graph,
                                         const CloneSelection& selection);

// The document with its identity and references replaced through the mapping and its local-only
// members stripped, in the canonical encoding.
Result<std::string> Rewrite(const ValidatedInventory& inventory, std::string_view kind, std::string_view document,
                            const TypedMapping& mapping);

}  // namespace kiv::clients::accountgraph
