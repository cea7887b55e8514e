#include "clients/devicelibrary/audit.h"

#include <algorithm>
#include <optional>

#include "base/json/lenient.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"
#include "clients/profile/migration/migration.h"
#include "clients/profile/sync.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

constexpr std::size_t kBaselineLimit = 1u << 20;

bool AuditedKind(std::string_view kind) {
  return kind == "broker" || kind == "folder" || kind == "profile" || kind == "template" ||
         kind == "providerFolderOverlay";
}

std::string_view UpgradeSchemaOf(std::string_view kind) {
  if (kind == "folder") return "profile/v1/sync#/$defs/SyncFolder";
  if (kind == "profile") return "profile/v1/sync#/$defs/SyncConnectionProfile";
  if (kind == "template") return "profile/v1/sync#/$defs/SyncTemplate";
  return {};
}

template <class T>
Status AuditItems(std::string_view kind, const std::vector<T>& items, const DeviceIdentifierSet& ids, bool strict,
                  bool stream_upgrade, DeviceAuditClass& running) {
  for (const T& item : items) {
    Result<std::string> doc = json::EncodeCanonical(item);
    if (!doc) return Fail(doc.error());
    Result<DeviceAuditClass> c = deviceDocumentAudit(kind, *doc, ids, strict, stream_upgrade);
    Wipe(*doc);
    if (!c) return Fail(c.error());
    running = std::max(running, *c);
  }
  return Ok();
}

}  // namespace

Result<DeviceAuditClass> deviceDocumentAudit(std::string_view kind, std::string_view document,
                                             const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade) {
  std::string upgraded;
  std::string_view audited = document;
  if (stream_upgrade && !UpgradeSchemaOf(kind).empty()) {
    Result<profile::migration::Plan> plan = SchemaPlanner().Prepare(document, UpgradeSchemaOf(kind));
    if (!plan) return Bad();
    std::optional<std::string> image = plan->View();
    if (image) upgraded = std::move(*image);
    plan->Close();
    audited = upgraded;
  }
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) {
    Wipe(upgraded);
    return Fail(services.error());
  }
  Result<std::vector<InventoryOccurrence>> refs = (*services)->Enumerate(kind, audited);
  Wipe(upgraded);
  if (!refs) return Fail(refs.error());
  DeviceAuditClass out = 0;
  for (const InventoryOccurrence& o : *refs) {
    if (o.TargetKind != "credentialMetadata") continue;
    if (ids.count(o.TargetID)) return DeviceAuditClass{2};
    if (strict) out = 1;
  }
  return out;
}

Result<DeviceAuditClass> deviceRecordsAuditClassified(const GraphV2* graph, const std::vector<SyncRecord>& records,
                                                      const DeviceIdentifierSet& ids, bool strict,
                                                      bool stream_upgrade) {
  std::vector<SyncRecord> from_graph;
  if (graph) {
    Result<std::map<std::string, SyncRecord>> flat = deviceRecords(*graph);
    if (!flat) return Fail(flat.error());
    for (auto& [key, record] : *flat) {
      (void)key;
      from_graph.push_back(std::move(record));
    }
  }
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(services.error());
  DeviceAuditClass running = 0;
  const std::vector<SyncRecord>* lists[] = {&records, &from_graph};
  for (const std::vector<SyncRecord>* list : lists) {
    for (const SyncRecord& record : *list) {
      std::optional<SyncRecordFields> f = deviceFields(record);
      if (!f) return Bad();
      if (f->Deleted || !AuditedKind(f->Type)) continue;
      Result<std::string> text = EncodeDeviceRecord(record);
      if (!text) return Fail(text.error());
      Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
      Wipe(*text);
      if (!e || !e->has_doc || e->doc.is_null()) return Bad();
      std::string doc = json::Encode(e->doc, json::WriteOptions{});
      if (doc.empty()) return Bad();
      Result<DeviceAuditClass> c = deviceDocumentAudit(f->Type, doc, ids, strict, stream_upgrade);
      Wipe(doc);
      if (!c) return Fail(c.error());
      running = std::max(running, *c);
      if (running == 2) return running;
    }
  }
  return running;
}

Result<std::vector<SyncRecord>> deviceBaselineRecords(const SyncSnapshot& sync) {
  if (!sync.Baseline.has_value()) return std::vector<SyncRecord>{};
  const NativeBaselineInstall& baseline = sync.Baseline.value();
  if (baseline.Empty && baseline.Body.empty()) return std::vector<SyncRecord>{};
  std::string_view body = AsText(baseline.Body);
  if (!validateDeviceMetadataSchema(body, kSyncBlobSchema, kBaselineLimit)) return Bad();
  json::LenientLimits limits;
  limits.max_bytes = kBaselineLimit;
  Result<profile::SyncBlobV1> blob = json::DecodeLenient<profile::SyncBlobV1>(body, limits);
  if (!blob) return Bad();
  return std::move(blob->Records);
}

Result<DeviceAuditClass> DeviceSourceAuditClassified(const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade,
                                                     const MetadataSnapshot& source) {
  Result<std::vector<SyncRecord>> baseline = deviceBaselineRecords(source.Sync);
  if (!baseline) return Fail(baseline.error());
  std::vector<SyncRecord> records = source.PendingRecords;
  records.insert(records.end(), baseline->begin(), baseline->end());
  return deviceRecordsAuditClassified(&source.Graph, records, ids, strict, stream_upgrade);
}

Result<bool> DeviceLegacyReferencesCredential(const DeviceIdentifierSet& ids, bool stream_upgrade,
                                              const LegacyMetadata& legacy) {
  Result<GraphV2> graph = deviceLegacyGraph(legacy);
  if (!graph) return Fail(graph.error());
  Result<DeviceAuditClass> c = deviceRecordsAuditClassified(&*graph, {}, ids, false, stream_upgrade);
  if (!c) return Fail(c.error());
  return *c != 0;
}

Result<DeviceAuditClass> DeviceLibraryAuditClassified(const DeviceIdentifierSet& ids, bool strict, bool stream_upgrade,
                                                      const profile::LibrarySnapshot& library) {
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(services.error());
  DeviceAuditClass running = 0;
  if (Status s = AuditItems("profile", library.Profiles, ids, strict, stream_upgrade, running); !s) return Fail(s.error());
  if (Status s = AuditItems("folder", library.Folders, ids, strict, stream_upgrade, running); !s) return Fail(s.error());
  if (Status s = AuditItems("template", library.Templates, ids, strict, stream_upgrade, running); !s) {
    return Fail(s.error());
  }
  if (Status s = AuditItems("providerFolderOverlay", library.ProviderFolderOverlays, ids, strict, stream_upgrade, running);
      !s) {
    return Fail(s.error());
  }
  return running;
}

// ---- The stream migration record -----------------------------------------------------------------

namespace {

// What the audit reads of a sync blob image: each record's type, deletion and document.
struct BlobRecordPart {
  std::string type;
  bool deleted = false;
  json::Raw doc;
  static const json::LenientMembers<BlobRecordPart>& Members() {
    static const json::LenientMembers<BlobRecordPart> t{{
        json::Plain<&BlobRecordPart::type>("type"),
        json::Plain<&BlobRecordPart::deleted>("deleted"),
        json::Plain<&BlobRecordPart::doc>("doc"),
    }};
    return t;
  }
};
struct BlobPart {
  std::vector<BlobRecordPart> records;
  static const json::LenientMembers<BlobPart>& Members() {
    static const json::LenientMembers<BlobPart> t{{json::Plain<&BlobPart::records>("records")}};
    return t;
  }
};

// The document type an image's entry names; empty for an entry that names none.
std::string_view ImageDocumentKind(std::string_view path) {
  if (path == "profile/v1/sync#/$defs/SyncFolder" || path == "profile/v1/library#/$defs/_SafeFolder") return "folder";
  if (path == "profile/v1/sync#/$defs/SyncTemplate" || path == "profile/v1/library#/$defs/_SafeTemplate") {
    return "template";
  }
  if (path == "profile/v1/sync#/$defs/SyncConnectionProfile" ||
      path == "profile/v1/library#/$defs/SafeConnectionProfile") {
    return "profile";
  }
  return {};
}

Result<DeviceAuditClass> ImageAudit(const deviceStreamImage& image, const DeviceIdentifierSet& ids, bool strict) {
  const std::string_view path = StreamEntryPath(image.Entry);
  if (path != kSyncBlobSchema) {
    const std::string_view kind = ImageDocumentKind(path);
    if (kind.empty()) return Bad();
    return deviceDocumentAudit(kind, image.View.bytes, ids, strict, false);
  }
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  BlobPart blob;
  const bool read = json::DecodeLenient(image.View.bytes, blob, limits).has_value();
  Result<DeviceAuditClass> out = [&]() -> Result<DeviceAuditClass> {
    if (!read) return Bad();
    DeviceAuditClass running = 0;
    for (const BlobRecordPart& r : blob.records) {
      if (r.deleted || !AuditedKind(r.type)) continue;
      Result<DeviceAuditClass> c = deviceDocumentAudit(r.type, r.doc.bytes, ids, strict, false);
      if (!c) return Fail(c.error());
      running = std::max(running, *c);
    }
    return running;
  }();
  for (BlobRecordPart& r : blob.records) Wipe(r.doc.bytes);
  return out;
}

}  // namespace

Result<DeviceAuditClass> deviceStreamPreparationAudit(const std::string& device_id, const DeviceAliases& aliases,
                                                      const DeviceSnapshot& snapshot) {
  if (snapshot.StreamMigration.is_absent()) return DeviceAuditClass{0};
  if (Status v = validateDeviceStreamMigration(snapshot); !v) return Fail(v.error());
  Result<std::optional<deviceStreamMigration>> record = DecodeStreamMigration(snapshot);
  if (!record) return Fail(record.error());
  if (!record->has_value()) return DeviceAuditClass{0};
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(services.error());
  const deviceStreamMigration& r = **record;
  DeviceAuditClass running = 0;
  for (const deviceStreamCleanup& c : r.Cleanup.value()) {
    const std::vector<std::string>& devices = c.DeviceIDs.value();
    bool aliased = false;
    if (auto under = aliases.find(c.Principal); under != aliases.end()) {
      auto id = under->second.find(c.LogicalID);
      aliased = id != under->second.end() && id->second;
    }
    if (std::find(devices.begin(), devices.end(), device_id) != devices.end() || aliased ||
        (c.Unknown && devices.empty())) {
      running = std::max<DeviceAuditClass>(running, 1);
    }
  }
  for (const deviceStreamImage& image : r.Images.value()) {
    // The device id first, then the principal's aliases, whose flags win (an alias mapped to
    // false takes even the device id out of the set).
    std::map<std::string, bool> flags{{device_id, true}};
    if (auto under = aliases.find(image.Principal); under != aliases.end()) {
      for (const auto& [id, member] : under->second) flags[id] = member;
    }
    DeviceIdentifierSet ids;
    for (const auto& [id, member] : flags) {
      if (member) ids.insert(id);
    }
    Result<DeviceAuditClass> c = ImageAudit(image, ids, image.Principal != kUnassigned);
    if (!c) return Fail(c.error());
    running = std::max(running, *c);
  }
  return running;
}

// ---- The device snapshot --------------------------------------------------------------------------

namespace {

// The migration record's class: with the upgrade option, only an applied record is audited, and
// without its cleanup responsibilities (the upgrade has already taken them over).
Result<DeviceAuditClass> StreamPreparationClass(const std::string& device_id, const DeviceAliases& aliases,
                                                bool stream_upgrade, const DeviceSnapshot& snapshot) {
  if (!stream_upgrade) return deviceStreamPreparationAudit(device_id, aliases, snapshot);
  Result<std::optional<deviceStreamMigration>> record = DecodeStreamMigration(snapshot);
  if (!record || !record->has_value() || !(*record)->Applied) return Bad();
  deviceStreamMigration without = std::move(**record);
  without.Cleanup.Set({});
  DeviceSnapshot copy = cloneDeviceSnapshot(snapshot);
  if (Status s = StoreStreamMigration(copy, without); !s) return Fail(s.error());
  return deviceStreamPreparationAudit(device_id, aliases, copy);
}

}  // namespace

Result<DeviceAuditClass> DeviceSnapshotAuditClassified(const std::string& device_id, const DeviceAliases& aliases,
                                                       bool stream_upgrade, const DeviceSnapshot& snapshot) {
  Result<DeviceAuditClass> stream = StreamPreparationClass(device_id, aliases, stream_upgrade, snapshot);
  if (!stream) return Fail(stream.error());
  DeviceAuditClass running = *stream;
  for (const auto& [principal, c] : snapshot.Compartments.value()) {
    DeviceIdentifierSet ids{device_id};
    if (auto known = aliases.find(principal); known != aliases.end()) {
      for (const auto& [id, member] : known->second) {
        if (member) ids.insert(id);
      }
    }
    Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
    if (!effective) return Fail(effective.error());
    const bool strict_two = principal != kUnassigned;
    std::vector<SyncRecord> one, two;
    if (!effective->has_value()) {
      for (const auto& [key, candidate] : c.Candidates.value()) {
        (void)key;
        one.push_back(candidate.Record);
      }
    }
    two.insert(two.end(), c.SourcePending.value().begin(), c.SourcePending.value().end());
    two.insert(two.end(), c.QuarantinePending.value().begin(), c.QuarantinePending.value().end());
    for (const auto& [key, candidate] : c.Recovery.value()) {
      (void)key;
      two.push_back(candidate.Record);
    }
    for (const auto& [key, stage] : c.Stages.value()) {
      (void)key;
      two.push_back(stage.Record);
    }
    for (const DeviceConflict& conflict : c.Conflicts.value()) {
      two.push_back(conflict.Left);
      two.push_back(conflict.Right);
    }
    Result<std::vector<SyncRecord>> source = deviceBaselineRecords(c.SourceSync);
    if (!source) return Fail(source.error());
    std::map<std::string, SyncRecord> graph_records;
    if (c.Graph.has_value()) {
      Result<std::map<std::string, SyncRecord>> flat = deviceRecords(c.Graph.value());
      if (!flat) return Fail(flat.error());
      graph_records = std::move(*flat);
    }
    for (SyncRecord& record : *source) {
      std::optional<SyncRecordFields> f = deviceFields(record);
      if (!f) return Bad();
      bool settled = false;
      if (c.Graph.has_value()) {
        auto same = graph_records.find(IdentityKey(f->Type, f->ID));
        settled = same != graph_records.end() && same->second == record;
      }
      (settled ? one : two).push_back(std::move(record));
    }
    Result<std::vector<SyncRecord>> quarantine = deviceBaselineRecords(c.QuarantineSync);
    if (!quarantine) return Fail(quarantine.error());
    two.insert(two.end(), quarantine->begin(), quarantine->end());
    if (c.LegacyQuarantine.has_value()) {
      Result<GraphV2> legacy = deviceLegacyGraph(c.LegacyQuarantine.value());
      if (!legacy) return Fail(legacy.error());
      Result<std::map<std::string, SyncRecord>> flat = deviceRecords(*legacy);
      if (!flat) return Fail(flat.error());
      for (auto& [key, record] : *flat) {
        (void)key;
        two.push_back(std::move(record));
      }
    }
    const GraphV2* effective_graph = effective->has_value() ? &**effective : nullptr;
    Result<DeviceAuditClass> first = deviceRecordsAuditClassified(effective_graph, one, ids, false, stream_upgrade);
    if (!first) return Fail(first.error());
    running = std::max(running, *first);
    if (running == 2) return running;
    const GraphV2* quarantine_graph = c.Quarantine.has_value() ? &c.Quarantine.value() : nullptr;
    Result<DeviceAuditClass> second =
        deviceRecordsAuditClassified(quarantine_graph, two, ids, strict_two, stream_upgrade);
    if (!second) return Fail(second.error());
    running = std::max(running, *second);
    if (running == 2) return running;
    if (!c.ImportError.empty()) return Bad();
  }
  return running;
}

}  // namespace kiv::clients::devicelibrary
