// The graph document: the whole library of one scope as one JSON document, every record of it a
// sync record envelope with its revision, in eight maps by record kind:
//
//   {"v":2,"scopeKey":"<64 hex>","graphGeneration":N,
//    "records":{"profile":{...},"folder":{...},"tag":{...},"favorite":{...},"template":{...},
//               "broker":{...},"credentialMetadata":{...},"providerFolderOverlay":{...}}}
//
// A document is always read against the scope key of the vault that holds it, and one of another
// scope is refused however well formed. Decode reads in three passes (bounded raw scan, generic
// value for the authority check, typed value); Encode writes the compact form (members in the
// order above, map entries by key bytes, "<", ">", "&", U+2028 and U+2029 escaped) and decodes
// its own output again before it hands it out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/crypto/crypto.h"
#include "base/error/error.h"
#include "base/json/value.h"
#include "clients/profile/sync.h"

namespace kiv::clients::accountgraph {

inline constexpr std::uint64_t kMaxJsonInteger = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::size_t kGraphMaxBytes = 8u << 20;
inline constexpr int kGraphMaxDepth = 128;

// The record kinds, in the document's order.
inline constexpr std::string_view kRecordKinds[] = {"profile",  "folder", "tag",
                                                    "favorite", "template", "broker",
                                                    "credentialMetadata", "providerFolderOverlay"};

template <class T>
using RecordMap = std::optional<std::map<std::string, T>>;

// Each map absent (null) or keyed by record id (for a tag its name, for a favorite its profile id).
struct Records {
  RecordMap<profile::ProfileSyncRecord> Profiles;
  RecordMap<profile::FolderSyncRecord> Folders;
  RecordMap<profile::TagSyncRecord> Tags;
  RecordMap<profile::FavoriteSyncRecord> Favorites;
  RecordMap<profile::TemplateSyncRecord> Templates;
  RecordMap<profile::BrokerSyncRecord> Brokers;
  RecordMap<profile::CredentialMetadataSyncRecord> CredentialMetadata;
  RecordMap<profile::ProviderFolderOverlaySyncRecord> ProviderFolderOverlays;
  bool operator==(const Records&) const = default;
};

struct GraphV2 {
  std::int64_t V = 0;
  std::string ScopeKey;
  std::uint64_t GraphGeneration = 0;
  accountgraph::Records Records;
  bool operator==(const GraphV2&) const = default;
};

// The graph of a scope with nothing in it: version 2, generation 0, eight empty maps.
GraphV2 EmptyGraph(std::string_view scope_key);

const Error& ErrExpectedScopeRequired();   // "expected native scope is required"
const Error& ErrGraphIncomplete();         // "graph closed aggregate is incomplete"
const Error& ErrGraphRootNotClosed();      // "graph root is not closed"
const Error& ErrGraphScopeMismatch();      // "graph scope does not match native scope"
const Error& ErrGraphMapsNotClosed();      // "graph record maps are not closed"
// The refusals that name a kind and an entry ("graph %s/%s envelope malformed" and the like) are
// errors of their own text with one of these as their identity.
const Error& ErrGraphMapMissing();           // "graph map is missing"
const Error& ErrGraphEnvelopeMalformed();    // "graph envelope malformed"
const Error& ErrGraphIdentityMismatch();     // "graph envelope identity mismatch"
const Error& ErrGraphDeletionMalformed();    // "graph deletion malformed"
const Error& ErrGraphTombstoneDocument();    // "graph tombstone has document"
const Error& ErrGraphLiveDocumentMissing();  // "graph live document missing"
const Error& ErrGraphDocumentIdentity();     // "graph document identity mismatch"
const Error& ErrGraphRevisionMissing();      // "graph revision missing"
const Error& ErrGraphUpdatedAtMismatch();    // "graph updatedAt does not match revision"
// The other refusals wrap their cause: "graph raw validation: %w", "graph json decode: %w",
// "graph typed decode: %w" and "graph encode: %w".

// The document of `bytes`, read against the expected scope key; nothing partial on error.
Result<GraphV2> Decode(std::string_view bytes, std::string_view expected_scope_key);
// The typed graph of `bytes` without the store's authority checks: the device library's view,
// whose local edits keep the zero revision until they are staged, is read this way.
Result<GraphV2> DecodeView(std::string_view bytes);
// The document bytes of `graph`, decoded again against the expected scope key before they are
// returned.
Result<std::string> Encode(std::string_view expected_scope_key, const GraphV2& graph);

// A document known to pass Decode: its bytes and their SHA-256, the graph Decode gives for them,
// and where each entry's envelope lies in them by kind and key (none when the document is not in
// this encoder's form, so that no entry can be matched by its bytes).
struct CheckedGraph {
  std::string bytes;
  crypto::Sha256Digest digest{};
  GraphV2 graph;
  std::map<std::pair<std::string, std::string>, std::pair<std::size_t, std::size_t>> entries;
};
// Decode, kept as a CheckedGraph.
Result<CheckedGraph> DecodeChecked(std::string_view bytes, std::string_view expected_scope_key);
// The document bytes of `graph` with what Encode's own check gives, as a CheckedGraph of them.
// With `known` (a document that passed Decode for the same scope key), that check reads again
// only the entries whose envelope bytes `known` does not hold for their kind and key: Decode's
// refusals are of the whole document's bytes (the raw scan: its size, then the root's document
// and each entry read again scanned where they stand, the other entries' bytes having passed it
// in place in `known`; any of those failing, the whole is scanned and refuses as it would), of its
// root and record maps (which the encoder writes alone, and a document of the same root with
// empty maps shows) and of each entry on its own (its envelope read and its authority checked
// with no regard to the others), so entry bytes that passed once pass again, and read as they
// read then.
// Each entry read again is read as a document of its own with the same root, by Decode itself.
// An entry read again under a key that is not UTF-8 (written as another key) has the whole
// document read by Decode, as without `known`.
// With `changed` (kinds and keys), every entry of `graph` outside it is the record `known` decoded
// for its kind and key, unchanged: its bytes are taken from `known` instead of being encoded again.
// Without `digest`, `checked.digest` is left zero for the caller to fill (with another digest
// beside it, say).
struct EncodedGraph {
  std::string bytes;
  CheckedGraph checked;
};
Result<EncodedGraph> EncodeChecked(std::string_view expected_scope_key, GraphV2 graph, const CheckedGraph* known,
                                   const std::set<std::pair<std::string, std::string>>* changed = nullptr,
                                   bool digest = true);

// The strict reader's check of a sync record envelope: only its declared members ("type", "id",
// "revision", "deleted", "restore", "doc"), and only theirs in its revision and restore grant,
// matched without regard to case. The document is the record kind's, read by its own reader.
// (Records are read by base/json's lenient reader; it refuses unknown members only for a table
// made to, and the sync records' tables are shared with readers that ignore them, so the graph's
// strict reading checks the declared members itself.)
Status CheckEnvelopeShape(const json::Value& envelope, std::string_view at);

// The authority check over the generic value of a document.
Status ValidateAuthority(const json::Value& root, std::string_view expected_scope_key);

}  // namespace kiv::clients::accountgraph
