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
#include "base/json/json.h"
#include "base/json/value.h"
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

// ---- writer ----

const Error& ErrWriterUTF8();  // "json: invalid UTF-8 in string"

// The canonical text form: controls as lower-case \u00xx, '<', '>', '&', U+2028 and U+2029 raw.
inline const json::WriteOptions kCanonicalWrite{false, false, false};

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
  } else if constexpr (std::is_same_v<T, json::Value>) {
    w.Raw(json::Encode(v, kCanonicalWrite));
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

// ---- reader (over the core JSON value model) ----

bool ParseUint(std::string_view text, uint64_t* out);
bool ParseInt(std::string_view text, int64_t* out);
bool ReadFactorContext(const json::Value& v, FactorContext* out);

template <class T>
bool ReadValue(const json::Value& v, T* out);

template <class T>
bool ReadObject(const json::Value& v, T* rec) {
  const json::Object* obj = v.if_object();
  if (obj == nullptr) return false;
  constexpr size_t n = std::tuple_size_v<std::decay_t<decltype(FieldTable<T>::Get())>>;
  static_assert(n <= 64);
  uint64_t seen = 0;
  for (const json::Member& m : *obj) {
    bool matched = false, ok = true;
    size_t index = 0;
    std::apply(
        [&](const auto&... f) {
          auto one = [&](const auto& field) {
            size_t i = index++;
            if (matched || field.name != m.name) return;
            matched = true;
            if (seen & (uint64_t{1} << i)) {
              ok = false;
              return;
            }
            seen |= uint64_t{1} << i;
            ok = ReadValue(m.value, &(rec->*(field.ptr)));
          };
          (one(f), ...);
        },
        FieldTable<T>::Get());
    if (!matched || !ok) return false;  // an undeclared member is refused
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
bool ReadValue(const json::Value& v, T* out) {
  if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = v.if_string();
    if (s == nullptr) return false;
    *out = *s;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    const bool* b = v.if_bool();
    if (b == nullptr) return false;
    *out = *b;
    return true;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    const std::string* t = v.if_number();
    return t != nullptr && ParseUint(*t, out);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    const std::string* t = v.if_number();
    return t != nullptr && ParseInt(*t, out);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    *out = v;
    return true;
  } else if constexpr (std::is_same_v<T, FactorContext>) {
    return ReadFactorContext(v, out);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    const json::Array* a = v.if_array();
    if (a == nullptr) return false;
    out->clear();
    for (const json::Value& e : *a) {
      const std::string* s = e.if_string();
      if (s == nullptr) return false;
      out->push_back(*s);
    }
    return true;
  } else if constexpr (requires { out->has_value(); out->emplace(); }) {
    if (v.is_null()) {
      out->reset();
      return true;
    }
    out->emplace();
    return ReadValue(v, &**out);
  } else {
    return ReadObject(v, out);
  }
}

// Strict decode of one JSON text into a record through the core reader (duplicates, trailing
// data, a byte-order mark and invalid UTF-8 refused), then undeclared members refused at every
// depth. Fails with "invalid json".
Result<json::Value> StrictValue(std::string_view bytes);

template <class T>
Status Strict(std::string_view bytes, T* rec) {
  auto v = StrictValue(bytes);
  if (!v || !ReadValue(*v, rec)) return Fail(ErrInvalidJSON());
  return Ok();
}

}  // namespace kiv::p2p::ruzozarwirev3::internal
