#include "clients/sync/projection.h"

#include "clients/profile/metadata.h"

namespace kiv::clients::sync {

namespace {

auto Unavailable() { return Fail(ErrRepositoryUnavailable()); }

struct IdentityPart {
  std::string id;
  json::Field<bool> deleted;
  static const json::LenientMembers<IdentityPart>& Members() {
    static const json::LenientMembers<IdentityPart> t{{
        json::Plain<&IdentityPart::id>("id"),
        json::ThreeState<&IdentityPart::deleted>("deleted"),
    }};
    return t;
  }
};

bool IsDeleted(const json::Field<bool>& deleted) { return deleted.has_value() && deleted.value(); }

template <class Branch, class Doc>
profile::SyncRecord Record(json::Ref<Branch> profile::SyncRecord::*branch, std::string_view kind, const std::string& id,
                           Doc doc) {
  profile::SyncRecord r;
  Branch& b = (r.*branch).emplace();
  b.Type = std::string(kind);
  b.ID = id;
  b.Doc.Set(std::move(doc));
  return r;
}

class Builder {
 public:
  Projection out;

  template <class Branch, class Doc>
  Status Insert(json::Ref<Branch> profile::SyncRecord::*branch, std::string_view kind, const std::string& id,
                Doc doc) {
    if (id.empty() || id.size() > 255) return Unavailable();
    Result<std::string> document = json::EncodeCanonical(doc);
    if (!document) return Unavailable();
    projectedRecord p;
    if (Status c = collectCredentialIDs(*document, p.credentials); !c) return c;
    p.record = Record(branch, kind, id, std::move(doc));
    Result<std::string> canonical = json::EncodeCanonical(p.record);
    if (!canonical) return Unavailable();
    p.canonical = std::move(*canonical);
    if (!out.emplace(projectionKey{std::string(kind), id}, std::move(p)).second) return Unavailable();
    return Ok();
  }
};

}  // namespace

template <class T>
Result<UnionIdentity> unionIdentity(const T& value) {
  Result<std::string> text = json::EncodeCanonical(value);
  if (!text) return Unavailable();
  IdentityPart part;
  if (!json::DecodeLenient(*text, part) || part.id.empty()) return Unavailable();
  return UnionIdentity{part.id, IsDeleted(part.deleted)};
}
template Result<UnionIdentity> unionIdentity(const profile::Template&);
template Result<UnionIdentity> unionIdentity(const profile::ProviderFolderOverlay&);

Result<Projection> projectSnapshot(const profile::LibrarySnapshot& snapshot) {
  using profile::SyncRecord;
  Builder b;
  for (const profile::ConnectionProfile& p : snapshot.Profiles) {
    Result<profile::ConnectionProfileMetadata> meta = profile::ConnectionProfileMetadataOf(&p);
    if (!meta) return Unavailable();
    if (IsDeleted(meta->Deleted)) continue;
    profile::SyncConnectionProfile safe;
    if (Status s = safeProjection(p, safe); !s) return Fail(s.error());
    if (Status s = b.Insert(&SyncRecord::Profile, "profile", meta->ID, std::move(safe)); !s) return Fail(s.error());
  }
  for (const profile::Folder& f : snapshot.Folders) {
    if (IsDeleted(f.Deleted)) continue;
    profile::SyncFolder doc;
    doc.ID = f.ID;
    doc.Name = f.Name;
    doc.ParentID = f.ParentID;
    doc.Sort = f.Sort;
    if (Status s = safeProjection(f.Defaults, doc.Defaults); !s) return Fail(s.error());
    doc.CreatedAt = f.CreatedAt;
    doc.UpdatedAt = f.UpdatedAt;
    doc.DefaultCredential = f.DefaultCredential;
    if (Status s = b.Insert(&SyncRecord::Folder, "folder", f.ID, std::move(doc)); !s) return Fail(s.error());
  }
  for (const profile::Tag& t : snapshot.Tags) {
    if (IsDeleted(t.Deleted)) continue;
    profile::SyncTag doc{t.Name, t.Color, t.UpdatedAt};
    if (Status s = b.Insert(&SyncRecord::Tag, "tag", t.Name, std::move(doc)); !s) return Fail(s.error());
  }
  for (const profile::Favorite& f : snapshot.Favorites) {
    if (IsDeleted(f.Deleted)) continue;
    profile::SyncFavorite doc{f.ProfileID, f.Sort, f.UpdatedAt};
    if (Status s = b.Insert(&SyncRecord::Favorite, "favorite", f.ProfileID, std::move(doc)); !s) {
      return Fail(s.error());
    }
  }
  for (const profile::Template& t : snapshot.Templates) {
    Result<UnionIdentity> identity = unionIdentity(t);
    if (!identity) return Fail(identity.error());
    if (identity->deleted) continue;
    profile::SyncTemplate safe;
    if (Status s = safeProjection(t, safe); !s) return Fail(s.error());
    if (Status s = b.Insert(&SyncRecord::Template, "template", identity->id, std::move(safe)); !s) {
      return Fail(s.error());
    }
  }
  for (const profile::ProviderFolderOverlay& o : snapshot.ProviderFolderOverlays) {
    Result<UnionIdentity> identity = unionIdentity(o);
    if (!identity) return Fail(identity.error());
    profile::SyncProviderFolderOverlay doc;
    if (Status s = safeProjection(o, doc); !s) return Fail(s.error());
    if (Status s = b.Insert(&SyncRecord::ProviderFolderOverlay, "providerFolderOverlay", identity->id, std::move(doc));
        !s) {
      return Fail(s.error());
    }
  }
  return std::move(b.out);
}

profile::SyncRecord tombstone(std::string_view kind, const std::string& id) {
  using profile::SyncRecord;
  profile::SyncRecord r;
  auto fill = [&](auto& branch) {
    auto& b = branch.emplace();
    b.Type = std::string(kind);
    b.ID = id;
    b.Deleted = true;
    b.Doc.SetNull();
  };
  if (kind == "tag") fill(r.Tag);
  if (kind == "folder") fill(r.Folder);
  if (kind == "profile") fill(r.Profile);
  if (kind == "favorite") fill(r.Favorite);
  if (kind == "template") fill(r.Template);
  if (kind == "providerFolderOverlay") fill(r.ProviderFolderOverlay);
  return r;
}

Result<std::vector<profile::SyncRecord>> projectionDelta(const Projection& before, const Projection& after,
                                                         const CredentialMetadataLookup& metadata) {
  std::set<projectionKey> keys;
  for (const auto& [key, record] : before) keys.insert(key);
  for (const auto& [key, record] : after) keys.insert(key);
  std::vector<profile::SyncRecord> out;
  std::set<std::string> credentials;
  for (const projectionKey& key : keys) {
    auto was = before.find(key);
    auto now = after.find(key);
    if (now == after.end()) {
      out.push_back(tombstone(key.kind, key.id));
      continue;
    }
    if (was != before.end() && was->second.canonical == now->second.canonical) continue;
    out.push_back(now->second.record);
    credentials.insert(now->second.credentials.begin(), now->second.credentials.end());
  }
  for (const std::string& id : credentials) {
    if (!metadata) return Unavailable();
    Result<profile::CredentialMetadata> m = metadata(id);
    if (!m) return Fail(m.error());
    profile::SyncCredentialMetadata doc{m->ID, m->Name, m->Kind, m->Username, m->Domain,
                                        m->ExpiresAt, m->CreatedAt, m->UpdatedAt};
    out.push_back(Record(&profile::SyncRecord::CredentialMetadata, "credentialMetadata", id, std::move(doc)));
  }
  return out;
}

}  // namespace kiv::clients::sync
