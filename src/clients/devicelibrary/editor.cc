#include "clients/devicelibrary/editor.h"

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <set>

#include "base/crypto/crypto.h"
#include "base/json/lenient.h"
#include "base/timefmt/timefmt.h"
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

const Error& ErrManagedGenerationChanged() {
  static const Error e = Error::New("managed account graph generation changed");
  return e;
}

Result<std::string> NewID(Time now) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  Bytes random = crypto::RandomBytes(10);
  if (random.size() != 10) return Fail(Error::New("random source failure"));
  // 128 bits, most significant first: 48 bits of milliseconds, then the 80 random bits.
  unsigned char bits[16];
  const std::uint64_t ms = static_cast<std::uint64_t>(now.UnixMillis()) & ((std::uint64_t{1} << 48) - 1);
  for (int i = 0; i < 6; ++i) bits[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  for (int i = 0; i < 10; ++i) bits[6 + i] = static_cast<unsigned char>(random[i]);
  Wipe(random);
  std::string out(26, '0');
  // Digit k (from the right) holds bits 5k .. 5k + 4; the leftmost holds the top 3 bits.
  for (int k = 0; k < 26; ++k) {
    unsigned value = 0;
    for (int b = 4; b >= 0; --b) {
      const int bit = 5 * k + b;  // counted from the least significant bit
      if (bit >= 128) continue;
      const int byte = 15 - bit / 8;
      value = (value << 1) | ((bits[byte] >> (bit % 8)) & 1u);
    }
    // Bits above 127 were skipped, so shift them in as zeros.
    if (5 * k + 4 >= 128) value &= 0x7;
    out[25 - k] = kDigits[value];
  }
  return out;
}

std::string DeviceEditTime(Time t) {
  const std::int64_t ms = t.UnixMillis();
  std::string seconds = timefmt::FormatSeconds(Time::FromUnixMillis(ms - ((ms % 1000) + 1000) % 1000));
  const int frac = static_cast<int>(((ms % 1000) + 1000) % 1000);
  char buf[8];
  std::snprintf(buf, sizeof buf, ".%03dZ", frac);
  seconds.pop_back();  // the "Z"
  return seconds + buf;
}

namespace {

bool Newer(const Revision& a, const Revision& b) {
  return std::tie(a.WallTime, a.Counter, a.ActorID) > std::tie(b.WallTime, b.Counter, b.ActorID);
}

}  // namespace

json::Field<Revision> deviceCandidateBase(const std::string& key, const DeviceCompartment& c) {
  Revision base;
  auto candidate = c.Candidates.value().find(key);
  if (candidate != c.Candidates.value().end()) {
    if (candidate->second.BaseRevision.has_value()) base = candidate->second.BaseRevision.value();
  } else if (c.Graph.has_value()) {
    Result<std::map<std::string, SyncRecord>> records = deviceRecords(c.Graph.value());
    if (records) {
      auto found = records->find(key);
      if (found != records->end()) {
        std::optional<SyncRecordFields> f = deviceFields(found->second);
        if (f) base = f->Revision;
      }
    }
  }
  auto stage = c.Stages.value().find(key);
  if (stage != c.Stages.value().end()) {
    std::optional<SyncRecordFields> f = deviceFields(stage->second.Record);
    if (f && Newer(f->Revision, base)) base = f->Revision;
  }
  if (base == Revision{}) return {};
  return json::Field<Revision>(base);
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

Result<DeviceLibraryView> DeviceEditor::Library() const {
  Result<GraphV2> graph = Graph();
  if (!graph) return Fail(graph.error());
  Result<profile::LibrarySnapshot> lib = managedGraphLibrary(*graph);
  if (!lib) return Fail(lib.error());
  return DeviceLibraryView{std::move(*lib), graph->GraphGeneration};
}

DeviceEditResult DeviceEditor::EditLibrary(std::uint64_t expected, const DeviceLibraryEdit& edit) const {
  return EditLibraryWithCredentials(expected, {}, edit);
}

namespace {

struct Location {
  std::string principal;
  DeviceMapping mapping;
  std::string view_id;
};

void ClearRevision(SyncRecord& r) {
  auto clear = [](auto& branch) {
    if (branch) static_cast<SyncRecordFields&>(*branch).Revision = Revision{};
  };
  clear(r.Profile);
  clear(r.Folder);
  clear(r.Tag);
  clear(r.Favorite);
  clear(r.Template);
  clear(r.Broker);
  clear(r.CredentialMetadata);
  clear(r.ProviderFolderOverlay);
}

std::string ChangeKey(std::string_view kind, std::string_view id) { return IdentityKey(kind, id); }

}  // namespace

DeviceEditResult DeviceEditor::EditLibraryWithCredentials(std::uint64_t expected,
                                                          const std::vector<profile::CredentialMetadata>& credentials,
                                                          const DeviceLibraryEdit& edit) const {
  if (Status c = check(); !c) return {0, Fail(c.error())};
  Result<DeviceSnapshot> snapshot = Repository->Snapshot();
  if (!snapshot) return {0, Fail(snapshot.error())};
  if (expected != snapshot->Generation) return {snapshot->Generation, Fail(ErrManagedGenerationChanged())};
  Result<GraphV2> graph = view(*snapshot);
  if (!graph) return {0, Fail(graph.error())};
  Result<profile::LibrarySnapshot> before = managedGraphLibrary(*graph);
  if (!before) return {0, Fail(before.error())};
  // The callback gets a copy that shares nothing with the library before the edit.
  Result<std::string> before_text = json::EncodeCanonical(*before);
  if (!before_text) return {0, Fail(before_text.error())};
  Result<profile::LibrarySnapshot> edited = json::DecodeLenient<profile::LibrarySnapshot>(*before_text);
  Wipe(*before_text);
  if (!edited) return {0, Fail(edited.error())};
  if (!edit) return {expected, Bad()};
  if (Status e = edit(*edited); !e) return {expected, e};
  Result<std::vector<SyncRecord>> changes = SafeLibraryChanges(credentials, *graph, *before, *edited);
  if (!changes) return {0, Fail(changes.error())};
  if (changes->empty()) return {expected, Ok()};
  const std::string edited_at = DeviceEditTime(Now ? Now() : SystemClock().Now());
  bool all_deletions = true;
  std::vector<SyncRecordFields> fields;
  for (const SyncRecord& change : *changes) {
    std::optional<SyncRecordFields> f = deviceFields(change);
    if (!f) return {0, Bad()};
    all_deletions = all_deletions && f->Deleted;
    fields.push_back(*f);
  }
  const Time id_time = Now ? Now() : SystemClock().Now();

  // Current is never asked under the repository's lock. A signed-in sign-in's answer takes its
  // session lock, and a signed-in device access holds that lock while it takes the repository's
  // (it records its adoption inside the permit's commit), so asking from under the repository's
  // lock could deadlock against it. It is asked right before the transaction and once more after
  // it: a sign-in that lapsed is never current again, so one still current after the transaction
  // was current all through it, and one that lapsed meanwhile fails the edit after its change is
  // durable, as a failed second check of the transaction would.
  if (Current) {
    if (Status c = Current(*Context); !c) return {expected, c};
  }
  Status done = Repository->transactGuarded(*Context, expected, all_deletions, nullptr, [&](DeviceSnapshot& s) -> Status {
    DeviceViewMappings mappings = viewMappings(s);
    std::map<std::string, Location> locations;
    for (const auto& [principal, c] : s.Compartments.value()) {
      for (const DeviceMapping& m : c.Mappings.value()) {
        if (!visibleMapping(c, m, s)) continue;
        const std::string& shown = mappings[principal][RecordRef{m.Identity.Kind, m.Identity.ID}];
        locations[ChangeKey(m.Identity.Kind, shown)] = Location{principal, m, shown};
      }
    }
    // The target affiliation and compartment.
    std::string affiliation = Principal;
    std::optional<std::string> target;
    for (const SyncRecordFields& f : fields) {
      auto at = locations.find(ChangeKey(f.Type, f.ID));
      if (at == locations.end() || f.Type == "credentialMetadata") continue;
      if (affiliation != Principal && at->second.mapping.Affiliation != affiliation) return Bad();
      affiliation = at->second.mapping.Affiliation;
      if (!target) target = at->second.principal;
    }
    const std::string p = target ? *target : affiliation;
    auto& compartments = *s.Compartments.mutable_value();
    DeviceCompartment t;
    if (auto existing = compartments.find(p); existing != compartments.end()) {
      t = existing->second;
    } else {
      t = NewDeviceCompartment(p, Scope);
      t.Graph.Set(NewDeviceGraph(Scope));
    }
    if (!t.Graph.has_value() && !t.Legacy.has_value()) t.Graph.Set(NewDeviceGraph(t.ScopeKey));

    // View identifier back to stored id.
    TypedMapping reverse;
    for (const auto& [key, l] : locations) {
      (void)key;
      if (l.principal == p && l.mapping.Affiliation == affiliation) {
        reverse[RecordRef{l.mapping.Identity.Kind, l.view_id}] = l.mapping.Identity.ID;
      }
    }
    for (const auto& [key, l] : locations) {
      (void)key;
      if (l.principal != p || l.mapping.Identity.Kind != "favorite") continue;
      for (const auto& [key2, l2] : locations) {
        (void)key2;
        if (l2.principal == p && l2.mapping.Identity.Kind == "profile" && l2.mapping.Identity.ID == l.mapping.Identity.ID) {
          reverse[RecordRef{"favorite", l2.view_id}] = l.mapping.Identity.ID;
        }
      }
    }

    // New records.
    for (const SyncRecordFields& f : fields) {
      if (reverse.count(RecordRef{f.Type, f.ID})) continue;
      std::string stored = f.ID, handle;
      auto fresh = [&]() -> Result<std::string> { return NewID(id_time); };
      if (f.Type == "profile") {
        handle = f.ID;
      } else {
        if (f.Type == "favorite") {
          auto profile = reverse.find(RecordRef{"profile", f.ID});
          if (profile != reverse.end()) stored = profile->second;
        } else if (f.Type == "credentialMetadata") {
          Result<std::string> id = fresh();
          if (!id) return Fail(id.error());
          stored = *id;
        } else if (f.Type == "tag") {
          for (const DeviceMapping& m : t.Mappings.value()) {
            if (m.Identity.Kind == "tag" && m.Identity.ID == f.ID) {
              Result<std::string> id = fresh();
              if (!id) return Fail(id.error());
              stored = *id;
              break;
            }
          }
        }
        if (f.Type == "credentialMetadata") {
          handle = stored;
        } else {
          Result<std::string> id = fresh();
          if (!id) return Fail(id.error());
          handle = *id;
        }
      }
      auto at = locations.find(ChangeKey(f.Type, f.ID));
      if (at != locations.end() && at->second.mapping.Affiliation != affiliation) return Bad();
      if (f.Type == "credentialMetadata") (*t.CredentialReferences.mutable_value())[stored] = f.ID;
      reverse[RecordRef{f.Type, f.ID}] = stored;
      DeviceMapping m;
      if (f.Type == "tag") m.TagName = f.ID;
      m.Identity = DeviceIdentity{f.Type, stored};
      m.Handle = handle;
      m.Affiliation = affiliation;
      m.CreatedSequence = s.Sequence;
      t.Mappings.mutable_value()->push_back(std::move(m));
    }

    // Candidates.
    for (const SyncRecord& change : *changes) {
      Result<SyncRecord> stored = rewriteDeviceRecord(change, reverse);
      if (!stored) return Fail(stored.error());
      std::optional<SyncRecordFields> f = deviceFields(*stored);
      if (!f) return Bad();
      SyncRecord cleared = std::move(*stored);
      ClearRevision(cleared);
      const std::string key = IdentityKey(f->Type, f->ID);
      DeviceCandidate candidate;
      candidate.BaseRevision = deviceCandidateBase(key, t);
      candidate.Sequence = s.Sequence;
      candidate.EditedAt = edited_at;
      candidate.Record = std::move(cleared);
      (*t.Candidates.mutable_value())[key] = std::move(candidate);
      if (t.Dirty.value().size() >= 1024) {
        t.RescanRequired = true;
      } else {
        t.Dirty.mutable_value()->push_back(DeviceIdentity{f->Type, f->ID});
      }
    }
    if (Status r = rebuildDeviceIndexes(t); !r) return r;
    compartments[p] = std::move(t);
    return Ok();
  });
  if (!done) {
    if (Is(done.error(), ErrGenerationChanged())) return {expected, Fail(ErrManagedGenerationChanged())};
    return {expected, done};
  }
  if (Current) {
    if (Status c = Current(*Context); !c) return {expected, c};
  }
  return {expected + 1, Ok()};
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
