#include "clients/accountgraph/migration.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/json/lenient.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/digest.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

namespace {

constexpr std::size_t kSmallLimit = 1u << 20;
constexpr std::size_t kLargeLimit = 4u << 20;

// What a member of a control record holds.
enum class Kind { kText, kTextOrNull, kInteger, kUnsigned, kAny, kArray, kObject };
struct Member {
  std::string_view name;
  Kind kind;
  bool required = true;
};
using Shape = std::vector<Member>;

const json::Value* Folded(const json::Value& object, std::string_view name) {
  const json::Object* members = object.if_object();
  if (!members) return nullptr;
  const std::string folded = json::internal::FoldKey(name);
  const json::Value* found = nullptr;
  for (const json::Member& m : *members) {
    if (json::internal::FoldKey(m.name) == folded) found = &m.value;
  }
  return found;
}

bool OfKind(const json::Value& v, Kind kind) {
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kTextOrNull:
      return v.is_string() || v.is_null();
    case Kind::kInteger:
      return static_cast<bool>(v.ToInt64());
    case Kind::kUnsigned:
      return static_cast<bool>(v.ToUint64());
    case Kind::kAny:
      return true;
    case Kind::kArray:
      return v.is_array();
    case Kind::kObject:
      return v.is_object();
  }
  return false;
}

// The strict reading of one object: only its declared members, each of its kind.
bool Shaped(const json::Value& v, const Shape& shape) {
  const json::Object* members = v.if_object();
  if (!members) return false;
  for (const json::Member& m : *members) {
    bool declared = false;
    for (const Member& d : shape) declared = declared || json::internal::FoldKey(m.name) == json::internal::FoldKey(d.name);
    if (!declared) return false;
  }
  for (const Member& d : shape) {
    const json::Value* member = Folded(v, d.name);
    if (!member) {
      if (d.required) return false;
      continue;
    }
    if (!OfKind(*member, d.kind)) return false;
  }
  return true;
}

bool EveryElement(const json::Value* array, const Shape& shape) {
  if (!array || !array->is_array()) return false;
  for (const json::Value& e : *array->if_array()) {
    if (!Shaped(e, shape)) return false;
  }
  return true;
}

std::string TextOf(const json::Value& object, std::string_view name) {
  const json::Value* v = Folded(object, name);
  const std::string* s = v ? v->if_string() : nullptr;
  return s ? *s : std::string();
}
bool IsNull(const json::Value& object, std::string_view name) {
  const json::Value* v = Folded(object, name);
  return v && v->is_null();
}
std::uint64_t UnsignedOf(const json::Value& object, std::string_view name) {
  const json::Value* v = Folded(object, name);
  Result<std::uint64_t> n = v ? v->ToUint64() : Result<std::uint64_t>(0);
  return n ? *n : 0;
}
std::int64_t IntegerOf(const json::Value& object, std::string_view name) {
  const json::Value* v = Folded(object, name);
  Result<std::int64_t> n = v ? v->ToInt64() : Result<std::int64_t>(0);
  return n ? *n : 0;
}

const Shape& JournalShape() {
  static const Shape s = {
      {"v", Kind::kInteger},
      {"operationId", Kind::kText},
      {"sourceFormat", Kind::kText},
      {"destinationFormat", Kind::kText},
      {"scopeKey", Kind::kText},
      {"phase", Kind::kText},
      {"sourceInventoryDigest", Kind::kText},
      {"relationshipInventoryDigest", Kind::kText},
      {"policyDigest", Kind::kText},
      {"normalizationDigest", Kind::kText},
      {"slotManifestDigest", Kind::kText},
      {"sidecarSchemaDigest", Kind::kText},
      {"sourceKeyCount", Kind::kUnsigned},
      {"seed", Kind::kAny},
      {"artifacts", Kind::kArray},
      {"bindingMigrationDigest", Kind::kTextOrNull},
      {"destinationGraphDigest", Kind::kTextOrNull},
      {"currentMarkerDigest", Kind::kTextOrNull},
      {"destinationStateDigest", Kind::kTextOrNull},
      {"startedAt", Kind::kText},
      {"updatedAt", Kind::kText},
      {"successfulOpenCount", Kind::kUnsigned},
  };
  return s;
}
const Shape kArtifactShape = {{"role", Kind::kText},
                              {"root", Kind::kText},
                              {"relativePath", Kind::kText},
                              {"digest", Kind::kText},
                              {"bytes", Kind::kUnsigned}};
const Shape kSourceIndexShape = {{"v", Kind::kInteger}, {"operationId", Kind::kText}, {"entries", Kind::kArray}};
const Shape kSourceEntryShape = {{"key", Kind::kText},
                                 {"category", Kind::kText},
                                 {"rawBytes", Kind::kUnsigned},
                                 {"digest", Kind::kText},
                                 {"disposition", Kind::kText}};
const Shape kNormalizationsShape = {{"v", Kind::kInteger}, {"operationId", Kind::kText}, {"items", Kind::kArray}};
const Shape kNormalizationShape = {{"key", Kind::kObject},
                                   {"originalUpdatedAt", Kind::kTextOrNull},
                                   {"assignedRevision", Kind::kObject},
                                   {"reason", Kind::kText}};
const Shape kNormalizationKeyShape = {{"kind", Kind::kText}, {"id", Kind::kText}};
const Shape kRevisionShape = {{"wallTime", Kind::kText}, {"counter", Kind::kUnsigned}, {"actorId", Kind::kText}};
const Shape kProofShape = {{"v", Kind::kInteger}, {"operationId", Kind::kText}, {"key", Kind::kText}};
const Shape kBindingReceiptShape = {{"v", Kind::kInteger},
                                    {"operationId", Kind::kText},
                                    {"scopeKey", Kind::kText},
                                    {"bindingIndexDigest", Kind::kText},
                                    {"secretOwnershipDigest", Kind::kText},
                                    {"entries", Kind::kArray}};
const Shape kBindingItemShape = {{"credentialId", Kind::kText},
                                 {"credentialKind", Kind::kText},
                                 {"incarnation", Kind::kAny},
                                 {"sourceBindingGeneration", Kind::kUnsigned},
                                 {"destinationBindingGeneration", Kind::kUnsigned},
                                 {"disposition", Kind::kText},
                                 {"sourceHandle", Kind::kAny, false},
                                 {"destinationHandle", Kind::kAny, false},
                                 {"sourceSecretProof", Kind::kAny, false},
                                 {"destinationSecretProof", Kind::kAny, false}};
const Shape& StateReceiptShape() {
  static const Shape s = [] {
    Shape out = {{"v", Kind::kInteger}, {"operationId", Kind::kText}, {"scopeKey", Kind::kText}};
    for (std::string_view digest :
         {"graphDigest", "bindingIndexDigest", "sidecarStateDigest", "slotManifestDigest", "sidecarSchemaDigest",
          "repositoryDigest", "baselineBodyDigest", "secretStagingDigest", "formatDigest", "scopeDigest", "modeDigest",
          "cloneReceiptsDigest", "deletionIntentDigest"}) {
      out.push_back({digest, Kind::kText});
    }
    out.push_back({"secretOwnership", Kind::kObject});
    return out;
  }();
  return s;
}
const Shape kOwnershipShape = {{"v", Kind::kInteger}, {"operationId", Kind::kText}, {"scopeKey", Kind::kText},
                               {"items", Kind::kArray}};
const Shape kOwnershipItemShape = {{"handle", Kind::kAny}, {"owner", Kind::kAny}, {"proof", Kind::kText}};

// A stored record read with the bounded strict scan, or nothing.
std::optional<json::Value> Read(const vault::Records& records, std::string_view key, std::size_t limit) {
  std::optional<std::string> bytes = RecordBytes(records, key);
  if (!bytes) return std::nullopt;
  Result<json::Value> value = ScanManagedEntry(*bytes, limit);
  std::fill(bytes->begin(), bytes->end(), '\0');
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool Hex64(std::string_view s) { return ValidScopeKey(s); }

bool DigestIs(std::string_view domain, const json::Value& value, std::string_view expected) {
  Result<std::string> d = managedMigrationDomainDigest(domain, value);
  return d && *d == expected;
}

// A value is present when it is neither missing nor null.
bool Present(const json::Value& object, std::string_view name) {
  const json::Value* v = Folded(object, name);
  return v && !v->is_null();
}

}  // namespace

bool validMigrationRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/' || path == "." || path == ".." || path.rfind("../", 0) == 0) return false;
  if (path.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  // Its own cleaned form: no empty or "." segment, no ".." after an ordinary one, no trailing slash.
  std::size_t start = 0;
  bool ordinary_seen = false;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment.empty() || segment == ".") return false;
    if (segment == "..") {
      if (ordinary_seen) return false;
    } else {
      ordinary_seen = true;
    }
    start = end + 1;
  }
  return true;
}

bool validMigrationArtifacts(const json::Value& artifacts, std::string_view phase) {
  static const std::map<std::string_view, std::string_view> kRoots = {
      {"source", "legacy"},         {"backup", "legacyBackup"},   {"temporaryDestination", "storeV2"},
      {"destination", "storeV2"},   {"legacyMarker", "legacy"},   {"destinationCheckpoint", "legacyBackup"}};
  static const std::map<std::string_view, std::set<std::string>> kPhases = {
      {"prepared", {"source", "backup"}},
      {"copied", {"source", "backup", "temporaryDestination"}},
      {"validated", {"source", "backup", "temporaryDestination"}},
      {"committed", {"source", "backup", "destination", "legacyMarker", "destinationCheckpoint"}},
      {"cleanupEligible", {"source", "backup", "destination", "legacyMarker", "destinationCheckpoint"}}};
  if (!EveryElement(&artifacts, kArtifactShape)) return false;
  std::set<std::string> roles;
  for (const json::Value& a : *artifacts.if_array()) {
    const std::string role = TextOf(a, "role");
    if (!roles.insert(role).second || !Hex64(TextOf(a, "digest")) || UnsignedOf(a, "bytes") > kMaxJsonInteger ||
        !validMigrationRelativePath(TextOf(a, "relativePath"))) {
      return false;
    }
    auto root = kRoots.find(role);
    if (root == kRoots.end() || root->second != TextOf(a, "root")) return false;
  }
  if (!roles.count("source") || !roles.count("backup")) return false;
  auto wanted = kPhases.find(phase);
  return wanted != kPhases.end() && wanted->second == roles;
}

bool validBindingMigration(const json::Value& receipt) {
  const json::Value* entries = Folded(receipt, "entries");
  if (!EveryElement(entries, kBindingItemShape)) return false;
  std::optional<std::string> previous;
  for (const json::Value& e : *entries->if_array()) {
    const std::string id = TextOf(e, "credentialId");
    if (previous && !(id > *previous)) return false;
    previous = id;
    const bool source_handle = Present(e, "sourceHandle"), destination_handle = Present(e, "destinationHandle");
    const bool source_proof = Present(e, "sourceSecretProof"), destination_proof = Present(e, "destinationSecretProof");
    if (TextOf(e, "disposition") == "boundPreserved") {
      if (!source_handle || !destination_handle || !source_proof || !destination_proof) return false;
      if (!(*Folded(e, "sourceSecretProof") == *Folded(e, "destinationSecretProof"))) return false;
    } else if (source_handle || destination_handle || source_proof || destination_proof) {
      return false;
    }
    const std::uint64_t from = UnsignedOf(e, "sourceBindingGeneration");
    const std::uint64_t to = UnsignedOf(e, "destinationBindingGeneration");
    if (!(from == to || (from == 0 && to == 1))) return false;
  }
  return true;
}

Status admitManagedMigrationControl(const vault::Records& records, std::string_view scope_key) {
  auto refused = [] { return Status(Fail(ErrMalformed())); };
  if (!validateManagedCategorySet(records, managedMigrationKeyCategory)) return refused();
  std::optional<json::Value> journal = Read(records, kMigrationJournalKey, kSmallLimit);
  if (!journal || !Shaped(*journal, JournalShape())) return refused();
  if (TextOf(*journal, "scopeKey") != scope_key) return refused();
  const std::string phase = TextOf(*journal, "phase");
  const std::string operation = TextOf(*journal, "operationId");
  std::set<std::string_view> expected = {kMigrationJournalKey, kMigrationSourceIndexKey, kMigrationNormalizationsKey,
                                         kMigrationProofKey};
  if (phase != "prepared") {
    expected.insert(kMigrationBindingReceiptKey);
    expected.insert(kMigrationStateReceiptKey);
  }
  if (records.size() != expected.size()) return refused();
  for (const auto& [key, value] : records) {
    if (!expected.count(key)) return refused();
  }
  std::optional<json::Value> index = Read(records, kMigrationSourceIndexKey, kLargeLimit);
  std::optional<json::Value> normalizations = Read(records, kMigrationNormalizationsKey, kLargeLimit);
  std::optional<json::Value> proof = Read(records, kMigrationProofKey, kSmallLimit);
  if (!index || !Shaped(*index, kSourceIndexShape) || !EveryElement(Folded(*index, "entries"), kSourceEntryShape) ||
      !normalizations || !Shaped(*normalizations, kNormalizationsShape) || !proof || !Shaped(*proof, kProofShape)) {
    return refused();
  }
  const json::Array& items = *Folded(*normalizations, "items")->if_array();
  for (const json::Value& item : items) {
    if (!Shaped(item, kNormalizationShape) || !Shaped(*Folded(item, "key"), kNormalizationKeyShape) ||
        !Shaped(*Folded(item, "assignedRevision"), kRevisionShape)) {
      return refused();
    }
  }
  for (const json::Value* record : std::initializer_list<const json::Value*>{&*index, &*normalizations, &*proof}) {
    if (IntegerOf(*record, "v") != 2 || TextOf(*record, "operationId") != operation) return refused();
  }
  const json::Array& entries = *Folded(*index, "entries")->if_array();
  if (UnsignedOf(*journal, "sourceKeyCount") != entries.size()) return refused();
  if (!DigestIs("KIV-MIGRATION-SOURCE-INDEX-V2", *index, TextOf(*journal, "sourceInventoryDigest")) ||
      !DigestIs("KIV-MIGRATION-NORMALIZATIONS-V2", *normalizations, TextOf(*journal, "normalizationDigest"))) {
    return refused();
  }
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (!(TextOf(entries[i], "key") > TextOf(entries[i - 1], "key"))) return refused();
  }
  for (std::size_t i = 1; i < items.size(); ++i) {
    const json::Value& a = *Folded(items[i - 1], "key");
    const json::Value& b = *Folded(items[i], "key");
    const std::pair<std::string, std::string> before{TextOf(a, "kind"), TextOf(a, "id")};
    const std::pair<std::string, std::string> after{TextOf(b, "kind"), TextOf(b, "id")};
    if (!(after > before)) return refused();
  }
  if (!validMigrationArtifacts(*Folded(*journal, "artifacts"), phase)) return refused();
  Result<Time> started = timefmt::Parse(TextOf(*journal, "startedAt"));
  Result<Time> updated = timefmt::Parse(TextOf(*journal, "updatedAt"));
  if (!started || !updated || *updated < *started) return refused();
  const std::uint64_t opens = UnsignedOf(*journal, "successfulOpenCount");
  if (phase == "prepared") {
    for (std::string_view d : {"bindingMigrationDigest", "destinationGraphDigest", "currentMarkerDigest",
                               "destinationStateDigest"}) {
      if (!IsNull(*journal, d)) return refused();
    }
    return opens == 0 ? Ok() : refused();
  }
  std::optional<json::Value> binding = Read(records, kMigrationBindingReceiptKey, kLargeLimit);
  std::optional<json::Value> state = Read(records, kMigrationStateReceiptKey, kLargeLimit);
  if (!binding || !Shaped(*binding, kBindingReceiptShape) || !state || !Shaped(*state, StateReceiptShape())) {
    return refused();
  }
  const json::Value& ownership = *Folded(*state, "secretOwnership");
  if (!Shaped(ownership, kOwnershipShape) || !EveryElement(Folded(ownership, "items"), kOwnershipItemShape)) {
    return refused();
  }
  for (const json::Value* r : std::initializer_list<const json::Value*>{&*binding, &*state, &ownership}) {
    if (TextOf(*r, "operationId") != operation || TextOf(*r, "scopeKey") != scope_key) return refused();
  }
  for (std::string_view d : {"bindingMigrationDigest", "destinationGraphDigest", "destinationStateDigest"}) {
    if (IsNull(*journal, d)) return refused();
  }
  if (TextOf(*state, "graphDigest") != TextOf(*journal, "destinationGraphDigest") ||
      TextOf(*state, "bindingIndexDigest") != TextOf(*binding, "bindingIndexDigest") ||
      !DigestIs("KIV-BINDING-MIGRATION-V2", *binding, TextOf(*journal, "bindingMigrationDigest")) ||
      !DigestIs("KIV-MIGRATION-STATE-V2", *state, TextOf(*journal, "destinationStateDigest")) ||
      !DigestIs("KIV-SECRET-OWNERSHIP-V2", ownership, TextOf(*binding, "secretOwnershipDigest")) ||
      !validBindingMigration(*binding)) {
    return refused();
  }
  const json::Array& owned = *Folded(ownership, "items")->if_array();
  for (std::size_t i = 1; i < owned.size(); ++i) {
    if (!(json::Encode(*Folded(owned[i], "handle"), kRecordWrite) > json::Encode(*Folded(owned[i - 1], "handle"), kRecordWrite))) {
      return refused();
    }
  }
  if (phase == "copied" || phase == "validated") {
    return IsNull(*journal, "currentMarkerDigest") && opens == 0 ? Ok() : refused();
  }
  if (IsNull(*journal, "currentMarkerDigest")) return refused();
  if (phase == "cleanupEligible" && opens != 2) return refused();
  return Ok();
}

}  // namespace kiv::clients::accountgraph
