#include "clients/devicelibrary/graph.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/json/json.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/records.h"
#include "clients/profile/library.h"
#include "clients/profile/profile.h"

namespace kiv::clients::devicelibrary {

const Error& ErrInvalidInventory() {
  static const Error e = Error::New("invalid embedded relationship inventory");
  return e;
}

namespace {

struct ServicesSlot {
  std::mutex mu;
  std::function<Result<const DeviceGraphServices*>()> load;
  std::once_flag once;
  Result<const DeviceGraphServices*> loaded = Fail(ErrInvalidInventory());
};

ServicesSlot& Slot() {
  static ServicesSlot* slot = new ServicesSlot;
  return *slot;
}

json::Limits ReadLimits() {
  return json::Limits(kSnapshotJSONLimit, 256,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

std::string KindOfRecord(const SyncRecord& r) {
  if (r.Profile) return "profile";
  if (r.Folder) return "folder";
  if (r.Tag) return "tag";
  if (r.Favorite) return "favorite";
  if (r.Template) return "template";
  if (r.Broker) return "broker";
  if (r.CredentialMetadata) return "credentialMetadata";
  if (r.ProviderFolderOverlay) return "providerFolderOverlay";
  return {};
}

// A legacy list: its name, kind and key member.
struct LegacyList {
  const List<json::Raw> LegacyMetadata::*list;
  std::string_view kind;
};
constexpr LegacyList kLegacyLists[] = {
    {&LegacyMetadata::Profiles, "profile"},
    {&LegacyMetadata::Folders, "folder"},
    {&LegacyMetadata::Tags, "tag"},
    {&LegacyMetadata::Favorites, "favorite"},
    {&LegacyMetadata::Templates, "template"},
    {&LegacyMetadata::Overlays, "providerFolderOverlay"},
    {&LegacyMetadata::Credentials, "credentialMetadata"},
};

// A safe legacy form converted to its full form through JSON (members the full form lacks are
// dropped).
template <class Full>
Result<std::string> ToFullForm(const std::string& safe_json) {
  Full full;
  if (Status s = json::DecodeLenient(safe_json, full); !s) return Fail(ErrInvalidState());
  Result<std::string> out = json::EncodeCanonical(full);
  if (!out) return Fail(ErrInvalidState());
  return out;
}

Status AppendList(std::string& out, const List<json::Raw>& list,
                  Result<std::string> (*convert)(const std::string&)) {
  out.push_back('[');
  bool first = true;
  for (const json::Raw& e : list.value()) {
    if (!first) out.push_back(',');
    first = false;
    if (convert) {
      Result<std::string> full = convert(e.bytes);
      if (!full) return Fail(full.error());
      out.append(*full);
      Wipe(*full);
    } else {
      out.append(e.bytes.empty() ? "null" : e.bytes);
    }
  }
  out.push_back(']');
  return Ok();
}

}  // namespace

void InstallDeviceGraphServices(std::function<Result<const DeviceGraphServices*>()> load) {
  ServicesSlot& slot = Slot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.load = std::move(load);
}

Result<const DeviceGraphServices*> deviceRelationshipInventory() {
  ServicesSlot& slot = Slot();
  std::call_once(slot.once, [&slot] {
    std::function<Result<const DeviceGraphServices*>()> load;
    {
      std::lock_guard<std::mutex> lock(slot.mu);
      load = slot.load;
    }
    if (!load) return;
    Result<const DeviceGraphServices*> got = load();
    if (got && *got) {
      slot.loaded = *got;
    } else if (!got) {
      slot.loaded = Fail(got.error());
    }
  });
  return slot.loaded;
}

Result<profile::LibrarySnapshot> managedGraphLibrary(const GraphV2& graph) {
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(services.error());
  return (*services)->Library(graph);
}

Result<std::vector<SyncRecord>> SafeLibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                   const GraphV2& graph, const profile::LibrarySnapshot& before,
                                                   const profile::LibrarySnapshot& after) {
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(services.error());
  return (*services)->LibraryChanges(credentials, graph, before, after);
}

Result<std::vector<DeviceIdentity>> graphIdentities(const GraphV2& graph) {
  std::vector<DeviceIdentity> out;
  for (std::string_view kind : kRecordKinds) {
    const Map<SyncRecord>* m = graph.Records.ForKind(kind);
    if (!m->has_value()) continue;
    for (const auto& [id, record] : m->value()) {
      (void)record;
      out.push_back(DeviceIdentity{std::string(kind), id});
    }
  }
  SortIdentities(out);
  return out;
}

Result<std::vector<DeviceIdentity>> legacyIdentities(const LegacyMetadata& legacy) {
  std::vector<DeviceIdentity> out;
  for (const LegacyList& l : kLegacyLists) {
    const List<json::Raw>& list = legacy.*(l.list);
    for (const json::Raw& e : list.value()) {
      Result<json::Value> v = json::DecodeStrict(e.bytes, ReadLimits());
      if (!v) return Fail(ErrInvalidState());
      const std::string* id = MemberText(*v, KeyMemberOf(l.kind));
      if (!id || id->empty()) return Fail(ErrInvalidState());
      out.push_back(DeviceIdentity{std::string(l.kind), *id});
    }
  }
  SortIdentities(out);
  return out;
}

Result<GraphV2> deviceLegacyGraph(const LegacyMetadata& legacy) {
  GraphV2 graph = NewDeviceGraph(kLegacyScopeKey);
  if (legacy.Generation > kMaxCounter) return Fail(ErrInvalidState());
  {
    std::string library = "{\"profiles\":";
    Status s = AppendList(library, legacy.Profiles, &ToFullForm<profile::ConnectionProfile>);
    if (s) library.append(",\"folders\":"), s = AppendList(library, legacy.Folders, &ToFullForm<profile::Folder>);
    if (s) library.append(",\"tags\":"), s = AppendList(library, legacy.Tags, nullptr);
    if (s) library.append(",\"favorites\":"), s = AppendList(library, legacy.Favorites, nullptr);
    if (s) library.append(",\"templates\":"), s = AppendList(library, legacy.Templates, &ToFullForm<profile::Template>);
    if (s) library.append(",\"providerFolderOverlays\":"), s = AppendList(library, legacy.Overlays, nullptr);
    library.push_back('}');
    if (s) s = validateDeviceMetadataSchema(library, kLibrarySnapshotSchema, kRecordLimit);
    Wipe(library);
    if (!s) return Fail(ErrInvalidState());
  }
  for (const LegacyList& l : kLegacyLists) {
    const List<json::Raw>& list = legacy.*(l.list);
    for (const json::Raw& e : list.value()) {
      Result<json::Value> v = json::DecodeStrict(e.bytes, ReadLimits());
      if (!v || !v->if_object()) return Fail(ErrInvalidState());
      const std::string* key = MemberText(*v, KeyMemberOf(l.kind));
      if (!key || key->empty()) return Fail(ErrInvalidState());
      std::string id = *key;
      bool deleted = false;
      json::Object doc;
      for (const json::Member& m : *v->if_object()) {
        if (m.name == "deleted") {
          if (!m.value.if_bool()) return Fail(ErrInvalidState());
          deleted = *m.value.if_bool();
          continue;
        }
        doc.push_back(m);
      }
      std::string envelope = "{\"type\":";
      json::AppendCanonicalString(envelope, l.kind);
      envelope.append(",\"id\":");
      json::AppendCanonicalString(envelope, id);
      envelope.append(",\"revision\":{\"wallTime\":\"\",\"counter\":0,\"actorId\":\"\"},\"deleted\":");
      envelope.append(deleted ? "true" : "false");
      envelope.append(",\"doc\":");
      if (deleted) {
        envelope.append("null");
      } else {
        json::EncodeAppend(envelope, json::Value(std::move(doc)), json::WriteOptions{});
      }
      envelope.push_back('}');
      Result<SyncRecord> record = DecodeDeviceRecord(envelope);
      Wipe(envelope);
      if (!record || !validateDeviceCandidateRecord(*record)) return Fail(ErrInvalidState());
      Map<SyncRecord>* m = graph.Records.ForKind(l.kind);
      if (m->value().count(id)) return Fail(ErrInvalidState());
      (*m->mutable_value())[id] = std::move(*record);
    }
  }
  return graph;
}

Result<std::optional<GraphV2>> deviceEffectiveGraph(const DeviceCompartment& c) {
  GraphV2 graph;
  if (c.Graph.has_value()) {
    graph = c.Graph.value();
  } else if (c.Legacy.has_value()) {
    Result<GraphV2> projected = deviceLegacyGraph(c.Legacy.value());
    if (!projected) return Fail(ErrInvalidState());
    graph = std::move(*projected);
    graph.ScopeKey = c.ScopeKey;
  } else {
    return std::optional<GraphV2>();
  }
  for (const auto& [key, candidate] : c.Candidates.value()) {
    (void)key;
    std::string kind = KindOfRecord(candidate.Record);
    std::optional<SyncRecordFields> fields = deviceFields(candidate.Record);
    if (kind.empty() || !fields) return Fail(ErrInvalidState());
    Map<SyncRecord>* m = graph.Records.ForKind(kind);
    // A source graph without this kind's map gains it: stored graphs always hold all eight.
    if (!m->has_value()) m->Set({});
    (*m->mutable_value())[fields->ID] = candidate.Record;
  }
  return std::optional<GraphV2>(std::move(graph));
}

Result<ReverseReferenceMap> deviceReverseReferences(const GraphV2& graph) {
  Result<const DeviceGraphServices*> inventory = deviceRelationshipInventory();
  if (!inventory) return Fail(inventory.error());
  ReverseReferenceMap out;
  for (std::string_view kind : kRecordKinds) {
    const Map<SyncRecord>* m = graph.Records.ForKind(kind);
    for (const auto& [id, record] : m->value()) {
      Result<std::string> text = EncodeDeviceRecord(record);
      if (!text) return Fail(ErrInvalidState());
      Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
      Wipe(*text);
      if (!e) return Fail(ErrInvalidState());
      if (e->deleted) continue;
      if (!e->has_doc || !e->doc.if_object()) return Fail(ErrInvalidState());
      std::string doc = json::Encode(e->doc, json::WriteOptions{});
      Result<std::vector<InventoryOccurrence>> refs = (*inventory)->Enumerate(kind, doc);
      Wipe(doc);
      if (!refs) return Fail(ErrInvalidState());
      for (const InventoryOccurrence& o : *refs) {
        if (o.Absent || o.Null || o.TargetKind.empty()) continue;
        out[IdentityKey(o.TargetKind, o.TargetID)].push_back(DeviceIdentity{std::string(kind), id});
      }
    }
  }
  for (auto& [key, list] : out) {
    (void)key;
    SortIdentities(list);
  }
  return out;
}

Status rebuildDeviceIndexes(DeviceCompartment& c) {
  std::map<std::string, DeviceIdentity> reverse_mappings;
  for (const DeviceMapping& m : c.Mappings.value()) reverse_mappings[m.Handle] = m.Identity;
  c.ReverseMappings.Set(std::move(reverse_mappings));
  c.ReverseReferences.Set({});
  Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
  if (!effective) return Fail(effective.error());
  if (!effective->has_value()) return Ok();
  Result<ReverseReferenceMap> refs = deviceReverseReferences(**effective);
  if (!refs) return Fail(refs.error());
  c.ReverseReferences.Set(std::move(*refs));
  return Ok();
}

Status validateDeviceGraphRecords(std::string_view scope_key, const GraphV2& graph) {
  Result<const DeviceGraphServices*> services = deviceRelationshipInventory();
  if (!services) return Fail(ErrInvalidState());
  if (!(*services)->Encode(scope_key, graph)) return Fail(ErrInvalidState());
  for (std::string_view kind : kRecordKinds) {
    for (const auto& [id, record] : graph.Records.ForKind(kind)->value()) {
      (void)id;
      if (!validateDeviceRecord(record, scope_key)) return Fail(ErrInvalidState());
    }
  }
  return Ok();
}

Status validateDeviceClosure(const GraphV2& graph) {
  const std::map<std::string, SyncRecord>& folders = graph.Records.Folder.value();
  // Folders whose whole chain is known to end well: a later chain that reaches one stops there,
  // so a deep hierarchy is walked once instead of once per folder in it.
  std::set<std::string> sound;
  for (const auto& [id, record] : folders) {
    if (!record.Folder || record.Folder->Deleted || sound.count(id)) continue;
    std::set<std::string> chain{id};
    const SyncRecord* at = &record;
    while (at->Folder && at->Folder->Doc.has_value() && at->Folder->Doc.value().ParentID.has_value()) {
      const std::string& parent = at->Folder->Doc.value().ParentID.value();
      auto found = folders.find(parent);
      if (found == folders.end() || !found->second.Folder || found->second.Folder->Deleted) {
        return Fail(ErrInvalidState());
      }
      if (sound.count(parent)) break;
      if (!chain.insert(parent).second) return Fail(ErrInvalidState());
      at = &found->second;
    }
    sound.merge(chain);
  }
  Result<const DeviceGraphServices*> inventory = deviceRelationshipInventory();
  if (!inventory) return Fail(inventory.error());
  if (!(*inventory)->Closure(graph)) return Fail(ErrInvalidState());
  return Ok();
}

Status validateDeviceGraph(std::string_view scope_key, const GraphV2& graph) {
  if (!validateDeviceGraphRecords(scope_key, graph)) return Fail(ErrInvalidState());
  return validateDeviceClosure(graph);
}

Status validateDeviceEffectiveClosure(const GraphV2& graph) {
  Result<std::string> text = EncodeDeviceJSON(graph);
  if (!text) return Fail(ErrInvalidState());
  GraphV2 copy;
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  Status read = json::DecodeLenient(*text, copy, limits);
  Wipe(*text);
  if (!read) return Fail(ErrInvalidState());
  if (copy.Records.CredentialMetadata.has_value()) {
    for (auto& [id, record] : *copy.Records.CredentialMetadata.mutable_value()) {
      if (!record.CredentialMetadata || !record.CredentialMetadata->Deleted) continue;
      profile::CredentialMetadataSyncRecord& r = *record.CredentialMetadata;
      r.Deleted = false;
      profile::SyncCredentialMetadata doc;
      doc.ID = id;
      doc.Name = "Unresolved";
      doc.Kind = profile::CredentialKind("password");
      doc.UpdatedAt = r.Revision.WallTime;
      r.Doc.Set(std::move(doc));
    }
  }
  return validateDeviceClosure(copy);
}

Result<SyncRecord> rewriteDeviceRecord(const SyncRecord& record, const TypedMapping& mapping) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return Fail(ErrInvalidState());
  Result<json::Value> v = json::DecodeStrict(*text, ReadLimits());
  Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
  Wipe(*text);
  if (!v || !e || !v->if_object()) return Fail(ErrInvalidState());
  auto mapped = mapping.find(RecordRef{e->type, e->id});
  if (mapped == mapping.end()) return Fail(ErrInvalidState());
  json::Object object = *v->if_object();
  auto set_member = [&object](std::string_view name, json::Value value) {
    for (json::Member& m : object) {
      if (m.name == name) {
        m.value = std::move(value);
        return;
      }
    }
    object.push_back(json::Member{std::string(name), std::move(value)});
  };
  set_member("id", json::Value(mapped->second));
  if (!e->deleted) {
    Result<const DeviceGraphServices*> inventory = deviceRelationshipInventory();
    if (!inventory) return Fail(inventory.error());
    std::string doc = json::Encode(e->doc, json::WriteOptions{});
    Result<std::string> rewritten = (*inventory)->Rewrite(e->type, doc, mapping);
    Wipe(doc);
    if (!rewritten) return Fail(rewritten.error());
    Result<json::Value> new_doc = json::DecodeStrict(*rewritten, ReadLimits());
    Wipe(*rewritten);
    if (!new_doc || !new_doc->if_object()) return Fail(ErrInvalidState());
    json::Object doc_object = *new_doc->if_object();
    if (e->type == "tag") {
      bool found = false;
      for (json::Member& m : doc_object) {
        if (m.name == "name") m.value = json::Value(mapped->second), found = true;
      }
      if (!found) doc_object.push_back(json::Member{"name", json::Value(mapped->second)});
    }
    json::Value doc_value(doc_object);
    if (e->type == "favorite") {
      const std::string* profile_id = MemberText(doc_value, "profileId");
      if (!profile_id || profile_id->empty()) return Fail(ErrInvalidState());
      set_member("id", json::Value(*profile_id));
    }
    set_member("doc", std::move(doc_value));
  }
  std::string out = json::Encode(json::Value(std::move(object)), json::WriteOptions{});
  Result<SyncRecord> back = DecodeDeviceRecord(out);
  Wipe(out);
  if (!back) return Fail(ErrInvalidState());
  return back;
}

}  // namespace kiv::clients::devicelibrary
