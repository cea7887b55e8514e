#include "clients/accountgraph/clone.h"

#include <algorithm>
#include <deque>
#include <set>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "base/timefmt/timefmt.h"
#include "contract/boundary/bounded_scan.h"
#include "clients/accountgraph/inventory_manifest.h"
#include "clients/accountgraph/records.h"
#include "contract/validation/registry.h"

namespace kiv::clients::accountgraph {

KIV_DEFINE_SENTINEL(ErrInvalidCloneClosure, "invalid clone closure")
KIV_DEFINE_SENTINEL(ErrInvalidCloneContract, "invalid desktop connect v3 clone contract")

namespace {

// Code points of valid UTF-8, or -1.
long CodePoints(std::string_view s) {
  long n = 0;
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return -1;
    std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return -1;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
    ++n;
  }
  return n;
}

std::string Sha256Hex(std::string_view bytes) {
  crypto::Sha256Digest d = crypto::Sha256(ByteView(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size()));
  return encoding::HexEncode(ByteView(d));
}

std::size_t KindIndex(std::string_view kind) {
  return static_cast<std::size_t>(std::find(std::begin(kRecordKinds), std::end(kRecordKinds), kind) -
                                  std::begin(kRecordKinds));
}

// The records of a graph by kind and id (the first of a repeated id, as Find would give).
using RecordIndex = std::map<RecordRef, const json::Value*>;

RecordIndex IndexRecords(const json::Value& records) {
  RecordIndex out;
  for (std::string_view kind : kRecordKinds) {
    for (const json::Member& m : *records.Find(kind)->if_object()) out.emplace(RecordRef{std::string(kind), m.name}, &m.value);
  }
  return out;
}

// recordExistsLive: the record itself when it is live.
const json::Value* LiveRecord(const RecordIndex& records, const RecordRef& ref) {
  if (!IsRecordKind(ref.Kind) || ref.ID.empty()) return nullptr;
  auto found = records.find(ref);
  const json::Value* record = found == records.end() ? nullptr : found->second;
  if (!record || !record->if_object()) return nullptr;
  const json::Value* deleted = record->Find("deleted");
  if (deleted && deleted->if_bool() && *deleted->if_bool()) return nullptr;
  const json::Value* doc = record->Find("doc");
  if (!doc || doc->is_null()) return nullptr;
  return record;
}

bool IsJumpHostRow(const RowPolicy& row) {
  const auto& p = row.InstancePath;
  return p.size() >= 2 && p[p.size() - 2].Kind == "property" && p[p.size() - 2].Name == "jumpHosts" &&
         p.back().Kind == "arrayElement";
}

bool cloneJumpCycle(const std::map<std::string, std::vector<std::string>>& edges) {
  enum Mark { kUnseen, kOnPath, kDone };
  std::map<std::string, Mark> marks;
  for (const auto& [start, _] : edges) {
    if (marks[start] == kDone) continue;
    // Iterative depth-first search: (profile, next edge index).
    std::vector<std::pair<std::string, std::size_t>> stack{{start, 0}};
    marks[start] = kOnPath;
    while (!stack.empty()) {
      auto& [node, index] = stack.back();
      auto out = edges.find(node);
      if (out == edges.end() || index >= out->second.size()) {
        marks[node] = kDone;
        stack.pop_back();
        continue;
      }
      const std::string& next = out->second[index++];
      Mark m = marks[next];
      if (m == kOnPath) return true;
      if (m == kUnseen) {
        marks[next] = kOnPath;
        stack.push_back({next, 0});
      }
    }
  }
  return false;
}

Result<json::Value> rewritePath(const json::Value& value, const std::vector<PathSegment>& path, std::size_t at,
                                const RowPolicy& row, const TypedMapping& mapping, bool& remove) {
  remove = false;
  if (value.is_null()) return value;
  if (at == path.size()) {
    if (row.CloneAction == "strip") {
      remove = true;
      return value;
    }
    const std::string* old = value.if_string();
    if (!old) return Fail(ErrInvalidLiveDocument());
    auto found = mapping.find(RecordRef{row.TargetKind, *old});
    if (found == mapping.end() || found->second.empty()) return Fail(ErrInvalidCloneClosure());
    return json::Value(found->second);
  }
  const PathSegment& seg = path[at];
  if (seg.Kind == "property" || seg.Kind == "mapValue") {
    const json::Object* o = value.if_object();
    if (!o) return Fail(ErrInvalidLiveDocument());
    json::Object out;
    for (const json::Member& m : *o) {
      if (seg.Kind == "property" && m.name != seg.Name) {
        out.push_back(m);
        continue;
      }
      bool drop = false;
      Result<json::Value> v = rewritePath(m.value, path, at + 1, row, mapping, drop);
      if (!v) return v;
      if (!drop) out.push_back({m.name, std::move(*v)});
    }
    return json::Value(std::move(out));
  }
  if (seg.Kind == "arrayElement") {
    const json::Array* a = value.if_array();
    if (!a) return Fail(ErrInvalidLiveDocument());
    json::Array out;
    for (const json::Value& e : *a) {
      bool drop = false;
      Result<json::Value> v = rewritePath(e, path, at + 1, row, mapping, drop);
      if (!v) return v;
      if (drop) return Fail(ErrInvalidInventory());
      out.push_back(std::move(*v));
    }
    return json::Value(std::move(out));
  }
  return Fail(ErrInvalidInventory());
}

json::Limits GraphLimits() {
  return json::Limits(kGraphMaxBytes, kGraphMaxDepth,
                      json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
}

}  // namespace

Status ValidateCloneSelection(const CloneSelection& s) {
  if (s.Mode == kCloneAllMode) {
    if (!s.Roots.empty()) return Fail(ErrInvalidCloneContract());
    return Ok();
  }
  if (s.Mode != kCloneRootsMode || s.Roots.empty() || s.Roots.size() > kMaxCloneRoots) {
    return Fail(ErrInvalidCloneContract());
  }
  std::set<std::string> keys;
  for (const TypedCloneRoot& r : s.Roots) {
    // Roots may only be profiles or overlays.
    if (r.Kind != "profile" && r.Kind != "providerFolderOverlay") return Fail(ErrInvalidCloneContract());
    long n = CodePoints(r.ID);
    if (n < 1 || n > 255) return Fail(ErrInvalidCloneContract());
    if (!keys.insert(r.Kind + '\0' + r.ID).second) return Fail(ErrInvalidCloneContract());
  }
  return Ok();
}

namespace {

Error CloneContract() { return ErrInvalidCloneContract(); }

// The bounded scan and the number rule: every number a safe unsigned integer in its plain form.
Result<json::Value> RawCloneValue(std::string_view raw) {
  contract::boundary::BoundedLimits limits;
  limits.MaxBytes = 65536;
  limits.MaxDepth = 16;
  limits.MaxObjectMembers = 1024;
  limits.MaxArrayElements = 512;
  limits.MaxStringBytes = 65536;
  if (!contract::boundary::ScanBoundedJSON(raw, limits)) return Fail(CloneContract());
  bool numbers_ok = true;
  json::Limits strict(65536, 16, json::DepthRule{json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});
  Result<json::Value> value = json::DecodeStrict(raw, strict, [&](std::string_view text, std::string_view) {
    const bool digits = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!digits || (text.size() > 1 && text[0] == '0') || text.size() > 16 ||
        std::stoull(std::string(text)) > kMaxJsonInteger) {
      numbers_ok = false;
    }
  });
  if (!value || !numbers_ok) return Fail(CloneContract());
  return value;
}

// The members of an object that has every required member, no other but the optional ones, and
// no member null.
Result<std::map<std::string, const json::Value*>> ExactCloneObject(const json::Value& value,
                                                                   std::initializer_list<std::string_view> required,
                                                                   std::initializer_list<std::string_view> optional) {
  const json::Object* o = value.if_object();
  if (!o) return Fail(CloneContract());
  std::map<std::string, const json::Value*> out;
  for (const json::Member& m : *o) {
    const bool declared = std::find(required.begin(), required.end(), m.name) != required.end() ||
                          std::find(optional.begin(), optional.end(), m.name) != optional.end();
    if (!declared || m.value.is_null()) return Fail(CloneContract());
    out[m.name] = &m.value;
  }
  for (std::string_view name : required) {
    if (!out.count(std::string(name))) return Fail(CloneContract());
  }
  return out;
}

Result<CloneSelection> DecodeCloneSelection(const json::Value& value) {
  Result<std::map<std::string, const json::Value*>> members = ExactCloneObject(value, {"mode"}, {"roots"});
  if (!members) return Fail(members.error());
  const std::string* mode = (*members)["mode"]->if_string();
  if (!mode) return Fail(CloneContract());
  CloneSelection out;
  out.Mode = *mode;
  if (*mode == kCloneRootsMode) {
    auto roots = members->find("roots");
    if (roots == members->end()) return Fail(CloneContract());
    const json::Array* list = roots->second->if_array();
    if (!list || list->empty() || list->size() > kMaxCloneRoots) return Fail(CloneContract());
    for (const json::Value& element : *list) {
      Result<std::map<std::string, const json::Value*>> root = ExactCloneObject(element, {"kind", "id"}, {});
      if (!root) return Fail(root.error());
      const std::string* kind = (*root)["kind"]->if_string();
      const std::string* id = (*root)["id"]->if_string();
      if (!kind || !id) return Fail(CloneContract());
      out.Roots.push_back({*kind, *id});
    }
    std::sort(out.Roots.begin(), out.Roots.end());
  } else if (*mode == kCloneAllMode) {
    if (members->size() != 1) return Fail(CloneContract());
  } else {
    return Fail(CloneContract());
  }
  if (Status s = ValidateCloneSelection(out); !s) return Fail(s.error());
  return out;
}

}  // namespace

Result<ClonePrepareRequest> DecodeClonePrepareRequest(std::string_view raw) {
  Result<json::Value> value = RawCloneValue(raw);
  if (!value) return Fail(value.error());
  Result<std::map<std::string, const json::Value*>> members = ExactCloneObject(*value, {"action", "selection"}, {});
  if (!members) return Fail(members.error());
  const std::string* action = (*members)["action"]->if_string();
  if (!action || *action != "cloneLocal") return Fail(CloneContract());
  Result<CloneSelection> selection = DecodeCloneSelection(*(*members)["selection"]);
  if (!selection) return Fail(selection.error());
  return ClonePrepareRequest{*action, std::move(*selection)};
}

bool canonicalPublicServiceID(std::string_view text) {
  if (text.size() != 22) return false;
  Result<Bytes> decoded = encoding::Base64UrlDecode(text);
  return decoded && decoded->size() == 16 && encoding::Base64UrlEncode(*decoded) == text;
}

bool validMillisecondTimestamp(std::string_view text) {
  if (text.size() != 24 || text.back() != 'Z' || text[19] != '.') return false;
  Result<Time> t = timefmt::Parse(text);
  return t && MillisecondTimestamp(*t) == text;
}

Status ConflictSummaryV3::Validate() const {
  if (!canonicalPublicServiceID(ID)) return Fail(CloneContract());
  if (Kind != "concurrent" && Kind != "graph") return Fail(CloneContract());
  if (!validMillisecondTimestamp(CreatedAt)) return Fail(CloneContract());
  if (AllowedActions.empty() || AllowedActions.size() > 3) return Fail(CloneContract());
  if (RecordType && std::find(std::begin(kRecordKinds), std::end(kRecordKinds), *RecordType) == std::end(kRecordKinds)) {
    return Fail(CloneContract());
  }
  if (DisplayName) {
    const long n = CodePoints(*DisplayName);
    if (n < 0 || n > 256 || DisplayName->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Fail(CloneContract());
    }
  }
  std::set<std::string_view> seen;
  for (const std::string& a : AllowedActions) {
    if (a != "repairConflict" && a != "abandonConflict" && a != "restoreRecord") return Fail(CloneContract());
    if (!seen.insert(a).second) return Fail(CloneContract());
  }
  return Ok();
}

Result<CloneClosure> Closure(const ValidatedInventory& inventory, const GraphV2& graph, const CloneSelection& selection) {
  Result<std::string> bytes = Encode(graph.ScopeKey, graph);
  if (!bytes) return Fail(ErrInvalidCloneClosure());
  Result<json::Value> value = json::DecodeStrict(*bytes, GraphLimits());
  if (!value) return Fail(ErrInvalidCloneClosure());
  return ClosureOfGraphValue(inventory, *value, selection);
}

Result<CloneClosure> ClosureOfGraphValue(const ValidatedInventory& inventory, const json::Value& graph,
                                         const CloneSelection& selection) {
  if (inventory.Digest != manifest::kInventoryDigest || !ValidateCloneSelection(selection)) {
    return Fail(ErrInvalidCloneClosure());
  }
  const json::Value* records = graph.Find("records");
  if (!records || !records->if_object()) return Fail(ErrInvalidCloneClosure());
  for (std::string_view kind : kRecordKinds) {
    const json::Value* m = records->Find(kind);
    if (!m || !m->if_object()) return Fail(ErrInvalidCloneClosure());
  }
  RecordIndex index = IndexRecords(*records);
  CloneClosure out;
  out.InventoryDigest = inventory.Digest;
  out.PolicyDigest = inventory.PolicyDigest;
  std::deque<RecordRef> queue;
  std::set<RecordRef> selected;
  if (selection.Mode == kCloneRootsMode) {
    for (const TypedCloneRoot& r : selection.Roots) {
      queue.push_back({r.Kind, r.ID});
      selected.insert({r.Kind, r.ID});
    }
    out.Roots = selection.Roots;
    std::sort(out.Roots.begin(), out.Roots.end());
  } else {
    for (std::string_view kind : kRecordKinds) {
      std::vector<std::string> ids;
      for (const json::Member& m : *records->Find(kind)->if_object()) {
        const json::Value* deleted = m.value.Find("deleted");
        if (deleted && deleted->if_bool() && *deleted->if_bool()) continue;
        ids.push_back(m.name);
      }
      std::sort(ids.begin(), ids.end());
      for (std::string& id : ids) queue.push_back({std::string(kind), std::move(id)});
    }
  }
  std::set<RecordRef> visited;
  std::set<RecordRef> dependencies;
  std::map<std::string, std::vector<std::string>> edges;
  std::size_t occurrences = 0;
  auto add = [&](RecordRef ref) {
    if (!selected.count(ref)) dependencies.insert(ref);
    queue.push_back(std::move(ref));
  };
  while (!queue.empty()) {
    RecordRef ref = std::move(queue.front());
    queue.pop_front();
    if (visited.count(ref)) continue;
    if (visited.size() >= kMaxClosureRecords) return Fail(ErrClosureLimits());
    const json::Value* record = LiveRecord(index, ref);
    if (!record) return Fail(ErrInvalidCloneClosure());
    visited.insert(ref);
    Result<std::string> doc = canonicalJSON(*record->Find("doc"));
    if (!doc) return Fail(ErrInvalidCloneClosure());
    const json::Value* revision = record->Find("revision");
    out.Records.push_back({ref.Kind, ref.ID, revision ? *revision : json::Value(), Sha256Hex(*doc)});
    Result<std::vector<Occurrence>> refs = Enumerate(inventory, ref.Kind, *doc);
    if (!refs) return Fail(refs.error());
    for (const Occurrence& o : *refs) {
      if (o.Absent || o.Null || o.TargetKind.empty()) continue;
      if (o.DependencyAction != "requireLiveClosure" && o.DependencyAction != "reuseTag" &&
          o.DependencyAction != "deriveFromTarget") {
        continue;
      }
      // The bound is on the references followed: the plain members of a large library's
      // documents alone pass it, and each document's occurrences are bounded by Enumerate.
      if (++occurrences > kMaxOccurrences) return Fail(ErrClosureLimits());
      RecordRef target{o.TargetKind, o.TargetID};
      if (o.TargetKind == "profile" && IsJumpHostRow(inventory.Rows[o.RowIndex])) {
        const json::Value* host = LiveRecord(index, target);
        const json::Value* host_doc = host ? host->Find("doc") : nullptr;
        const json::Value* provider = host_doc && host_doc->if_object() ? host_doc->Find("provider") : nullptr;
        if (!provider || !provider->if_string() || *provider->if_string() != "ssh") return Fail(ErrInvalidCloneClosure());
        if (ref.Kind == "profile") edges[ref.ID].push_back(target.ID);
      }
      add(std::move(target));
    }
    if (ref.Kind == "profile" && LiveRecord(index, {"favorite", ref.ID})) add({"favorite", ref.ID});
  }
  if (cloneJumpCycle(edges)) return Fail(ErrInvalidCloneClosure());
  std::sort(out.Records.begin(), out.Records.end(), [](const IncludedRecord& a, const IncludedRecord& b) {
    return std::tie(a.Kind, a.ID) < std::tie(b.Kind, b.ID);
  });
  out.Dependencies.assign(dependencies.begin(), dependencies.end());
  for (const IncludedRecord& r : out.Records) ++out.Counts[KindIndex(r.Kind)];

  json::Object sel{{"mode", json::Value(selection.Mode)}};
  if (selection.Mode == kCloneRootsMode) {
    json::Array roots;
    for (const TypedCloneRoot& r : out.Roots) {
      roots.push_back(json::Value(json::Object{{"id", json::Value(r.ID)}, {"kind", json::Value(r.Kind)}}));
    }
    sel.push_back({"roots", json::Value(std::move(roots))});
  }
  json::Array included;
  for (const IncludedRecord& r : out.Records) {
    included.push_back(json::Value(json::Object{{"docDigest", json::Value(r.DocDigest)},
                                                {"id", json::Value(r.ID)},
                                                {"kind", json::Value(r.Kind)},
                                                {"revision", r.Revision}}));
  }
  json::Value document(json::Object{{"selection", json::Value(std::move(sel))},
                                    {"records", json::Value(std::move(included))},
                                    {"inventoryDigest", json::Value(out.InventoryDigest)},
                                    {"policyDigest", json::Value(out.PolicyDigest)}});
  Result<std::string> canonical = canonicalJSON(document);
  if (!canonical) return Fail(ErrInvalidCloneClosure());
  out.ClosureDigest = Sha256Hex(std::string(kClosureDigestTag) + *canonical);
  return out;
}

Result<std::string> Rewrite(const ValidatedInventory& inventory, std::string_view kind, std::string_view document,
                            const TypedMapping& mapping) {
  Result<std::vector<Occurrence>> checked = Enumerate(inventory, kind, document);
  if (!checked) return Fail(checked.error());
  Result<json::Value> doc = json::DecodeStrict(document, GraphLimits());
  if (!doc) return Fail(ErrInvalidLiveDocument());
  std::string root = "graph." + std::string(kind) + ".doc";
  json::Value current = std::move(*doc);
  for (const RowPolicy& row : inventory.Rows) {
    if (row.RootEntry != root) continue;
    if (row.CloneAction != "rewrite" && row.CloneAction != "allocate" && row.CloneAction != "derivedKey" &&
        row.CloneAction != "strip") {
      continue;
    }
    // The guards are read against the document as rewritten so far.
    Result<bool> holds = guardsMatch(current, row.BranchGuards);
    if (!holds) return Fail(holds.error());
    if (!*holds) continue;
    bool remove = false;
    Result<json::Value> next = rewritePath(current, row.InstancePath, 0, row, mapping, remove);
    if (!next) return Fail(next.error());
    current = std::move(*next);
  }
  Result<std::string> out = canonicalJSON(current);
  if (!out) return Fail(ErrInvalidLiveDocument());
  return out;
}

}  // namespace kiv::clients::accountgraph
