#include "clients/accountgraph/inventory.h"

#include <algorithm>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/canonical_value.h"
#include "base/json/json.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/inventory_manifest.h"
#include "clients/accountgraph/records.h"
#include "contract/boundary/bounded_scan.h"
#include "contract/contractset/files.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrInvalidInventory, "invalid embedded relationship inventory")
KIV_DEFINE_SENTINEL(ErrInvalidLiveDocument, "invalid validated live document")
KIV_DEFINE_SENTINEL(ErrClosureLimits, "clone closure exceeds bounded inventory limits")

bool IsRecordKind(std::string_view kind) {
  return std::find(std::begin(kRecordKinds), std::end(kRecordKinds), kind) != std::end(kRecordKinds);
}

namespace {

constexpr contract::boundary::BoundedLimits kManifestLimits{6291456, 64, 0, 0, 1048576};
constexpr contract::boundary::BoundedLimits kDocumentLimits{6291456, 128, 100000, 65536, 6291456};

json::Limits DecodeLimits(std::size_t bytes, int depth) {
  return json::Limits(bytes, depth, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

constexpr std::string_view kShapes[] = {"scalar", "object", "orderedArray", "mapKey", "mapValue", "synthetic"};
constexpr std::string_view kClassifications[] = {"identity", "relationship", "externalIdentity",
                                                 "revisionAuthority", "localOnly", "value"};
constexpr std::string_view kCloneActions[] = {"allocate", "rewrite", "preserve", "strip", "freshRevision", "derivedKey"};
constexpr std::string_view kDependencyActions[] = {"none", "requireLiveClosure", "reuseTag", "deriveFromTarget",
                                                   "includeSelectedCompanion", "preserveExternal", "forbidTransfer"};

template <std::size_t N>
bool In(const std::string_view (&set)[N], std::string_view v) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

std::string Hex(std::string_view bytes) {
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  return encoding::HexEncode(ByteView(d));
}

// Strict reading of the manifest document: declared members only, of their declared types.
class Reader {
 public:
  bool ok = true;

  const json::Object* Obj(const json::Value& v, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional = {}) {
    const json::Object* o = v.if_object();
    if (!o) return Bad();
    std::set<std::string_view> seen;
    for (const json::Member& m : *o) {
      bool declared = std::find(required.begin(), required.end(), m.name) != required.end() ||
                      std::find(optional.begin(), optional.end(), m.name) != optional.end();
      if (!declared || !seen.insert(m.name).second) return Bad();
    }
    for (std::string_view r : required) {
      if (!seen.count(r)) return Bad();
    }
    return o;
  }
  std::string Str(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    if (!m) return {};
    if (!m->if_string()) {
      ok = false;
      return {};
    }
    return *m->if_string();
  }
  bool Bool(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    if (!m || !m->if_bool()) {
      ok = false;
      return false;
    }
    return *m->if_bool();
  }
  const json::Array* Arr(const json::Value& v, std::string_view name) {
    const json::Value* m = v.Find(name);
    if (!m || !m->if_array()) {
      ok = false;
      return nullptr;
    }
    return m->if_array();
  }
  std::vector<PathSegment> Path(const json::Value* v) {
    std::vector<PathSegment> out;
    if (!v || !v->if_array()) {
      ok = false;
      return out;
    }
    for (const json::Value& e : *v->if_array()) {
      if (!Obj(e, {"kind"}, {"name"})) return out;
      out.push_back({Str(e, "kind"), Str(e, "name")});
    }
    return out;
  }

 private:
  const json::Object* Bad() {
    ok = false;
    return nullptr;
  }
};

bool ValidSegments(const std::vector<PathSegment>& path) {
  for (const PathSegment& s : path) {
    if (s.Kind == "property") {
      if (s.Name.empty()) return false;
    } else if (s.Kind == "mapValue" || s.Kind == "arrayElement") {
      if (!s.Name.empty()) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool validRow(const RowPolicy& r) {
  auto starts = [](std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; };
  if (!starts(r.RootEntry, "graph.") && !starts(r.RootEntry, "local.") && !starts(r.RootEntry, "selection.")) return false;
  std::string prefix = contract::contractset::ContractId("/contracts/client/");
  if (!starts(r.SourceSchemaID, prefix)) return false;
  if (r.SourcePointer.empty() || r.SourcePointer[0] != '/') return false;
  if (!ValidSegments(r.InstancePath)) return false;
  for (const BranchGuard& g : r.BranchGuards) {
    if (g.Path.empty() || !ValidSegments(g.Path)) return false;
  }
  if (!In(kShapes, r.ValueShape) || !In(kClassifications, r.Classification) || !In(kCloneActions, r.CloneAction) ||
      !In(kDependencyActions, r.DependencyAction)) {
    return false;
  }
  if (!r.TargetKind.empty() && !IsRecordKind(r.TargetKind)) return false;
  if (r.TargetKind.empty() && (r.Classification == "relationship" || r.CloneAction == "rewrite" ||
                               r.DependencyAction == "requireLiveClosure")) {
    return false;
  }
  const std::string& g = r.Presence.gateway_mode;
  return g.empty() || g == "primary" || g == "explicit";
}

bool BuildDigests(const ValidatedInventory& inventory) {
  return inventory.Digest == manifest::kInventoryDigest && inventory.PolicyDigest == manifest::kPolicyDigest;
}

struct Resolved {
  std::string pointer;
  const json::Value* value = nullptr;
  bool absent = false;
  bool null = false;
};

Result<std::vector<Resolved>> walk(const json::Value& root, const std::vector<PathSegment>& path,
                                   const std::string& prefix, bool required) {
  std::vector<Resolved> current{{prefix, &root, false, root.is_null()}};
  for (std::size_t i = 0; i < path.size(); ++i) {
    const PathSegment& seg = path[i];
    bool last = i + 1 == path.size();
    std::vector<Resolved> next;
    for (const Resolved& e : current) {
      if (e.absent || e.null) continue;
      if (seg.Kind == "property") {
        const json::Object* o = e.value->if_object();
        if (!o) return Fail(ErrInvalidLiveDocument());
        std::string child = e.pointer + "/" + escapePointer(seg.Name);
        const json::Value* m = e.value->Find(seg.Name);
        if (m) {
          next.push_back({std::move(child), m, false, m->is_null()});
        } else if (last && required) {
          return Fail(ErrInvalidLiveDocument());
        } else {
          next.push_back({std::move(child), nullptr, true, false});
        }
      } else if (seg.Kind == "mapValue") {
        const json::Object* o = e.value->if_object();
        if (!o) return Fail(ErrInvalidLiveDocument());
        std::vector<const json::Member*> members;
        for (const json::Member& m : *o) members.push_back(&m);
        std::stable_sort(members.begin(), members.end(),
                         [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
        for (const json::Member* m : members) {
          next.push_back({e.pointer + "/" + escapePointer(m->name), &m->value, false, m->value.is_null()});
        }
      } else if (seg.Kind == "arrayElement") {
        const json::Array* a = e.value->if_array();
        if (!a) return Fail(ErrInvalidLiveDocument());
        for (std::size_t k = 0; k < a->size(); ++k) {
          next.push_back({e.pointer + "/" + std::to_string(k), &(*a)[k], false, (*a)[k].is_null()});
        }
      } else {
        return Fail(ErrInvalidInventory());
      }
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

namespace {

// What the ordinary writer's bytes would say of a document's scalar and a guard's constant,
// without writing them: strings by their text, numbers by their decimal text, and the rest
// through the writer.
bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (a.is_string()) return *a.if_string() == *b.if_string();
  if (a.is_number()) return *a.if_number() == *b.if_number();
  if (a.is_bool()) return *a.if_bool() == *b.if_bool();
  return jsonEqual(a, b);
}

// A guard whose path steps only into named members, as walk would judge it: nothing below an
// absent or null member, an error for a value that is no object where a member is asked for.
Result<bool> NamedGuardHolds(const json::Value& root, const BranchGuard& g) {
  const json::Value* at = &root;
  for (const PathSegment& seg : g.Path) {
    if (at->is_null()) return false;
    if (!at->is_object()) return Fail(ErrInvalidLiveDocument());
    at = at->Find(seg.Name);
    if (!at) return false;
  }
  return !at->is_null() && SameValue(*at, g.Const);
}

}  // namespace

Result<bool> guardsMatch(const json::Value& root, const std::vector<BranchGuard>& guards) {
  for (const BranchGuard& g : guards) {
    if (std::all_of(g.Path.begin(), g.Path.end(), [](const PathSegment& s) { return s.Kind == "property"; })) {
      Result<bool> holds = NamedGuardHolds(root, g);
      if (!holds) return Fail(holds.error());
      if (!*holds) return false;
      continue;
    }
    Result<std::vector<Resolved>> values = walk(root, g.Path, "", false);
    if (!values) return Fail(values.error());
    bool holds = false;
    for (const Resolved& r : *values) {
      if (!r.absent && !r.null && jsonEqual(*r.value, g.Const)) holds = true;
    }
    if (!holds) return false;
  }
  return true;
}

std::string escapePointer(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

bool jsonEqual(const json::Value& a, const json::Value& b) {
  return json::Encode(a, json::WriteOptions{}) == json::Encode(b, json::WriteOptions{});
}

Result<std::string> canonicalJSON(const json::Value& value) {
  Result<std::string> out = json::EncodeCanonicalValue(value);
  if (!out) return Fail(ErrInvalidLiveDocument());
  return out;
}

Result<ValidatedInventory> loadInventory(std::string_view bytes) {
  return LoadInventoryExpecting(bytes, manifest::kInventoryDigest);
}

Result<ValidatedInventory> LoadInventoryExpecting(std::string_view bytes, std::string_view expected_digest) {
  auto bad = [] { return Fail(ErrInvalidInventory()); };
  std::string digest = Hex(bytes);
  if (digest != expected_digest) return bad();
  if (!contract::boundary::ScanBoundedJSON(bytes, kManifestLimits)) return bad();
  Result<json::Value> doc = json::DecodeStrict(bytes, DecodeLimits(bytes.size(), 64));
  if (!doc) return bad();
  Reader rd;
  if (!rd.Obj(*doc, {"v", "policySHA256", "sourceDigests", "rows"})) return bad();
  const json::Value* v = doc->Find("v");
  if (!v->is_number() || *v->if_number() != "1") return bad();
  if (rd.Str(*doc, "policySHA256") != manifest::kPolicyDigest || !rd.ok) return bad();
  const json::Array* sources = rd.Arr(*doc, "sourceDigests");
  if (!sources || sources->size() != manifest::kSchemaDigests.size()) return bad();
  std::set<std::string> named;
  for (const json::Value& s : *sources) {
    if (!rd.Obj(s, {"sourceSchemaId", "sha256"})) return bad();
    std::string id = rd.Str(s, "sourceSchemaId");
    std::string sha = rd.Str(s, "sha256");
    auto found = std::find_if(manifest::kSchemaDigests.begin(), manifest::kSchemaDigests.end(),
                              [&](const manifest::SchemaDigest& d) { return d.schema_id == id; });
    if (!rd.ok || found == manifest::kSchemaDigests.end() || found->sha256 != sha || !named.insert(id).second) return bad();
  }
  const json::Array* rows = rd.Arr(*doc, "rows");
  if (!rows) return bad();
  ValidatedInventory out{digest, std::string(manifest::kPolicyDigest), {}};
  std::set<std::string> seen;
  for (const json::Value& r : *rows) {
    if (!rd.Obj(r, {"rootEntry", "sourceSchemaId", "sourcePointer", "instancePath", "branchGuards", "valueShape",
                    "classification", "presence", "cloneAction", "dependencyAction"},
                {"targetKind"})) {
      return bad();
    }
    RowPolicy p;
    p.RootEntry = rd.Str(r, "rootEntry");
    p.SourceSchemaID = rd.Str(r, "sourceSchemaId");
    p.SourcePointer = rd.Str(r, "sourcePointer");
    p.InstancePath = rd.Path(r.Find("instancePath"));
    const json::Array* guards = rd.Arr(r, "branchGuards");
    if (!guards) return bad();
    for (const json::Value& g : *guards) {
      if (!rd.Obj(g, {"path", "const"})) return bad();
      p.BranchGuards.push_back({rd.Path(g.Find("path")), *g.Find("const")});
    }
    p.ValueShape = rd.Str(r, "valueShape");
    p.Classification = rd.Str(r, "classification");
    p.TargetKind = rd.Str(r, "targetKind");
    const json::Value& presence = *r.Find("presence");
    if (!rd.Obj(presence, {"required", "nullable", "ordered"}, {"gatewayMode"})) return bad();
    p.Presence = {rd.Bool(presence, "required"), rd.Bool(presence, "nullable"), rd.Bool(presence, "ordered"),
                  rd.Str(presence, "gatewayMode")};
    p.CloneAction = rd.Str(r, "cloneAction");
    p.DependencyAction = rd.Str(r, "dependencyAction");
    if (!rd.ok || !validRow(p)) return bad();
    if (!seen.insert(json::Encode(r, json::WriteOptions{})).second) return bad();
    out.Rows.push_back(std::move(p));
  }
  return out;
}

Result<ValidatedInventory> LoadEmbeddedInventory() { return loadInventory(manifest::kInventoryManifest); }

const Result<ValidatedInventory>& EmbeddedInventory() {
  static const Result<ValidatedInventory> inventory = LoadEmbeddedInventory();
  return inventory;
}

namespace {

// The occurrences of every row of one root entry in a document, in row order, unique by pointer.
Result<std::vector<Occurrence>> EnumerateRoot(const ValidatedInventory& inventory, const std::string& root,
                                              std::string_view document) {
  if (!contract::boundary::ScanBoundedJSON(document, kDocumentLimits)) return Fail(ErrInvalidLiveDocument());
  Result<json::Value> doc = json::DecodeStrict(document, DecodeLimits(document.size(), 128));
  if (!doc || !doc->if_object()) return Fail(ErrInvalidLiveDocument());
  std::vector<Occurrence> out;
  std::map<std::string, std::size_t> by_pointer;
  for (std::size_t i = 0; i < inventory.Rows.size(); ++i) {
    const RowPolicy& row = inventory.Rows[i];
    if (row.RootEntry != root) continue;
    Result<bool> applies = guardsMatch(*doc, row.BranchGuards);
    if (!applies) return Fail(applies.error());
    if (!*applies) continue;
    Result<std::vector<Resolved>> values = walk(*doc, row.InstancePath, "", row.Presence.required);
    if (!values) return Fail(values.error());
    for (const Resolved& r : *values) {
      Occurrence o{row.RootEntry, i, r.pointer, row.TargetKind, {}, r.absent, r.null, row.DependencyAction, row.CloneAction};
      if (!row.TargetKind.empty() && !r.absent && !r.null) {
        const std::string* s = r.value->if_string();
        if (!s || s->empty()) return Fail(ErrInvalidLiveDocument());
        o.TargetID = *s;
      }
      auto [at, fresh] = by_pointer.emplace(o.Pointer, out.size());
      if (!fresh) {
        const Occurrence& e = out[at->second];
        if (e.TargetKind != o.TargetKind || e.TargetID != o.TargetID || e.Absent != o.Absent || e.Null != o.Null ||
            e.DependencyAction != o.DependencyAction || e.CloneAction != o.CloneAction) {
          return Fail(ErrInvalidInventory());
        }
        continue;
      }
      out.push_back(std::move(o));
      if (out.size() > kMaxOccurrences) return Fail(ErrClosureLimits());
    }
  }
  return out;
}

}  // namespace

Result<std::vector<Occurrence>> Enumerate(const ValidatedInventory& inventory, std::string_view kind,
                                          std::string_view document) {
  if (!BuildDigests(inventory) || !IsRecordKind(kind) || document.empty()) return Fail(ErrInvalidInventory());
  return EnumerateRoot(inventory, "graph." + std::string(kind) + ".doc", document);
}

Result<std::vector<Occurrence>> EnumerateLocalSource(const ValidatedInventory& inventory, std::string_view kind,
                                                     std::string_view document) {
  if (!BuildDigests(inventory) || !(IsRecordKind(kind) || kind == kCredentialBindingSource) || document.empty()) {
    return Fail(ErrInvalidInventory());
  }
  return EnumerateRoot(inventory, "local." + std::string(kind) + ".source", document);
}

}  // namespace kiv::clients::accountgraph
