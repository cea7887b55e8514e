#include "clients/devicelibrary/graph_testing.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <tuple>

#include "base/json/json.h"
#include "base/json/value.h"
#include "clients/devicelibrary/records.h"

namespace kiv::clients::devicelibrary::testing {

namespace {

json::Limits Limits() {
  return json::Limits(1u << 26, 256, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

const json::Value* Member(const json::Value& v, std::string_view name) {
  const json::Object* o = v.if_object();
  if (!o) return nullptr;
  for (const json::Member& m : *o) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

struct Row {
  std::string_view kind;
  std::string_view first;
  std::string_view second;  // empty: the reference is `first` itself
  std::string_view target;
};
constexpr Row kRows[] = {
    {"folder", "parentId", "", "folder"},
    {"folder", "defaultCredential", "credentialId", "credentialMetadata"},
    {"favorite", "profileId", "", "profile"},
};

const Error& ErrUnavailable() {
  static const Error e = Error::New("managed account graph unavailable");
  return e;
}

template <class T>
Status AddLive(const GraphV2& graph, std::string_view kind, std::vector<T>& out) {
  for (const auto& [id, record] : graph.Records.ForKind(kind)->value()) {
    (void)id;
    Result<std::string> text = EncodeDeviceRecord(record);
    if (!text) return Fail(ErrUnavailable());
    Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
    if (!e) return Fail(ErrUnavailable());
    if (e->deleted || !e->has_doc || e->doc.is_null()) continue;
    Result<T> item = json::DecodeLenient<T>(json::Encode(e->doc, json::WriteOptions{}));
    if (!item) return Fail(ErrUnavailable());
    out.push_back(std::move(*item));
  }
  return Ok();
}

// Item id to the item's JSON.
template <class T>
Status Collect(std::string_view kind, const std::vector<T>& items, std::map<std::string, std::string>& out) {
  for (const T& item : items) {
    Result<std::string> text = json::EncodeCanonical(item);
    if (!text) return Fail(text.error());
    Result<json::Value> v = json::DecodeStrict(*text, Limits());
    if (!v) return Fail(ErrUnavailable());
    const json::Value* id = Member(*v, KeyMemberOf(kind));
    if (!id || !id->if_string()) return Fail(ErrUnavailable());
    out[*id->if_string()] = *text;
  }
  return Ok();
}

Result<SyncRecord> ChangeRecord(std::string_view kind, const std::string& id, const std::string* doc) {
  std::string envelope = "{\"type\":\"" + std::string(kind) + "\",\"id\":";
  json::AppendCanonicalString(envelope, id);
  envelope += R"(,"revision":{"wallTime":"","counter":0,"actorId":""},)";
  envelope += doc ? "\"deleted\":false,\"doc\":" + *doc + "}" : std::string("\"deleted\":true,\"doc\":null}");
  return DecodeDeviceRecord(envelope);
}

class FakeServices final : public DeviceGraphServices {
 public:
  Result<profile::LibrarySnapshot> Library(const GraphV2& graph) const override {
    profile::LibrarySnapshot lib;
    if (Status s = AddLive(graph, "profile", lib.Profiles); !s) return Fail(s.error());
    if (Status s = AddLive(graph, "folder", lib.Folders); !s) return Fail(s.error());
    if (Status s = AddLive(graph, "tag", lib.Tags); !s) return Fail(s.error());
    if (Status s = AddLive(graph, "favorite", lib.Favorites); !s) return Fail(s.error());
    if (Status s = AddLive(graph, "template", lib.Templates); !s) return Fail(s.error());
    if (Status s = AddLive(graph, "providerFolderOverlay", lib.ProviderFolderOverlays); !s) return Fail(s.error());
    return lib;
  }

  // Items compared by their JSON; a profile's credential is its "credential"."credentialId".
  Result<std::vector<SyncRecord>> LibraryChanges(const std::vector<profile::CredentialMetadata>& credentials,
                                                 const GraphV2& graph, const profile::LibrarySnapshot& before,
                                                 const profile::LibrarySnapshot& after) const override {
    std::map<std::string, std::map<std::string, std::string>> was, now;
    auto collect = [&](auto& into, const profile::LibrarySnapshot& l) -> Status {
      if (Status s = Collect("profile", l.Profiles, into["profile"]); !s) return s;
      if (Status s = Collect("folder", l.Folders, into["folder"]); !s) return s;
      if (Status s = Collect("tag", l.Tags, into["tag"]); !s) return s;
      if (Status s = Collect("favorite", l.Favorites, into["favorite"]); !s) return s;
      if (Status s = Collect("template", l.Templates, into["template"]); !s) return s;
      return Collect("providerFolderOverlay", l.ProviderFolderOverlays, into["providerFolderOverlay"]);
    };
    if (Status s = collect(was, before); !s) return Fail(s.error());
    if (Status s = collect(now, after); !s) return Fail(s.error());
    std::vector<SyncRecord> out;
    std::set<std::string> referenced;
    for (const auto& [kind, items] : now) {
      for (const auto& [id, text] : items) {
        auto old = was[kind].find(id);
        if (old != was[kind].end() && old->second == text) continue;
        Result<SyncRecord> r = ChangeRecord(kind, id, &text);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
        if (kind == "profile") {
          Result<json::Value> v = json::DecodeStrict(text, Limits());
          const json::Value* c = v ? Member(*v, "credential") : nullptr;
          const json::Value* id_value = c ? Member(*c, "credentialId") : nullptr;
          if (id_value && id_value->if_string()) referenced.insert(*id_value->if_string());
        }
      }
    }
    for (const auto& [kind, items] : was) {
      for (const auto& [id, text] : items) {
        (void)text;
        if (now[kind].count(id)) continue;
        Result<SyncRecord> r = ChangeRecord(kind, id, nullptr);
        if (!r) return Fail(r.error());
        out.push_back(std::move(*r));
      }
    }
    std::stable_sort(out.begin(), out.end(), [](const SyncRecord& a, const SyncRecord& b) {
      std::optional<SyncRecordFields> fa = deviceFields(a), fb = deviceFields(b);
      return std::tie(fa->Type, fa->ID) < std::tie(fb->Type, fb->ID);
    });
    for (const std::string& id : referenced) {
      auto given = std::find_if(credentials.begin(), credentials.end(),
                                [&](const profile::CredentialMetadata& m) { return m.ID == id; });
      const auto& held = graph.Records.CredentialMetadata.value();
      auto live = held.find(id);
      const bool in_graph = live != held.end() && deviceFields(live->second) && !deviceFields(live->second)->Deleted;
      if (given == credentials.end()) {
        if (!in_graph) return Fail(ErrUnavailable());
        continue;
      }
      if (in_graph) continue;
      Result<std::string> doc = json::EncodeCanonical(*given);
      if (!doc) return Fail(doc.error());
      Result<SyncRecord> r = ChangeRecord("credentialMetadata", id, &*doc);
      if (!r) return Fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  Status Encode(std::string_view expected_scope, const GraphV2& graph) const override {
    if (expected_scope.empty() || graph.V != 2 || graph.ScopeKey != expected_scope) return Fail(ErrInvalidState());
    for (std::string_view kind : kRecordKinds) {
      const Map<SyncRecord>* m = graph.Records.ForKind(kind);
      if (!m->has_value()) return Fail(ErrInvalidState());
      for (const auto& [id, record] : m->value()) {
        Result<std::string> text = EncodeDeviceRecord(record);
        if (!text) return Fail(ErrInvalidState());
        Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
        if (!e || e->type != kind || e->id != id) return Fail(ErrInvalidState());
        if (e->deleted ? !e->doc.is_null() : !e->doc.if_object()) return Fail(ErrInvalidState());
      }
    }
    return Ok();
  }

  Result<std::vector<InventoryOccurrence>> Enumerate(std::string_view kind, std::string_view document) const override {
    Result<json::Value> doc = json::DecodeStrict(document, Limits());
    if (!doc || !doc->if_object()) return Fail(Error::New("invalid validated live document"));
    std::vector<InventoryOccurrence> out;
    for (const Row& row : kRows) {
      if (row.kind != kind) continue;
      InventoryOccurrence o;
      o.TargetKind = std::string(row.target);
      const json::Value* v = Member(*doc, row.first);
      if (v && !row.second.empty() && v->if_object()) v = Member(*v, row.second);
      if (!v) {
        o.Absent = true;
      } else if (v->is_null()) {
        o.Null = true;
      } else if (const std::string* s = v->if_string()) {
        o.TargetID = *s;
      } else {
        return Fail(Error::New("invalid validated live document"));
      }
      out.push_back(std::move(o));
    }
    return out;
  }

  Status Closure(const GraphV2& graph) const override {
    for (std::string_view kind : kRecordKinds) {
      for (const auto& [id, record] : graph.Records.ForKind(kind)->value()) {
        (void)id;
        Result<std::string> text = EncodeDeviceRecord(record);
        if (!text) return Fail(Error::New("invalid clone closure"));
        Result<RecordEnvelope> e = ReadRecordEnvelope(*text);
        if (!e) return Fail(Error::New("invalid clone closure"));
        if (e->deleted) continue;
        Result<std::vector<InventoryOccurrence>> refs = Enumerate(kind, json::Encode(e->doc, json::WriteOptions{}));
        if (!refs) return Fail(refs.error());
        for (const InventoryOccurrence& o : *refs) {
          if (o.Absent || o.Null) continue;
          const Map<SyncRecord>* target = graph.Records.ForKind(o.TargetKind);
          auto found = target->value().find(o.TargetID);
          if (found == target->value().end()) return Fail(Error::New("invalid clone closure"));
          std::optional<SyncRecordFields> f = deviceFields(found->second);
          if (!f || f->Deleted) return Fail(Error::New("invalid clone closure"));
        }
      }
    }
    return Ok();
  }

  Result<std::string> Rewrite(std::string_view kind, std::string_view document, const TypedMapping& mapping) const override {
    Result<json::Value> doc = json::DecodeStrict(document, Limits());
    if (!doc || !doc->if_object()) return Fail(Error::New("invalid validated live document"));
    json::Object o = *doc->if_object();
    // A document's own "id" (all kinds but tags and favorites) is rewritten like a reference.
    if (kind != "tag" && kind != "favorite") {
      for (json::Member& m : o) {
        if (m.name != "id" || !m.value.if_string()) continue;
        auto found = mapping.find(RecordRef{std::string(kind), *m.value.if_string()});
        if (found == mapping.end() || found->second.empty()) return Fail(Error::New("invalid clone closure"));
        m.value = json::Value(found->second);
      }
    }
    for (const Row& row : kRows) {
      if (row.kind != kind) continue;
      for (json::Member& m : o) {
        if (m.name != row.first) continue;
        json::Value* at = &m.value;
        if (!row.second.empty()) {
          json::Object* inner = at->if_object() ? const_cast<json::Object*>(at->if_object()) : nullptr;
          at = nullptr;
          if (inner) {
            for (json::Member& im : *inner) {
              if (im.name == row.second) at = &im.value;
            }
          }
        }
        if (!at || !at->if_string()) continue;
        auto found = mapping.find(RecordRef{std::string(row.target), *at->if_string()});
        if (found == mapping.end() || found->second.empty()) return Fail(Error::New("invalid clone closure"));
        *at = json::Value(found->second);
      }
    }
    return json::Encode(json::Value(std::move(o)), json::WriteOptions{});
  }
};

template <class R>
SyncRecord Wrap(std::string_view kind, const std::string& id, const Revision& revision, std::string_view doc_json,
                bool deleted) {
  std::string envelope = "{\"type\":\"" + std::string(kind) + "\",\"id\":";
  json::AppendCanonicalString(envelope, id);
  envelope += ",\"revision\":";
  envelope += *json::EncodeCanonical(revision);
  envelope += deleted ? ",\"deleted\":true,\"doc\":null}" : ",\"deleted\":false,\"doc\":" + std::string(doc_json) + "}";
  Result<SyncRecord> r = DecodeDeviceRecord(envelope);
  if (!r) std::abort();
  return *r;
}

}  // namespace

void UseFakeGraphServices() {
  static FakeServices* services = new FakeServices;
  static const bool installed = [] {
    InstallDeviceGraphServices([]() -> Result<const DeviceGraphServices*> { return services; });
    return true;
  }();
  (void)installed;
}

Revision Rev(std::string_view wall, std::int64_t counter) {
  Revision r;
  r.WallTime = std::string(wall);
  r.Counter = counter;
  r.ActorID = "actor-1";
  return r;
}

SyncRecord FolderRecord(const std::string& id, const std::string& parent, const std::string& credential,
                        const Revision& revision) {
  std::string doc = "{\"id\":";
  json::AppendCanonicalString(doc, id);
  doc += ",\"name\":\"Folder\",\"parentId\":";
  if (parent.empty()) {
    doc += "null";
  } else {
    json::AppendCanonicalString(doc, parent);
  }
  doc += ",\"sort\":0,\"defaults\":{},\"createdAt\":\"" + revision.WallTime + "\",\"updatedAt\":\"" + revision.WallTime + "\"";
  if (!credential.empty()) {
    doc += ",\"defaultCredential\":{\"credentialId\":";
    json::AppendCanonicalString(doc, credential);
    doc += "}";
  }
  doc += "}";
  return Wrap<void>("folder", id, revision, doc, false);
}

SyncRecord TagRecord(const std::string& name, const Revision& revision) {
  std::string doc = "{\"name\":";
  json::AppendCanonicalString(doc, name);
  doc += ",\"updatedAt\":\"" + revision.WallTime + "\"}";
  return Wrap<void>("tag", name, revision, doc, false);
}

SyncRecord CredentialRecord(const std::string& id, const Revision& revision) {
  std::string doc = "{\"id\":";
  json::AppendCanonicalString(doc, id);
  doc += ",\"name\":\"Work\",\"kind\":\"password\",\"updatedAt\":\"" + revision.WallTime + "\"}";
  return Wrap<void>("credentialMetadata", id, revision, doc, false);
}

SyncRecord ProfileRecord(const std::string& id, const std::string& credential, const Revision& revision) {
  std::string doc = "{\"id\":";
  json::AppendCanonicalString(doc, id);
  doc += R"(,"schemaVersion":1,"provider":"ssh","name":"Bastion","folderId":null,"tags":[],"favorite":false,)"
         R"("color":null,"icon":null,"notes":null,"target":{"kind":"direct","host":"bastion.example.org","port":22},)"
         R"("promptPolicy":"ifMissing","templateId":null,"settings":{"ssh":{"hostKeyPolicy":"acceptNew"}},)"
         R"("session":{"reconnect":"auto","onClose":"ask","reconnectAttempts":5,"reconnectBackoffMs":2000,)"
         R"("keepAwake":true,"autoConnectOnStart":false,"idleDisconnectMin":0,"openIn":"tab"},)"
         R"("automotive":{"exposed":false,"allowedActions":[]},"lastConnectedAt":null,"connectCount":0,"updatedAt":")" +
         revision.WallTime + "\"";
  if (credential == "null") {
    doc += ",\"credential\":null";
  } else if (!credential.empty()) {
    doc += ",\"credential\":{\"credentialId\":";
    json::AppendCanonicalString(doc, credential);
    doc += "}";
  }
  doc += "}";
  return Wrap<void>("profile", id, revision, doc, false);
}

SyncRecord Tombstone(std::string_view kind, const std::string& id, const Revision& revision) {
  return Wrap<void>(kind, id, revision, "null", true);
}

DeviceCompartment GraphCompartment(std::string principal) {
  DeviceCompartment c = NewDeviceCompartment(std::move(principal), std::string(kScope));
  c.Graph.Set(NewDeviceGraph(kScope));
  return c;
}

void AddRecord(DeviceCompartment& c, const SyncRecord& record, std::string affiliation, std::uint64_t created) {
  if (!devicePut(*c.Graph.mutable_value(), record)) std::abort();
  std::optional<SyncRecordFields> f = deviceFields(record);
  DeviceMapping m;
  m.Identity = DeviceIdentity{f->Type, f->ID};
  m.Handle = "h-" + c.Principal + "-" + f->Type + "-" + f->ID;
  m.Affiliation = affiliation.empty() ? c.Principal : affiliation;
  m.CreatedSequence = created;
  c.Mappings.mutable_value()->push_back(std::move(m));
}

void Rebuild(DeviceCompartment& c) {
  UseFakeGraphServices();
  if (!rebuildDeviceIndexes(c)) std::abort();
}

DeviceSnapshot SnapshotWith(std::vector<DeviceCompartment> compartments, std::uint64_t sequence) {
  DeviceSnapshot s = EmptyDeviceSnapshot();
  s.Sequence = sequence;
  s.Generation = sequence;
  for (DeviceCompartment& c : compartments) {
    std::string key = c.Principal;
    (*s.Compartments.mutable_value())[key] = std::move(c);
  }
  return s;
}

DeviceWrappingKey FixedKey(std::byte fill) {
  return [fill](const Context&) -> Result<Secret> {
    Bytes key(32, fill);
    return Secret(key);
  };
}

}  // namespace kiv::clients::devicelibrary::testing
