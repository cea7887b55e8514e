#include "clients/devicelibrary/model.h"

#include <algorithm>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"

namespace kiv::clients::devicelibrary {

const Error& ErrInvalidState() {
  static const Error e = Error::New("invalid device library state");
  return e;
}
const Error& ErrFull() {
  static const Error e = Error::New("Device library full");
  return e;
}
const Error& ErrGenerationChanged() {
  static const Error e = Error::New("device library generation changed");
  return e;
}

bool KnownRecordKind(std::string_view kind) {
  return std::find(std::begin(kRecordKinds), std::end(kRecordKinds), kind) != std::end(kRecordKinds);
}

std::string_view KeyMemberOf(std::string_view kind) {
  if (!KnownRecordKind(kind)) return {};
  if (kind == "tag") return "name";
  if (kind == "favorite") return "profileId";
  return "id";
}

namespace {

bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// 8-4-4-4-12 lower-case hex digits.
bool Guid(std::string_view s) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::size_t at = 0;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) {
      if (at >= s.size() || s[at] != '-') return false;
      ++at;
    }
    for (int i = 0; i < kGroups[g]; ++i, ++at) {
      if (at >= s.size() || !LowerHex(s[at])) return false;
    }
  }
  return at == s.size();
}

}  // namespace

bool ValidAccountPrincipal(std::string_view principal) {
  std::size_t colon = principal.find(':');
  if (colon == std::string_view::npos) return false;
  return Guid(principal.substr(0, colon)) && Guid(principal.substr(colon + 1));
}

bool ValidDevicePrincipal(std::string_view principal) {
  return principal == kUnassigned || ValidAccountPrincipal(principal);
}

bool ValidHex64(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), LowerHex);
}

// ---- Member tables ---------------------------------------------------------------------------------

const json::LenientMembers<GraphRecords>& GraphRecords::Members() {
  static const json::LenientMembers<GraphRecords> t{
      json::RefuseUnknownMembers{},
      {
          json::ThreeState<&GraphRecords::Profile>("profile"),
          json::ThreeState<&GraphRecords::Folder>("folder"),
          json::ThreeState<&GraphRecords::Tag>("tag"),
          json::ThreeState<&GraphRecords::Favorite>("favorite"),
          json::ThreeState<&GraphRecords::Template>("template"),
          json::ThreeState<&GraphRecords::Broker>("broker"),
          json::ThreeState<&GraphRecords::CredentialMetadata>("credentialMetadata"),
          json::ThreeState<&GraphRecords::ProviderFolderOverlay>("providerFolderOverlay"),
      }};
  return t;
}

Map<SyncRecord>* GraphRecords::ForKind(std::string_view kind) {
  return const_cast<Map<SyncRecord>*>(static_cast<const GraphRecords*>(this)->ForKind(kind));
}

const Map<SyncRecord>* GraphRecords::ForKind(std::string_view kind) const {
  if (kind == "profile") return &Profile;
  if (kind == "folder") return &Folder;
  if (kind == "tag") return &Tag;
  if (kind == "favorite") return &Favorite;
  if (kind == "template") return &Template;
  if (kind == "broker") return &Broker;
  if (kind == "credentialMetadata") return &CredentialMetadata;
  if (kind == "providerFolderOverlay") return &ProviderFolderOverlay;
  return nullptr;
}

const json::LenientMembers<GraphV2>& GraphV2::Members() {
  static const json::LenientMembers<GraphV2> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&GraphV2::V>("v"),
          json::Plain<&GraphV2::ScopeKey>("scopeKey"),
          json::Plain<&GraphV2::GraphGeneration>("graphGeneration"),
          json::Plain<&GraphV2::Records>("records"),
      }};
  return t;
}

const json::LenientMembers<LegacyMetadata>& LegacyMetadata::Members() {
  static const json::LenientMembers<LegacyMetadata> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&LegacyMetadata::Generation>("generation"),
          json::ThreeStateAlways<&LegacyMetadata::Profiles>("profiles"),
          json::ThreeStateAlways<&LegacyMetadata::Folders>("folders"),
          json::ThreeStateAlways<&LegacyMetadata::Tags>("tags"),
          json::ThreeStateAlways<&LegacyMetadata::Favorites>("favorites"),
          json::ThreeStateAlways<&LegacyMetadata::Templates>("templates"),
          json::ThreeStateAlways<&LegacyMetadata::Overlays>("overlays"),
          json::ThreeStateAlways<&LegacyMetadata::Credentials>("credentials"),
      }};
  return t;
}

const json::LenientMembers<SyncPendingSummary>& SyncPendingSummary::Members() {
  static const json::LenientMembers<SyncPendingSummary> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&SyncPendingSummary::Sequence>("Sequence"),
          json::Plain<&SyncPendingSummary::GraphGeneration>("GraphGeneration"),
          json::Plain<&SyncPendingSummary::ID>("ID"),
          json::Plain<&SyncPendingSummary::RecordType>("RecordType"),
          json::Plain<&SyncPendingSummary::Operation>("Operation"),
          json::Plain<&SyncPendingSummary::UpdatedAt>("UpdatedAt"),
      }};
  return t;
}

const json::LenientMembers<NativeBaselineInstall>& NativeBaselineInstall::Members() {
  static const json::LenientMembers<NativeBaselineInstall> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&NativeBaselineInstall::ETag>("ETag"),
          json::Plain<&NativeBaselineInstall::Generation>("Generation"),
          json::Plain<&NativeBaselineInstall::ConfigEpoch>("ConfigEpoch"),
          json::Plain<&NativeBaselineInstall::Empty>("Empty"),
          json::Plain<&NativeBaselineInstall::Body>("Body"),
      }};
  return t;
}

const json::LenientMembers<SyncSnapshot>& SyncSnapshot::Members() {
  static const json::LenientMembers<SyncSnapshot> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&SyncSnapshot::GraphGeneration>("GraphGeneration"),
          json::Plain<&SyncSnapshot::PendingThrough>("PendingThrough"),
          json::Plain<&SyncSnapshot::RescanRequired>("RescanRequired"),
          json::ThreeStateAlways<&SyncSnapshot::Pending>("Pending"),
          json::ThreeStateAlways<&SyncSnapshot::Baseline>("Baseline"),
      }};
  return t;
}

const json::LenientMembers<CloneMapping>& CloneMapping::Members() {
  static const json::LenientMembers<CloneMapping> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&CloneMapping::Kind>("Kind"),
          json::Plain<&CloneMapping::SourceID>("SourceID"),
          json::Plain<&CloneMapping::DestinationID>("DestinationID"),
      }};
  return t;
}

const json::LenientMembers<CloneRuri>& CloneRuri::Members() {
  static const json::LenientMembers<CloneRuri> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&CloneRuri::OperationID>("operationId"),
          json::OmitEmpty<&CloneRuri::RequestDigest>("requestDigest"),
          json::Plain<&CloneRuri::SourceScope>("SourceScope"),
          json::Plain<&CloneRuri::DestinationScope>("DestinationScope"),
          json::Plain<&CloneRuri::SourceGeneration>("SourceGeneration"),
          json::Plain<&CloneRuri::DestinationGeneration>("DestinationGeneration"),
          json::Plain<&CloneRuri::SourceDigest>("SourceDigest"),
          json::Plain<&CloneRuri::DestinationDigest>("DestinationDigest"),
          json::ThreeStateAlways<&CloneRuri::Mappings>("Mappings"),
      }};
  return t;
}

std::string IdentityKey(std::string_view kind, std::string_view id) {
  std::string key;
  key.reserve(kind.size() + 1 + id.size());
  key.append(kind);
  key.push_back('\0');
  key.append(id);
  return key;
}

std::string DeviceIdentity::Key() const { return IdentityKey(Kind, ID); }

void SortIdentities(std::vector<DeviceIdentity>& identities) {
  std::stable_sort(identities.begin(), identities.end(),
                   [](const DeviceIdentity& a, const DeviceIdentity& b) { return a.Key() < b.Key(); });
}

const json::LenientMembers<DeviceIdentity>& DeviceIdentity::Members() {
  static const json::LenientMembers<DeviceIdentity> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceIdentity::Kind>("Kind"),
          json::Plain<&DeviceIdentity::ID>("ID"),
      }};
  return t;
}

const json::LenientMembers<DeviceMapping>& DeviceMapping::Members() {
  static const json::LenientMembers<DeviceMapping> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceMapping::TagName>("TagName"),
          json::Plain<&DeviceMapping::Identity>("Identity"),
          json::Plain<&DeviceMapping::Handle>("Handle"),
          json::Plain<&DeviceMapping::Affiliation>("Affiliation"),
          json::Plain<&DeviceMapping::CreatedSequence>("CreatedSequence"),
          json::Plain<&DeviceMapping::Historical>("Historical"),
          json::Plain<&DeviceMapping::Reviewed>("Reviewed"),
      }};
  return t;
}

const json::LenientMembers<DeviceCandidate>& DeviceCandidate::Members() {
  static const json::LenientMembers<DeviceCandidate> t{
      json::RefuseUnknownMembers{},
      {
          json::ThreeState<&DeviceCandidate::BaseRevision>("BaseRevision"),
          json::Plain<&DeviceCandidate::Sequence>("Sequence"),
          json::Plain<&DeviceCandidate::EditedAt>("EditedAt"),
          json::Plain<&DeviceCandidate::Record>("Record"),
      }};
  return t;
}

const json::LenientMembers<DeviceStage>& DeviceStage::Members() {
  static const json::LenientMembers<DeviceStage> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceStage::SourceGeneration>("SourceGeneration"),
          json::Plain<&DeviceStage::SourceDigest>("SourceDigest"),
          json::Plain<&DeviceStage::Sequence>("Sequence"),
          json::Plain<&DeviceStage::Record>("Record"),
          json::Plain<&DeviceStage::Actor>("Actor"),
          json::Plain<&DeviceStage::CredentialEpoch>("CredentialEpoch"),
          json::Plain<&DeviceStage::Sent>("Sent"),
      }};
  return t;
}

const json::LenientMembers<DeviceConflict>& DeviceConflict::Members() {
  static const json::LenientMembers<DeviceConflict> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceConflict::Identity>("Identity"),
          json::Plain<&DeviceConflict::Left>("Left"),
          json::Plain<&DeviceConflict::Right>("Right"),
      }};
  return t;
}

const json::LenientMembers<DeviceImportReceipt>& DeviceImportReceipt::Members() {
  static const json::LenientMembers<DeviceImportReceipt> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceImportReceipt::SourceKind>("SourceKind"),
          json::Plain<&DeviceImportReceipt::Scope>("Scope"),
          json::Plain<&DeviceImportReceipt::Digest>("Digest"),
          json::Plain<&DeviceImportReceipt::Generation>("Generation"),
          json::Plain<&DeviceImportReceipt::DestinationSequence>("DestinationSequence"),
      }};
  return t;
}

const json::LenientMembers<DeviceAdoption>& DeviceAdoption::Members() {
  static const json::LenientMembers<DeviceAdoption> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceAdoption::Principal>("Principal"),
          json::Plain<&DeviceAdoption::ThroughSequence>("ThroughSequence"),
          json::Plain<&DeviceAdoption::InventoryKnown>("InventoryKnown"),
          json::Plain<&DeviceAdoption::NeedsReview>("NeedsReview"),
      }};
  return t;
}

const json::LenientMembers<DeviceAlias>& DeviceAlias::Members() {
  static const json::LenientMembers<DeviceAlias> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&DeviceAlias::Applied>("Applied"),
          json::Plain<&DeviceAlias::SourceScope>("SourceScope"),
          json::Plain<&DeviceAlias::Source>("Source"),
          json::Plain<&DeviceAlias::Principal>("Principal"),
          json::Plain<&DeviceAlias::Destination>("Destination"),
      }};
  return t;
}

const json::LenientMembers<DeviceCompartment>& DeviceCompartment::Members() {
  using C = DeviceCompartment;
  static const json::LenientMembers<C> t{
      json::RefuseUnknownMembers{},
      {
          json::Plain<&C::Principal>("Principal"),
          json::Plain<&C::ScopeKey>("ScopeKey"),
          json::ThreeStateAlways<&C::Graph>("Graph"),
          json::ThreeStateAlways<&C::Legacy>("Legacy"),
          json::ThreeStateAlways<&C::LegacyQuarantine>("LegacyQuarantine"),
          json::Plain<&C::SourceSync>("SourceSync"),
          json::ThreeStateAlways<&C::SourcePending>("SourcePending"),
          json::ThreeStateAlways<&C::Mappings>("Mappings"),
          json::ThreeStateAlways<&C::ReverseMappings>("ReverseMappings"),
          json::ThreeStateAlways<&C::ReverseReferences>("ReverseReferences"),
          json::ThreeStateAlways<&C::CredentialReferences>("CredentialReferences"),
          json::ThreeStateAlways<&C::Candidates>("Candidates"),
          json::ThreeStateAlways<&C::Conflicts>("Conflicts"),
          json::ThreeStateAlways<&C::Imports>("Imports"),
          json::ThreeStateAlways<&C::CloneLinks>("CloneLinks"),
          json::Plain<&C::StageCursor>("StageCursor"),
          json::Plain<&C::UploadResolvedCursor>("UploadResolvedCursor"),
          json::ThreeStateAlways<&C::Dirty>("Dirty"),
          json::Plain<&C::RescanRequired>("RescanRequired"),
          json::ThreeStateAlways<&C::Quarantine>("Quarantine"),
          json::Plain<&C::QuarantineSync>("QuarantineSync"),
          json::ThreeStateAlways<&C::QuarantinePending>("QuarantinePending"),
          json::Plain<&C::ImportError>("ImportError"),
          json::Plain<&C::CloudCapacityReached>("CloudCapacityReached"),
          json::ThreeStateAlways<&C::Stages>("Stages"),
          json::ThreeStateAlways<&C::Holds>("Holds"),
          json::Plain<&C::Issuing>("Issuing"),
          json::ThreeStateAlways<&C::Recovery>("Recovery"),
      }};
  return t;
}

DeviceCompartment NewDeviceCompartment(std::string principal, std::string scope_key) {
  DeviceCompartment c;
  c.Principal = std::move(principal);
  c.ScopeKey = std::move(scope_key);
  c.Mappings.Set({});
  c.Imports.Set({});
  c.CloneLinks.Set({});
  c.Dirty.Set({});
  c.ReverseMappings.Set({});
  c.ReverseReferences.Set({});
  c.Candidates.Set({});
  c.CredentialReferences.Set({});
  return c;
}

const json::LenientMembers<DeviceSnapshot>& DeviceSnapshot::Members() {
  using S = DeviceSnapshot;
  static const json::LenientMembers<S> t{
      json::RefuseUnknownMembers{},
      {
          json::ThreeState<&S::StreamMigration>("StreamMigration"),
          json::Plain<&S::Schema>("Schema"),
          json::Plain<&S::Generation>("Generation"),
          json::Plain<&S::Sequence>("Sequence"),
          json::ThreeStateAlways<&S::Compartments>("Compartments"),
          json::Plain<&S::UpgradeLocalCaptured>("UpgradeLocalCaptured"),
          json::ThreeStateAlways<&S::Adoptions>("Adoptions"),
          json::ThreeStateAlways<&S::Aliases>("Aliases"),
      }};
  return t;
}

DeviceSnapshot EmptyDeviceSnapshot() {
  DeviceSnapshot s;
  s.Schema = 2;
  s.Compartments.Set({});
  s.Adoptions.Set({});
  s.Aliases.Set({});
  return s;
}

Result<std::string> EncodeDeviceRecord(const SyncRecord& record) { return json::EncodeCanonical(record); }

Result<SyncRecord> DecodeDeviceRecord(std::string_view json_text) {
  json::LenientLimits limits;
  limits.max_bytes = 128u << 20;
  limits.max_list_elements = 0;
  SyncRecord record;
  if (Status s = json::DecodeLenient(json_text, record, limits); !s) return Fail(ErrInvalidState());
  return record;
}

Result<DeviceSnapshot> DecodeDeviceSnapshot(std::string_view json_text) {
  json::LenientLimits limits;
  limits.max_bytes = 128u << 20;
  limits.max_list_elements = 0;
  DeviceSnapshot snapshot;
  Status s = json::DecodeLenient(json_text, snapshot, limits);
  if (!s) return Fail(ErrInvalidState());
  return snapshot;
}

Result<std::string> DigestJSON(std::string_view json_text) {
  crypto::Sha256Digest d = crypto::Sha256(AsBytes(json_text));
  return encoding::HexEncode(ByteView(d.data(), d.size()));
}

Result<std::string> digestDevice(const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return Fail(text.error());
  Result<std::string> digest = DigestJSON(*text);
  Wipe(*text);
  return digest;
}

}  // namespace kiv::clients::devicelibrary
