#include "clients/devicelibrary/editor.h"

#include <algorithm>
#include <set>

#include "base/json/lenient.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary {

namespace {

auto Bad() { return Fail(ErrInvalidState()); }

constexpr std::size_t kTagViewLength = 64;  // code points

// The count of code points of UTF-8 text, and its first n code points.
std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}
std::string FirstCodePoints(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(text.substr(0, i));
      ++seen;
    }
  }
  return std::string(text);
}

// The base name of a tag mapping: its TagName, else the source id of the first alias that carried
// it into the compartment, else its stored id.
std::string TagBaseName(const DeviceCompartment& c, const DeviceMapping& m, const DeviceSnapshot& s) {
  if (!m.TagName.empty()) return m.TagName;
  for (const DeviceAlias& alias : s.Aliases.value()) {
    if (alias.Principal == c.Principal && alias.Destination == m.Identity) return alias.Source.ID;
  }
  return m.Identity.ID;
}

// A record that is not deleted and holds a document that is present and not null.
bool LiveWithDocument(const SyncRecord& record) {
  Result<std::string> text = EncodeDeviceRecord(record);
  if (!text) return false;
  Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
  Wipe(*text);
  return e && !e->deleted && e->has_doc && !e->doc.is_null();
}

// The credential metadata record under a stored id of a compartment's effective graph; null when
// there is none or the graph cannot be built.
std::optional<SyncRecord> CredentialRecordOf(const DeviceCompartment& c, const std::string& id) {
  Result<std::optional<GraphV2>> graph = deviceEffectiveGraph(c);
  if (!graph || !graph->has_value()) return std::nullopt;
  const auto& records = (*graph)->Records.CredentialMetadata.value();
  auto found = records.find(id);
  if (found == records.end()) return std::nullopt;
  return found->second;
}

std::string ReferenceOf(const DeviceCompartment& c, const std::string& logical) {
  const auto& refs = c.CredentialReferences.value();
  auto found = refs.find(logical);
  return found == refs.end() ? std::string() : found->second;
}

}  // namespace

const Error& ErrInvalidLibrary() {
  static const Error e = Error::New("invalid library");
  return e;
}

Status DeviceEditor::check() const {
  if (!Repository || !Context || !ValidDevicePrincipal(Principal) || !ValidHex64(Scope)) return Bad();
  if (Current) return Current(*Context);
  return Context->Check();
}

// ---- The view ---------------------------------------------------------------------------------------

bool DeviceEditor::visibleMapping(const DeviceCompartment& c, const DeviceMapping& m, const DeviceSnapshot& s) const {
  if (Recovering) {
    if (c.Principal != kUnassigned || m.Affiliation != kUnassigned || m.CreatedSequence <= RecoveringThrough) {
      return false;
    }
    if (!c.Candidates.value().count(m.Identity.Key())) return false;
  } else if (Principal != kUnassigned && m.Affiliation != Principal) {
    return false;
  }
  if (c.Principal != kUnassigned) return true;
  for (const DeviceAlias& alias : s.Aliases.value()) {
    if (alias.SourceScope == c.ScopeKey && alias.Source == m.Identity) return false;
  }
  return true;
}

DeviceViewMappings DeviceEditor::viewMappings(const DeviceSnapshot& s) const {
  // Compartments are kept in a map, so they are walked in ascending principal order.
  std::set<std::string> taken;
  for (const auto& [principal, c] : s.Compartments.value()) {
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Kind == "tag" && visibleMapping(c, m, s)) taken.insert(TagBaseName(c, m, s));
    }
  }
  std::set<std::string> used;
  DeviceViewMappings out;
  for (const auto& [principal, c] : s.Compartments.value()) {
    std::vector<DeviceMapping> sorted = c.Mappings.value();
    std::stable_sort(sorted.begin(), sorted.end(), [](const DeviceMapping& a, const DeviceMapping& b) {
      return a.Identity.Key() < b.Identity.Key();
    });
    TypedMapping& mapping = out[principal];
    for (const DeviceMapping& m : sorted) {
      std::string id;
      if (m.Identity.Kind != "tag") {
        id = m.Handle;
      } else if (!visibleMapping(c, m, s)) {
        id = TagBaseName(c, m, s);
      } else {
        const std::string base = TagBaseName(c, m, s);
        if (!used.count(base)) {
          id = base;
        } else {
          for (std::uint64_t n = 2;; ++n) {
            const std::string suffix = " [" + std::to_string(n) + "]";
            std::string candidate = base + suffix;
            const std::size_t suffix_length = CodePoints(suffix);
            if (CodePoints(candidate) > kTagViewLength && suffix_length < kTagViewLength) {
              candidate = FirstCodePoints(base, kTagViewLength - suffix_length) + suffix;
            }
            if (used.count(candidate)) continue;
            if (taken.count(candidate)) {
              used.insert(candidate);
              continue;
            }
            id = std::move(candidate);
            break;
          }
        }
        used.insert(id);
      }
      mapping[RecordRef{m.Identity.Kind, m.Identity.ID}] = std::move(id);
    }
  }
  return out;
}

Result<GraphV2> DeviceEditor::view(const DeviceSnapshot& s) const {
  GraphV2 graph = NewDeviceGraph(Scope);
  graph.GraphGeneration = s.Generation;
  DeviceViewMappings mappings = viewMappings(s);
  for (const auto& [principal, c] : s.Compartments.value()) {
    Result<std::optional<GraphV2>> effective = deviceEffectiveGraph(c);
    if (!effective) return Fail(effective.error());
    std::map<std::string, SyncRecord> records;
    if (effective->has_value()) {
      Result<std::map<std::string, SyncRecord>> flat = deviceRecords(**effective);
      if (!flat) return Fail(flat.error());
      records = std::move(*flat);
    }
    const TypedMapping& mapping = mappings[principal];
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (!visibleMapping(c, m, s)) continue;
      auto found = records.find(m.Identity.Key());
      if (found == records.end()) continue;
      Result<SyncRecord> shown = rewriteDeviceRecord(found->second, mapping);
      if (!shown) return Fail(shown.error());
      if (Status p = devicePut(graph, *shown); !p) return Fail(p.error());
    }
  }
  return graph;
}

// ---- The graph store's interfaces -----------------------------------------------------------------

Result<GraphV2> DeviceEditor::Graph() const {
  if (Status c = check(); !c) return Fail(c.error());
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return Fail(s.error());
  Result<GraphV2> graph = view(*s);
  if (!graph) return Fail(graph.error());
  if (Status c = check(); !c) return Fail(c.error());
  return graph;
}

Result<DeletionAnswer> DeviceEditor::Deletion() const { return DeletionAnswer{}; }

Status DeviceEditor::Close() const { return Ok(); }

// ---- Bindings and credential lookups ----------------------------------------------------------------

Result<DeviceBinding> DeviceEditor::binding(const std::string& handle, std::string_view kind) const {
  if (Status c = check(); !c) return Fail(c.error());
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return Fail(s.error());
  DeviceViewMappings mappings = viewMappings(*s);
  for (const auto& [principal, c] : s->Compartments.value()) {
    const TypedMapping& mapping = mappings[principal];
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Kind != kind || !visibleMapping(c, m, *s)) continue;
      auto shown = mapping.find(RecordRef{m.Identity.Kind, m.Identity.ID});
      if (shown == mapping.end() || shown->second != handle) continue;
      return DeviceBinding{principal, c.ScopeKey, m.Identity.ID, ReferenceOf(c, m.Identity.ID)};
    }
  }
  return Bad();
}

Result<DeviceBinding> DeviceEditor::ProfileBinding(const std::string& handle) const {
  return binding(handle, "profile");
}

Result<DeviceBinding> DeviceEditor::CredentialBinding(const std::string& handle) const {
  return binding(handle, "credentialMetadata");
}

std::string DeviceEditor::DeviceCredential(const std::string& handle) const {
  if (!Repository) return {};
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return {};
  for (const auto& [principal, c] : s->Compartments.value()) {
    (void)principal;
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Handle != handle || m.Identity.Kind != "credentialMetadata") continue;
      if (Principal != kUnassigned && m.Affiliation != Principal) continue;
      std::optional<SyncRecord> record = CredentialRecordOf(c, m.Identity.ID);
      if (!record || !LiveWithDocument(*record)) return {};
      return ReferenceOf(c, m.Identity.ID);
    }
  }
  return {};
}

std::optional<profile::CredentialMetadata> DeviceEditor::CredentialMetadataForDevice(const std::string& device_id) const {
  if (!check()) return std::nullopt;
  Result<DeviceSnapshot> s = Repository->Snapshot();
  if (!s) return std::nullopt;
  for (const auto& [principal, c] : s->Compartments.value()) {
    (void)principal;
    Result<std::optional<GraphV2>> graph = deviceEffectiveGraph(c);
    if (!graph || !graph->has_value()) continue;
    const auto& records = (*graph)->Records.CredentialMetadata.value();
    for (const DeviceMapping& m : c.Mappings.value()) {
      if (m.Identity.Kind != "credentialMetadata" || ReferenceOf(c, m.Identity.ID) != device_id) continue;
      if (Principal != kUnassigned && m.Affiliation != Principal) continue;
      auto found = records.find(m.Identity.ID);
      if (found == records.end() || !LiveWithDocument(found->second) || !found->second.CredentialMetadata) continue;
      Result<std::string> doc = json::EncodeCanonical(found->second.CredentialMetadata->Doc.value());
      if (!doc) continue;
      Result<profile::CredentialMetadata> metadata = json::DecodeLenient<profile::CredentialMetadata>(*doc);
      if (!metadata) continue;
      metadata->ID = device_id;
      return std::move(*metadata);
    }
  }
  return std::nullopt;
}

Result<profile::CredentialMetadata> DeviceEditor::CredentialMetadata(const std::string& device_id) const {
  std::optional<profile::CredentialMetadata> found = CredentialMetadataForDevice(device_id);
  if (!found) return Fail(ErrInvalidLibrary());
  return std::move(*found);
}

DeviceAliases DeviceCredentialAliases(const std::string& device_id, const DeviceSnapshot& snapshot) {
  DeviceAliases out;
  for (const auto& [principal, c] : snapshot.Compartments.value()) {
    auto& set = out[principal];
    set[device_id] = true;
    for (const auto& [logical, device] : c.CredentialReferences.value()) {
      if (device == device_id) set[logical] = true;
    }
  }
  const auto& compartments = snapshot.Compartments.value();
  auto unassigned = compartments.find(std::string(kUnassigned));
  for (const DeviceAlias& alias : snapshot.Aliases.value()) {
    if (alias.Source.Kind != "credentialMetadata" || alias.Destination.Kind != "credentialMetadata") continue;
    bool counts = alias.Source.ID == device_id;
    if (!counts && unassigned != compartments.end()) counts = ReferenceOf(unassigned->second, alias.Source.ID) == device_id;
    if (!counts) continue;
    auto [set, created] = out.try_emplace(alias.Principal);
    if (created) set->second[device_id] = true;
    set->second[alias.Destination.ID] = true;
  }
  return out;
}

}  // namespace kiv::clients::devicelibrary
