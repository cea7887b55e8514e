#include "clients/profile/migration/migration.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/bytes/bytes.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/validation/jsonschema.h"

namespace kiv::clients::profile::migration {

const Error& ErrRefused() {
  static const Error e = Error::New("STREAM_PROFILE_MIGRATION_REFUSED");
  return e;
}

Plan::Plan(std::string image, crypto::Sha256Digest original, Cleanup cleanup, bool changed)
    : image_(std::move(image)), original_(original), cleanup_(std::move(cleanup)), changed_(changed) {}

void Plan::Close() {
  if (image_) {
    std::fill(image_->begin(), image_->end(), '\0');
    // A compiler may drop stores to memory about to be freed; reading it back keeps them.
    volatile char sink = image_->empty() ? '\0' : (*image_)[0];
    (void)sink;
  }
  image_.reset();
  original_ = {};
  cleanup_ = {};
  changed_ = false;
}

namespace {

using contract::validation::CompiledSchema;
using contract::validation::SchemaCompiler;
using Mode = Planner::Mode;

constexpr std::size_t kSyncBlobBytes = 1u << 20;
constexpr std::size_t kDocumentBytes = 8u << 20;
constexpr int kDepth = 128;

constexpr std::string_view kManifestPath = "predecessor/manifest.json";
constexpr std::string_view kStreamSchemaID = "profile/v2/stream";
constexpr std::string_view kLibraryID = "profile/v1/library";
constexpr std::string_view kSyncID = "profile/v1/sync";
constexpr std::string_view kSyncBlobID = "entries/v1/sync-blob";

enum class Rewrite { kBlob, kSnapshot, kProfile, kFolder };

struct Accepted {
  std::string_view id;
  Rewrite rewrite;
};
constexpr std::array<Accepted, 10> kAccepted{{
    {"entries/v1/sync-blob", Rewrite::kBlob},
    {"entries/v1/library-snapshot", Rewrite::kSnapshot},
    {"entries/v1/safe-library-snapshot", Rewrite::kSnapshot},
    {"entries/v1/connection-profile", Rewrite::kProfile},
    {"profile/v1/sync#/$defs/SyncConnectionProfile", Rewrite::kProfile},
    {"profile/v1/library#/$defs/SafeConnectionProfile", Rewrite::kProfile},
    {"profile/v1/sync#/$defs/SyncTemplate", Rewrite::kProfile},
    {"profile/v1/library#/$defs/_SafeTemplate", Rewrite::kProfile},
    {"profile/v1/sync#/$defs/SyncFolder", Rewrite::kFolder},
    {"profile/v1/library#/$defs/_SafeFolder", Rewrite::kFolder},
}};

const Accepted* FindAccepted(std::string_view id) {
  for (const Accepted& a : kAccepted) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

std::string Hex(std::string_view bytes) { return encoding::HexEncode(crypto::Sha256(AsBytes(bytes))); }

// The manifest: member names matched without regard to case.
struct ManifestResource {
  std::string ID, Path, SHA256;
  static const json::LenientMembers<ManifestResource>& Members() {
    static const json::LenientMembers<ManifestResource> t{
        json::Plain<&ManifestResource::ID>("id"),
        json::Plain<&ManifestResource::Path>("path"),
        json::Plain<&ManifestResource::SHA256>("sha256"),
    };
    return t;
  }
};
struct Manifest {
  int64_t V = 0;
  std::vector<ManifestResource> Resources;
  static const json::LenientMembers<Manifest>& Members() {
    static const json::LenientMembers<Manifest> t{
        json::Plain<&Manifest::V>("v"),
        json::Plain<&Manifest::Resources>("resources"),
    };
    return t;
  }
};

json::Limits TreeLimits(std::size_t bytes) {
  return json::Limits(bytes, kDepth, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel1});
}

// The bounded scan, then the tree with numbers as their exact text.
Result<json::Value> ParseBounded(std::string_view bytes, const contract::boundary::BoundedLimits& limits) {
  Status s = contract::boundary::ScanBoundedJSON(bytes, limits);
  if (!s) return Fail(s.error());
  return json::DecodeStrict(bytes, TreeLimits(bytes.size()));
}

json::Value* Member(json::Value& object, std::string_view name) { return object.Find(name); }

void SetMember(json::Value& object, std::string_view name, json::Value value) {
  json::Value* v = object.Find(name);
  if (v) {
    *v = std::move(value);
  } else {
    object.if_object()->push_back(json::Member{std::string(name), std::move(value)});
  }
}

bool RemoveMember(json::Value& object, std::string_view name) {
  json::Object* o = object.if_object();
  auto it = std::find_if(o->begin(), o->end(), [&](const json::Member& m) { return m.name == name; });
  if (it == o->end()) return false;
  o->erase(it);
  return true;
}

// Every non-empty "credentialId" text in a tree.
void CollectCredentials(const json::Value& v, std::set<std::string>& out) {
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      if (m.name == "credentialId") {
        const std::string* s = m.value.if_string();
        if (s && !s->empty()) out.insert(*s);
      }
    }
    for (const json::Member& m : *o) CollectCredentials(m.value, out);
  } else if (const json::Array* a = v.if_array()) {
    for (const json::Value& e : *a) CollectCredentials(e, out);
  }
}

constexpr std::array<std::string_view, 5> kProviderBlocks{"gateway", "rdp", "vnc", "ssh", "proxmox"};

void RemoveBlocks(json::Value& settings, std::set<std::string>& dropped) {
  for (std::string_view block : kProviderBlocks) {
    if (json::Value* b = Member(settings, block)) {
      CollectCredentials(*b, dropped);
      RemoveMember(settings, block);
    }
  }
}

bool RewriteProfile(json::Value& doc, std::set<std::string>& dropped) {
  if (!doc.is_object()) return false;
  const json::Value* provider = doc.Find("provider");
  const json::Value* version = doc.Find("schemaVersion");
  if (!provider || !provider->if_string() || *provider->if_string() != "stream") return false;
  if (!version || !version->if_number() || *version->if_number() != "1") return false;
  if (json::Value* c = Member(doc, "credential")) {
    CollectCredentials(*c, dropped);
    RemoveMember(doc, "credential");
  }
  if (json::Value* settings = Member(doc, "settings"); settings && settings->is_object()) {
    RemoveBlocks(*settings, dropped);
  }
  SetMember(doc, "schemaVersion", json::Value(json::Number{"2"}));
  SetMember(doc, "credential_source", json::Value("kiv-link-ephemeral-v1"));
  SetMember(doc, "repair_required", json::Value(true));
  return true;
}

// The shared record encoding of a generic tree: members sorted by name, numbers as written.
void SortMembers(json::Value& v) {
  if (json::Object* o = v.if_object()) {
    std::stable_sort(o->begin(), o->end(),
                     [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
    for (json::Member& m : *o) SortMembers(m.value);
  } else if (json::Array* a = v.if_array()) {
    for (json::Value& e : *a) SortMembers(e);
  }
}

std::string EncodeTree(json::Value v) {
  SortMembers(v);
  return json::Encode(v, json::WriteOptions{true, true, true});
}

bool RewriteFolder(json::Value& doc, std::set<std::string>& dropped) {
  if (!doc.is_object()) return false;
  json::Value* defaults = Member(doc, "defaults");
  if (!defaults || !defaults->is_object()) return false;
  json::Value* stream = Member(*defaults, "stream");
  if (!stream || !stream->is_object()) return false;
  std::string before = EncodeTree(*stream);
  RemoveBlocks(*stream, dropped);
  return EncodeTree(*stream) != before;
}

// Replaces the predecessor stream branch of a definition's oneOf by what `replace` makes of it.
Status PatchStreamBranch(json::Value& schema, std::string_view def, const std::string& ref, Mode mode) {
  json::Value* defs = schema.Find("$defs");
  json::Value* d = defs ? defs->Find(def) : nullptr;
  json::Value* one = d ? d->Find("oneOf") : nullptr;
  json::Array* branches = one ? one->if_array() : nullptr;
  if (!branches) return Fail(ErrRefused());
  json::Value* found = nullptr;
  int count = 0;
  for (json::Value& b : *branches) {
    const json::Value* props = b.is_object() ? b.Find("properties") : nullptr;
    const json::Value* provider = props ? props->Find("provider") : nullptr;
    const json::Value* c = provider ? provider->Find("const") : nullptr;
    if (c && c->if_string() && *c->if_string() == "stream") {
      found = &b;
      ++count;
    }
  }
  if (count != 1) return Fail(ErrRefused());
  json::Value reference = json::Object{{"$ref", ref}};
  if (mode == Mode::kNext) {
    *found = std::move(reference);
  } else {
    json::Value original = std::move(*found);
    *found = json::Object{{"oneOf", json::Array{std::move(original), std::move(reference)}}};
  }
  return Ok();
}

Status PatchFolderDefaults(json::Value& schema, std::string_view def, const std::string& ref) {
  json::Value* defs = schema.Find("$defs");
  json::Value* d = defs ? defs->Find(def) : nullptr;
  json::Value* props = d ? d->Find("properties") : nullptr;
  if (!props || !props->is_object()) return Fail(ErrRefused());
  SetMember(*props, "stream",
            json::Object{{"anyOf", json::Array{json::Object{{"$ref", ref}}, json::Object{{"type", "null"}}}}});
  return Ok();
}

Status PatchZeroRevision(json::Value& schema) {
  json::Value* defs = schema.Find("$defs");
  json::Value* d = defs ? defs->Find("SyncRecord") : nullptr;
  json::Value* one = d ? d->Find("oneOf") : nullptr;
  json::Array* branches = one ? one->if_array() : nullptr;
  if (!branches) return Fail(ErrRefused());
  for (json::Value& b : *branches) {
    json::Value* props = b.is_object() ? b.Find("properties") : nullptr;
    json::Value* revision = props ? props->Find("revision") : nullptr;
    if (!revision) return Fail(ErrRefused());
    json::Value zero = json::Object{{"wallTime", ""}, {"counter", 0}, {"actorId", ""}};
    json::Value original = std::move(*revision);
    *revision = json::Object{{"oneOf", json::Array{std::move(original), json::Object{{"const", std::move(zero)}}}}};
  }
  return Ok();
}

Status Patch(std::string_view id, json::Value& schema, Mode mode, const std::string& base) {
  if (mode == Mode::kOld) return Ok();
  const std::string stream = base + std::string(kStreamSchemaID) + "#/$defs/";
  if (id == kLibraryID) {
    const std::pair<std::string_view, std::string_view> defs[] = {
        {"ConnectionProfile", "ConnectionProfile"},
        {"SafeConnectionProfile", "SafeConnectionProfile"},
        {"Template", "Template"},
        {"_SafeTemplate", "SafeTemplate"}};
    for (const auto& [def, target] : defs) {
      Status s = PatchStreamBranch(schema, def, stream + std::string(target), mode);
      if (!s) return s;
    }
    if (mode == Mode::kNext) {
      Status s = PatchFolderDefaults(schema, "FolderDefaults", stream + "Settings");
      if (!s) return s;
      s = PatchFolderDefaults(schema, "_SafeFolderDefaults", stream + "SafeSettings");
      if (!s) return s;
    }
  } else if (id == kSyncID) {
    Status s = PatchStreamBranch(schema, "SyncConnectionProfile", stream + "SafeConnectionProfile", mode);
    if (!s) return s;
    s = PatchStreamBranch(schema, "SyncTemplate", stream + "SafeTemplate", mode);
    if (!s) return s;
    if (mode == Mode::kNativeNext) return PatchZeroRevision(schema);
  }
  return Ok();
}

}  // namespace

struct Planner::Loaded {
  std::array<std::unique_ptr<SchemaCompiler>, 4> compilers;
};

Planner::Planner(SchemaSource source) : source_(std::move(source)) {}
Planner::~Planner() = default;

const Planner::Loaded* Planner::Load() const {
  std::call_once(once_, [this] {
    auto load = [this]() -> std::unique_ptr<Loaded> {
      if (!source_.ReadFile) return nullptr;
      Result<std::string> manifest_bytes = source_.ReadFile(kManifestPath);
      if (!manifest_bytes || Hex(*manifest_bytes) != source_.PinnedManifestSHA256) return nullptr;
      Manifest manifest;
      if (!json::DecodeLenient(*manifest_bytes, manifest) || manifest.V != 1) return nullptr;
      std::vector<std::pair<std::string, std::string>> resources;
      for (const ManifestResource& r : manifest.Resources) {
        Result<std::string> bytes = source_.ReadFile(r.Path);
        if (!bytes || Hex(*bytes) != r.SHA256) return nullptr;
        resources.emplace_back(r.ID, std::move(*bytes));
      }
      resources.emplace_back(std::string(kStreamSchemaID), source_.CurrentStreamSchema);
      auto loaded = std::make_unique<Loaded>();
      // Nothing outside the resources is ever fetched.
      auto refuse = [](std::string_view) -> Result<json::Value> { return Fail(ErrRefused()); };
      for (int m = 0; m < 4; ++m) {
        loaded->compilers[static_cast<std::size_t>(m)] = std::make_unique<SchemaCompiler>(refuse);
        for (const auto& [id, bytes] : resources) {
          Result<json::Value> doc = json::DecodeStrict(bytes, TreeLimits(bytes.size()));
          if (!doc) return nullptr;
          if (!Patch(id, *doc, static_cast<Mode>(m), source_.IDBase)) return nullptr;
          if (!loaded->compilers[static_cast<std::size_t>(m)]->AddResource(source_.IDBase + id, std::move(*doc))) {
            return nullptr;
          }
        }
      }
      return loaded;
    };
    loaded_ = load();
  });
  return loaded_.get();
}

bool Planner::Valid(const json::Value& tree, std::string_view id, Mode mode) const {
  const Loaded* loaded = Load();
  if (!loaded) return false;
  std::shared_ptr<const CompiledSchema> schema;
  {
    std::lock_guard<std::mutex> lock(cache_mu_);
    auto key = std::make_pair(static_cast<int>(mode), std::string(id));
    auto it = cache_.find(key);
    if (it != cache_.end()) {
      schema = it->second;
    } else {
      auto compiled = loaded->compilers[static_cast<std::size_t>(mode)]->Compile(source_.IDBase + std::string(id));
      if (!compiled) return false;
      schema = *compiled;
      cache_.emplace(std::move(key), schema);
    }
  }
  return schema->Validate(tree);
}

namespace {
Result<json::Value> ParseForValidation(std::string_view document) {
  return ParseBounded(document, contract::boundary::BoundedLimits{static_cast<int64_t>(kDocumentBytes), kDepth, 0, 0, 0});
}
}  // namespace

bool Planner::PredecessorDocumentValid(std::string_view document, std::string_view record_type) const {
  static const std::map<std::string_view, std::string_view> kDefinitions{
      {"profile", "SyncConnectionProfile"}, {"folder", "SyncFolder"},
      {"template", "SyncTemplate"},         {"tag", "SyncTag"},
      {"favorite", "SyncFavorite"},         {"broker", "SyncBrokerProfile"},
      {"credentialMetadata", "SyncCredentialMetadata"},
      {"providerFolderOverlay", "SyncProviderFolderOverlay"}};
  auto it = kDefinitions.find(record_type);
  if (it == kDefinitions.end()) return false;
  Result<json::Value> tree = ParseForValidation(document);
  if (!tree) return false;
  return Valid(*tree, std::string(kSyncID) + "#/$defs/" + std::string(it->second), Mode::kOld);
}

bool Planner::NativeMetadataValid(std::string_view document, std::string_view schema_id) const {
  if (!FindAccepted(schema_id)) return false;
  Result<json::Value> tree = ParseForValidation(document);
  if (!tree) return false;
  return Valid(*tree, schema_id, Mode::kMixed);
}

bool Planner::NativeRecordValid(std::string_view document) const {
  Result<json::Value> tree = ParseForValidation(document);
  if (!tree) return false;
  return Valid(*tree, std::string(kSyncID) + "#/$defs/SyncRecord", Mode::kNativeNext);
}

Result<Plan> Planner::Prepare(std::string_view document, std::string_view schema_id) const {
  const Accepted* accepted = FindAccepted(schema_id);
  if (!accepted) return Fail(ErrRefused());
  const std::size_t limit = accepted->rewrite == Rewrite::kBlob ? kSyncBlobBytes : kDocumentBytes;
  Result<json::Value> tree =
      ParseBounded(document, contract::boundary::BoundedLimits{static_cast<int64_t>(limit), kDepth, 65536, 65536, 1 << 20});
  if (!tree) return Fail(ErrRefused());
  const crypto::Sha256Digest original = crypto::Sha256(AsBytes(document));
  if (Valid(*tree, schema_id, Mode::kNext)) return Plan(std::string(document), original, Cleanup{}, false);
  if (!tree->is_object() || !Valid(*tree, schema_id, Mode::kMixed)) return Fail(ErrRefused());

  std::set<std::string> dropped;
  bool changed = false;
  switch (accepted->rewrite) {
    case Rewrite::kBlob: {
      json::Value* records = tree->Find("records");
      if (!records || !records->is_array()) return Fail(ErrRefused());
      for (json::Value& record : *records->if_array()) {
        const json::Value* deleted = record.Find("deleted");
        if (deleted && deleted->if_bool() && *deleted->if_bool()) continue;
        json::Value* doc = record.Find("doc");
        if (!doc || !doc->is_object()) return Fail(ErrRefused());
        const json::Value* type = record.Find("type");
        const std::string* t = type ? type->if_string() : nullptr;
        if (t && (*t == "profile" || *t == "template")) changed |= RewriteProfile(*doc, dropped);
        if (t && *t == "folder") changed |= RewriteFolder(*doc, dropped);
      }
      break;
    }
    case Rewrite::kSnapshot: {
      for (std::string_view list : {"profiles", "templates", "folders"}) {
        json::Value* items = tree->Find(list);
        if (!items || !items->is_array()) return Fail(ErrRefused());
      }
      for (std::string_view list : {"profiles", "templates"}) {
        for (json::Value& item : *tree->Find(list)->if_array()) changed |= RewriteProfile(item, dropped);
      }
      for (json::Value& item : *tree->Find("folders")->if_array()) changed |= RewriteFolder(item, dropped);
      break;
    }
    case Rewrite::kProfile: changed = RewriteProfile(*tree, dropped); break;
    case Rewrite::kFolder: changed = RewriteFolder(*tree, dropped); break;
  }
  if (!Valid(*tree, schema_id, Mode::kNext)) return Fail(ErrRefused());

  Cleanup cleanup;
  cleanup.Candidates.assign(dropped.begin(), dropped.end());
  // No document Prepare reads shows a dropped credential unreferenced: one record or a blob of
  // some records is not the library, and a snapshot is the library without its brokers, which
  // the stores keep beside it and which name credentials of their own ("ticketCredential",
  // "tokenCredential", "credential"). Deleting a credential still in use loses it; keeping one
  // no longer used costs nothing. So every candidate is retained.
  cleanup.Retained = cleanup.Candidates;
  std::string image = changed ? EncodeTree(std::move(*tree)) : std::string(document);
  return Plan(std::move(image), original, std::move(cleanup), changed);
}

}  // namespace kiv::clients::profile::migration
