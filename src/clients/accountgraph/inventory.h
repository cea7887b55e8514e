// The relationship inventory: for every member of every library record document, what the member
// is (a plain value, the record's own identity, a reference to a record of some kind, an identity
// outside the library, a member that never leaves this device, or a revision field). The manifest
// compiled into the client is checked against the build's digests by loadInventory, and only its
// product drives Enumerate (every reference place of one document).
//
// canonicalJSON is the one canonical encoding of the store: base/json's canonical value form
// (no white space, object members in ascending byte order of their names, "<", ">", "&", U+2028
// and U+2029 escaped, and numbers only as whole numbers from 0 to 2^53 - 1), under the store's
// refusal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::clients::accountgraph {

const Error& ErrInvalidInventory();      // "invalid embedded relationship inventory"
const Error& ErrInvalidLiveDocument();   // "invalid validated live document"
const Error& ErrClosureLimits();         // "clone closure exceeds bounded inventory limits"

inline constexpr std::size_t kMaxOccurrences = 65536;

bool IsRecordKind(std::string_view kind);

struct RecordRef {
  std::string Kind;
  std::string ID;
  auto operator<=>(const RecordRef&) const = default;
};

struct PathSegment {
  std::string Kind;  // "property", "mapValue" or "arrayElement"
  std::string Name;  // for "property" only
  bool operator==(const PathSegment&) const = default;
};

struct BranchGuard {
  std::vector<PathSegment> Path;
  json::Value Const;
  bool operator==(const BranchGuard&) const = default;
};

struct PresencePolicy {
  bool required = false;
  bool nullable = false;
  bool ordered = false;
  std::string gateway_mode;
  bool operator==(const PresencePolicy&) const = default;
};

struct RowPolicy {
  std::string RootEntry;
  std::string SourceSchemaID;
  std::string SourcePointer;
  std::vector<PathSegment> InstancePath;
  std::vector<BranchGuard> BranchGuards;
  std::string ValueShape;
  std::string Classification;
  std::string TargetKind;
  PresencePolicy Presence;
  std::string CloneAction;
  std::string DependencyAction;
  bool operator==(const RowPolicy&) const = default;
};

// Made only by loadInventory; every operation checks both digests against the build's.
struct ValidatedInventory {
  std::string Digest;
  std::string PolicyDigest;
  std::vector<RowPolicy> Rows;
};

struct Occurrence {
  std::string RootEntry;
  std::size_t RowIndex = 0;
  std::string Pointer;
  std::string TargetKind;
  std::string TargetID;  // set for a present, non-null member of a row with a target kind
  bool Absent = false;
  bool Null = false;
  std::string DependencyAction;
  std::string CloneAction;
};

// The checked inventory of manifest bytes; "invalid embedded relationship inventory" on any fault.
Result<ValidatedInventory> loadInventory(std::string_view manifest);
// loadInventory against another expected digest, so that tests can check the later steps on
// manifests of their own (the build's policy digest and schema table still apply).
Result<ValidatedInventory> LoadInventoryExpecting(std::string_view manifest, std::string_view expected_digest);
// loadInventory of the manifest compiled into the client.
Result<ValidatedInventory> LoadEmbeddedInventory();
// The same, checked once in the process's life and kept: the compiled-in bytes never change, and
// checking them (some thousands of rows) would otherwise be most of every reference look-up.
const Result<ValidatedInventory>& EmbeddedInventory();

// Every reference place of one record document (the "doc" member of a graph record of `kind`),
// in row order, unique by pointer.
Result<std::vector<Occurrence>> Enumerate(const ValidatedInventory& inventory, std::string_view kind,
                                          std::string_view document);

// The device's own documents the graph records are made from have rows of their own
// ("local.<kind>.source"): a record of each kind in its local form, with the members that never
// leave this device, and the credential store's binding of a secret ("credentialBinding").
inline constexpr std::string_view kCredentialBindingSource = "credentialBinding";

// Every row's occurrence in one local source document of `kind` (a record kind or
// "credentialBinding"), as Enumerate does for a graph record's document.
Result<std::vector<Occurrence>> EnumerateLocalSource(const ValidatedInventory& inventory, std::string_view kind,
                                                     std::string_view document);

// The canonical bytes of a generic value (json::EncodeCanonicalValue); "invalid validated live
// document" for a number outside the canonical range. A typed value goes through its ordinary
// JSON form first.
Result<std::string> canonicalJSON(const json::Value& value);

// Whether every guard holds in the document: some value its path reaches, present and not null,
// equals its constant.
Result<bool> guardsMatch(const json::Value& root, const std::vector<BranchGuard>& guards);

// A member name as one JSON pointer token ("~" as "~0", "/" as "~1").
std::string escapePointer(std::string_view name);

// Whether the ordinary JSON writer gives both values the same bytes (so a document's "5" equals a
// manifest's 5).
bool jsonEqual(const json::Value& a, const json::Value& b);

}  // namespace kiv::clients::accountgraph
