#include "clients/accountgraph/projection.h"

#include <set>

#include "base/json/json.h"
#include "base/json/value.h"
#include "clients/accountgraph/records.h"
#include "clients/profile/metadata.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/contractset/files.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

namespace internal {
const Error& Unavailable() { return ErrUnavailable(); }
}  // namespace internal

namespace {

constexpr std::string_view kLibrarySnapshotSchema = "entries/v1/library-snapshot";

void Wipe(std::string& bytes) { std::fill(bytes.begin(), bytes.end(), '\0'); }

// The live document of a record, or null when it is deleted or its document absent or null.
template <class Record>
auto LiveDoc(const Record& record) -> decltype(&record.Doc.value()) {
  if (record.Deleted || !record.Doc.has_value()) return nullptr;
  return &record.Doc.value();
}

// The id of the first present alternative of an overlay, or null when none is set.
template <class Overlay>
const profile::Id* SetBranchID(const Overlay& overlay) {
  if (overlay.Proxmox) return &overlay.Proxmox->ID;
  if (overlay.AVD) return &overlay.AVD->ID;
  if (overlay.Windows365) return &overlay.Windows365->ID;
  return nullptr;
}

template <class T, class Record, class Fn>
Status ProjectAll(const RecordMap<Record>& map, std::vector<T>& out, const Fn& project) {
  if (!map) return Ok();
  for (const auto& [id, record] : *map) {
    const auto* doc = LiveDoc(record);
    if (!doc) continue;
    Result<T> item = project(id, *doc);
    if (!item) return Fail(ErrUnavailable());
    out.push_back(std::move(*item));
  }
  return Ok();
}

template <class RefT, class Doc>
profile::SyncRecord MakeRecord(RefT profile::SyncRecord::*member, std::string_view kind, std::string id, Doc doc) {
  profile::SyncRecord out;
  auto& r = (out.*member).emplace();
  r.Type = std::string(kind);
  r.ID = std::move(id);
  r.Doc = json::Field<Doc>(std::move(doc));
  return out;
}

bool DeletedMark(const json::Field<bool>& deleted) { return deleted.has_value() && deleted.value(); }

// The credential id a live profile document names in its "credential" member, or empty.
Result<std::string> ProfileCredentialID(const profile::SyncConnectionProfile& doc) {
  Result<std::string> bytes = json::EncodeCanonical(doc);
  if (!bytes) return Fail(ErrUnavailable());
  json::Limits limits(kGraphMaxBytes, kGraphMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(*bytes, limits);
  Wipe(*bytes);
  if (!value) return Fail(ErrUnavailable());
  std::string id;
  if (const json::Object* o = value->if_object()) {
    for (const json::Member& m : *o) {
      if (m.name != "credential" || !m.value.if_object()) continue;
      for (const json::Member& c : *m.value.if_object()) {
        if (c.name == "credentialId" && c.value.if_string()) id = *c.value.if_string();
      }
    }
  }
  json::WipeTexts(*value);
  return id;
}

}  // namespace

Result<profile::LibrarySnapshot> decodeMigrationLibrary(std::string_view bytes) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = 8 << 20;
  limits.MaxDepth = 48;
  limits.MaxObjectMembers = 65536;
  limits.MaxArrayElements = 65536;
  limits.MaxStringBytes = 1 << 20;
  if (!contract::boundary::ScanBoundedJSON(bytes, limits)) return Fail(ErrUnavailable());
  Result<json::Value> value = contract::validation::DecodeJSONValue(bytes);
  if (!value) return Fail(ErrUnavailable());
  Result<const contract::validation::Registry*> registry = contract::validation::DefaultRegistry();
  const bool valid =
      registry &&
      (*registry)
          ->Validate(contract::contractset::ContractId("/contracts/client/" + std::string(kLibrarySnapshotSchema)), *value)
          .OK;
  json::WipeTexts(*value);
  if (!valid) return Fail(ErrUnavailable());
  profile::LibrarySnapshot snapshot;
  if (!json::DecodeLenient(bytes, snapshot)) return Fail(ErrUnavailable());
  return snapshot;
}

profile::LibrarySnapshot emptyMigrationLibrary() { return profile::LibrarySnapshot{}; }

Status validateManagedLibrarySnapshot(const profile::LibrarySnapshot& snapshot) {
  Result<std::string> bytes = json::EncodeCanonical(snapshot);
  if (!bytes) return Fail(ErrUnavailable());
  Result<profile::LibrarySnapshot> read = decodeMigrationLibrary(*bytes);
  Wipe(*bytes);
  if (!read) return Fail(read.error());
  return Ok();
}

Result<profile::LibrarySnapshot> managedGraphLibrary(const GraphV2& graph) {
  profile::LibrarySnapshot lib = emptyMigrationLibrary();
  const Records& r = graph.Records;
  using profile::ConnectionProfile;
  Status s = ProjectAll<ConnectionProfile>(
      r.Profiles, lib.Profiles, [](const std::string& id, const profile::SyncConnectionProfile& doc) -> Result<ConnectionProfile> {
        Result<ConnectionProfile> p = decodeJSONValue<ConnectionProfile>(doc);
        if (!p) return p;
        Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&*p);
        if (!meta || meta->ID != id) return Fail(ErrUnavailable());
        return p;
      });
  if (s) {
    s = ProjectAll<profile::Folder>(r.Folders, lib.Folders,
                                    [](const std::string& id, const profile::SyncFolder& doc) -> Result<profile::Folder> {
                                      Result<profile::Folder> f = decodeJSONValue<profile::Folder>(doc);
                                      if (!f || f->ID != id) return Fail(ErrUnavailable());
                                      return f;
                                    });
  }
  if (s) {
    s = ProjectAll<profile::Tag>(r.Tags, lib.Tags, [](const std::string& id, const profile::SyncTag& doc) -> Result<profile::Tag> {
      if (doc.Name.empty() || doc.Name != id) return Fail(ErrUnavailable());
      profile::Tag t;
      t.Name = doc.Name;
      t.Color = doc.Color;
      t.UpdatedAt = doc.UpdatedAt;
      return t;
    });
  }
  if (s) {
    s = ProjectAll<profile::Favorite>(r.Favorites, lib.Favorites,
                                      [](const std::string& id, const profile::SyncFavorite& doc) -> Result<profile::Favorite> {
                                        if (doc.ProfileID != id) return Fail(ErrUnavailable());
                                        profile::Favorite f;
                                        f.ProfileID = doc.ProfileID;
                                        f.Sort = doc.Sort;
                                        f.UpdatedAt = doc.UpdatedAt;
                                        return f;
                                      });
  }
  if (s) {
    s = ProjectAll<profile::Template>(
        r.Templates, lib.Templates, [](const std::string& id, const profile::SyncTemplate& doc) -> Result<profile::Template> {
          Result<profile::Template> t = decodeJSONValue<profile::Template>(doc);
          if (!t) return t;
          Result<profile::TemplateMetadata> meta = profile::TemplateMetadataOf(&*t);
          if (!meta || meta->ID != id) return Fail(ErrUnavailable());
          return t;
        });
  }
  if (s) {
    s = ProjectAll<profile::ProviderFolderOverlay>(
        r.ProviderFolderOverlays, lib.ProviderFolderOverlays,
        [](const std::string& id, const profile::SyncProviderFolderOverlay& doc) -> Result<profile::ProviderFolderOverlay> {
          const profile::Id* branch = SetBranchID(doc);
          if (!branch || *branch != id) return Fail(ErrUnavailable());
          return decodeJSONValue<profile::ProviderFolderOverlay>(doc);
        });
  }
  if (!s) return Fail(ErrUnavailable());
  if (Status valid = validateManagedLibrarySnapshot(lib); !valid) return Fail(valid.error());
  return lib;
}

Result<ManagedLibraryRecords> librarySnapshotRecords(const profile::LibrarySnapshot& snapshot) {
  ManagedLibraryRecords out;
  auto add = [&](std::string_view kind, profile::SyncRecord record, const std::string& id) -> Status {
    if (id.empty()) return Fail(ErrUnavailable());
    if (!out.emplace(managedLibraryKey{std::string(kind), id}, std::move(record)).second) return Fail(ErrUnavailable());
    return Ok();
  };
  for (const profile::ConnectionProfile& p : snapshot.Profiles) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    if (!meta) return Fail(ErrUnavailable());
    if (DeletedMark(meta->Deleted)) continue;
    Result<profile::SyncConnectionProfile> safe = migrationProjectSafe<profile::SyncConnectionProfile>(p);
    if (!safe) return Fail(safe.error());
    if (Status s = add("profile", MakeRecord(&profile::SyncRecord::Profile, "profile", meta->ID, std::move(*safe)), meta->ID); !s) {
      return Fail(s.error());
    }
  }
  for (const profile::Folder& f : snapshot.Folders) {
    if (DeletedMark(f.Deleted)) continue;
    Result<profile::SafeFolderDefaults> defaults = migrationProjectSafe<profile::SafeFolderDefaults>(f.Defaults);
    if (!defaults) return Fail(defaults.error());
    profile::SyncFolder doc;
    doc.ID = f.ID;
    doc.Name = f.Name;
    doc.ParentID = f.ParentID;
    doc.Sort = f.Sort;
    doc.Defaults = std::move(*defaults);
    doc.CreatedAt = f.CreatedAt;
    doc.UpdatedAt = f.UpdatedAt;
    doc.DefaultCredential = f.DefaultCredential;
    if (Status s = add("folder", MakeRecord(&profile::SyncRecord::Folder, "folder", f.ID, std::move(doc)), f.ID); !s) {
      return Fail(s.error());
    }
  }
  for (const profile::Tag& t : snapshot.Tags) {
    if (DeletedMark(t.Deleted)) continue;
    profile::SyncTag doc;
    doc.Name = t.Name;
    doc.Color = t.Color;
    doc.UpdatedAt = t.UpdatedAt;
    if (Status s = add("tag", MakeRecord(&profile::SyncRecord::Tag, "tag", t.Name, std::move(doc)), t.Name); !s) {
      return Fail(s.error());
    }
  }
  for (const profile::Favorite& f : snapshot.Favorites) {
    if (DeletedMark(f.Deleted)) continue;
    profile::SyncFavorite doc;
    doc.ProfileID = f.ProfileID;
    doc.Sort = f.Sort;
    doc.UpdatedAt = f.UpdatedAt;
    if (Status s = add("favorite", MakeRecord(&profile::SyncRecord::Favorite, "favorite", f.ProfileID, std::move(doc)),
                       f.ProfileID);
        !s) {
      return Fail(s.error());
    }
  }
  for (const profile::Template& t : snapshot.Templates) {
    Result<profile::TemplateMetadata> meta = profile::TemplateMetadataOf(&t);
    if (!meta) return Fail(ErrUnavailable());
    if (DeletedMark(meta->Deleted)) continue;
    Result<profile::SyncTemplate> safe = migrationProjectSafe<profile::SyncTemplate>(t);
    if (!safe) return Fail(safe.error());
    if (Status s = add("template", MakeRecord(&profile::SyncRecord::Template, "template", meta->ID, std::move(*safe)), meta->ID);
        !s) {
      return Fail(s.error());
    }
  }
  for (const profile::ProviderFolderOverlay& o : snapshot.ProviderFolderOverlays) {
    const profile::Id* branch = SetBranchID(o);
    if (!branch) continue;
    Result<profile::SyncProviderFolderOverlay> doc = migrationProjectSafe<profile::SyncProviderFolderOverlay>(o);
    if (!doc) return Fail(doc.error());
    if (Status s = add("providerFolderOverlay",
                       MakeRecord(&profile::SyncRecord::ProviderFolderOverlay, "providerFolderOverlay", *branch,
                                  std::move(*doc)),
                       *branch);
        !s) {
      return Fail(s.error());
    }
  }
  return out;
}

profile::SyncRecord managedLibraryTombstone(std::string_view kind, std::string_view id) {
  profile::SyncRecord out;
  auto fill = [&](auto& ref) {
    auto& r = ref.emplace();
    r.Type = std::string(kind);
    r.ID = std::string(id);
    r.Deleted = true;
    r.Doc = std::remove_reference_t<decltype(r.Doc)>::Null();
  };
  if (kind == "profile") fill(out.Profile);
  else if (kind == "folder") fill(out.Folder);
  else if (kind == "tag") fill(out.Tag);
  else if (kind == "favorite") fill(out.Favorite);
  else if (kind == "template") fill(out.Template);
  else if (kind == "providerFolderOverlay") fill(out.ProviderFolderOverlay);
  return out;
}

Result<std::vector<profile::SyncRecord>> managedLibraryChanges(const ManagedLibraryRecords& before,
                                                               const ManagedLibraryRecords& after) {
  std::set<managedLibraryKey> keys;
  for (const auto& [key, record] : before) keys.insert(key);
  for (const auto& [key, record] : after) keys.insert(key);
  std::vector<profile::SyncRecord> changes;
  for (const managedLibraryKey& key : keys) {
    auto was = before.find(key);
    auto now = after.find(key);
    if (was != before.end() && now != after.end()) {
      Result<profile::SyncRecord> a = recordWithoutRevision(was->second);
      Result<profile::SyncRecord> b = recordWithoutRevision(now->second);
      if (!a || !b) return Fail(ErrUnavailable());
      Result<std::string> x = EncodeSyncRecord(*a);
      Result<std::string> y = EncodeSyncRecord(*b);
      const bool ok = x && y;
      const bool same = ok && *x == *y;
      if (x) Wipe(*x);
      if (y) Wipe(*y);
      if (!ok) return Fail(ErrUnavailable());
      if (same) continue;
    }
    if (now != after.end()) {
      changes.push_back(now->second);
    } else {
      changes.push_back(managedLibraryTombstone(key.kind, key.id));
    }
  }
  return changes;
}

Result<std::vector<profile::SyncRecord>> includeChangedCredentialMetadata(
    std::vector<profile::SyncRecord> changes, const std::vector<profile::CredentialMetadata>& credentials,
    const GraphV2& graph) {
  std::map<std::string, const profile::CredentialMetadata*> given;
  for (const profile::CredentialMetadata& c : credentials) {
    if (c.ID.empty() || !given.emplace(c.ID, &c).second) return Fail(ErrUnavailable());
  }
  std::set<std::string> referenced;
  std::set<std::string> held;
  for (const profile::SyncRecord& r : changes) {
    if (r.CredentialMetadata) held.insert(r.CredentialMetadata->ID);
    if (!r.Profile) continue;
    const auto* doc = LiveDoc(*r.Profile);
    if (!doc) continue;
    Result<std::string> id = ProfileCredentialID(*doc);
    if (!id) return Fail(id.error());
    if (!id->empty()) referenced.insert(*id);
  }
  const auto* stored = graph.Records.CredentialMetadata ? &*graph.Records.CredentialMetadata : nullptr;
  for (const std::string& id : referenced) {
    if (held.count(id)) continue;
    const profile::SyncCredentialMetadata* live = nullptr;
    if (stored) {
      auto it = stored->find(id);
      if (it != stored->end()) live = LiveDoc(it->second);
    }
    auto supplied = given.find(id);
    if (supplied == given.end()) {
      if (!live || live->ID != id) return Fail(ErrUnavailable());
      continue;
    }
    if (live && sameJSON(*live, *supplied->second)) continue;
    Result<profile::SyncCredentialMetadata> doc = decodeJSONValue<profile::SyncCredentialMetadata>(*supplied->second);
    if (!doc) return Fail(doc.error());
    changes.push_back(
        MakeRecord(&profile::SyncRecord::CredentialMetadata, "credentialMetadata", id, std::move(*doc)));
  }
  return changes;
}

Result<std::vector<profile::SyncRecord>> SafeLibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                            const GraphV2& graph, const profile::LibrarySnapshot& before,
                                                            const profile::LibrarySnapshot& after) {
  if (Status s = validateManagedLibrarySnapshot(after); !s) return Fail(s.error());
  Result<ManagedLibraryRecords> was = librarySnapshotRecords(before);
  if (!was) return Fail(was.error());
  Result<ManagedLibraryRecords> now = librarySnapshotRecords(after);
  if (!now) return Fail(now.error());
  Result<std::vector<profile::SyncRecord>> changes = managedLibraryChanges(*was, *now);
  if (!changes) return Fail(changes.error());
  return includeChangedCredentialMetadata(std::move(*changes), credentials, graph);
}

}  // namespace kiv::clients::accountgraph
