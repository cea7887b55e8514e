// The device library's document: one DeviceSnapshot per client data root (state.json), holding
// one compartment per principal ("unassigned" for the signed-out library, one per account), the
// adoptions and aliases between them, and the records stored in each.
//
// Every value here is written in the canonical device JSON through the tree's canonical writer
// (json::EncodeCanonical): compact, members in table order, map keys in byte order, absent lists,
// maps and records as null, <, >, &, U+2028 and U+2029 escaped. Lists and maps that may be
// absent are json::Field, so that null and [] (or {}) stay apart through a read and a write.
// The device digest of a value is the SHA-256 of that writing, in lower-case hex.
//
// The document is read strictly: one value and white space after it, member names matched
// without regard to case, members a device record does not declare refused.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/lenient.h"
#include "base/secret/redacted.h"
#include "base/secret/secret.h"
#include "clients/profile/sync.h"

namespace kiv::clients::devicelibrary {

// The device library's own refusals.
const Error& ErrInvalidState();       // "invalid device library state"
const Error& ErrFull();               // "Device library full"
const Error& ErrGenerationChanged();  // "device library generation changed"

using profile::Revision;
using profile::SyncRecord;
using profile::SyncRecordFields;

template <class T>
using List = json::Field<std::vector<T>>;
template <class T>
using Map = json::Field<std::map<std::string, T>>;

// 2^53 - 1: the largest stored counter.
inline constexpr std::uint64_t kMaxCounter = (std::uint64_t{1} << 53) - 1;

inline constexpr std::string_view kUnassigned = "unassigned";
// The scope key of graphs projected from a legacy library.
inline constexpr std::string_view kLegacyScopeKey =
    "0000000000000000000000000000000000000000000000000000000000000000";

// The eight record kinds, in the order of the SyncRecord union.
inline constexpr std::string_view kRecordKinds[] = {
    "profile", "folder",  "tag", "favorite", "template", "broker", "credentialMetadata",
    "providerFolderOverlay"};
bool KnownRecordKind(std::string_view kind);
// The document member that carries a kind's record id ("id", "name" for a tag, "profileId" for a
// favorite); empty for an unknown kind.
std::string_view KeyMemberOf(std::string_view kind);

// "unassigned", or an account principal: two 8-4-4-4-12 groups of lower-case hex joined by ':'.
bool ValidDevicePrincipal(std::string_view principal);
bool ValidAccountPrincipal(std::string_view principal);
// Exactly 64 lower-case hex digits.
bool ValidHex64(std::string_view text);

// ---- Types of the account graph store kept inside a compartment ---------------------------------

struct GraphRecords {
  // Library content never reaches a log or an error text.
  KIV_REDACTED(GraphRecords)
  Map<SyncRecord> Profile;
  Map<SyncRecord> Folder;
  Map<SyncRecord> Tag;
  Map<SyncRecord> Favorite;
  Map<SyncRecord> Template;
  Map<SyncRecord> Broker;
  Map<SyncRecord> CredentialMetadata;
  Map<SyncRecord> ProviderFolderOverlay;
  bool operator==(const GraphRecords&) const = default;
  static const json::LenientMembers<GraphRecords>& Members();
  // The map of a kind; null for an unknown kind.
  Map<SyncRecord>* ForKind(std::string_view kind);
  const Map<SyncRecord>* ForKind(std::string_view kind) const;
};

struct GraphV2 {
  KIV_REDACTED(GraphV2)
  std::int64_t V = 0;
  std::string ScopeKey;
  std::uint64_t GraphGeneration = 0;
  GraphRecords Records;
  bool operator==(const GraphV2&) const = default;
  static const json::LenientMembers<GraphV2>& Members();
};

// A legacy library; its elements are kept as the JSON they were imported as.
struct LegacyMetadata {
  KIV_REDACTED(LegacyMetadata)
  std::uint64_t Generation = 0;
  List<json::Raw> Profiles;
  List<json::Raw> Folders;
  List<json::Raw> Tags;
  List<json::Raw> Favorites;
  List<json::Raw> Templates;
  List<json::Raw> Overlays;
  List<json::Raw> Credentials;
  bool operator==(const LegacyMetadata&) const = default;
  static const json::LenientMembers<LegacyMetadata>& Members();
};

struct SyncPendingSummary {
  std::uint64_t Sequence = 0;
  std::uint64_t GraphGeneration = 0;
  std::string ID;
  std::string RecordType;
  std::string Operation;
  std::string UpdatedAt;
  bool operator==(const SyncPendingSummary&) const = default;
  static const json::LenientMembers<SyncPendingSummary>& Members();
};

struct NativeBaselineInstall {
  std::string ETag;
  std::uint64_t Generation = 0;
  std::uint64_t ConfigEpoch = 0;
  bool Empty = false;
  Bytes Body;
  bool operator==(const NativeBaselineInstall&) const = default;
  static const json::LenientMembers<NativeBaselineInstall>& Members();
};

struct SyncSnapshot {
  std::uint64_t GraphGeneration = 0;
  std::uint64_t PendingThrough = 0;
  bool RescanRequired = false;
  List<SyncPendingSummary> Pending;
  json::Field<NativeBaselineInstall> Baseline;
  bool operator==(const SyncSnapshot&) const = default;
  static const json::LenientMembers<SyncSnapshot>& Members();
};

struct CloneMapping {
  std::string Kind;
  std::string SourceID;
  std::string DestinationID;
  bool operator==(const CloneMapping&) const = default;
  static const json::LenientMembers<CloneMapping>& Members();
};

struct CloneRuri {
  std::string OperationID;
  std::string RequestDigest;  // left out when empty
  std::string SourceScope;
  std::string DestinationScope;
  std::uint64_t SourceGeneration = 0;
  std::uint64_t DestinationGeneration = 0;
  std::string SourceDigest;
  std::string DestinationDigest;
  List<CloneMapping> Mappings;
  bool operator==(const CloneRuri&) const = default;
  static const json::LenientMembers<CloneRuri>& Members();
};

// What a managed graph store hands out for an import or an audit.
struct MetadataSnapshot {
  KIV_REDACTED(MetadataSnapshot)
  GraphV2 Graph;
  SyncSnapshot Sync;
  std::vector<SyncRecord> PendingRecords;
  std::vector<CloneRuri> CloneLinks;
  bool operator==(const MetadataSnapshot&) const = default;
  static const json::LenientMembers<MetadataSnapshot>& Members();
};

// ---- The device library's records ----------------------------------------------------------------

struct DeviceIdentity {
  std::string Kind;
  std::string ID;
  // The kind, one zero byte, the id: what every record-keyed map and sorted list uses.
  std::string Key() const;
  bool operator==(const DeviceIdentity&) const = default;
  static const json::LenientMembers<DeviceIdentity>& Members();
};
std::string IdentityKey(std::string_view kind, std::string_view id);
// Sorts by identity key, byte by byte.
void SortIdentities(std::vector<DeviceIdentity>& identities);

struct DeviceMapping {
  std::string TagName;
  DeviceIdentity Identity;
  std::string Handle;
  std::string Affiliation;
  std::uint64_t CreatedSequence = 0;
  bool Historical = false;
  bool Reviewed = false;
  bool operator==(const DeviceMapping&) const = default;
  static const json::LenientMembers<DeviceMapping>& Members();
};

struct DeviceCandidate {
  KIV_REDACTED(DeviceCandidate)
  json::Field<Revision> BaseRevision;  // left out when absent
  std::uint64_t Sequence = 0;
  std::string EditedAt;
  SyncRecord Record;
  bool operator==(const DeviceCandidate&) const = default;
  static const json::LenientMembers<DeviceCandidate>& Members();
};

struct DeviceStage {
  KIV_REDACTED(DeviceStage)
  std::uint64_t SourceGeneration = 0;
  std::string SourceDigest;
  std::uint64_t Sequence = 0;
  SyncRecord Record;
  std::string Actor;
  std::uint64_t CredentialEpoch = 0;
  bool Sent = false;
  bool operator==(const DeviceStage&) const = default;
  static const json::LenientMembers<DeviceStage>& Members();
};

struct DeviceConflict {
  KIV_REDACTED(DeviceConflict)
  DeviceIdentity Identity;
  SyncRecord Left;
  SyncRecord Right;
  bool operator==(const DeviceConflict&) const = default;
  static const json::LenientMembers<DeviceConflict>& Members();
};

struct DeviceImportReceipt {
  std::string SourceKind;
  std::string Scope;
  std::string Digest;
  std::uint64_t Generation = 0;
  std::uint64_t DestinationSequence = 0;
  bool operator==(const DeviceImportReceipt&) const = default;
  static const json::LenientMembers<DeviceImportReceipt>& Members();
};

struct DeviceAdoption {
  std::string Principal;
  std::uint64_t ThroughSequence = 0;
  bool InventoryKnown = false;
  bool NeedsReview = false;
  bool operator==(const DeviceAdoption&) const = default;
  static const json::LenientMembers<DeviceAdoption>& Members();
};

struct DeviceAlias {
  bool Applied = false;
  std::string SourceScope;
  DeviceIdentity Source;
  std::string Principal;
  DeviceIdentity Destination;
  bool operator==(const DeviceAlias&) const = default;
  static const json::LenientMembers<DeviceAlias>& Members();
};

struct DeviceCompartment {
  KIV_REDACTED(DeviceCompartment)
  std::string Principal;
  std::string ScopeKey;
  json::Field<GraphV2> Graph;
  json::Field<LegacyMetadata> Legacy;
  json::Field<LegacyMetadata> LegacyQuarantine;
  SyncSnapshot SourceSync;
  List<SyncRecord> SourcePending;
  List<DeviceMapping> Mappings;
  Map<DeviceIdentity> ReverseMappings;
  Map<std::vector<DeviceIdentity>> ReverseReferences;
  Map<std::string> CredentialReferences;
  Map<DeviceCandidate> Candidates;
  List<DeviceConflict> Conflicts;
  List<DeviceImportReceipt> Imports;
  List<CloneRuri> CloneLinks;
  std::uint64_t StageCursor = 0;
  std::uint64_t UploadResolvedCursor = 0;
  List<DeviceIdentity> Dirty;
  bool RescanRequired = false;
  json::Field<GraphV2> Quarantine;
  SyncSnapshot QuarantineSync;
  List<SyncRecord> QuarantinePending;
  std::string ImportError;
  bool CloudCapacityReached = false;
  Map<DeviceStage> Stages;
  Map<std::string> Holds;
  Revision Issuing;
  Map<DeviceCandidate> Recovery;
  bool operator==(const DeviceCompartment&) const = default;
  static const json::LenientMembers<DeviceCompartment>& Members();
};

// A compartment as a new one starts: the lists and maps that are never absent present and empty,
// the others absent.
DeviceCompartment NewDeviceCompartment(std::string principal, std::string scope_key);

struct DeviceSnapshot {
  KIV_REDACTED(DeviceSnapshot)
  // The stream migration record, kept as written; left out when absent.
  json::Field<json::Raw> StreamMigration;
  std::int64_t Schema = 0;
  std::uint64_t Generation = 0;
  std::uint64_t Sequence = 0;
  Map<DeviceCompartment> Compartments;
  bool UpgradeLocalCaptured = false;
  List<DeviceAdoption> Adoptions;
  List<DeviceAlias> Aliases;
  bool operator==(const DeviceSnapshot&) const = default;
  static const json::LenientMembers<DeviceSnapshot>& Members();
};

// Schema 2, generation and sequence 0, no compartments, empty (present) adoptions and aliases.
DeviceSnapshot EmptyDeviceSnapshot();

// ---- Writing, reading, digests ---------------------------------------------------------------------

template <class T>
Result<std::string> EncodeDeviceJSON(const T& value) {
  return json::EncodeCanonical(value);
}
// A record as the one member it holds; "invalid SyncRecord union" unless exactly one.
Result<std::string> EncodeDeviceRecord(const SyncRecord& record);
Result<SyncRecord> DecodeDeviceRecord(std::string_view json_text);

// The strict read of a whole document (at most 128 MiB): "invalid device library state" for
// anything that is not one snapshot.
Result<DeviceSnapshot> DecodeDeviceSnapshot(std::string_view json_text);

// SHA-256 of the canonical device JSON, as 64 lower-case hex digits; the writer's error when the
// value cannot be written.
Result<std::string> DigestJSON(std::string_view json_text);
template <class T>
Result<std::string> digestDevice(const T& value) {
  Result<std::string> text = EncodeDeviceJSON(value);
  if (!text) return Fail(text.error());
  Result<std::string> digest = DigestJSON(*text);
  Wipe(*text);
  return digest;
}
Result<std::string> digestDevice(const SyncRecord& record);

}  // namespace kiv::clients::devicelibrary
