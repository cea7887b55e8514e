#include "clients/accountgraph/migration.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/json/lenient.h"
#include "base/json/shape.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/digest.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store.h"

namespace kiv::clients::accountgraph {

using json::EveryElement;
using json::Folded;
using json::IntegerOf;
using json::IsNull;
using json::Shaped;
using json::StrictKind;
using json::StrictShape;
using json::TextOf;
using json::UnsignedOf;

namespace {

constexpr std::size_t kSmallLimit = 1u << 20;
constexpr std::size_t kLargeLimit = 4u << 20;

const StrictShape& JournalShape() {
  static const StrictShape s = {
      {"v", StrictKind::kInteger},
      {"operationId", StrictKind::kText},
      {"sourceFormat", StrictKind::kText},
      {"destinationFormat", StrictKind::kText},
      {"scopeKey", StrictKind::kText},
      {"phase", StrictKind::kText},
      {"sourceInventoryDigest", StrictKind::kText},
      {"relationshipInventoryDigest", StrictKind::kText},
      {"policyDigest", StrictKind::kText},
      {"normalizationDigest", StrictKind::kText},
      {"slotManifestDigest", StrictKind::kText},
      {"sidecarSchemaDigest", StrictKind::kText},
      {"sourceKeyCount", StrictKind::kUnsigned},
      {"seed", StrictKind::kAny},
      {"artifacts", StrictKind::kArray},
      {"bindingMigrationDigest", StrictKind::kTextOrNull},
      {"destinationGraphDigest", StrictKind::kTextOrNull},
      {"currentMarkerDigest", StrictKind::kTextOrNull},
      {"destinationStateDigest", StrictKind::kTextOrNull},
      {"startedAt", StrictKind::kText},
      {"updatedAt", StrictKind::kText},
      {"successfulOpenCount", StrictKind::kUnsigned},
  };
  return s;
}
const StrictShape kArtifactShape = {{"role", StrictKind::kText},
                              {"root", StrictKind::kText},
                              {"relativePath", StrictKind::kText},
                              {"digest", StrictKind::kText},
                              {"bytes", StrictKind::kUnsigned}};
const StrictShape kSourceIndexShape = {{"v", StrictKind::kInteger}, {"operationId", StrictKind::kText}, {"entries", StrictKind::kArray}};
const StrictShape kSourceEntryShape = {{"key", StrictKind::kText},
                                 {"category", StrictKind::kText},
                                 {"rawBytes", StrictKind::kUnsigned},
                                 {"digest", StrictKind::kText},
                                 {"disposition", StrictKind::kText}};
const StrictShape kNormalizationsShape = {{"v", StrictKind::kInteger}, {"operationId", StrictKind::kText}, {"items", StrictKind::kArray}};
const StrictShape kNormalizationShape = {{"key", StrictKind::kObject},
                                   {"originalUpdatedAt", StrictKind::kTextOrNull},
                                   {"assignedRevision", StrictKind::kObject},
                                   {"reason", StrictKind::kText}};
const StrictShape kNormalizationKeyShape = {{"kind", StrictKind::kText}, {"id", StrictKind::kText}};
const StrictShape kRevisionShape = {{"wallTime", StrictKind::kText}, {"counter", StrictKind::kUnsigned}, {"actorId", StrictKind::kText}};
const StrictShape kProofShape = {{"v", StrictKind::kInteger}, {"operationId", StrictKind::kText}, {"key", StrictKind::kText}};
const StrictShape kBindingReceiptShape = {{"v", StrictKind::kInteger},
                                    {"operationId", StrictKind::kText},
                                    {"scopeKey", StrictKind::kText},
                                    {"bindingIndexDigest", StrictKind::kText},
                                    {"secretOwnershipDigest", StrictKind::kText},
                                    {"entries", StrictKind::kArray}};
const StrictShape kBindingItemShape = {{"credentialId", StrictKind::kText},
                                 {"credentialKind", StrictKind::kText},
                                 {"incarnation", StrictKind::kAny},
                                 {"sourceBindingGeneration", StrictKind::kUnsigned},
                                 {"destinationBindingGeneration", StrictKind::kUnsigned},
                                 {"disposition", StrictKind::kText},
                                 {"sourceHandle", StrictKind::kAny, false},
                                 {"destinationHandle", StrictKind::kAny, false},
                                 {"sourceSecretProof", StrictKind::kAny, false},
                                 {"destinationSecretProof", StrictKind::kAny, false}};
const StrictShape& StateReceiptShape() {
  static const StrictShape s = [] {
    StrictShape out = {{"v", StrictKind::kInteger}, {"operationId", StrictKind::kText}, {"scopeKey", StrictKind::kText}};
    for (std::string_view digest :
         {"graphDigest", "bindingIndexDigest", "sidecarStateDigest", "slotManifestDigest", "sidecarSchemaDigest",
          "repositoryDigest", "baselineBodyDigest", "secretStagingDigest", "formatDigest", "scopeDigest", "modeDigest",
          "cloneReceiptsDigest", "deletionIntentDigest"}) {
      out.push_back({digest, StrictKind::kText});
    }
    out.push_back({"secretOwnership", StrictKind::kObject});
    return out;
  }();
  return s;
}
const StrictShape kOwnershipShape = {{"v", StrictKind::kInteger}, {"operationId", StrictKind::kText}, {"scopeKey", StrictKind::kText},
                               {"items", StrictKind::kArray}};
const StrictShape kOwnershipItemShape = {{"handle", StrictKind::kAny}, {"owner", StrictKind::kAny}, {"proof", StrictKind::kText}};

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

Secret MigrationControlKey(const Secret& graph_key, std::string_view scope_key) {
  static constexpr char kTag[] = "KIV-MIGRATION-VAULT-V2";  // with its zero byte: 23 bytes
  std::string input(kTag, sizeof(kTag));
  input += scope_key;
  crypto::Sha256Digest mac = crypto::HmacSha256(graph_key.View(), AsBytes(input));
  Secret key{ByteView(mac)};
  Wipe(std::span<std::byte>(reinterpret_cast<std::byte*>(mac.data()), mac.size()));
  return key;
}

Result<std::unique_ptr<vault::Store>> openMigrationControlWithKey(const std::string& path, const Secret& key) {
  if (key.size() != vault::kVaultKeySize) return Fail(vault::privatefile::ErrStorageFailure());
  Result<std::unique_ptr<vault::Store>> opened =
      vault::Store::OpenAuthenticated(path, true, [&](ByteView) -> Result<Secret> { return key.Clone(); });
  if (!opened) {
    // The lock's refusals (held elsewhere, a recovery left) are the vault store's own.
    if (Is(opened.error(), vault::privatefile::ErrOpenOrRecovery())) return Fail(opened.error());
    return Fail(vault::privatefile::ErrStorageFailure());
  }
  Status keys = (*opened)->WithManaged([&](vault::ManagedHold& hold) -> Status {
    if (hold.closed()) return Fail(vault::privatefile::ErrStorageFailure());
    vault::Records records = CopyRecords(hold.records());
    Status s = validateManagedCategorySet(records, managedMigrationKeyCategory);
    vault::WipeRecords(records);
    return s;
  });
  if (!keys) {
    (*opened)->Close();
    return Fail(vault::privatefile::ErrStorageFailure());
  }
  return std::move(*opened);
}

}  // namespace kiv::clients::accountgraph
