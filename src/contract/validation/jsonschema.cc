#include "contract/validation/jsonschema.h"

#include "base/json/pointer.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "contract/validation/decimal.h"
#include "contract/validation/formats.h"
#include "contract/validation/uri.h"

namespace kiv::contract::validation {

const Error& ErrExternalLoadingDisabled() {
  static const Error e = Error::New("offline schema registry: external loading disabled");
  return e;
}

SchemaLoader DenyLoader() {
  return [](std::string_view) -> Result<json::Value> { return Fail(ErrExternalLoadingDisabled()); };
}

namespace {

constexpr std::string_view kDialect = "https://json-schema.org/draft/2020-12/schema";
constexpr int kMaxEvaluationDepth = 2048;
// How many elements ahead of the one it judges a walk over an array asks for the next ones.
constexpr size_t kAhead = 4;
// Numbers in instances may carry any exponent a decoder accepts.
constexpr int64_t kInstanceExponentLimit = int64_t{1} << 40;

enum TypeBit : uint8_t {
  kTNull = 1, kTBool = 2, kTInteger = 4, kTNumber = 8, kTString = 16, kTArray = 32, kTObject = 64,
};

struct Node {
  // What every value judged reads comes first, in a few cache lines; a schema is reached once
  // per value, so the rest of a node is touched only where it has the keyword.
  bool is_bool = false;
  // Reached through "$ref" and judging something below the value itself (members, elements,
  // other schemas): its verdicts are remembered per value. A reference to a schema that judges
  // the value alone costs what looking its verdict up would.
  bool ref_target = false;
  bool bool_value = true;
  bool applicators = false;        // allOf, anyOf, oneOf, not or if
  bool unique_properties = false;  // no two properties share a name
  bool unique_items = false;
  bool number_checks = false;  // a bound or multipleOf
  bool string_checks = false;  // a length, pattern or format
  uint8_t types = 0;  // 0: any
  Format format = Format::kNone;
  int ref = -1;
  int additional = -1;
  int property_names = -1;
  int items = -1;
  int contains = -1;
  int not_ = -1, if_ = -1, then_ = -1, else_ = -1;
  const json::Value* enum_values = nullptr;
  const json::Value* const_value = nullptr;
  std::vector<std::pair<std::string, int>> properties;
  std::vector<std::string> required;
  std::vector<std::pair<std::shared_ptr<const RE2>, int>> pattern_properties;
  std::optional<uint64_t> min_properties, max_properties;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;
  std::vector<int> prefix_items;
  std::optional<uint64_t> min_contains, max_contains;
  std::optional<uint64_t> min_items, max_items;
  std::optional<uint64_t> min_length, max_length;
  std::shared_ptr<const RE2> pattern;
  std::vector<int> all_of, any_of, one_of;
  // When every oneOf branch fixes one member to a constant ("command", "reply", ...): that
  // member's name and each branch's constant. A branch whose constant differs from the member's
  // value cannot match, so it is not evaluated.
  std::string one_of_key;
  std::vector<const json::Value*> one_of_consts;
  // The branches by their constant's text (positions in one_of, in order): the branches a value
  // of the member can reach, found without comparing it with every branch's constant.
  std::unordered_map<std::string_view, std::vector<uint32_t>> one_of_by_text;
  std::optional<Decimal> minimum, maximum, exclusive_minimum, exclusive_maximum, multiple_of;
  std::string location;  // document id + "#" + pointer, for diagnostics
};

// How far a branch's "$ref" chain is followed for the constants it fixes.
constexpr int kMaxBranchRefHops = 16;

// The constant a branch fixes the named member to, or null: in its own properties or in those
// of the schemas its "$ref" chain names (they apply to the same value as the branch does).
const json::Value* BranchConstant(const std::vector<Node>& nodes, const Node& branch, std::string_view name) {
  const Node* n = &branch;
  for (int hops = 0; n != nullptr && !n->is_bool && hops <= kMaxBranchRefHops; ++hops) {
    for (const auto& [property, schema] : n->properties) {
      if (property != name) continue;
      const Node& s = nodes[schema];
      if (!s.is_bool && s.const_value) return s.const_value;
    }
    n = n->ref >= 0 ? &nodes[n->ref] : nullptr;
  }
  return nullptr;
}

bool JsonEqual(const json::Value& a, const json::Value& b);

// The names of the properties a branch and the schemas of its "$ref" chain declare.
std::vector<std::string> BranchPropertyNames(const std::vector<Node>& nodes, const Node& branch) {
  std::vector<std::string> names;
  const Node* n = &branch;
  for (int hops = 0; n != nullptr && !n->is_bool && hops <= kMaxBranchRefHops; ++hops) {
    for (const auto& property : n->properties) {
      if (std::find(names.begin(), names.end(), property.first) == names.end()) names.push_back(property.first);
    }
    n = n->ref >= 0 ? &nodes[n->ref] : nullptr;
  }
  return names;
}

// Finds each oneOf's discriminating member once the whole arena is compiled: of the members
// every branch fixes to a string (itself or through its "$ref" chain), the one whose strings
// tell the most branches apart.
void IndexOneOfBranches(std::vector<Node>& nodes) {
  for (Node& n : nodes) {
    if (n.one_of.size() < 2) continue;
    size_t best_distinct = 1;
    for (const std::string& name : BranchPropertyNames(nodes, nodes[n.one_of.front()])) {
      std::vector<const json::Value*> consts;
      for (int b : n.one_of) {
        const json::Value* c = BranchConstant(nodes, nodes[b], name);
        if (!c || !c->is_string()) break;
        consts.push_back(c);
      }
      if (consts.size() != n.one_of.size()) continue;
      size_t distinct = 0;
      for (size_t i = 0; i < consts.size(); ++i) {
        bool seen = false;
        for (size_t j = 0; j < i && !seen; ++j) seen = JsonEqual(*consts[i], *consts[j]);
        distinct += seen ? 0 : 1;
      }
      if (distinct <= best_distinct) continue;
      best_distinct = distinct;
      n.one_of_key = name;
      n.one_of_consts = std::move(consts);
    }
    n.one_of_by_text.clear();
    if (n.one_of_key.empty()) continue;
    for (uint32_t i = 0; i < n.one_of_consts.size(); ++i) {
      n.one_of_by_text[*n.one_of_consts[i]->if_string()].push_back(i);
    }
  }
}

// A schema whose keywords read the value alone, reaching no other schema: judging a value
// again costs what judging it once did, however the schema is reached.
bool JudgesTheValueAlone(const Node& n) {
  return !n.is_bool && n.ref < 0 && n.properties.empty() && n.additional < 0 && n.pattern_properties.empty() &&
         n.property_names < 0 && n.prefix_items.empty() && n.items < 0 && n.contains < 0 && !n.applicators &&
         n.then_ < 0 && n.else_ < 0;
}

}  // namespace

struct CompiledArena {
  std::shared_ptr<const std::map<std::string, json::Value, std::less<>>> docs;
  std::deque<json::Value> loaded;  // documents the loader supplied
  std::vector<Node> nodes;
};

namespace {

Result<Decimal> InstanceDecimal(std::string_view text) {
  return ParseDecimal(text, kInstanceExponentLimit);
}

// Equality by the JSON data model: numbers by value, objects regardless of member order.
bool JsonEqual(const json::Value& a, const json::Value& b) {
  if (a.is_string() && b.is_string()) return json::SameName(*a.if_string(), *b.if_string());
  if (a.is_number() && b.is_number()) {
    Result<Decimal> da = InstanceDecimal(*a.if_number());
    Result<Decimal> db = InstanceDecimal(*b.if_number());
    if (!da || !db) return *a.if_number() == *b.if_number();
    return CompareDecimal(*da, *db) == 0;
  }
  if (a.kind() != b.kind()) return false;
  if (const json::Array* aa = a.if_array()) {
    const json::Array& bb = *b.if_array();
    if (aa->size() != bb.size()) return false;
    for (size_t i = 0; i < aa->size(); ++i) {
      if (!JsonEqual((*aa)[i], bb[i])) return false;
    }
    return true;
  }
  if (const json::Object* oa = a.if_object()) {
    const json::Object& ob = *b.if_object();
    if (oa->size() != ob.size()) return false;
    for (const json::Member& m : *oa) {
      const json::Value* other = b.Find(m.name);
      if (!other || !JsonEqual(m.value, *other)) return false;
    }
    return true;
  }
  return a == b;
}

// A text that two values share exactly when they are equal by JsonEqual: numbers in normal form,
// object members sorted by name.
void CanonicalKey(const json::Value& v, std::string& out) {
  switch (v.kind()) {
    case json::Kind::kNull: out += 'n'; return;
    case json::Kind::kBool: out += *v.if_bool() ? 't' : 'f'; return;
    case json::Kind::kNumber: {
      Result<Decimal> d = InstanceDecimal(*v.if_number());
      if (!d) {
        out += "N?";
        out += *v.if_number();
        out += ';';
        return;
      }
      out += d->negative ? "N-" : "N+";
      out += d->digits;
      out += 'e' + std::to_string(d->IsZero() ? 0 : d->exponent) + ';';
      return;
    }
    case json::Kind::kString:
      out += 'S' + std::to_string(v.if_string()->size()) + ':' + *v.if_string();
      return;
    case json::Kind::kArray:
      out += '[';
      for (const json::Value& e : *v.if_array()) CanonicalKey(e, out);
      out += ']';
      return;
    case json::Kind::kObject: {
      std::vector<const json::Member*> members;
      for (const json::Member& m : *v.if_object()) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
      out += '{';
      for (const json::Member* m : members) {
        out += std::to_string(m->name.size()) + ':' + m->name;
        CanonicalKey(m->value, out);
      }
      out += '}';
      return;
    }
  }
}

size_t CodePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}


// ---- compilation ----------------------------------------------------------------------------

class Compiler {
 public:
  Compiler(const SchemaLoader& loader, CompiledArena& arena) : loader_(loader), arena_(arena) {}

  // Compiles the node that uri (absolute, with an optional fragment) names.
  Result<int> CompileUri(const UriRef& uri) {
    const std::string doc_id = uri.WithoutFragment();
    const json::Value* doc = FindDoc(doc_id);
    if (!doc) {
      Result<json::Value> loaded = loader_(doc_id);
      if (!loaded) return Fail(loaded.error());
      arena_.loaded.push_back(std::move(*loaded));
      loaded_ids_[doc_id] = &arena_.loaded.back();
      doc = &arena_.loaded.back();
    }
    std::string pointer;
    if (uri.fragment && !uri.fragment->empty()) {
      std::optional<std::string> decoded = PercentDecode(*uri.fragment);
      if (!decoded || (*decoded)[0] != '/') {
        return Fail(Error::New(fmt::format("schema: unsupported fragment in {}", uri.Text())));
      }
      pointer = *decoded;
    }
    const json::Value* node = Resolve(*doc, pointer);
    if (!node) return Fail(Error::New(fmt::format("schema: {} does not resolve", uri.Text())));
    return CompileNode(*node, doc_id, pointer, pointer.empty());
  }

 private:
  const json::Value* FindDoc(const std::string& id) const {
    auto it = arena_.docs->find(id);
    if (it != arena_.docs->end()) return &it->second;
    auto lt = loaded_ids_.find(id);
    return lt == loaded_ids_.end() ? nullptr : lt->second;
  }

  static const json::Value* Resolve(const json::Value& doc, const std::string& pointer) {
    const json::Value* cur = &doc;
    if (pointer.empty()) return cur;
    size_t pos = 1;
    for (;;) {
      size_t end = pointer.find('/', pos);
      std::string token = pointer.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      std::string unescaped;
      for (size_t i = 0; i < token.size(); ++i) {
        if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
          unescaped.push_back(token[i + 1] == '0' ? '~' : '/');
          ++i;
        } else if (token[i] == '~') {
          return nullptr;
        } else {
          unescaped.push_back(token[i]);
        }
      }
      if (const json::Array* arr = cur->if_array()) {
        if (unescaped.empty() || unescaped.size() > 9 ||
            !std::all_of(unescaped.begin(), unescaped.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          return nullptr;
        }
        const size_t idx = std::stoul(unescaped);
        if (idx >= arr->size()) return nullptr;
        cur = &(*arr)[idx];
      } else {
        cur = cur->Find(unescaped);
        if (!cur) return nullptr;
      }
      if (end == std::string::npos) return cur;
      pos = end + 1;
    }
  }

  Error Bad(const std::string& where, std::string_view what) {
    return Error::New(fmt::format("schema: {} at {}", what, where));
  }

  Result<std::optional<uint64_t>> Count(const json::Value& v, const std::string& where,
                                        std::string_view kw) {
    // An integer by value, as "integer" means: 2, 2.0 and 2e0 are the same count. A count past
    // 2^64 - 1 acts as that bound, which no size reaches.
    const json::NumberView text = v.if_number();
    Result<Decimal> d = text ? ParseDecimal(*text) : Result<Decimal>(Fail(Error::New("number")));
    if (!d || d->negative || !ExactInteger(*d)) {
      return Fail(Bad(where, fmt::format("{} must be a non-negative integer", kw)));
    }
    if (d->IsZero()) return std::optional<uint64_t>(0);
    // An integer's exponent is not negative: its digits are the coefficient and then zeros.
    const int64_t width = static_cast<int64_t>(d->digits.size()) + d->exponent;
    uint64_t n = 0;
    for (int64_t i = 0; i < width; ++i) {
      const uint64_t digit = i < static_cast<int64_t>(d->digits.size()) ? static_cast<uint64_t>(d->digits[i] - '0') : 0;
      if (n > (UINT64_MAX - digit) / 10) return std::optional<uint64_t>(UINT64_MAX);
      n = n * 10 + digit;
    }
    return std::optional<uint64_t>(n);
  }

  Result<std::shared_ptr<const RE2>> Regex(const json::Value& v, const std::string& where) {
    const std::string* text = v.if_string();
    if (!text) return Fail(Bad(where, "pattern must be a string"));
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_shared<const RE2>(*text, options);
    if (!re->ok()) {
      return Fail(Bad(where, fmt::format("pattern {} does not compile: {}", *text, re->error())));
    }
    return re;
  }

  Result<int> Sub(const json::Value& v, const std::string& doc_id, const std::string& pointer) {
    return CompileNode(v, doc_id, pointer, false);
  }

  Result<std::vector<int>> SubList(const json::Value& v, const std::string& doc_id,
                                   const std::string& pointer, std::string_view kw) {
    const json::Array* arr = v.if_array();
    if (!arr || arr->empty()) return Fail(Bad(doc_id + "#" + pointer, fmt::format("{} must be a non-empty array", kw)));
    std::vector<int> out;
    for (size_t i = 0; i < arr->size(); ++i) {
      Result<int> n = Sub((*arr)[i], doc_id, pointer + "/" + std::to_string(i));
      if (!n) return Fail(n.error());
      out.push_back(*n);
    }
    return out;
  }

  Result<int> CompileNode(const json::Value& v, const std::string& doc_id, const std::string& pointer,
                          bool resource_root) {
    const std::string key = doc_id + "#" + pointer;
    if (auto it = done_.find(key); it != done_.end()) return it->second;
    const int index = static_cast<int>(arena_.nodes.size());
    arena_.nodes.emplace_back();
    arena_.nodes[index].location = key;
    done_[key] = index;
    if (const bool* b = v.if_bool()) {
      arena_.nodes[index].is_bool = true;
      arena_.nodes[index].bool_value = *b;
      return index;
    }
    const json::Object* obj = v.if_object();
    if (!obj) return Fail(Bad(key, "a schema must be an object or a boolean"));
    Node n;
    n.location = key;
    for (const json::Member& m : *obj) {
      const std::string& kw = m.name;
      const json::Value& val = m.value;
      const std::string at = pointer + "/" + json::EscapePointerToken(kw);
      auto sub = [&]() { return Sub(val, doc_id, at); };
      if (kw == "$schema") {
        if (!val.if_string() || *val.if_string() != kDialect) return Fail(Bad(key, "unsupported $schema"));
      } else if (kw == "$id") {
        if (!resource_root || !val.if_string() || *val.if_string() != doc_id) {
          return Fail(Bad(key, "$id must equal the resource id and stand at its root"));
        }
      } else if (kw == "$defs") {
        const json::Object* defs = val.if_object();
        if (!defs) return Fail(Bad(key, "$defs must be an object"));
        for (const json::Member& d : *defs) {
          if (Result<int> r = Sub(d.value, doc_id, at + "/" + json::EscapePointerToken(d.name)); !r) return Fail(r.error());
        }
      } else if (kw == "$comment" || kw == "title" || kw == "description" || kw == "contentEncoding" ||
                 kw == "contentMediaType") {
        if (!val.if_string()) return Fail(Bad(key, kw + " must be a string"));
      } else if (kw == "deprecated" || kw == "readOnly" || kw == "writeOnly") {
        if (!val.if_bool()) return Fail(Bad(key, kw + " must be a boolean"));
      } else if (kw == "examples") {
        if (!val.if_array()) return Fail(Bad(key, "examples must be an array"));
      } else if (kw == "default" || kw.rfind("x-kiv-", 0) == 0) {
        // annotations
      } else if (kw == "$ref") {
        const std::string* ref = val.if_string();
        if (!ref) return Fail(Bad(key, "$ref must be a string"));
        std::optional<UriRef> base = ParseUriRef(doc_id);
        std::optional<UriRef> parsed = ParseUriRef(*ref);
        std::optional<UriRef> target;
        if (base && parsed) target = ResolveUri(*base, *parsed);
        if (!target) return Fail(Bad(key, fmt::format("$ref {} is not a valid reference", *ref)));
        Result<int> r = CompileUri(*target);
        if (!r) return Fail(r.error());
        n.ref = *r;
        arena_.nodes[*r].ref_target = true;
      } else if (kw == "type") {
        auto bit = [](const std::string& t) -> uint8_t {
          if (t == "null") return kTNull;
          if (t == "boolean") return kTBool;
          if (t == "integer") return kTInteger;
          if (t == "number") return kTNumber;
          if (t == "string") return kTString;
          if (t == "array") return kTArray;
          if (t == "object") return kTObject;
          return 0;
        };
        if (const std::string* t = val.if_string()) {
          n.types = bit(*t);
          if (!n.types) return Fail(Bad(key, "unknown type " + *t));
        } else if (const json::Array* ts = val.if_array(); ts && !ts->empty()) {
          for (const json::Value& t : *ts) {
            const uint8_t b = t.if_string() ? bit(*t.if_string()) : 0;
            if (!b || (n.types & b)) return Fail(Bad(key, "invalid type list"));
            n.types |= b;
          }
        } else {
          return Fail(Bad(key, "type must be a string or a list"));
        }
      } else if (kw == "enum") {
        // An empty list is allowed and admits nothing.
        if (!val.if_array()) return Fail(Bad(key, "enum must be an array"));
        n.enum_values = &val;
      } else if (kw == "const") {
        n.const_value = &val;
      } else if (kw == "properties") {
        const json::Object* props = val.if_object();
        if (!props) return Fail(Bad(key, "properties must be an object"));
        for (const json::Member& p : *props) {
          Result<int> r = Sub(p.value, doc_id, at + "/" + json::EscapePointerToken(p.name));
          if (!r) return Fail(r.error());
          n.properties.emplace_back(p.name, *r);
        }
      } else if (kw == "required" || kw == "dependentRequired") {
        auto names = [&](const json::Value& list, std::vector<std::string>& out) -> bool {
          const json::Array* arr = list.if_array();
          if (!arr) return false;
          for (const json::Value& s : *arr) {
            if (!s.if_string() || std::find(out.begin(), out.end(), *s.if_string()) != out.end()) return false;
            out.push_back(*s.if_string());
          }
          return true;
        };
        if (kw == "required") {
          if (!names(val, n.required)) return Fail(Bad(key, "required must be a list of unique strings"));
        } else {
          const json::Object* deps = val.if_object();
          if (!deps) return Fail(Bad(key, "dependentRequired must be an object"));
          for (const json::Member& d : *deps) {
            std::vector<std::string> list;
            if (!names(d.value, list)) return Fail(Bad(key, "dependentRequired lists must hold unique strings"));
            n.dependent_required.emplace_back(d.name, std::move(list));
          }
        }
      } else if (kw == "additionalProperties") {
        Result<int> r = sub();
        if (!r) return Fail(r.error());
        n.additional = *r;
      } else if (kw == "patternProperties") {
        const json::Object* pats = val.if_object();
        if (!pats) return Fail(Bad(key, "patternProperties must be an object"));
        for (const json::Member& p : *pats) {
          Result<std::shared_ptr<const RE2>> re = Regex(json::Value(p.name), key);
          if (!re) return Fail(re.error());
          Result<int> r = Sub(p.value, doc_id, at + "/" + json::EscapePointerToken(p.name));
          if (!r) return Fail(r.error());
          n.pattern_properties.emplace_back(*re, *r);
        }
      } else if (kw == "propertyNames") {
        Result<int> r = sub();
        if (!r) return Fail(r.error());
        n.property_names = *r;
      } else if (kw == "minProperties" || kw == "maxProperties" || kw == "minItems" || kw == "maxItems" ||
                 kw == "minLength" || kw == "maxLength" || kw == "minContains" || kw == "maxContains") {
        Result<std::optional<uint64_t>> c = Count(val, key, kw);
        if (!c) return Fail(c.error());
        if (kw == "minProperties") n.min_properties = *c;
        if (kw == "maxProperties") n.max_properties = *c;
        if (kw == "minItems") n.min_items = *c;
        if (kw == "maxItems") n.max_items = *c;
        if (kw == "minLength") n.min_length = *c;
        if (kw == "maxLength") n.max_length = *c;
        if (kw == "minContains") n.min_contains = *c;
        if (kw == "maxContains") n.max_contains = *c;
      } else if (kw == "items" || kw == "contains" || kw == "not" || kw == "if" || kw == "then" || kw == "else") {
        Result<int> r = sub();
        if (!r) return Fail(r.error());
        if (kw == "items") n.items = *r;
        if (kw == "contains") n.contains = *r;
        if (kw == "not") n.not_ = *r;
        if (kw == "if") n.if_ = *r;
        if (kw == "then") n.then_ = *r;
        if (kw == "else") n.else_ = *r;
      } else if (kw == "prefixItems" || kw == "allOf" || kw == "anyOf" || kw == "oneOf") {
        Result<std::vector<int>> r = SubList(val, doc_id, at, kw);
        if (!r) return Fail(r.error());
        if (kw == "prefixItems") n.prefix_items = std::move(*r);
        if (kw == "allOf") n.all_of = std::move(*r);
        if (kw == "anyOf") n.any_of = std::move(*r);
        if (kw == "oneOf") n.one_of = std::move(*r);
      } else if (kw == "uniqueItems") {
        if (!val.if_bool()) return Fail(Bad(key, "uniqueItems must be a boolean"));
        n.unique_items = *val.if_bool();
      } else if (kw == "pattern") {
        Result<std::shared_ptr<const RE2>> re = Regex(val, key);
        if (!re) return Fail(re.error());
        n.pattern = *re;
      } else if (kw == "format") {
        const std::string* f = val.if_string();
        n.format = f ? FormatByName(*f) : Format::kNone;
        if (n.format == Format::kNone) return Fail(Bad(key, "unsupported format"));
      } else if (kw == "minimum" || kw == "maximum" || kw == "exclusiveMinimum" || kw == "exclusiveMaximum" ||
                 kw == "multipleOf") {
        const json::NumberView text = val.if_number();
        Result<Decimal> d = text ? ParseDecimal(*text) : Result<Decimal>(Fail(Error::New("number")));
        if (!d) return Fail(Bad(key, kw + " must be a number"));
        if (kw == "minimum") n.minimum = *d;
        if (kw == "maximum") n.maximum = *d;
        if (kw == "exclusiveMinimum") n.exclusive_minimum = *d;
        if (kw == "exclusiveMaximum") n.exclusive_maximum = *d;
        if (kw == "multipleOf") {
          if (d->negative || d->IsZero()) return Fail(Bad(key, "multipleOf must be positive"));
          n.multiple_of = *d;
        }
      } else {
        return Fail(Bad(key, fmt::format("unsupported keyword \"{}\"", kw)));
      }
    }
    n.applicators = !n.all_of.empty() || !n.any_of.empty() || !n.one_of.empty() || n.not_ >= 0 || n.if_ >= 0;
    n.number_checks = n.minimum || n.maximum || n.exclusive_minimum || n.exclusive_maximum || n.multiple_of;
    n.string_checks = n.min_length || n.max_length || n.pattern || n.format != Format::kNone;
    n.unique_properties = true;
    for (size_t i = 0; i < n.properties.size() && n.unique_properties; ++i) {
      for (size_t j = 0; j < i; ++j) {
        if (n.properties[i].first == n.properties[j].first) n.unique_properties = false;
      }
    }
    arena_.nodes[index] = std::move(n);
    return index;
  }

  const SchemaLoader& loader_;
  CompiledArena& arena_;
  std::unordered_map<std::string, int> done_;
  std::unordered_map<std::string, const json::Value*> loaded_ids_;
};

// ---- validation -----------------------------------------------------------------------------

struct PathLink {
  const PathLink* parent;
  std::string_view token;
  size_t index;
  bool is_index;
};

std::string PathText(const PathLink* link) {
  std::vector<const PathLink*> chain;
  for (; link; link = link->parent) chain.push_back(link);
  std::string out;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back('/');
    out += (*it)->is_index ? std::to_string((*it)->index) : json::EscapePointerToken((*it)->token);
  }
  return out;
}

// The verdicts of referenced schemas by schema and value, in one open-addressed table (the
// thousands of values of a document make as many entries, and a map node for each was a good
// part of the check). The first verdict put for a pair stays.
class VerdictMemo {
 public:
  // The verdict (1 or 0), or -1 when none is kept.
  int Find(int index, const json::Value* value) const {
    if (slots_.empty()) return -1;
    for (size_t i = Hash(index, value) & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.value == nullptr) return -1;
      if (s.value == value && s.index == index) return s.ok ? 1 : 0;
    }
  }
  void Put(int index, const json::Value* value, bool ok) {
    if ((used_ + 1) * 2 > slots_.size()) Grow();
    for (size_t i = Hash(index, value) & mask_;; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (s.value == value && s.index == index) return;
      if (s.value != nullptr) continue;
      s = Slot{value, index, ok};
      ++used_;
      return;
    }
  }

 private:
  struct Slot {
    const json::Value* value = nullptr;
    int index = 0;
    bool ok = false;
  };
  static size_t Hash(int index, const json::Value* value) {
    uint64_t h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(value)) ^ (static_cast<uint64_t>(index) << 48);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
  void Grow() {
    // Most documents put a few dozen verdicts, so the table starts small: clearing a large one
    // for every document cost more than the verdicts saved in a command's check.
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    mask_ = slots_.size() - 1;
    used_ = 0;
    for (const Slot& s : old) {
      if (s.value != nullptr) Put(s.index, s.value, s.ok);
    }
  }
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t used_ = 0;
};

class Evaluator {
 public:
  explicit Evaluator(const CompiledArena& arena) : arena_(arena) {}

  bool Valid(int index, const json::Value& v, const PathLink* path) {
    const Node& node = arena_.nodes[index];
    // A value met again by the same referenced schema (other branches of oneOf or anyOf over
    // recursive definitions) gets the verdict it had, so evaluation stays linear in the document
    // instead of doubling per level.
    if (node.ref_target) {
      if (const int seen = memo_.Find(index, &v); seen >= 0) {
        return seen ? true : Record(path, node, "refused (as before)");
      }
    }
    if (++depth_ > kMaxEvaluationDepth) {
      --depth_;
      return Record(path, node, "schema recursion too deep");
    }
    const bool ok = Eval(node, v, path);
    --depth_;
    if (node.ref_target) memo_.Put(index, &v, ok);
    return ok;
  }

  std::string cause, cause_location, cause_keyword;
  bool has_cause = false;

 private:
  // Keeps the first failure as the cause. Inside a quiet sub-check nothing is kept (its cause
  // would be dropped when it returns), so no text is built there.
  bool Record(const PathLink* path, const Node& n, std::string_view what, std::string_view name = {}) {
    if (!has_cause && quiet_ == 0) {
      has_cause = true;
      cause = std::string(what);
      cause += name;
      cause_location = PathText(path);
      cause_keyword = n.location;
    }
    return false;
  }

  // Runs a sub-check whose failure must not leave a recorded cause behind (branches of anyOf,
  // oneOf, not, if).
  bool Quiet(int index, const json::Value& v, const PathLink* path) {
    ++quiet_;
    const bool ok = Valid(index, v, path);
    --quiet_;
    return ok;
  }

  bool Eval(const Node& n, const json::Value& v, const PathLink* path) {
    if (n.is_bool) return n.bool_value ? true : Record(path, n, "false schema");
    if (n.ref >= 0 && !Valid(n.ref, v, path)) return false;
    // A number's value, parsed once for the type and the bounds.
    // A number's value, read once for the type and the bounds into the evaluator's own decimal:
    // between the two no other evaluation runs.
    int parsed = 0;  // 1 when read, -1 when it cannot be read
    auto number = [&]() -> const Decimal* {
      if (!parsed) parsed = ParseDecimalInto(*v.if_number(), decimal_, kInstanceExponentLimit) ? 1 : -1;
      return parsed > 0 ? &decimal_ : nullptr;
    };
    if (n.types && !TypeOk(n.types, v, number)) return Record(path, n, "type");
    if (n.const_value && !JsonEqual(*n.const_value, v)) return Record(path, n, "const");
    if (n.enum_values) {
      const json::Array& options = *n.enum_values->if_array();
      if (std::none_of(options.begin(), options.end(), [&](const json::Value& o) { return JsonEqual(o, v); })) {
        return Record(path, n, "enum");
      }
    }
    if (v.is_number() && !NumberOk(n, number, path)) return false;
    if (const std::string* s = v.if_string(); s && !StringOk(n, *s, path)) return false;
    if (const json::Array* a = v.if_array(); a && !ArrayOk(n, *a, path)) return false;
    if (const json::Object* o = v.if_object(); o && !ObjectOk(n, v, *o, path)) return false;
    if (!n.applicators) return true;
    for (int s : n.all_of) {
      if (!Valid(s, v, path)) return false;
    }
    if (!n.any_of.empty() &&
        std::none_of(n.any_of.begin(), n.any_of.end(), [&](int s) { return Quiet(s, v, path); })) {
      return Record(path, n, "anyOf");
    }
    if (!n.one_of.empty()) {
      // The member every branch fixes: a branch fixing it to another value fails on it.
      const json::Value* key = n.one_of_key.empty() ? nullptr : v.Find(n.one_of_key);
      int matches = 0;
      if (key) {
        // The constants are texts, which equal only a text of the same characters.
        const std::string* text = key->if_string();
        if (auto it = text ? n.one_of_by_text.find(*text) : n.one_of_by_text.end(); it != n.one_of_by_text.end()) {
          for (uint32_t i : it->second) {
            if (Quiet(n.one_of[i], v, path) && ++matches > 1) break;
          }
        }
      } else {
        for (size_t i = 0; i < n.one_of.size(); ++i) {
          if (Quiet(n.one_of[i], v, path) && ++matches > 1) break;
        }
      }
      if (matches != 1) return Record(path, n, matches == 0 ? "oneOf: no branch" : "oneOf: several branches");
    }
    if (n.not_ >= 0 && Quiet(n.not_, v, path)) return Record(path, n, "not");
    if (n.if_ >= 0) {
      if (Quiet(n.if_, v, path)) {
        if (n.then_ >= 0 && !Valid(n.then_, v, path)) return false;
      } else if (n.else_ >= 0 && !Valid(n.else_, v, path)) {
        return false;
      }
    }
    return true;
  }

  template <class Number>
  static bool TypeOk(uint8_t types, const json::Value& v, Number& number) {
    switch (v.kind()) {
      case json::Kind::kNull: return types & kTNull;
      case json::Kind::kBool: return types & kTBool;
      case json::Kind::kString: return types & kTString;
      case json::Kind::kArray: return types & kTArray;
      case json::Kind::kObject: return types & kTObject;
      case json::Kind::kNumber: {
        if (types & kTNumber) return true;
        if (!(types & kTInteger)) return false;
        const Decimal* d = number();
        return d && ExactInteger(*d);
      }
    }
    return false;
  }

  template <class Number>
  bool NumberOk(const Node& n, Number& number, const PathLink* path) {
    if (!n.number_checks) return true;
    const Decimal* d = number();
    if (!d) return Record(path, n, "number out of range");
    if (n.minimum && CompareDecimal(*d, *n.minimum) < 0) return Record(path, n, "minimum");
    if (n.maximum && CompareDecimal(*d, *n.maximum) > 0) return Record(path, n, "maximum");
    if (n.exclusive_minimum && CompareDecimal(*d, *n.exclusive_minimum) <= 0) return Record(path, n, "exclusiveMinimum");
    if (n.exclusive_maximum && CompareDecimal(*d, *n.exclusive_maximum) >= 0) return Record(path, n, "exclusiveMaximum");
    if (n.multiple_of && !ExactMultiple(*d, *n.multiple_of)) return Record(path, n, "multipleOf");
    return true;
  }

  bool StringOk(const Node& n, const std::string& s, const PathLink* path) {
    if (!n.string_checks) return true;
    if (n.min_length || n.max_length) {
      const size_t len = CodePoints(s);
      if (n.min_length && len < *n.min_length) return Record(path, n, "minLength");
      if (n.max_length && len > *n.max_length) return Record(path, n, "maxLength");
    }
    if (n.pattern && !RE2::PartialMatch(s, *n.pattern)) return Record(path, n, "pattern");
    if (n.format != Format::kNone && !CheckFormat(n.format, s)) return Record(path, n, "format");
    return true;
  }

  bool ArrayOk(const Node& n, const json::Array& a, const PathLink* path) {
    if (n.min_items && a.size() < *n.min_items) return Record(path, n, "minItems");
    if (n.max_items && a.size() > *n.max_items) return Record(path, n, "maxItems");
    if (n.unique_items) {
      // One pass with canonical keys, so a long hostile array costs its length, not its square.
      std::unordered_set<std::string> seen;
      for (const json::Value& e : a) {
        std::string key;
        CanonicalKey(e, key);
        if (!seen.insert(std::move(key)).second) return Record(path, n, "uniqueItems");
      }
    }
    for (size_t i = 0; i < a.size(); ++i) {
      const int schema = i < n.prefix_items.size() ? n.prefix_items[i] : n.items;
      if (schema < 0) continue;
      if (i + kAhead < a.size()) json::PrefetchChildren(a[i + kAhead]);
      const PathLink link{path, {}, i, true};
      if (!Valid(schema, a[i], &link)) return false;
    }
    if (n.contains >= 0) {
      uint64_t count = 0;
      for (size_t i = 0; i < a.size(); ++i) {
        const PathLink link{path, {}, i, true};
        if (Quiet(n.contains, a[i], &link)) ++count;
      }
      const uint64_t min = n.min_contains.value_or(1);
      if (count < min) return Record(path, n, "contains");
      if (n.max_contains && count > *n.max_contains) return Record(path, n, "maxContains");
    }
    return true;
  }

  bool ObjectOk(const Node& n, const json::Value& v, const json::Object& o, const PathLink* path) {
    if (n.min_properties && o.size() < *n.min_properties) return Record(path, n, "minProperties");
    if (n.max_properties && o.size() > *n.max_properties) return Record(path, n, "maxProperties");
    // Members tend to come in the order the names are required in: each name is looked for at
    // the member after the last one found before the whole object is searched.
    size_t next = 0;
    for (const std::string& r : n.required) {
      if (next < o.size() && json::SameName(o[next].name, r)) {
        ++next;
        continue;
      }
      size_t at = 0;
      while (at < o.size() && !json::SameName(o[at].name, r)) ++at;
      if (at == o.size()) return Record(path, n, "required: ", r);
      next = at + 1;
    }
    for (const auto& [name, deps] : n.dependent_required) {
      if (!v.Find(name)) continue;
      for (const std::string& d : deps) {
        if (!v.Find(d)) return Record(path, n, "dependentRequired: ", d);
      }
    }
    size_t after = 0;  // the property after the one found last
    for (const json::Member& m : o) {
      const PathLink link{path, m.name, 0, false};
      if (n.property_names >= 0 && !Valid(n.property_names, NameValue(m.name), path)) return false;
      bool matched = false;
      if (n.unique_properties) {
        // At most one property has the name. Members tend to come in the order of the
        // properties, so the search starts after the property found last.
        const size_t count = n.properties.size();
        for (size_t k = 0, i = after < count ? after : 0; k < count; ++k, i = i + 1 == count ? 0 : i + 1) {
          if (!json::SameName(n.properties[i].first, m.name)) continue;
          matched = true;
          after = i + 1;
          if (!Valid(n.properties[i].second, m.value, &link)) return false;
          break;
        }
      } else {
        for (const auto& [name, schema] : n.properties) {
          if (!json::SameName(name, m.name)) continue;
          matched = true;
          if (!Valid(schema, m.value, &link)) return false;
        }
      }
      for (const auto& [re, schema] : n.pattern_properties) {
        if (!RE2::PartialMatch(m.name, *re)) continue;
        matched = true;
        if (!Valid(schema, m.value, &link)) return false;
      }
      if (!matched && n.additional >= 0 && !Valid(n.additional, m.value, &link)) return false;
    }
    return true;
  }

  // A member name as a value of its own. Verdicts are remembered by value address, so each name
  // of the instance gets one value that lives as long as the evaluation: a temporary would be
  // built at a reused address and inherit the verdict of the name judged there before it.
  const json::Value& NameValue(const std::string& name) {
    auto it = names_.find(&name);
    if (it == names_.end()) it = names_.emplace(&name, json::Value(name)).first;
    return it->second;
  }

  const CompiledArena& arena_;
  int depth_ = 0;
  int quiet_ = 0;    // how many quiet sub-checks are running
  Decimal decimal_;  // the number read last
  VerdictMemo memo_;
  // Keyed by the name inside the instance; elements keep their addresses as the map grows.
  std::unordered_map<const std::string*, json::Value> names_;
};

}  // namespace

CompiledSchema::CompiledSchema(std::shared_ptr<const CompiledArena> arena, int root)
    : arena_(std::move(arena)), root_(root) {}

bool CompiledSchema::Validate(const json::Value& value, ValidationError* error) const {
  Evaluator eval(*arena_);
  if (eval.Valid(root_, value, nullptr)) return true;
  if (error) {
    error->instance_location.clear();
    error->cause = eval.cause;
    error->cause_instance_location = eval.cause_location;
    error->cause_keyword_location = eval.cause_keyword;
  }
  return false;
}

SchemaCompiler::SchemaCompiler(SchemaLoader loader)
    : loader_(std::move(loader)),
      docs_(std::make_shared<std::map<std::string, json::Value, std::less<>>>()) {}

Status SchemaCompiler::AddResource(std::string_view id, json::Value document) {
  std::optional<UriRef> uri = ParseUriRef(id);
  if (!uri || !uri->scheme || uri->fragment || uri->Text() != id) {
    return Fail(Error::New(fmt::format("schema: resource id {} is not an absolute URI", id)));
  }
  if (docs_->count(id)) return Fail(Error::New(fmt::format("schema: resource {} already added", id)));
  if (docs_.use_count() > 1) {
    docs_ = std::make_shared<std::map<std::string, json::Value, std::less<>>>(*docs_);
  }
  docs_->emplace(std::string(id), std::move(document));
  return Ok();
}

bool SchemaCompiler::HasResource(std::string_view id) const { return docs_->count(id) > 0; }

Result<std::shared_ptr<const CompiledSchema>> SchemaCompiler::Compile(std::string_view id) const {
  std::optional<UriRef> uri = ParseUriRef(id);
  if (!uri || !uri->scheme) return Fail(Error::New(fmt::format("schema: {} is not an absolute URI", id)));
  auto arena = std::make_shared<CompiledArena>();
  arena->docs = docs_;
  Compiler compiler(loader_, *arena);
  Result<int> root = compiler.CompileUri(*uri);
  if (!root) return Fail(root.error());
  IndexOneOfBranches(arena->nodes);
  for (Node& n : arena->nodes) {
    if (n.ref_target && JudgesTheValueAlone(n)) n.ref_target = false;
  }
  return std::make_shared<const CompiledSchema>(std::move(arena), *root);
}

}  // namespace kiv::contract::validation
