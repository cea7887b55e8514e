#include "contract/boundary/numeric_policy.h"

#include <algorithm>
#include <functional>
#include <mutex>

#include "base/json/json.h"
#include "base/json/pointer.h"
#include "contract/boundary/pointer.h"

namespace kiv::contract::boundary {

using validation::CompareDecimal;
using validation::Decimal;
using validation::ParseDecimal;

// The patterns of one entry as a tree of segments; "*" is its own branch.
struct NumericPolicy::PatternNode {
  std::map<std::string, std::unique_ptr<PatternNode>, std::less<>> literal;
  std::unique_ptr<PatternNode> star;
  std::vector<const NumericPolicyRow*> rows;  // rows whose pattern ends here, in file order
};

struct NumericPolicy::Entry {
  std::vector<size_t> at;  // the entry's rows in the table (or in rows_), in file order
  std::vector<NumericPolicyRow> own;  // a table's rows, built with the entry
  std::unique_ptr<PatternNode> root = std::make_unique<PatternNode>();
  std::once_flag built;
};

NumericPolicy::NumericPolicy() = default;
NumericPolicy::~NumericPolicy() = default;
NumericPolicy::NumericPolicy(NumericPolicy&&) noexcept = default;
NumericPolicy& NumericPolicy::operator=(NumericPolicy&&) noexcept = default;

namespace {

// Row i of a table as Decode gives it from the table's policy file.
void RowFromTable(const PolicyTable& table, size_t i, NumericPolicyRow& row) {
  auto selector = [&](size_t at) {
    const PolicyTableSelector& s = table.selectors[at];
    const char* text = table.Text(s.text);
    NumericSelector out{table.Text(s.pointer), json::Value()};
    switch (s.kind) {
      case 1: out.Const = json::Value(std::string_view(text) == "true"); break;
      case 2: out.Const = json::Value::CheckedNumberText(text); break;
      case 3: out.Const = json::Value(std::string(text)); break;
      default: break;
    }
    return out;
  };
  auto bound = [&table](uint32_t at) -> std::optional<Decimal> {
    const char* text = table.Text(at);
    if (!text) return std::nullopt;
    kiv::Result<Decimal> d = ParseDecimal(text);
    if (!d) return std::nullopt;
    return *d;
  };
  const PolicyTableRow& t = table.rows[i];
  row.EntryURI = table.Text(t.entry_uri);
  row.Pattern = table.Text(t.pattern);
  row.Kind = table.Text(t.kind);
  row.Minimum = bound(t.minimum);
  row.Maximum = bound(t.maximum);
  row.ExclusiveMinimum = bound(t.exclusive_minimum);
  row.ExclusiveMaximum = bound(t.exclusive_maximum);
  row.MultipleOf = bound(t.multiple_of);
  row.Const = bound(t.const_value);
  row.has_allowed = t.has_allowed;
  for (uint32_t a = 0; a < t.allowed_count; ++a) {
    if (std::optional<Decimal> d = bound(table.allowed[t.allowed_begin + a])) row.Allowed.push_back(*d);
  }
  row.CanonicalUnsignedInteger = t.canonical_unsigned_integer;
  if (t.union_selector >= 0) row.Selector = selector(static_cast<size_t>(t.union_selector));
  row.has_required_selectors_text = t.has_required_selectors;
  row.RequiredSelectors.reserve(t.required_count);
  for (uint32_t s = 0; s < t.required_count; ++s) row.RequiredSelectors.push_back(selector(t.required_begin + s));
}

}  // namespace

// Files the rows under their entry URIs; Build makes each entry's rows (from the table) and tree.
void NumericPolicy::Group() {
  by_entry_.clear();
  const size_t count = table_ ? table_->row_count : rows_.size();
  Entry* last = nullptr;
  std::string_view last_uri;
  for (size_t i = 0; i < count; ++i) {
    const std::string_view uri = table_ ? std::string_view(table_->Text(table_->rows[i].entry_uri)) : rows_[i].EntryURI;
    if (!last || uri != last_uri) {
      auto it = by_entry_.find(uri);
      if (it == by_entry_.end()) it = by_entry_.emplace(std::string(uri), std::make_unique<Entry>()).first;
      last = it->second.get();
      last_uri = uri;
    }
    last->at.push_back(i);
  }
}

void NumericPolicy::Build(Entry& e) const {
  std::call_once(e.built, [&] {
    if (table_) {
      e.own.resize(e.at.size());
      for (size_t k = 0; k < e.at.size(); ++k) RowFromTable(*table_, e.at[k], e.own[k]);
    }
    for (size_t k = 0; k < e.at.size(); ++k) {
      const NumericPolicyRow* row = table_ ? &e.own[k] : &rows_[e.at[k]];
      PatternNode* node = e.root.get();
      for (std::string_view seg : SplitPointer(row->Pattern)) {
        std::unique_ptr<PatternNode>* next;
        if (seg == "*") {
          next = &node->star;
        } else {
          auto it = node->literal.find(seg);
          if (it == node->literal.end()) it = node->literal.emplace(std::string(seg), nullptr).first;
          next = &it->second;
        }
        if (!*next) *next = std::make_unique<PatternNode>();
        node = next->get();
      }
      node->rows.push_back(row);
    }
  });
}

const NumericPolicy::Entry* NumericPolicy::Built(std::string_view entry) const {
  auto it = by_entry_.find(entry);
  if (it == by_entry_.end()) return nullptr;
  Build(*it->second);
  return it->second.get();
}

const std::vector<NumericPolicyRow>& NumericPolicy::Rows() const {
  if (table_) {
    std::call_once(*flat_once_, [&] {
      rows_.resize(table_->row_count);
      for (size_t i = 0; i < rows_.size(); ++i) RowFromTable(*table_, i, rows_[i]);
    });
  }
  return rows_;
}

void NumericPolicy::BeginMatch(std::string_view entry, MatchState& out) const {
  out.clear();
  if (const Entry* e = Built(entry)) out.push_back(e->root.get());
}

void NumericPolicy::StepMatch(const MatchState& from, std::string_view segment, MatchState& out) {
  out.clear();
  for (const PatternNode* n : from) {
    if (n->literal.empty()) {
      // nothing to look up
    } else if (auto it = n->literal.find(segment); it != n->literal.end()) {
      out.push_back(it->second.get());
    }
    if (n->star) out.push_back(n->star.get());
  }
}

bool NumericPolicy::NamesSegments(const MatchState& state) {
  for (const PatternNode* n : state) {
    if (!n->literal.empty()) return true;
  }
  return false;
}

void NumericPolicy::NamedSegments(const MatchState& state, std::vector<std::string_view>& out) {
  out.clear();
  for (const PatternNode* n : state) {
    for (const auto& [name, next] : n->literal) out.emplace_back(name);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

void NumericPolicy::StepUnnamed(const MatchState& from, MatchState& out) {
  out.clear();
  for (const PatternNode* n : from) {
    if (n->star) out.push_back(n->star.get());
  }
}

void NumericPolicy::MatchedRows(const MatchState& state, std::vector<const NumericPolicyRow*>& out) const {
  out.clear();
  for (const PatternNode* n : state) {
    out.insert(out.end(), n->rows.begin(), n->rows.end());
  }
  // Each row ends in one node only, and one entry's rows lie in one vector in file order, so
  // sorting by address gives file order without repeats.
  if (state.size() > 1) std::sort(out.begin(), out.end());
}

NumericPolicy NumericPolicy::FromRows(std::vector<NumericPolicyRow> rows) {
  NumericPolicy p;
  p.rows_ = std::move(rows);
  p.Group();
  for (const auto& named : p.by_entry_) p.Build(*named.second);
  return p;
}

namespace {

Error Failure(std::string_view text) { return Error::New(std::string(text)); }

std::optional<Decimal> RawBound(const json::Value* v) {
  if (!v) return std::nullopt;
  std::string_view text;
  if (const json::NumberView n = v->if_number()) {
    text = *n;
  } else if (const std::string* s = v->if_string()) {
    text = *s;
  } else {
    return std::nullopt;
  }
  kiv::Result<Decimal> d = ParseDecimal(text);
  if (!d) return std::nullopt;
  return *d;
}

bool ValidSelectorPointer(const std::string& p) {
  if (p.empty()) return true;
  if (p[0] != '/') return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '~' && (i + 1 >= p.size() || (p[i + 1] != '0' && p[i + 1] != '1'))) return false;
  }
  return true;
}

kiv::Result<NumericSelector> DecodeSelector(const json::Value& v, bool required) {
  const json::Object* obj = v.if_object();
  if (required && (!obj || obj->size() != 2)) {
    return Fail(Failure("required selector must contain exactly two members"));
  }
  const json::Value* pointer = v.Find("instancePointer");
  const json::Value* value = v.Find("const");
  if (!obj || !pointer || !pointer->if_string() || !value || !ValidSelectorPointer(*pointer->if_string())) {
    return Fail(Failure(required ? "required selector fields or pointer are invalid" : "invalid unionSelector"));
  }
  if (value->is_array() || value->is_object()) {
    return Fail(Failure(required ? "required selector const must be primitive" : "invalid unionSelector"));
  }
  return NumericSelector{*pointer->if_string(), *value};
}

}  // namespace

kiv::Result<NumericPolicy> NumericPolicy::Decode(std::string_view file) {
  kiv::Result<json::Value> doc = json::DecodeStrict(
      file, json::Limits(std::size_t{256} << 20, 64,
                         {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1}));
  if (!doc) {
    if (Is(doc.error(), json::ErrTrailingData())) return Fail(Failure("trailing numeric policy data"));
    return Fail(doc.error());
  }
  std::vector<NumericPolicyRow> rows;
  const json::Value* list = doc->Find("rows");
  if (list && !list->is_null()) {
    if (!list->if_array()) return Fail(Failure("numeric policy rows must be an array"));
    for (const json::Value& r : *list->if_array()) {
      if (!r.is_object()) return Fail(Failure("numeric policy row must be an object"));
      NumericPolicyRow row;
      auto text = [&](std::string_view name) {
        const json::Value* v = r.Find(name);
        return v && v->if_string() ? *v->if_string() : std::string();
      };
      row.EntryURI = text("entryUri");
      row.Pattern = text("instancePointerPattern");
      row.Kind = text("numericKind");
      row.Minimum = RawBound(r.Find("minimum"));
      row.Maximum = RawBound(r.Find("maximum"));
      row.ExclusiveMinimum = RawBound(r.Find("exclusiveMinimum"));
      row.ExclusiveMaximum = RawBound(r.Find("exclusiveMaximum"));
      row.MultipleOf = RawBound(r.Find("multipleOf"));
      row.Const = RawBound(r.Find("const"));
      if (const json::Value* allowed = r.Find("allowedNumericValues"); allowed && allowed->if_array()) {
        row.has_allowed = !allowed->if_array()->empty();
        for (const json::Value& a : *allowed->if_array()) {
          if (std::optional<Decimal> d = RawBound(&a)) row.Allowed.push_back(*d);
        }
      }
      if (const json::Value* c = r.Find("canonicalUnsignedInteger"); c && c->if_bool()) {
        row.CanonicalUnsignedInteger = *c->if_bool();
      }
      if (const json::Value* sel = r.Find("unionSelector"); sel && !sel->is_null()) {
        kiv::Result<NumericSelector> s = DecodeSelector(*sel, false);
        if (!s) return Fail(s.error());
        row.Selector = std::move(*s);
      }
      if (const json::Value* req = r.Find("requiredSelectors"); req && !req->is_null()) {
        row.has_required_selectors_text = true;
        const json::Array* arr = req->if_array();
        if (!arr || arr->empty()) return Fail(Failure("requiredSelectors must be a nonempty array"));
        for (const json::Value& s : *arr) {
          kiv::Result<NumericSelector> sel = DecodeSelector(s, true);
          if (!sel) return Fail(sel.error());
          row.RequiredSelectors.push_back(std::move(*sel));
        }
      }
      rows.push_back(std::move(row));
    }
  }
  return FromRows(std::move(rows));
}

NumericPolicy NumericPolicy::FromTable(const PolicyTable& table) {
  NumericPolicy p;
  p.table_ = &table;
  p.flat_once_ = std::make_unique<std::once_flag>();
  p.Group();
  return p;
}

bool RowAccepts(const Decimal& value, std::string_view lexeme, const NumericPolicyRow& row) {
  if (row.CanonicalUnsignedInteger) {
    // Digits without a leading zero; zero itself is the one digit "0", left to the row's bounds
    // (a revision counter starts at 0).
    if (lexeme.empty() || lexeme[0] < '0' || lexeme[0] > '9' || (lexeme[0] == '0' && lexeme.size() > 1)) return false;
    for (char c : lexeme) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (json::SameName(row.Kind, "integer") && !validation::ExactInteger(value)) return false;
  if (row.Minimum && CompareDecimal(value, *row.Minimum) < 0) return false;
  if (row.Maximum && CompareDecimal(value, *row.Maximum) > 0) return false;
  if (row.ExclusiveMinimum && CompareDecimal(value, *row.ExclusiveMinimum) <= 0) return false;
  if (row.ExclusiveMaximum && CompareDecimal(value, *row.ExclusiveMaximum) >= 0) return false;
  if (row.Const && CompareDecimal(value, *row.Const) != 0) return false;
  if (row.has_allowed && std::none_of(row.Allowed.begin(), row.Allowed.end(), [&](const Decimal& a) {
        return CompareDecimal(value, a) == 0;
      })) {
    return false;
  }
  if (row.MultipleOf && !validation::ExactMultiple(value, *row.MultipleOf)) return false;
  return true;
}

namespace {

// Walks the "/"-separated segments of a pointer in place.
class Segments {
 public:
  explicit Segments(std::string_view p) : p_(p) {}
  // The next segment, or false past the end.
  bool Next(std::string_view& seg) {
    if (pos_ == std::string_view::npos) return false;
    const size_t end = p_.find('/', pos_);
    seg = p_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
    pos_ = end == std::string_view::npos ? std::string_view::npos : end + 1;
    return true;
  }

 private:
  std::string_view p_;
  size_t pos_ = 0;
};

}  // namespace

std::string ConcreteSelector(std::string_view selector, std::string_view pattern,
                             std::string_view pointer) {
  Segments sel(selector), pat(pattern), ptr(pointer);
  std::string out;
  out.reserve(selector.size() + 16);
  std::string_view s, a, b;
  bool first = true, has_pat = true, has_ptr = true;
  while (sel.Next(s)) {
    has_pat = has_pat && pat.Next(a);
    has_ptr = has_ptr && ptr.Next(b);
    if (!first) out.push_back('/');
    first = false;
    out.append(s == "*" && has_pat && a == "*" && has_ptr ? b : s);
  }
  return out;
}

namespace {

// One step of a lookup: into an object by the token's unescaped name (or by name, where the
// member name is at hand), into an array by a decimal index within range; null otherwise.
const json::Value* Step(const json::Value& cur, std::string_view token, const std::string* name) {
  if (const json::Array* arr = cur.if_array()) {
    if (token.empty() || token.size() > 18) return nullptr;
    size_t idx = 0;
    for (char c : token) {
      if (c < '0' || c > '9') return nullptr;
      idx = idx * 10 + static_cast<size_t>(c - '0');
    }
    return idx < arr->size() ? &(*arr)[idx] : nullptr;
  }
  if (!cur.is_object()) return nullptr;
  if (name) return cur.Find(*name);
  const bool escaped = std::any_of(token.begin(), token.end(), [](char c) { return c == '~'; });
  return escaped ? cur.Find(UnescapePointerToken(token)) : cur.Find(token);
}

}  // namespace

SelectorLookup::Prepared::Prepared(std::string_view selector, std::string_view pattern)
    : segments(SplitPointer(selector)) {
  const std::vector<std::string_view> pat = SplitPointer(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    taken.push_back(segments[i] == "*" && i < pat.size() && pat[i] == "*");
    if (taken.back()) last_taken = i;
  }
  if (segments.empty() || !segments[0].empty()) return;
  for (size_t i = 1; i < segments.size() && i < pat.size() && (taken[i] || (pat[i] != "*" && segments[i] == pat[i])); ++i) {
    along = i;
  }
}

namespace {

// The last segment the selector's concrete pointer takes from the number's path, or 0 when it
// takes none: the target depends on the path only up to there.
size_t LastTakenSegment(const SelectorLookup::Prepared& sel, size_t path_size) {
  if (sel.last_taken < path_size) return sel.last_taken;
  size_t last = 0;
  for (size_t i = 0; i < sel.segments.size() && i < path_size; ++i) {
    if (sel.taken[i]) last = i;
  }
  return last;
}

// The value the selector's concrete pointer names for the number at path (what ValueAt of
// ConcreteSelector gives), or null. Wherever the concrete pointer still runs along the path and
// the path knows its values, they are taken as they are; elsewhere each token is looked up.
const json::Value* SelectorTarget(const json::Value& document, const std::vector<PathSegment>& path,
                                  const SelectorLookup::Prepared& sel) {
  const json::Value* cur = &document;
  bool on_path = !path.empty() && path[0].value == &document;
  size_t from = 0;
  // Up to where the pointer runs along the path whatever the path is, the path's values are its
  // targets (the loop below would take each of them in turn).
  if (on_path && sel.along > 0 && sel.along < path.size() &&
      std::all_of(path.begin() + 1, path.begin() + static_cast<std::ptrdiff_t>(sel.along) + 1,
                  [](const PathSegment& p) { return p.value != nullptr; })) {
    cur = path[sel.along].value;
    from = sel.along + 1;
  }
  for (size_t i = from; i < sel.segments.size(); ++i) {
    const bool taken = sel.taken[i] && i < path.size();
    const std::string_view token = taken ? path[i].token : sel.segments[i];
    if (i == 0) {
      // The text of a pointer that names anything begins with "/" (or is empty).
      if (!token.empty()) return nullptr;
      continue;
    }
    // A taken segment is the path's own token.
    if (on_path && i < path.size() && path[i].value && (taken || json::SameName(token, path[i].token))) {
      cur = path[i].value;
      continue;
    }
    on_path = false;
    cur = Step(*cur, token, taken ? path[i].name : nullptr);
    if (!cur) return nullptr;
  }
  return cur;
}

// The constant is a primitive, so the canonical serialisations agree exactly when the kinds
// agree and the texts (number lexemes, string contents) or booleans are equal.
bool SelectorEqual(const json::Value* at, const json::Value& constant) {
  if (!at || at->kind() != constant.kind()) return false;
  if (at->is_number()) return *at->if_number() == *constant.if_number();
  if (at->is_string()) return json::SameName(*at->if_string(), *constant.if_string());
  if (at->is_bool()) return *at->if_bool() == *constant.if_bool();
  return at->is_null();
}

std::vector<PathSegment> PathOfPointer(std::string_view pointer) {
  std::vector<PathSegment> path;
  for (std::string_view seg : SplitPointer(pointer)) path.push_back(PathSegment{seg});
  return path;
}

template <class Holds>
bool Applicable(const NumericPolicyRow& row, Holds holds) {
  if (row.Selector && !holds(*row.Selector)) return false;
  if (row.has_required_selectors_text && row.RequiredSelectors.empty()) return false;
  for (const NumericSelector& s : row.RequiredSelectors) {
    if (!holds(s)) return false;
  }
  return true;
}

}  // namespace

bool RowApplicable(const json::Value& document, std::string_view pointer, const NumericPolicyRow& row) {
  const std::vector<PathSegment> path = PathOfPointer(pointer);
  return Applicable(row, [&](const NumericSelector& s) {
    return SelectorEqual(SelectorTarget(document, path, SelectorLookup::Prepared(s.Pointer, row.Pattern)), s.Const);
  });
}

size_t SelectorLookup::TextsHash::operator()(const std::pair<std::string_view, std::string_view>& t) const {
  const size_t a = std::hash<std::string_view>()(t.first);
  return a ^ (std::hash<std::string_view>()(t.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

size_t SelectorLookup::PreparedHash::operator()(const Prepared* p) const {
  size_t h = p->along;
  for (size_t i = 0; i < p->segments.size(); ++i) {
    const size_t k = std::hash<std::string_view>()(p->segments[i]) + p->taken[i];
    h ^= k + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  }
  return h;
}

void SelectorLookup::Reset(const json::Value& document) {
  document_ = &document;
  for (Found& f : found_) f = Found{};
}

SelectorLookup::Target& SelectorLookup::TargetOf(const NumericPolicyRow& row, const NumericSelector& s) {
  auto it = targets_.find(&s);
  if (it != targets_.end()) return *it->second;
  // The prepared pointer depends on the pattern and the pointer's texts alone.
  std::unique_ptr<Target>& shared = by_texts_[{row.Pattern, s.Pointer}];
  if (!shared) {
    shared = std::make_unique<Target>(Target{Prepared(s.Pointer, row.Pattern), nullptr});
    auto [found, made] = by_prepared_.emplace(&shared->prepared, nullptr);
    if (made) found->second = &found_.emplace_back();
    shared->found = found->second;
  }
  targets_.emplace(&s, shared.get());
  return *shared;
}

bool SelectorLookup::RowApplicable(const std::vector<PathSegment>& path, const NumericPolicyRow& row) {
  return Applicable(row, [&](const NumericSelector& s) { return Holds(path, TargetOf(row, s), s); });
}

SelectorLookup::RowTargets SelectorLookup::TargetsOf(const NumericPolicyRow& row) {
  RowTargets out;
  if (row.Selector) out.push_back(&TargetOf(row, *row.Selector));
  for (const NumericSelector& s : row.RequiredSelectors) out.push_back(&TargetOf(row, s));
  return out;
}

bool SelectorLookup::RowApplicable(const std::vector<PathSegment>& path, const NumericPolicyRow& row,
                                   const RowTargets& targets) {
  size_t next = 0;
  return Applicable(row, [&](const NumericSelector& s) { return Holds(path, *targets[next++], s); });
}

bool SelectorLookup::Holds(const std::vector<PathSegment>& path, const Target& t, const NumericSelector& s) {
  return SelectorEqual(ValueAt(path, t), s.Const);
}

const json::Value* SelectorLookup::ValueAt(const std::vector<PathSegment>& path, const Target& t) {
  // The target is fixed by the location of the last segment taken from the path (by the
  // document alone where none is taken), so it is found once for all the numbers below there.
  const size_t depends_on = path.empty() ? PathSegment::kUnknown : path[LastTakenSegment(t.prepared, path.size())].location;
  if (depends_on == PathSegment::kUnknown) return SelectorTarget(*document_, path, t.prepared);
  Found& f = *t.found;
  if (!f.known || f.location != depends_on) {
    f.known = true;
    f.location = depends_on;
    f.value = SelectorTarget(*document_, path, t.prepared);
  }
  return f.value;
}

}  // namespace kiv::contract::boundary
