// Typed records: declare a record's members once, in a table, and decode and encode it.
//
//   struct Peer {
//     std::string name;
//     json::Field<int64_t> port;     // absent, explicit null, or a value
//     Bytes key;                     // standard base64 text
//     std::vector<Peer> children;
//     static const json::Table<Peer>& JsonTable() {
//       static const json::Table<Peer> table{{
//           json::Required("name", &Peer::name),
//           json::Optional("port", &Peer::port, json::kOmitEmpty),
//           json::Required("key", &Peer::key),
//           json::Optional("children", &Peer::children, json::kOmitEmpty),
//       }};
//       return table;
//     }
//   };
//   Result<Peer> peer = json::DecodeRecord<Peer>(text, limits);
//   std::string text = json::EncodeRecord(*peer, json::WriteOptions{});
//
// Decoding
//   - A member the table does not list is refused (ErrUnknownMember) unless the table says
//     UnknownMembers::kIgnore.
//   - Names match exactly, or with NameMatch::kAsciiCaseInsensitive without regard to ASCII letter
//     case; then two members whose names differ only in case are refused (ErrDuplicateMember).
//   - A required member that does not occur is refused (ErrMissingMember); an optional one that
//     does not occur keeps the value the record was constructed with.
//   - JSON null is accepted only by Field<T> (its explicit-null state), std::optional<T> (empty)
//     and json::Value members; anything else of the wrong kind is ErrWrongType.
//   - Integers must be integer texts within the member type's range (ErrNotInteger,
//     ErrNumberRange). Bytes are standard base64 text, decoded strictly (encoding::
//     ErrInvalidBase64), or with kBytesAsNumbers an array of integers 0..255.
//   - Every error wraps its sentinel as `<sentinel text> at "<pointer>"` and carries an ErrorAt
//     payload with the JSON pointer of the member that failed (ErrorPointer reads it).
// Encoding writes the members in table order. With kOmitEmpty a member is left out when empty:
// a Field that is absent, an empty std::optional, an empty string, byte string or array, false,
// zero, or a null json::Value (a nested record is never empty). Without it, an absent Field and
// an empty std::optional are written as null.
//
// Other member types: specialize json::Codec<T> (see the ones below), or build a FieldSpec from
// lambdas.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/value.h"

namespace kiv::json {

const Error& ErrWrongType();      // "json: wrong type"
const Error& ErrMissingMember();  // "json: missing member"
const Error& ErrUnknownMember();  // "json: unknown member"

// The payload of a record decoding error: where it failed.
struct ErrorAt {
  std::string pointer;
};
// The JSON pointer a record decoding error carries; null when it carries none.
const std::string* ErrorPointer(const Error& err);

// Where a decoder is, as a chain of tokens on the stack; turned into a pointer only on error.
class Path {
 public:
  Path() = default;  // the document itself
  Path(const Path& parent, std::string_view name) : parent_(&parent), name_(name) {}
  Path(const Path& parent, std::size_t index) : parent_(&parent), index_(index), is_index_(true) {}
  std::string Pointer() const;

 private:
  const Path* parent_ = nullptr;
  std::string_view name_;
  std::size_t index_ = 0;
  bool is_index_ = false;
};

// `sentinel` at `path`, as record decoders report it. An error that already carries an ErrorAt
// payload is returned unchanged.
Error ErrorAtPath(const Error& sentinel, const Path& path);

// A three-state member: absent, explicit null, or a value.
//
// A value larger than kFieldInlineBytes (a nested record, say) is kept on the heap, and only
// while the member holds one: a record of many absent blocks then costs a pointer per block, so
// what a decoded document takes in memory follows what it says, not what its type could hold.
inline constexpr std::size_t kFieldInlineBytes = 64;

template <class T>
class Field {
  static constexpr bool kBoxed = sizeof(T) > kFieldInlineBytes;
  using Storage = std::conditional_t<kBoxed, std::unique_ptr<T>, T>;

 public:
  Field() = default;  // absent
  explicit Field(T value) : state_(State::kValue) { Store(std::move(value)); }
  Field(const Field& other) : state_(other.state_) { CopyFrom(other); }
  Field(Field&& other) noexcept = default;
  Field& operator=(const Field& other) {
    if (this != &other) {
      state_ = other.state_;
      CopyFrom(other);
    }
    return *this;
  }
  Field& operator=(Field&& other) noexcept = default;

  static Field Null() {
    Field f;
    f.state_ = State::kNull;
    return f;
  }

  bool is_absent() const { return state_ == State::kAbsent; }
  bool is_null() const { return state_ == State::kNull; }
  bool has_value() const { return state_ == State::kValue; }
  // The member occurred (as null or a value).
  bool present() const { return state_ != State::kAbsent; }

  // The value; the type's empty value while absent or null.
  const T& value() const {
    if constexpr (kBoxed) {
      if (!value_) return Empty();
      return *value_;
    } else {
      return value_;
    }
  }
  // The value to change in place; null unless the member holds one.
  T* mutable_value() {
    if (state_ != State::kValue) return nullptr;
    if constexpr (kBoxed) {
      return value_.get();
    } else {
      return &value_;
    }
  }

  void Set(T value) {
    state_ = State::kValue;
    Store(std::move(value));
  }
  void SetNull() {
    state_ = State::kNull;
    Reset();
  }
  void Clear() {
    state_ = State::kAbsent;
    Reset();
  }

  bool operator==(const Field& other) const {
    return state_ == other.state_ && (state_ != State::kValue || value() == other.value());
  }

 private:
  enum class State { kAbsent, kNull, kValue };
  static const T& Empty() {
    static const T empty{};
    return empty;
  }
  void Store(T value) {
    if constexpr (kBoxed) {
      value_ = std::make_unique<T>(std::move(value));
    } else {
      value_ = std::move(value);
    }
  }
  void Reset() {
    if constexpr (kBoxed) {
      value_.reset();
    } else {
      value_ = T{};
    }
  }
  void CopyFrom(const Field& other) {
    if constexpr (kBoxed) {
      value_ = other.value_ ? std::make_unique<T>(*other.value_) : nullptr;
    } else {
      value_ = other.value_;
    }
  }

  State state_ = State::kAbsent;
  Storage value_{};
};

// Member flags.
inline constexpr unsigned kOmitEmpty = 1u;       // leave the member out of the output when empty
inline constexpr unsigned kBytesAsNumbers = 2u;  // bytes as [0..255, ...] instead of base64 text

struct CodecOptions {
  bool bytes_as_numbers = false;
};

// Codec<T>: how one C++ type reads and writes as JSON.
//   static Status Decode(const Value& in, T& out, const Path& at, const CodecOptions&);
//   static Value Encode(const T& in, const CodecOptions&);
//   static bool IsEmpty(const T& in);
template <class T, class Enable = void>
struct Codec;

template <class R>
struct Table;

template <class T, class = void>
struct HasJsonTable : std::false_type {};
template <class T>
struct HasJsonTable<T, std::void_t<decltype(T::JsonTable())>> : std::true_type {};

template <>
struct Codec<bool> {
  static Status Decode(const Value& in, bool& out, const Path& at, const CodecOptions&) {
    const bool* b = in.if_bool();
    if (!b) return Fail(ErrorAtPath(ErrWrongType(), at));
    out = *b;
    return Ok();
  }
  static Value Encode(bool in, const CodecOptions&) { return Value(in); }
  static bool IsEmpty(bool in) { return !in; }
};

template <>
struct Codec<std::string> {
  static Status Decode(const Value& in, std::string& out, const Path& at, const CodecOptions&) {
    const std::string* s = in.if_string();
    if (!s) return Fail(ErrorAtPath(ErrWrongType(), at));
    out = *s;
    return Ok();
  }
  static Value Encode(const std::string& in, const CodecOptions&) { return Value(in); }
  static bool IsEmpty(const std::string& in) { return in.empty(); }
};

template <class I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static Status Decode(const Value& in, I& out, const Path& at, const CodecOptions&) {
    const NumberView text = in.if_number();
    if (!text) return Fail(ErrorAtPath(ErrWrongType(), at));
    if constexpr (std::is_signed_v<I>) {
      Result<int64_t> v = ParseInt64(*text);
      if (!v) return Fail(ErrorAtPath(v.error(), at));
      if (*v < std::numeric_limits<I>::min() || *v > std::numeric_limits<I>::max()) {
        return Fail(ErrorAtPath(ErrNumberRange(), at));
      }
      out = static_cast<I>(*v);
    } else {
      Result<uint64_t> v = ParseUint64(*text);
      if (!v) return Fail(ErrorAtPath(v.error(), at));
      if (*v > std::numeric_limits<I>::max()) return Fail(ErrorAtPath(ErrNumberRange(), at));
      out = static_cast<I>(*v);
    }
    return Ok();
  }
  static Value Encode(I in, const CodecOptions&) { return Value(Number{std::to_string(in)}); }
  static bool IsEmpty(I in) { return in == 0; }
};

// Any JSON value, kept as it is (null included).
template <>
struct Codec<Value> {
  static Status Decode(const Value& in, Value& out, const Path&, const CodecOptions&) {
    out = in;
    return Ok();
  }
  static Value Encode(const Value& in, const CodecOptions&) { return in; }
  static bool IsEmpty(const Value& in) { return in.is_null(); }
};

template <>
struct Codec<Bytes> {
  static Status Decode(const Value& in, Bytes& out, const Path& at, const CodecOptions& options);
  static Value Encode(const Bytes& in, const CodecOptions& options);
  static bool IsEmpty(const Bytes& in) { return in.empty(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Status Decode(const Value& in, std::vector<T>& out, const Path& at,
                       const CodecOptions& options) {
    const Array* a = in.if_array();
    if (!a) return Fail(ErrorAtPath(ErrWrongType(), at));
    std::vector<T> result(a->size());
    for (std::size_t i = 0; i < a->size(); ++i) {
      Status s = Codec<T>::Decode((*a)[i], result[i], Path(at, i), options);
      if (!s) return s;
    }
    out = std::move(result);
    return Ok();
  }
  static Value Encode(const std::vector<T>& in, const CodecOptions& options) {
    Array a;
    a.reserve(in.size());
    for (const T& e : in) a.push_back(Codec<T>::Encode(e, options));
    return Value(std::move(a));
  }
  static bool IsEmpty(const std::vector<T>& in) { return in.empty(); }
};

// Fixed-size arrays: a JSON array of exactly N elements. Empty when every element is.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static Status Decode(const Value& in, std::array<T, N>& out, const Path& at, const CodecOptions& options) {
    const Array* a = in.if_array();
    if (!a) return Fail(ErrorAtPath(ErrWrongType(), at));
    if (a->size() != N) return Fail(ErrorAtPath(ErrWrongType(), at));
    std::array<T, N> result{};
    for (std::size_t i = 0; i < N; ++i) {
      Status s = Codec<T>::Decode((*a)[i], result[i], Path(at, i), options);
      if (!s) return s;
    }
    out = result;
    return Ok();
  }
  static Value Encode(const std::array<T, N>& in, const CodecOptions& options) {
    Array a;
    a.reserve(N);
    for (const T& e : in) a.push_back(Codec<T>::Encode(e, options));
    return Value(std::move(a));
  }
  static bool IsEmpty(const std::array<T, N>& in) {
    for (const T& e : in) {
      if (!Codec<T>::IsEmpty(e)) return false;
    }
    return true;
  }
};

template <class T>
struct Codec<Field<T>> {
  static Status Decode(const Value& in, Field<T>& out, const Path& at, const CodecOptions& options) {
    if (in.is_null()) {
      out.SetNull();
      return Ok();
    }
    T value{};
    Status s = Codec<T>::Decode(in, value, at, options);
    if (!s) return s;
    out.Set(std::move(value));
    return Ok();
  }
  static Value Encode(const Field<T>& in, const CodecOptions& options) {
    if (!in.has_value()) return Value();
    return Codec<T>::Encode(in.value(), options);
  }
  static bool IsEmpty(const Field<T>& in) { return in.is_absent(); }
};

// Two states: empty (JSON null) or a value. Unlike Field, null and absence are not told apart.
template <class T>
struct Codec<std::optional<T>> {
  static Status Decode(const Value& in, std::optional<T>& out, const Path& at, const CodecOptions& options) {
    if (in.is_null()) {
      out.reset();
      return Ok();
    }
    T value{};
    Status s = Codec<T>::Decode(in, value, at, options);
    if (!s) return s;
    out = std::move(value);
    return Ok();
  }
  static Value Encode(const std::optional<T>& in, const CodecOptions& options) {
    if (!in.has_value()) return Value();
    return Codec<T>::Encode(*in, options);
  }
  static bool IsEmpty(const std::optional<T>& in) { return !in.has_value(); }
};

// One member of a record's table. Built by Required/Optional below, or from lambdas.
template <class R>
struct FieldSpec {
  std::string name;
  bool required = false;
  bool omit_empty = false;
  std::function<Status(const Value& in, R& out, const Path& at)> decode;
  std::function<Value(const R& in)> encode;
  std::function<bool(const R& in)> is_empty;  // may be empty when omit_empty is false
};

enum class UnknownMembers { kRefuse, kIgnore };
enum class NameMatch { kExact, kAsciiCaseInsensitive };

template <class R>
struct Table {
  std::vector<FieldSpec<R>> fields;
  UnknownMembers unknown = UnknownMembers::kRefuse;
  NameMatch names = NameMatch::kExact;
};

template <class R, class M>
FieldSpec<R> MemberSpec(std::string name, M R::*member, bool required, unsigned flags) {
  CodecOptions options;
  options.bytes_as_numbers = (flags & kBytesAsNumbers) != 0;
  FieldSpec<R> spec;
  spec.name = std::move(name);
  spec.required = required;
  spec.omit_empty = (flags & kOmitEmpty) != 0;
  spec.decode = [member, options](const Value& in, R& out, const Path& at) {
    return Codec<M>::Decode(in, out.*member, at, options);
  };
  spec.encode = [member, options](const R& in) { return Codec<M>::Encode(in.*member, options); };
  spec.is_empty = [member](const R& in) { return Codec<M>::IsEmpty(in.*member); };
  return spec;
}

// A member that must occur.
template <class R, class M>
FieldSpec<R> Required(std::string name, M R::*member, unsigned flags = 0) {
  return MemberSpec(std::move(name), member, true, flags);
}
// A member that may be left out.
template <class R, class M>
FieldSpec<R> Optional(std::string name, M R::*member, unsigned flags = 0) {
  return MemberSpec(std::move(name), member, false, flags);
}

namespace internal {
struct MatchPlan {
  std::vector<int> field_of_member;  // per object member: its field's index, or -1 (ignored)
};
// Matches the object's member names to the table's: refuses duplicates (folded ones too when
// names match without regard to case), unknown members (unless ignored) and missing required
// members.
Result<MatchPlan> MatchMembers(const Object& object, const std::vector<std::string_view>& names,
                               const std::vector<bool>& required, UnknownMembers unknown,
                               NameMatch match, const Path& at);
}  // namespace internal

template <class R>
Status DecodeWithTable(const Table<R>& table, const Value& in, R& out, const Path& at) {
  const Object* object = in.if_object();
  if (!object) return Fail(ErrorAtPath(ErrWrongType(), at));
  std::vector<std::string_view> names;
  std::vector<bool> required;
  names.reserve(table.fields.size());
  required.reserve(table.fields.size());
  for (const FieldSpec<R>& f : table.fields) {
    names.push_back(f.name);
    required.push_back(f.required);
  }
  Result<internal::MatchPlan> plan =
      internal::MatchMembers(*object, names, required, table.unknown, table.names, at);
  if (!plan) return Fail(plan.error());
  for (std::size_t i = 0; i < object->size(); ++i) {
    int field = plan->field_of_member[i];
    if (field < 0) continue;
    const Member& m = (*object)[i];
    Status s = table.fields[static_cast<std::size_t>(field)].decode(m.value, out, Path(at, m.name));
    if (!s) return s;
  }
  return Ok();
}

template <class R>
Value EncodeWithTable(const Table<R>& table, const R& in) {
  Object object;
  object.reserve(table.fields.size());
  for (const FieldSpec<R>& f : table.fields) {
    if (f.omit_empty && f.is_empty && f.is_empty(in)) continue;
    object.push_back(Member{f.name, f.encode(in)});
  }
  return Value(std::move(object));
}

// Records: types with a static JsonTable().
template <class R>
struct Codec<R, std::enable_if_t<HasJsonTable<R>::value>> {
  static Status Decode(const Value& in, R& out, const Path& at, const CodecOptions&) {
    return DecodeWithTable(R::JsonTable(), in, out, at);
  }
  static Value Encode(const R& in, const CodecOptions&) {
    return EncodeWithTable(R::JsonTable(), in);
  }
  static bool IsEmpty(const R&) { return false; }
};

// Any type with a Codec, from and to a Value.
template <class T>
Result<T> FromValue(const Value& in) {
  T out{};
  Status s = Codec<T>::Decode(in, out, Path(), CodecOptions{});
  if (!s) return Fail(s.error());
  return out;
}
template <class T>
Value ToValue(const T& in) {
  return Codec<T>::Encode(in, CodecOptions{});
}

// DecodeStrict, then FromValue.
template <class T>
Result<T> DecodeRecord(std::string_view text, const Limits& limits) {
  Result<Value> v = DecodeStrict(text, limits);
  if (!v) return Fail(v.error());
  return FromValue<T>(*v);
}
template <class T>
std::string EncodeRecord(const T& in, const WriteOptions& options) {
  return Encode(ToValue(in), options);
}

}  // namespace kiv::json
