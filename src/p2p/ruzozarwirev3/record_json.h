// Internal: canonical writing and strict reading of the frame records through field tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"
#include "p2p/ruzozarwirev3/records.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3::internal {

// Field flags.
inline constexpr int kOmitEmpty = 1;  // a text written only when non-empty, and optional on reading

template <class C, class M>
struct Field {
  std::string_view name;
  M C::*ptr;
  int flags = 0;
};
template <class C, class M>
constexpr Field<C, M> F(std::string_view name, M C::*ptr, int flags = 0) {
  return Field<C, M>{name, ptr, flags};
}

// FieldsOf<T>() gives the tuple of a record's fields in wire order.
template <class T>
struct FieldTable;

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(FieldTable<T>::Get())>> : std::true_type {};

// The outer form of a wrapped kind.
template <class B>
struct Wrapper {
  int64_t V = 0;
  std::string Type;
  B Body;
};

// Raw JSON text of one value, kept unparsed.
struct RawJSON {
  std::string text;
};

// ---- writer ----

const Error& ErrWriterUTF8();  // "json: invalid UTF-8 in string"

class Writer {
 public:
  Status String(std::string_view s);
  void Raw(std::string_view s) { out_.append(s); }
  void Uint(uint64_t v) { out_.append(std::to_string(v)); }
  void Int(int64_t v) { out_.append(std::to_string(v)); }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

Status WriteFactorContext(Writer& w, const FactorContext& c);

template <class T>
Status WriteValue(Writer& w, const T& v);

template <class T>
Status WriteObject(Writer& w, const T& rec) {
  w.Raw("{");
  bool first = true;
  Status st = Ok();
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          if (!st) return;
          const auto& member = rec.*(field.ptr);
          if constexpr (std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
            if ((field.flags & kOmitEmpty) && member.empty()) return;
          }
          if (!first) w.Raw(",");
          first = false;
          if (auto s = w.String(field.name); !s) {
            st = s;
            return;
          }
          w.Raw(":");
          st = WriteValue(w, member);
        };
        (one(f), ...);
      },
      FieldTable<T>::Get());
  if (!st) return st;
  w.Raw("}");
  return Ok();
}

template <class T>
Status WriteValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Raw(v ? "true" : "false");
    return Ok();
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    w.Uint(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
    return Ok();
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    w.Raw(v.text);
    return Ok();
  } else if constexpr (std::is_same_v<T, FactorContext>) {
    return WriteFactorContext(w, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    w.Raw("[");
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) w.Raw(",");
      if (auto s = w.String(v[i]); !s) return s;
    }
    w.Raw("]");
    return Ok();
  } else if constexpr (requires { v.has_value(); *v; }) {
    if (!v.has_value()) {
      w.Raw("null");
      return Ok();
    }
    return WriteValue(w, *v);
  } else {
    return WriteObject(w, v);
  }
}

// The canonical JSON bytes of a record: compact, members in declared order, only '"', '\\' and
// control characters escaped (controls as lower-case \u00xx), everything else raw UTF-8.
template <class T>
Result<std::string> EncodeJSON(const T& rec) {
  Writer w;
  if (auto s = WriteValue(w, rec); !s) return Fail(s.error());
  return std::move(w.out());
}

// ---- reader ----

class Lexer {
 public:
  explicit Lexer(std::string_view s) : s_(s) {}
  void SkipWS();
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Consume(char c);
  bool String(std::string* out);
  bool NumberText(std::string_view* out);
  bool Literal(std::string_view lit);
  // Skips one value of any form (bounded recursion), giving its raw text.
  bool SkipValue(std::string_view* raw, int depth = 0);

 private:
  bool Hex4(uint32_t* unit);
  std::string_view s_;
  size_t pos_ = 0;
};

bool ParseUint(std::string_view text, uint64_t* out);
bool ParseInt(std::string_view text, int64_t* out);
bool ReadFactorContext(Lexer& lx, FactorContext* out);

template <class T>
bool ReadValue(Lexer& lx, T* v);

template <class T>
bool ReadObject(Lexer& lx, T* rec) {
  lx.SkipWS();
  if (!lx.Consume('{')) return false;
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(FieldTable<T>::Get())>>;
  static_assert(n <= 64);
  uint64_t seen = 0;
  lx.SkipWS();
  if (!lx.Consume('}')) {
    while (true) {
      lx.SkipWS();
      std::string name;
      if (!lx.String(&name)) return false;
      lx.SkipWS();
      if (!lx.Consume(':')) return false;
      bool matched = false, ok = true;
      size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            auto one = [&](const auto& field) {
              size_t i = index++;
              if (matched || field.name != name) return;
              matched = true;
              if (seen & (uint64_t{1} << i)) {
                ok = false;
                return;
              }
              seen |= uint64_t{1} << i;
              ok = ReadValue(lx, &(rec->*(field.ptr)));
            };
            (one(f), ...);
          },
          FieldTable<T>::Get());
      if (!matched || !ok) return false;
      lx.SkipWS();
      if (lx.Consume('}')) break;
      if (!lx.Consume(',')) return false;
    }
  }
  // Every member is required except optional members and texts written only when non-empty.
  bool complete = true;
  size_t index = 0;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          size_t i = index++;
          using M = std::decay_t<decltype(rec->*(field.ptr))>;
          bool optional = (field.flags & kOmitEmpty) != 0;
          if constexpr (requires(M m) { m.has_value(); m.reset(); }) optional = true;
          if (!optional && !(seen & (uint64_t{1} << i))) complete = false;
        };
        (one(f), ...);
      },
      FieldTable<T>::Get());
  return complete;
}

template <class T>
bool ReadValue(Lexer& lx, T* v) {
  lx.SkipWS();
  if constexpr (std::is_same_v<T, std::string>) {
    return lx.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    if (lx.Literal("true")) {
      *v = true;
      return true;
    }
    if (lx.Literal("false")) {
      *v = false;
      return true;
    }
    return false;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    std::string_view t;
    return lx.NumberText(&t) && ParseUint(t, v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    std::string_view t;
    return lx.NumberText(&t) && ParseInt(t, v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    std::string_view raw;
    if (!lx.SkipValue(&raw)) return false;
    v->text = std::string(raw);
    return true;
  } else if constexpr (std::is_same_v<T, FactorContext>) {
    return ReadFactorContext(lx, v);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!lx.Consume('[')) return false;
    v->clear();
    lx.SkipWS();
    if (lx.Consume(']')) return true;
    while (true) {
      lx.SkipWS();
      std::string s;
      if (!lx.String(&s)) return false;
      v->push_back(std::move(s));
      lx.SkipWS();
      if (lx.Consume(']')) return true;
      if (!lx.Consume(',')) return false;
    }
  } else if constexpr (requires { v->has_value(); v->emplace(); }) {
    if (lx.Literal("null")) {
      v->reset();
      return true;
    }
    v->emplace();
    return ReadValue(lx, &**v);
  } else {
    return ReadObject(lx, v);
  }
}

// Strict decode of one value into a record: undeclared members refused at every depth, and only
// white space after the value. Fails with "invalid json".
template <class T>
Status Strict(std::string_view bytes, T* rec) {
  Lexer lx(bytes);
  if (!ReadValue(lx, rec)) return Fail(ErrInvalidJSON());
  lx.SkipWS();
  if (!lx.AtEnd()) return Fail(ErrInvalidJSON());
  return Ok();
}

}  // namespace kiv::p2p::ruzozarwirev3::internal
