#include "clients/contract/boundary/numeric_policy.h"

#include <algorithm>

#include "base/json/json.h"
#include "base/json/pointer.h"
#include "clients/contract/boundary/pointer.h"

namespace kiv::clients::contract::boundary {

using validation::CompareDecimal;
using validation::Decimal;
using validation::ParseDecimal;

struct NumericPolicy::Trie {
  std::map<std::string, std::unique_ptr<Trie>, std::less<>> literal;
  std::unique_ptr<Trie> star;
  std::vector<size_t> rows;

  // Rows whose pattern matches the segments of pointer from pos on (pos is npos past the end).
  void Collect(std::string_view pointer, size_t pos, std::vector<size_t>& out) const {
    if (pos == std::string_view::npos) {
      out.insert(out.end(), rows.begin(), rows.end());
      return;
    }
    const size_t end = pointer.find('/', pos);
    const std::string_view seg =
        pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    const size_t next = end == std::string_view::npos ? std::string_view::npos : end + 1;
    if (auto it = literal.find(seg); it != literal.end()) it->second->Collect(pointer, next, out);
    if (star) star->Collect(pointer, next, out);
  }
};

NumericPolicy::NumericPolicy() = default;
NumericPolicy::~NumericPolicy() = default;
NumericPolicy::NumericPolicy(NumericPolicy&&) noexcept = default;
NumericPolicy& NumericPolicy::operator=(NumericPolicy&&) noexcept = default;

void NumericPolicy::Index() {
  by_entry_.clear();
  for (size_t i = 0; i < rows_.size(); ++i) {
    std::unique_ptr<Trie>& root = by_entry_[rows_[i].EntryURI];
    if (!root) root = std::make_unique<Trie>();
    Trie* node = root.get();
    for (std::string_view seg : SplitPointer(rows_[i].Pattern)) {
      std::unique_ptr<Trie>* next;
      if (seg == "*") {
        next = &node->star;
      } else {
        auto it = node->literal.find(seg);
        if (it == node->literal.end()) it = node->literal.emplace(std::string(seg), nullptr).first;
        next = &it->second;
      }
      if (!*next) *next = std::make_unique<Trie>();
      node = next->get();
    }
    node->rows.push_back(i);
  }
}

std::vector<const NumericPolicyRow*> NumericPolicy::Matching(std::string_view entry,
                                                             std::string_view pointer) const {
  std::vector<const NumericPolicyRow*> out;
  auto it = by_entry_.find(entry);
  if (it == by_entry_.end()) return out;
  std::vector<size_t> idx;
  it->second->Collect(pointer, 0, idx);
  std::sort(idx.begin(), idx.end());
  for (size_t i : idx) out.push_back(&rows_[i]);
  return out;
}

NumericPolicy NumericPolicy::FromRows(std::vector<NumericPolicyRow> rows) {
  NumericPolicy p;
  p.rows_ = std::move(rows);
  p.Index();
  return p;
}

namespace {

Error Failure(std::string_view text) { return Error::New(std::string(text)); }

std::optional<Decimal> RawBound(const json::Value* v) {
  if (!v) return std::nullopt;
  const std::string* text = v->if_number();
  if (!text) text = v->if_string();
  if (!text) return std::nullopt;
  kiv::Result<Decimal> d = ParseDecimal(*text);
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
        row.HasAllowed = !allowed->if_array()->empty();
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
        row.HasRequiredSelectorsText = true;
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

bool RowAccepts(const Decimal& value, std::string_view lexeme, const NumericPolicyRow& row) {
  if (row.CanonicalUnsignedInteger) {
    if (lexeme.empty() || lexeme[0] < '1' || lexeme[0] > '9') return false;
    for (char c : lexeme) {
      if (c < '0' || c > '9') return false;
    }
  }
  if (row.Kind == "integer" && !validation::ExactInteger(value)) return false;
  if (row.Minimum && CompareDecimal(value, *row.Minimum) < 0) return false;
  if (row.Maximum && CompareDecimal(value, *row.Maximum) > 0) return false;
  if (row.ExclusiveMinimum && CompareDecimal(value, *row.ExclusiveMinimum) <= 0) return false;
  if (row.ExclusiveMaximum && CompareDecimal(value, *row.ExclusiveMaximum) >= 0) return false;
  if (row.Const && CompareDecimal(value, *row.Const) != 0) return false;
  if (row.HasAllowed && std::none_of(row.Allowed.begin(), row.Allowed.end(), [&](const Decimal& a) {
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

// The value a pointer names: members by their unescaped name, array elements by a decimal index
// within range; null when nothing is there.
const json::Value* ValueAt(const json::Value& document, std::string_view pointer) {
  const json::Value* cur = &document;
  if (pointer.empty()) return cur;
  if (pointer[0] != '/') return nullptr;
  size_t pos = 1;
  for (;;) {
    const size_t end = pointer.find('/', pos);
    const std::string_view token =
        pointer.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (const json::Array* arr = cur->if_array()) {
      if (token.empty() || token.size() > 18) return nullptr;
      size_t idx = 0;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        idx = idx * 10 + static_cast<size_t>(c - '0');
      }
      if (idx >= arr->size()) return nullptr;
      cur = &(*arr)[idx];
    } else if (cur->is_object()) {
      cur = token.find('~') == std::string_view::npos ? cur->Find(token) : cur->Find(UnescapePointerToken(token));
      if (!cur) return nullptr;
    } else {
      return nullptr;
    }
    if (end == std::string_view::npos) return cur;
    pos = end + 1;
  }
}

bool SelectorHolds(const json::Value& document, std::string_view pointer, const NumericPolicyRow& row,
                   const NumericSelector& s) {
  const json::Value* at = s.Pointer.find('*') == std::string::npos
                              ? ValueAt(document, s.Pointer)
                              : ValueAt(document, ConcreteSelector(s.Pointer, row.Pattern, pointer));
  if (!at) return false;
  // The constant is a primitive, so the canonical serialisations agree exactly when the kinds
  // agree and the texts (number lexemes, string contents) or booleans are equal.
  if (at->kind() != s.Const.kind()) return false;
  if (at->is_number()) return *at->if_number() == *s.Const.if_number();
  if (at->is_string()) return *at->if_string() == *s.Const.if_string();
  if (at->is_bool()) return *at->if_bool() == *s.Const.if_bool();
  return at->is_null();
}

}  // namespace

bool RowApplicable(const json::Value& document, std::string_view pointer, const NumericPolicyRow& row) {
  if (row.Selector && !SelectorHolds(document, pointer, row, *row.Selector)) return false;
  if (row.HasRequiredSelectorsText && row.RequiredSelectors.empty()) return false;
  for (const NumericSelector& s : row.RequiredSelectors) {
    if (!SelectorHolds(document, pointer, row, s)) return false;
  }
  return true;
}

}  // namespace kiv::clients::contract::boundary
