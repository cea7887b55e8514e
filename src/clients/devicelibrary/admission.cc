#include "clients/devicelibrary/admission.h"

#include <map>
#include <set>
#include <string>

#include "base/encoding/casefold.h"
#include "base/json/json.h"
#include "base/json/value.h"
#include "base/secret/secret.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/records.h"
#include "contract/boundary/bounded_scan.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

// Names compared as the lenient reader compares them (simple case folding), so that this check
// sees the member the decoder will read.
bool SameName(std::string_view a, std::string_view b) { return encoding::SimpleFold(a) == encoding::SimpleFold(b); }

// The member the strict reader would take for `name`: the last whose name matches without regard
// to case. Null when none.
const json::Value* Find(const json::Value& object, std::string_view name) {
  const json::Object* o = object.if_object();
  if (!o) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : *o) {
    if (SameName(m.name, name)) found = &m.value;
  }
  return found;
}

bool Present(const json::Value* v) { return v && !v->is_null(); }

std::string Text(const json::Value& v) { return json::Encode(v, json::WriteOptions{}); }

bool RecordValid(const json::Value& record) {
  std::string text = Text(record);
  bool ok = NativeRecordValid(text);
  Wipe(text);
  return ok;
}

// Every element of a list of records.
Status RecordList(const json::Value* list) {
  if (!Present(list)) return Ok();
  const json::Array* a = list->if_array();
  if (!a) return Bad();
  for (const json::Value& r : *a) {
    if (!RecordValid(r)) return Bad();
  }
  return Ok();
}

// The Record of every value of an object.
Status RecordMap(const json::Value* map) {
  if (!Present(map)) return Ok();
  const json::Object* o = map->if_object();
  if (!o) return Bad();
  for (const json::Member& m : *o) {
    if (!m.value.if_object() && !m.value.is_null()) return Bad();
    const json::Value* record = Find(m.value, "Record");
    if (!record || !RecordValid(*record)) return Bad();
  }
  return Ok();
}

Status Graph(const json::Value* graph) {
  if (!Present(graph)) return Ok();
  if (!graph->if_object()) return Bad();
  const json::Value* records = Find(*graph, "records");
  if (!Present(records) || !records->if_object()) return Bad();
  for (const json::Member& kind : *records->if_object()) {
    if (kind.value.is_null()) continue;
    const json::Object* by_id = kind.value.if_object();
    if (!by_id) return Bad();
    for (const json::Member& r : *by_id) {
      if (!RecordValid(r.value)) return Bad();
    }
  }
  return Ok();
}

constexpr std::string_view kLegacyMembers[] = {"generation", "profiles",  "folders",  "tags",
                                               "favorites",  "templates", "overlays", "credentials"};

Status Legacy(const json::Value* legacy) {
  if (!Present(legacy)) return Ok();
  const json::Object* o = legacy->if_object();
  if (!o) return Bad();
  for (const json::Member& m : *o) {
    bool known = false;
    for (std::string_view name : kLegacyMembers) known = known || SameName(m.name, name);
    if (!known) return Bad();
  }
  auto raw = [&legacy](std::string_view name) {
    const json::Value* v = Find(*legacy, name);
    return v ? Text(*v) : std::string("null");
  };
  std::string library = "{\"profiles\":" + raw("profiles") + ",\"folders\":" + raw("folders") +
                        ",\"tags\":" + raw("tags") + ",\"favorites\":" + raw("favorites") +
                        ",\"templates\":" + raw("templates") + ",\"providerFolderOverlays\":" + raw("overlays") + "}";
  bool valid = NativeMetadataValid(library, kSafeLibrarySnapshotSchema);
  Wipe(library);
  if (!valid) return Bad();
  std::string text = Text(*legacy);
  LegacyMetadata decoded;
  json::LenientLimits limits;
  limits.max_bytes = kSnapshotJSONLimit;
  limits.max_list_elements = 0;
  Status read = json::DecodeLenient(text, decoded, limits);
  Wipe(text);
  if (!read) return Bad();
  Result<std::vector<DeviceIdentity>> ids = legacyIdentities(decoded);
  if (!ids) return Fail(ids.error());
  std::set<std::string> seen;
  for (const DeviceIdentity& id : *ids) {
    if (!seen.insert(id.Key()).second) return Bad();
  }
  const json::Value* credentials = Find(*legacy, "credentials");
  if (Present(credentials)) {
    const json::Array* a = credentials->if_array();
    if (!a) return Bad();
    for (const json::Value& c : *a) {
      std::string doc = Text(c);
      bool ok = PredecessorDocumentValid(doc, "credentialMetadata");
      Wipe(doc);
      if (!ok) return Bad();
    }
  }
  return Ok();
}

Status Compartment(const json::Value& c) {
  if (c.is_null()) return Ok();
  if (!c.if_object()) return Bad();
  if (Status s = Graph(Find(c, "Graph")); !s) return s;
  if (Status s = Graph(Find(c, "Quarantine")); !s) return s;
  if (Status s = Legacy(Find(c, "Legacy")); !s) return s;
  if (Status s = Legacy(Find(c, "LegacyQuarantine")); !s) return s;
  if (Status s = RecordList(Find(c, "SourcePending")); !s) return s;
  if (Status s = RecordList(Find(c, "QuarantinePending")); !s) return s;
  if (Status s = RecordMap(Find(c, "Candidates")); !s) return s;
  if (Status s = RecordMap(Find(c, "Recovery")); !s) return s;
  if (Status s = RecordMap(Find(c, "Stages")); !s) return s;
  const json::Value* conflicts = Find(c, "Conflicts");
  if (Present(conflicts)) {
    const json::Array* a = conflicts->if_array();
    if (!a) return Bad();
    for (const json::Value& conflict : *a) {
      const json::Value* left = Find(conflict, "Left");
      const json::Value* right = Find(conflict, "Right");
      if (!left || !RecordValid(*left) || !right || !RecordValid(*right)) return Bad();
    }
  }
  return Ok();
}

}  // namespace

Status admitDeviceStreamPayload(std::string_view json_text) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = static_cast<int64_t>(kSnapshotJSONLimit);
  limits.MaxDepth = 128;
  limits.MaxObjectMembers = 1048576;
  limits.MaxArrayElements = 1048576;
  limits.MaxStringBytes = static_cast<int64_t>(kSnapshotJSONLimit);
  if (!contract::boundary::ScanBoundedJSON(json_text, limits)) return Bad();
  json::Limits read(kSnapshotJSONLimit, 128,
                    json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> doc = json::DecodeStrict(json_text, read);
  if (!doc || !doc->if_object()) return Bad();
  Status result = [&]() -> Status {
    const json::Value* compartments = Find(*doc, "Compartments");
    if (!Present(compartments) || !compartments->if_object()) return Bad();
    const json::Value* migration = Find(*doc, "StreamMigration");
    if (Present(migration)) {
      const json::Value* originals = Find(*migration, "Originals");
      if (Present(originals)) {
        const json::Array* a = originals->if_array();
        if (!a) return Bad();
        for (const json::Value& original : *a) {
          const json::Value* stage = Find(original, "Stage");
          if (!Present(stage)) continue;
          const json::Value* record = Find(*stage, "Record");
          if (!record || !RecordValid(*record)) return Bad();
        }
      }
    }
    for (const json::Member& c : *compartments->if_object()) {
      if (Status s = Compartment(c.value); !s) return s;
    }
    return Ok();
  }();
  json::WipeTexts(*doc);
  return result;
}

void migrateDeviceSnapshot(DeviceSnapshot& snapshot) {
  if (snapshot.Schema != 1) return;
  snapshot.Schema = 2;
  if (!snapshot.Compartments.has_value()) return;
  auto& compartments = *snapshot.Compartments.mutable_value();
  auto found = compartments.find(std::string(kUnassigned));
  if (found == compartments.end()) return;
  snapshot.UpgradeLocalCaptured = true;
  const std::vector<DeviceAdoption>& adoptions = snapshot.Adoptions.value();
  if (adoptions.empty()) return;
  DeviceCompartment& c = found->second;
  const std::uint64_t through = adoptions.front().ThroughSequence;
  if (std::vector<DeviceMapping>* mappings = c.Mappings.mutable_value()) {
    for (DeviceMapping& m : *mappings) {
      if (!m.Historical || m.CreatedSequence <= through) continue;
      m.Historical = false;
      m.Affiliation = std::string(kUnassigned);
      for (const DeviceAdoption& a : adoptions) {
        if (a.ThroughSequence >= m.CreatedSequence) {
          m.Affiliation = a.Principal;
          break;
        }
      }
    }
  }
  Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
  if (effective && effective->has_value()) {
    Result<ReverseReferenceMap> refs = deviceReverseReferences(**effective);
    ReverseReferenceMap references = refs ? std::move(*refs) : ReverseReferenceMap{};
    std::map<std::string, std::string> affiliation;
    for (const DeviceMapping& m : c.Mappings.value()) affiliation[m.Identity.Key()] = m.Affiliation;
    bool crossed = false;
    for (const auto& [target, referrers] : references) {
      auto owner = affiliation.find(target);
      if (owner == affiliation.end()) {
        crossed = true;
        break;
      }
      for (const DeviceIdentity& r : referrers) {
        auto by = affiliation.find(r.Key());
        if ((by == affiliation.end() ? std::string() : by->second) != owner->second) crossed = true;
      }
      if (crossed) break;
    }
    if (crossed) {
      // What is set aside replaces a quarantine slot only when there is something to set aside:
      // a compartment of a legacy library keeps the managed graph an earlier import set aside,
      // and one of a graph keeps its set-aside legacy library, instead of losing them to null.
      if (c.Graph.has_value()) {
        c.Quarantine = c.Graph;
        c.QuarantineSync = c.SourceSync;
        c.QuarantinePending = c.SourcePending;
      }
      if (c.Legacy.has_value()) c.LegacyQuarantine = c.Legacy;
      c.Graph.Clear();
      c.Legacy.Clear();
      c.SourceSync = SyncSnapshot{};
      c.SourcePending.Clear();
      c.ReverseReferences.Set({});
      c.ImportError = "Library affiliation review required";
    }
  }
  if (std::vector<DeviceAlias>* aliases = snapshot.Aliases.mutable_value()) {
    std::vector<DeviceAlias> kept;
    for (DeviceAlias& alias : *aliases) {
      bool keep = true;
      for (const DeviceMapping& m : c.Mappings.value()) {
        if (m.Identity == alias.Source && !m.Historical) keep = false;
      }
      if (keep) kept.push_back(std::move(alias));
    }
    *aliases = std::move(kept);
  }
}

}  // namespace kiv::clients::devicelibrary
