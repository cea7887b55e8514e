// Whether a stream profile must be saved again by the user: its stored native form, then the
// provenance an applied stream migration leaves (the originals it replaced, followed through the
// aliases and clone links the profile came by). Every doubt answers true.
#include "clients/devicelibrary/editor.h"

#include <cctype>
#include <set>
#include <utility>
#include <vector>

#include "base/json/json.h"
#include "base/json/value.h"
#include "clients/devicelibrary/graph.h"
#include "clients/devicelibrary/invariants.h"
#include "clients/devicelibrary/records.h"
#include "clients/devicelibrary/stream_migration.h"

namespace kiv::clients::devicelibrary {

namespace {

json::Limits DocLimits() {
  return json::Limits(kSnapshotJSONLimit, 128,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

// The last member whose name matches without regard to ASCII case, as the standard reading does.
const json::Value* Member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  if (!o) return nullptr;
  const json::Value* found = nullptr;
  for (const json::Member& m : *o) {
    if (m.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(m.name[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &m.value;
  }
  return found;
}

bool IsText(const json::Value* v, std::string_view text) { return v && v->if_string() && *v->if_string() == text; }
bool IsNumber(const json::Value* v, std::string_view digits) {
  if (!v || !v->is_number()) return false;
  Result<std::int64_t> n = v->ToInt64();
  return n && std::to_string(*n) == digits;
}

bool PredecessorStream(const json::Value& doc) {
  return IsText(Member(doc, "provider"), "stream") && IsNumber(Member(doc, "schemaVersion"), "1");
}

Result<deviceStreamMigration> Applied(const DeviceSnapshot& s) {
  Result<std::optional<deviceStreamMigration>> record = DecodeStreamMigration(s);
  if (!record) return Fail(record.error());
  if (!record->has_value() || !(*record)->Applied) return Fail(ErrInvalidState());
  return std::move(**record);
}

}  // namespace

bool deviceStreamOriginalRequiresResave(const std::string& principal, const std::string& profile_id,
                                        const DeviceSnapshot& snapshot) {
  Result<deviceStreamMigration> record = Applied(snapshot);
  if (!record) return false;
  const std::string key = IdentityKey("profile", profile_id);
  for (const deviceStreamOriginal& o : record->Originals) {
    if (o.Image.Principal != principal) continue;
    const bool baseline = o.Image.Kind == "baseline" || o.Image.Kind == "quarantine-baseline";
    if (o.Image.Key != key && !baseline) continue;
    Result<json::Value> source = json::DecodeStrict(AsText(o.Source), DocLimits());
    if (!source || !source->if_object()) return true;
    bool resave = false;
    if (o.Image.Key == key && PredecessorStream(*source)) resave = true;
    if (baseline) {
      const json::Value* records = Member(*source, "records");
      if (!records || !records->if_array()) {
        resave = true;
      } else {
        for (const json::Value& r : *records->if_array()) {
          const json::Value* doc = Member(r, "doc");
          if (IsText(Member(r, "type"), "profile") && IsText(Member(r, "id"), profile_id) && doc &&
              PredecessorStream(*doc)) {
            resave = true;
          }
        }
      }
    }
    json::WipeTexts(*source);
    if (resave) return true;
  }
  return false;
}

bool DeviceStreamResaveRequired(const std::string& principal, const std::string& profile_id,
                                const DeviceSnapshot& snapshot) {
  // 1, 2
  DeviceCompartment empty;
  const DeviceCompartment* c = &empty;
  if (snapshot.Compartments.has_value()) {
    auto it = snapshot.Compartments.value().find(principal);
    if (it != snapshot.Compartments.value().end()) c = &it->second;
  }
  Result<std::optional<GraphV2>> graph = deviceEffectiveGraph(*c);
  if (!graph) return true;
  // 3
  if (graph->has_value()) {
    const Map<SyncRecord>& profiles = (*graph)->Records.Profile;
    auto it = profiles.has_value() ? profiles.value().find(profile_id) : profiles.value().end();
    if (profiles.has_value() && it != profiles.value().end()) {
      Result<std::string> text = EncodeDeviceRecord(it->second);
      if (text) {
        Result<json::Value> tree = json::DecodeStrict(*text, DocLimits());
        Wipe(*text);
        if (tree) {
          const json::Value* doc = Member(*tree, "doc");
          bool resave = false;
          if (doc && doc->if_object() && IsText(Member(*doc, "provider"), "stream") &&
              IsNumber(Member(*doc, "schemaVersion"), "2")) {
            const json::Value* repair = Member(*doc, "repair_required");
            resave = (repair && repair->if_bool() && *repair->if_bool()) ||
                     !IsText(Member(*doc, "credential_source"), "kiv-link-ephemeral-v1");
          }
          json::WipeTexts(*tree);
          if (resave) return true;
        }
      }
    }
  }
  // 4
  if (!Applied(snapshot)) return false;
  // 5
  std::vector<std::pair<std::string, std::string>> stack{{principal, profile_id}};
  std::set<std::pair<std::string, std::string>> visited;
  auto by_scope = [&](const std::string& scope, const std::string& id) {
    bool any = false;
    for (const auto& [p, other] : snapshot.Compartments.value()) {
      if (other.ScopeKey != scope) continue;
      stack.push_back({p, id});
      any = true;
    }
    return any;
  };
  while (!stack.empty()) {
    std::pair<std::string, std::string> at = stack.back();
    stack.pop_back();
    if (!visited.insert(at).second) continue;
    if (visited.size() > 65536) return true;
    if (deviceStreamOriginalRequiresResave(at.first, at.second, snapshot)) return true;
    if (snapshot.Aliases.has_value()) {
      for (const DeviceAlias& a : snapshot.Aliases.value()) {
        if (a.Principal != at.first || a.Destination.Kind != "profile" || a.Destination.ID != at.second ||
            a.Source.Kind != "profile") {
          continue;
        }
        if (!by_scope(a.SourceScope, a.Source.ID)) return true;
      }
    }
    auto owner = snapshot.Compartments.value().find(at.first);
    if (owner == snapshot.Compartments.value().end() || !owner->second.CloneLinks.has_value()) continue;
    for (const CloneRuri& link : owner->second.CloneLinks.value()) {
      if (!link.Mappings.has_value()) continue;
      for (const CloneMapping& m : link.Mappings.value()) {
        if (m.Kind != "profile" || m.DestinationID != at.second) continue;
        if (!by_scope(link.SourceScope, m.SourceID)) return true;
      }
    }
  }
  return false;
}

DeviceResaveAnswer DeviceEditor::StreamResaveRequired(const std::string& handle) const {
  Result<DeviceBinding> bound = binding(handle, "profile");
  if (!bound) return DeviceResaveAnswer{true, Fail(bound.error())};
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return DeviceResaveAnswer{true, Fail(s.error())};
  DeviceResaveAnswer out;
  out.required = DeviceStreamResaveRequired(bound->Principal, bound->LogicalID, *s);
  out.status = check();
  return out;
}

std::map<std::string, bool> DeviceEditor::StreamResaveRequiredSnapshot(const DeviceSnapshot& s) const {
  std::map<std::string, bool> out;
  DeviceViewMappings mappings = viewMappings(s);
  for (const auto& [principal, c] : s.Compartments.value()) {
    const TypedMapping& mapping = mappings[principal];
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Kind != "profile" || !visibleMapping(c, m, s)) continue;
      auto shown = mapping.find(RecordRef{m.Identity.Kind, m.Identity.ID});
      if (shown == mapping.end() || shown->second.empty()) continue;
      out[shown->second] = DeviceStreamResaveRequired(principal, m.Identity.ID, s);
    }
  }
  return out;
}

}  // namespace kiv::clients::devicelibrary
