#include "contract/boundary/security.h"

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>

#include "contract/boundary/pointer.h"
#include "contract/validation/uri.h"

namespace kiv::contract::boundary {

using validation::Invalid;
using validation::ParseUriRef;
using validation::PercentDecode;
using validation::ResolveUri;
using validation::Result;
using validation::UriRef;

namespace {

bool Complete(const AuthenticatedInputContext& c) {
  return !c.AccountID.empty() && !c.PeerID.empty() && !c.SessionID.empty() && !c.SessionEpoch.empty() &&
         !c.AttemptID.empty();
}

// Keyword lookups count a keyword only with the JSON type named at its use.
const json::Value* Keyword(const json::Value& node, std::string_view name) {
  return node.is_object() ? node.Find(name) : nullptr;
}
const std::string* TextKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_string() : nullptr;
}
const json::Array* ListKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_array() : nullptr;
}
const json::Object* ObjectKeyword(const json::Value& node, std::string_view name) {
  const json::Value* v = Keyword(node, name);
  return v ? v->if_object() : nullptr;
}
bool BoolKeyword(const json::Value& node, std::string_view name, bool want) {
  const json::Value* v = Keyword(node, name);
  return v && v->if_bool() && *v->if_bool() == want;
}

bool IsObjectSchema(const json::Value& s) {
  const json::Value* type = Keyword(s, "type");
  if (!type) return false;
  if (const std::string* t = type->if_string()) return *t == "object";
  if (const json::Array* list = type->if_array()) {
    for (const json::Value& t : *list) {
      if (t.if_string() && *t.if_string() == "object") return true;
    }
  }
  return false;
}

bool ForbiddenNode(const json::Value& s, std::string_view operation, bool under_all_of, bool all_of_member) {
  if (const bool* b = s.if_bool()) return *b && !all_of_member;
  const json::Object* obj = s.if_object();
  if ((!obj || obj->empty()) && !all_of_member) return true;
  if (BoolKeyword(s, "x-kiv-sensitive", true) || BoolKeyword(s, "writeOnly", true)) return true;
  if (BoolKeyword(s, "x-kiv-syncable", false) && !rules::LocalRetention(operation)) return true;
  const json::Value* additional = Keyword(s, "additionalProperties");
  const bool skip_open_test =
      under_all_of && !additional &&
      (all_of_member || (ObjectKeyword(s, "properties") && !ObjectKeyword(s, "properties")->empty()));
  if (!skip_open_test && IsObjectSchema(s) && !(additional && additional->if_bool() && !*additional->if_bool()) &&
      !TextKeyword(s, "$ref") && !ListKeyword(s, "oneOf") && !ListKeyword(s, "anyOf") && !ListKeyword(s, "allOf")) {
    return true;
  }
  const json::Object* pattern_props = ObjectKeyword(s, "patternProperties");
  return pattern_props && !pattern_props->empty();
}

// Deep equality of decoded values: numbers by their decimal text (1 and 1.0 differ), objects by
// their members whatever their order.
bool SameValue(const json::Value& a, const json::Value& b) {
  if (a.kind() != b.kind()) return false;
  if (const json::Array* x = a.if_array()) {
    const json::Array& y = *b.if_array();
    if (x->size() != y.size()) return false;
    for (size_t i = 0; i < x->size(); ++i) {
      if (!SameValue((*x)[i], y[i])) return false;
    }
    return true;
  }
  if (const json::Object* x = a.if_object()) {
    if (x->size() != b.if_object()->size()) return false;
    for (const json::Member& m : *x) {
      const json::Value* other = b.Find(m.name);
      if (!other || !SameValue(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// What the walk reads of one schema node, looked up once per walk however many values meet it.
struct NodeFacts {
  bool false_schema = false;
  bool dynamic = false;          // a dynamic or recursive keyword this walk does not follow
  bool forbidden[2][2] = {};     // ForbiddenNode by [under_all_of][all_of_member]
  // Nothing above refuses and nothing leads to other nodes ($ref, allOf, oneOf, anyOf), so a
  // value without members or elements meets only the origin check.
  bool plain = false;
  bool null_type = false;        // "type" is the text "null"
  bool closed = false;           // "additionalProperties" is false
  const std::string* ref = nullptr;
  const json::Array* all_of = nullptr;
  const json::Array* branches[2] = {};  // "oneOf", then "anyOf"
  const json::Object* properties = nullptr;
  bool unique_properties = false;  // no two properties share a name
  const json::Array* prefix_items = nullptr;
  const json::Value* items = nullptr;
  // The properties that carry "const", in order: what a branch demands of a value.
  std::vector<std::pair<const std::string*, const json::Value*>> consts;
  // The target of "$ref" as resolved against ref_base (the first base it was resolved for).
  bool ref_resolved = false;
  std::string ref_base;
  std::optional<ResolvedSchema> ref_target;
  // The branches of "oneOf" and "anyOf" by the text one member is fixed to in every branch,
  // worked out on first use: only those fixing it to the value's text can match.
  struct BranchIndex {
    bool built = false;
    const std::string* key = nullptr;  // null: no member is fixed to a text in every branch
    std::unordered_map<std::string_view, std::vector<uint32_t>> by_text;  // positions, in order
  };
  BranchIndex branch_index[2];
};

NodeFacts ReadFacts(const json::Value& s, std::string_view operation) {
  NodeFacts f;
  f.false_schema = s.if_bool() && !*s.if_bool();
  f.dynamic = TextKeyword(s, "$dynamicRef") || TextKeyword(s, "$dynamicAnchor") || TextKeyword(s, "$recursiveRef") ||
              (Keyword(s, "$recursiveAnchor") && Keyword(s, "$recursiveAnchor")->is_bool());
  for (int under = 0; under < 2; ++under) {
    for (int member = 0; member < 2; ++member) f.forbidden[under][member] = ForbiddenNode(s, operation, under, member);
  }
  const std::string* type = TextKeyword(s, "type");
  f.null_type = type && *type == "null";
  const json::Value* additional = Keyword(s, "additionalProperties");
  f.closed = additional && additional->if_bool() && !*additional->if_bool();
  f.ref = TextKeyword(s, "$ref");
  f.all_of = ListKeyword(s, "allOf");
  f.branches[0] = ListKeyword(s, "oneOf");
  f.branches[1] = ListKeyword(s, "anyOf");
  f.properties = ObjectKeyword(s, "properties");
  if (f.properties && f.properties->size() <= 64) {
    f.unique_properties = true;
    for (size_t i = 0; i < f.properties->size(); ++i) {
      for (size_t j = 0; j < i; ++j) {
        if ((*f.properties)[i].name == (*f.properties)[j].name) f.unique_properties = false;
      }
    }
  }
  f.prefix_items = ListKeyword(s, "prefixItems");
  f.items = Keyword(s, "items");
  f.plain = !f.false_schema && !f.dynamic && !f.forbidden[0][0] && !f.forbidden[0][1] && !f.forbidden[1][0] &&
            !f.forbidden[1][1] && !f.ref && !f.all_of && !f.branches[0] && !f.branches[1];
  if (f.properties) {
    for (const json::Member& p : *f.properties) {
      if (const json::Value* want = Keyword(p.value, "const")) f.consts.emplace_back(&p.name, want);
    }
  }
  return f;
}

// A branch whose match is decided by its properties' constants alone.
bool ConstantBranch(const NodeFacts& branch) { return !branch.ref && !branch.null_type && branch.properties; }

// The text the branch fixes the member to (its first constant of that name), or null.
const std::string* FixedText(const NodeFacts& branch, const std::string& name) {
  for (const auto& [member, want] : branch.consts) {
    if (*member == name) return want->if_string();
  }
  return nullptr;
}

bool BranchMatches(const NodeFacts& branch, const json::Value& v) {
  if (branch.ref) return true;
  if (branch.null_type) return v.is_null();
  if (!branch.properties) return true;
  static const json::Value kNull;
  for (const auto& [name, want] : branch.consts) {
    const json::Value* got = v.is_object() ? v.Find(*name) : nullptr;
    if (!SameValue(*want, got ? *got : kNull)) return false;
  }
  return true;
}

// visitedRefs as a list from the innermost reference out, each link living in the frame of the
// step that followed it.
struct Visited {
  const std::string& uri;
  const Visited* parent;
};
bool Contains(const Visited* v, std::string_view uri) {
  for (; v; v = v->parent) {
    if (v->uri == uri) return true;
  }
  return false;
}

struct Walk {
  const Visited* visited;
  bool under_all_of;
  bool all_of_member;
};

// The branches of a oneOf or anyOf a value is tried against, in their order: the first few in
// place, the rest in the heap.
class Candidates {
 public:
  void Add(const json::Value* v) {
    if (size_ < kInPlace) {
      in_place_[size_] = v;
    } else {
      if (size_ == kInPlace) spill_.assign(in_place_, in_place_ + kInPlace);
      spill_.push_back(v);
    }
    ++size_;
  }
  bool Empty() const { return size_ == 0; }
  size_t Size() const { return size_; }
  const json::Value* operator[](size_t i) const { return size_ <= kInPlace ? in_place_[i] : spill_[i]; }

 private:
  static constexpr size_t kInPlace = 8;
  const json::Value* in_place_[kInPlace];
  size_t size_ = 0;
  std::vector<const json::Value*> spill_;
};

// The rows of one allowance table for the walk's operation, matched against the walk's location
// one segment at a time, as PointerMatches matches a pattern against the location's pointer. A
// location carries the rows still in play: each segment of its pointer so far (the root's empty
// one first) is "*" or equal in the row's pattern. A row admits the location when its pattern
// also has no more segments.
class AllowanceRows {
 public:
  explicit AllowanceRows(const std::vector<const Allowance*>& rows) : rows_(rows) {
    for (const Allowance* a : rows_) segments_.push_back(SplitPointer(a->pattern));
  }

  // More rows than a mask holds: the walk matches each pointer's text instead.
  bool Masked() const { return rows_.size() <= 64; }
  bool Empty() const { return rows_.empty(); }

  uint64_t AtRoot() const {
    uint64_t in = 0;
    for (size_t i = 0; i < rows_.size(); ++i) {
      if (Fits(segments_[i][0], "")) in |= uint64_t{1} << i;
    }
    return in;
  }
  // The rows of a parent's set that go on at a child, whose token is segment `depth`.
  uint64_t Step(uint64_t in, size_t depth, std::string_view token) const {
    uint64_t out = 0;
    for (size_t i = 0; in; ++i, in >>= 1) {
      if ((in & 1) && segments_[i].size() > depth && Fits(segments_[i][depth], token)) out |= uint64_t{1} << i;
    }
    return out;
  }
  // The first row of the set (in table order) whose pattern ends at segment `depth`.
  const Allowance* Admitting(uint64_t in, size_t depth) const {
    for (size_t i = 0; in; ++i, in >>= 1) {
      if ((in & 1) && segments_[i].size() == depth + 1) return rows_[i];
    }
    return nullptr;
  }

 private:
  static bool Fits(std::string_view pattern_segment, std::string_view token) {
    return pattern_segment == "*" || pattern_segment == token;
  }

  const std::vector<const Allowance*>& rows_;
  std::vector<std::vector<std::string_view>> segments_;
};

// A location of the document: the member name or element index that leads to it from its
// parent's location, and the allowance rows in play there. Its pointer's text is formed only
// for a refusal or an origin check that needs it.
struct Location {
  const Location* parent = nullptr;  // null at the root
  const std::string* name = nullptr;  // the member name; null for an element (and the root)
  size_t index = 0;
  size_t depth = 0;  // the root is at 0
  uint64_t sensitive = 0, structural = 0;
};

std::string PointerText(const Location& at) {
  std::vector<const Location*> chain;
  for (const Location* l = &at; l->parent; l = l->parent) chain.push_back(l);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back('/');
    out += (*it)->name ? EscapePointer(*(*it)->name) : std::to_string((*it)->index);
  }
  return out;
}

// Whether the location's pointer is the one the names spell, each name its own segment.
bool LocationIs(const Location& at, std::initializer_list<std::string_view> names) {
  if (at.depth != names.size()) return false;
  const Location* l = &at;
  for (auto it = std::rbegin(names); it != std::rend(names); ++it, l = l->parent) {
    if (!l->name || *l->name != *it) return false;
  }
  return true;
}

}  // namespace

class ShapeWalker {
 public:
  // What a walker reads of the schemas (each node's facts, its references resolved) depends on
  // the operation alone, so one walker serves any number of documents of its operation, one at
  // a time, each with its own origins.
  ShapeWalker(const SecuritySchemas& schemas, std::string operation)
      : schemas_(schemas),
        operation_(std::move(operation)),
        ipc_(operation_.substr(0, 4) == "ipc." || operation_ == "ui.view"),
        sensitive_(rules::SensitiveAllowances(operation_)),
        structural_(rules::StructuralAllowances(operation_)) {}

  // The walk of one document's shape from its entry's schema node.
  bool Run(const json::Value& document, const ResolvedSchema& root, const OriginMap* origins) {
    origins_ = origins;
    has_origins_ = origins && !origins->empty();
    failure_ = Result{};
    return Step(document, *root.node, root.document_uri, Root(), Walk{nullptr, false, false});
  }

  Location Root() const {
    Location root;
    root.sensitive = sensitive_.Masked() ? sensitive_.AtRoot() : 0;
    root.structural = structural_.Masked() ? structural_.AtRoot() : 0;
    return root;
  }

  // Whether the value passes at the node; a refusal is left in Failure().
  bool Step(const json::Value& v, const json::Value& s, const std::string& base, const Location& at, const Walk& w) {
    NodeFacts& f = Facts(s);
    if (f.plain && !v.is_object() && !v.is_array()) return Origin(at, Sensitive(at));
    if (f.false_schema) return Refuse(Invalid("SECURITY_SCHEMA_FALSE", PointerText(at)));
    if (f.dynamic) return Refuse(Invalid("UNSUPPORTED_DYNAMIC_SECURITY_SCHEMA", PointerText(at)));
    if (f.forbidden[w.under_all_of][w.all_of_member]) {
      if (const Allowance* a = Sensitive(at)) return Origin(at, a);
      if (!Structural(at)) return Refuse(Invalid("FORBIDDEN_SECURITY_NODE", PointerText(at)));
    }
    if (f.ref) {
      std::optional<ResolvedSchema> elsewhere;
      const std::optional<ResolvedSchema>* target = &f.ref_target;
      if (!f.ref_resolved) {
        f.ref_resolved = true;
        f.ref_base = base;
        f.ref_target = ResolveRef(*f.ref, base, schemas_);
      } else if (f.ref_base != base) {
        elsewhere = ResolveRef(*f.ref, base, schemas_);
        target = &elsewhere;
      }
      if (!*target) return Refuse(Invalid("UNRESOLVED_SECURITY_SCHEMA_REF", PointerText(at)));
      const ResolvedSchema& t = **target;
      if (Contains(w.visited, t.reference_uri)) return Refuse(Invalid("RECURSIVE_SECURITY_SCHEMA", PointerText(at)));
      const Visited visited{t.reference_uri, w.visited};
      Walk next = w;
      next.visited = &visited;
      if (!Step(v, *t.node, t.document_uri, at, next)) return false;
    }
    if (f.all_of) {
      Walk next = w;
      next.under_all_of = true;
      next.all_of_member = true;
      for (const json::Value& member : *f.all_of) {
        if (!Step(v, member, base, at, next)) return false;
      }
    }
    for (int k = 0; k < 2; ++k) {
      const json::Array* branches = f.branches[k];
      if (!branches) continue;
      // The candidates in a small list on the stack (the branch index leaves one or two); a long
      // list without an index goes on in the heap.
      Candidates candidates;
      const NodeFacts::BranchIndex& index = Index(f.branch_index[k], *branches);
      if (index.key) {
        // A branch that matches fixes the key to the value's text, so the others need no look.
        const json::Value* got = v.is_object() ? v.Find(*index.key) : nullptr;
        const std::string* text = got ? got->if_string() : nullptr;
        if (auto it = text ? index.by_text.find(*text) : index.by_text.end(); it != index.by_text.end()) {
          for (uint32_t i : it->second) {
            if (BranchMatches(Facts((*branches)[i]), v)) candidates.Add(&(*branches)[i]);
          }
        }
      } else {
        for (const json::Value& b : *branches) {
          if (BranchMatches(Facts(b), v)) candidates.Add(&b);
        }
      }
      if (candidates.Empty()) {
        for (const json::Value& b : *branches) candidates.Add(&b);
      }
      if (candidates.Empty()) return Refuse(Invalid("FORBIDDEN_SECURITY_NODE", PointerText(at)));
      Walk next = w;
      next.all_of_member = false;
      std::optional<Result> first, last_forbidden;
      bool passed = false;
      for (size_t ci = 0; ci < candidates.Size(); ++ci) {
        const json::Value* c = candidates[ci];
        if (Step(v, *c, base, at, next)) {
          passed = true;
          break;
        }
        const Result& r = failure_;
        if (!first) first = r;
        if (r.Code == "SENSITIVE_ORIGIN_FORBIDDEN" || r.Code == "FORBIDDEN_SECURITY_NODE") last_forbidden = r;
      }
      if (!passed) return Refuse(last_forbidden ? std::move(*last_forbidden) : std::move(*first));
    }
    if (const json::Object* obj = v.if_object()) {
      static const json::Object kNoProperties;
      const json::Object& props = f.properties ? *f.properties : kNoProperties;
      // The first property of the name. Members tend to come in the order of the properties, so
      // where the names are unique the search starts after the property found last.
      size_t after = 0;
      auto property = [&](std::string_view name) -> const json::Value* {
        const size_t n = props.size();
        const size_t from = f.unique_properties && after < n ? after : 0;
        for (size_t k = 0, i = from; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
          if (json::SameName(props[i].name, name)) {
            after = i + 1;
            return &props[i].value;
          }
        }
        return nullptr;
      };
      // The nodes of the first members, found once for the closed test and the walk.
      constexpr size_t kKept = 16;
      const json::Value* kept[kKept];
      if (f.closed) {
        for (size_t i = 0; i < obj->size(); ++i) {
          const json::Member& m = (*obj)[i];
          const json::Value* node = property(m.name);
          if (i < kKept) kept[i] = node;
          if (node) continue;
          if (m.name == "securityPolicy" || m.name == "identity") {
            return Refuse(Invalid("FORBIDDEN_SECURITY_NODE", PointerText(at)));
          }
          return Refuse(Invalid("SECURITY_UNKNOWN_MEMBER", PointerText(at)));
        }
      }
      Walk next = w;
      next.all_of_member = false;
      const bool quiet = QuietBelow(at);
      for (size_t i = 0; i < obj->size(); ++i) {
        const json::Member& m = (*obj)[i];
        const json::Value* node = f.closed && i < kKept ? kept[i] : property(m.name);
        if (!node || (quiet && Passes(m.value, *node))) continue;
        if (!Step(m.value, *node, base, Child(at, &m.name, 0), next)) return false;
      }
    }
    if (const json::Array* arr = v.if_array()) {
      Walk next = w;
      next.all_of_member = false;
      const bool quiet = QuietBelow(at);
      for (size_t j = 0; j < arr->size(); ++j) {
        const json::Value* node = f.prefix_items && j < f.prefix_items->size() ? &(*f.prefix_items)[j] : f.items;
        if (!node || (quiet && Passes((*arr)[j], *node))) continue;
        // The elements a few places ahead are asked for while this one is walked.
        if (j + 4 < arr->size()) json::PrefetchChildren((*arr)[j + 4]);
        if (!Step((*arr)[j], *node, base, Child(at, nullptr, j), next)) return false;
      }
    }
    return Origin(at, Sensitive(at));
  }

  // The schema node of an entry of the walker's operation, looked up once per entry (the
  // operation has a few).
  const std::optional<ResolvedSchema>& EntryRoot(std::string_view entry) {
    for (const auto& [name, root] : roots_) {
      if (name == entry) return root;
    }
    return roots_.emplace_back(std::string(entry), ResolveSchemaURIFrom(entry, schemas_)).second;
  }

  // The refusal of the last Step that failed.
  const Result& Failure() const { return failure_; }
  // Drops what the walk kept of its document (its refusal, the origins), before the walker waits
  // for the next.
  void Forget() {
    failure_ = Result{};
    origins_ = nullptr;
    has_origins_ = false;
  }

 private:
  NodeFacts& Facts(const json::Value& s) {
    // The nodes a document's values meet over and over are found in a small table first (a
    // synced profile's walk meets more than 16 fit, which kept pushing each other out).
    const size_t slot = (reinterpret_cast<uintptr_t>(&s) / sizeof(json::Value)) % kRecent;
    if (recent_[slot].node == &s) return *recent_[slot].facts;
    auto it = facts_.find(&s);
    if (it == facts_.end()) it = facts_.emplace(&s, ReadFacts(s, operation_)).first;
    recent_[slot] = {&s, &it->second};
    return it->second;
  }

  // The branch index of a list, built on first use: the member whose fixed text tells the most
  // branches apart, among those every branch fixes to a text (the branches' matches are decided
  // by their constants alone), or none.
  const NodeFacts::BranchIndex& Index(NodeFacts::BranchIndex& index, const json::Array& branches) {
    if (index.built) return index;
    index.built = true;
    if (branches.size() < 4) return index;
    std::vector<const NodeFacts*> facts;
    for (const json::Value& b : branches) {
      const NodeFacts& bf = Facts(b);
      if (!ConstantBranch(bf)) return index;
      facts.push_back(&bf);
    }
    size_t best = 0;
    for (const auto& [name, want] : facts[0]->consts) {
      std::unordered_map<std::string_view, std::vector<uint32_t>> by_text;
      bool every = true;
      for (uint32_t i = 0; i < facts.size() && every; ++i) {
        const std::string* text = FixedText(*facts[i], *name);
        every = text != nullptr;
        if (text) by_text[*text].push_back(i);
      }
      if (every && by_text.size() > best) {
        best = by_text.size();
        index.key = name;
        index.by_text = std::move(by_text);
      }
    }
    if (best < 2) {
      index.key = nullptr;
      index.by_text.clear();
    }
    return index;
  }

  Location Child(const Location& parent, const std::string* name, size_t index) const {
    Location c{&parent, name, index, parent.depth + 1};
    if (parent.sensitive | parent.structural) {
      std::string escaped;
      std::string_view token;
      if (!name) {
        escaped = std::to_string(index);
        token = escaped;
      } else if (name->find_first_of("~/") == std::string::npos) {
        token = *name;
      } else {
        escaped = EscapePointer(*name);
        token = escaped;
      }
      c.sensitive = sensitive_.Step(parent.sensitive, c.depth, token);
      c.structural = structural_.Step(parent.structural, c.depth, token);
    }
    return c;
  }

  const Allowance* Sensitive(const Location& at) const {
    if (sensitive_.Empty()) return nullptr;
    if (!sensitive_.Masked()) return rules::SensitiveAllowance(operation_, PointerText(at));
    return sensitive_.Admitting(at.sensitive, at.depth);
  }
  const Allowance* Structural(const Location& at) const {
    if (structural_.Empty()) return nullptr;
    if (!structural_.Masked()) return rules::StructuralAllowance(operation_, PointerText(at));
    return structural_.Admitting(at.structural, at.depth);
  }

  // ValidateOrigin at the location. With no allowance, no origins and no fixed-template pointer
  // it has nothing to refuse, so the pointer's text is not formed.
  bool Origin(const Location& at, const Allowance* allowance) {
    if (!allowance && !has_origins_ &&
        !(ipc_ && (LocationIs(at, {"data", "summary"}) || LocationIs(at, {"data", "error", "message"})))) {
      return true;
    }
    Result r = ValidateOrigin(operation_, origins_, PointerText(at), allowance);
    return r.OK || Refuse(std::move(r));
  }

  // Below the location no allowance applies and the origin check has nothing to look at (no
  // origins, no fixed-template pointer, allowances matched by mask and none in play).
  bool QuietBelow(const Location& at) const {
    return !has_origins_ && !ipc_ && (sensitive_.Empty() || sensitive_.Masked()) && !(at.sensitive | at.structural);
  }
  // Where it is quiet, a value without members or elements at a plain node passes (what Step
  // would find, without forming its location).
  bool Passes(const json::Value& v, const json::Value& node) {
    return !v.is_object() && !v.is_array() && Facts(node).plain;
  }

  bool Refuse(Result r) {
    failure_ = std::move(r);
    return false;
  }

  const SecuritySchemas& schemas_;
  const std::string operation_;
  const OriginMap* origins_ = nullptr;
  bool has_origins_ = false;
  const bool ipc_;
  const AllowanceRows sensitive_, structural_;
  // Node-based, so the facts of a node stay where they are while the walk below it adds others.
  std::unordered_map<const json::Value*, NodeFacts> facts_;
  static constexpr size_t kRecent = 256;
  struct Recent {
    const json::Value* node = nullptr;
    NodeFacts* facts = nullptr;
  };
  Recent recent_[kRecent];
  std::deque<std::pair<std::string, std::optional<ResolvedSchema>>> roots_;
  Result failure_;
};

namespace {

bool ArmHolds(const json::Value& doc, const IpcArm& arm) {
  const json::Value* type = doc.is_object() ? doc.Find("messageType") : nullptr;
  if (!type || !type->if_string() || *type->if_string() != arm.messageType) return false;
  const json::Value* disc = doc.Find(arm.discriminator);
  if (!disc || !disc->if_string()) return false;
  for (const std::string& v : arm.values) {
    if (v == *disc->if_string()) return true;
  }
  return false;
}

}  // namespace

Result ValidateProvenance(std::string_view operation, const AuthenticatedInputContext* a,
                          const AuthenticatedInputContext* e) {
  if (rules::ProvenanceRequired(operation)) {
    if (!a || !e) return Invalid("AUTHENTICATED_CONTEXT_REQUIRED");
  } else {
    if (!a && !e) return validation::Valid();
    if (!a || !e) return Invalid("AUTHENTICATED_CONTEXT_REQUIRED");
  }
  if (!Complete(*a) || !Complete(*e)) return Invalid("AUTHENTICATED_CONTEXT_INCOMPLETE");
  if (!(*a == *e)) return Invalid("AUTHENTICATED_CONTEXT_MISMATCH");
  return validation::Valid();
}

Result ValidateOrigin(std::string_view operation, const OriginMap* origins, std::string_view pointer,
                      const Allowance* allowance) {
  const ValueOrigin* origin = nullptr;
  if (origins) {
    auto it = origins->find(pointer);
    if (it != origins->end()) origin = &it->second;
  }
  const std::string p(pointer);
  if (allowance && !allowance->origin.empty() && (!origin || *origin != allowance->origin)) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  const bool ipc = operation.substr(0, 4) == "ipc." || operation == "ui.view";
  if (ipc && (PointerMatches("/data/summary", pointer) || PointerMatches("/data/error/message", pointer)) &&
      (!origin || *origin != "fixed-safe-template")) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  if (origin && rules::ForbiddenOrigin(*origin) && (!allowance || *origin != allowance->origin)) {
    return Invalid("SENSITIVE_ORIGIN_FORBIDDEN", p);
  }
  return validation::Valid();
}

const json::Value* ResolveFragmentPointer(const json::Value& document, std::string_view text) {
  if (text.empty() || text == "#") return &document;
  if (text.substr(0, 2) != "#/") return nullptr;
  const json::Value* cur = &document;
  std::string_view rest = text.substr(2);
  for (;;) {
    const size_t slash = rest.find('/');
    std::optional<std::string> seg = PercentDecode(rest.substr(0, slash));
    if (!seg) return nullptr;
    const std::string name = UnescapePointerToken(*seg);
    if (const json::Object* obj = cur->if_object()) {
      (void)obj;
      cur = cur->Find(name);
      if (!cur) return nullptr;
    } else if (const json::Array* arr = cur->if_array()) {
      if (name.empty() || name.size() > 18) return nullptr;
      size_t idx = 0;
      for (char c : name) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= arr->size()) return nullptr;
      cur = &(*arr)[idx];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return cur;
    rest = rest.substr(slash + 1);
  }
}

std::optional<ResolvedSchema> ResolveSchemaURIFrom(std::string_view uri, const SecuritySchemas& schemas) {
  std::optional<UriRef> parsed = ParseUriRef(uri);
  if (!parsed || !parsed->scheme) return std::nullopt;
  std::string fragment;
  if (parsed->fragment) {
    std::optional<std::string> decoded = PercentDecode(*parsed->fragment);
    if (!decoded) return std::nullopt;
    fragment = *decoded;
  }
  ResolvedSchema out;
  out.document_uri = parsed->WithoutFragment();
  out.reference_uri = std::string(uri);
  auto it = schemas.find(out.document_uri);
  if (it == schemas.end()) return std::nullopt;
  out.node = ResolveFragmentPointer(it->second, "#" + fragment);
  if (!out.node) return std::nullopt;
  return out;
}

std::optional<ResolvedSchema> ResolveRef(std::string_view ref, std::string_view base, const SecuritySchemas& schemas) {
  std::optional<UriRef> b = ParseUriRef(base);
  std::optional<UriRef> r = ParseUriRef(ref);
  if (!b || !r) return std::nullopt;
  std::optional<UriRef> resolved = ResolveUri(*b, *r);
  if (!resolved) return std::nullopt;
  return ResolveSchemaURIFrom(resolved->Text(), schemas);
}

Result ValidateInboundSecurityWith(const SecuritySchemas& schemas, const json::Value& document,
                                   std::string_view entry, std::string_view operation, const OriginMap* origins,
                                   const AuthenticatedInputContext* authenticated,
                                   const AuthenticatedInputContext* expected, ShapeWalkPool* walks) {
  const std::vector<std::string>* entries = rules::OperationEntries(operation);
  if (!entries) return Invalid("UNKNOWN_BOUNDARY_OPERATION");
  bool allowed = false;
  for (const std::string& e : *entries) allowed = allowed || e == entry;
  if (!allowed) return Invalid("BOUNDARY_OPERATION_ENTRY_MISMATCH");
  if (Result r = ValidateProvenance(operation, authenticated, expected); !r.OK) return r;
  if (const IpcArm* arm = rules::OperationArm(operation); arm && rules::ArmCheckedEntry(entry)) {
    if (!ArmHolds(document, *arm)) return Invalid("IPC_OPERATION_ARM_MISMATCH");
  }
  if (!walks) {
    ShapeWalker walker(schemas, std::string(operation));
    const std::optional<ResolvedSchema>& root = walker.EntryRoot(entry);
    if (!root) return Invalid("MISSING_SECURITY_ENTRY_SCHEMA");
    return walker.Run(document, *root, origins) ? validation::Valid() : walker.Failure();
  }
  std::unique_ptr<ShapeWalker> walker = walks->Take(schemas, operation);
  if (!walker) walker = std::make_unique<ShapeWalker>(schemas, std::string(operation));
  const std::optional<ResolvedSchema>& root = walker->EntryRoot(entry);
  Result out = !root                                   ? Invalid("MISSING_SECURITY_ENTRY_SCHEMA")
               : walker->Run(document, *root, origins) ? validation::Valid()
                                                       : walker->Failure();
  walker->Forget();
  walks->Give(schemas, operation, std::move(walker));
  return out;
}

Result ValidateInboundSecurityWith(const SecuritySchemas& schemas, const json::Value& document,
                                   std::string_view entry, std::string_view operation, const OriginMap* origins,
                                   const AuthenticatedInputContext* authenticated,
                                   const AuthenticatedInputContext* expected) {
  return ValidateInboundSecurityWith(schemas, document, entry, operation, origins, authenticated, expected, nullptr);
}

ShapeWalkPool::ShapeWalkPool() = default;
ShapeWalkPool::~ShapeWalkPool() = default;


Result ValidateInboundSecurity(const json::Value& document, std::string_view entry, std::string_view operation,
                               const OriginMap* origins, const AuthenticatedInputContext* authenticated,
                               const AuthenticatedInputContext* expected) {
  return ValidateInboundSecurityWith(ProcessSecuritySchemas(), document, entry, operation, origins, authenticated,
                                     expected, ProcessShapeWalks());
}

}  // namespace kiv::contract::boundary
