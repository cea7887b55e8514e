// The JSON value model.
//
// A Value is null, a boolean, a number, a string, an array or an object.
//   - Numbers keep their exact decimal text as read (or as made); they are converted only when a
//     caller asks (ToInt64, ToUint64, ToDouble), with range checks.
//   - Strings hold UTF-8 text.
//   - Objects keep their members in order, as a vector of name/value pairs; Find looks a name up.
//
// Documents are easy to build in code:
//   json::Value doc = json::Object{{"name", "kiv"}, {"ports", json::Array{80, 443}}, {"x", nullptr}};
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error/error.h"

namespace kiv::json {

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };
// "null", "boolean", "number", "string", "array", "object".
std::string_view KindName(Kind kind);

// Conversion errors of numbers.
const Error& ErrInvalidNumber();  // "json: invalid number text"
const Error& ErrNotInteger();     // "json: number is not an integer"
const Error& ErrNumberRange();    // "json: number out of range"

// True when text is a number by the JSON grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberText(std::string_view text);
// Integer texts only (an optional minus sign and digits, no fraction or exponent; "-0" is 0).
Result<int64_t> ParseInt64(std::string_view text);
Result<uint64_t> ParseUint64(std::string_view text);  // no minus sign at all, "-0" included
// Any number text; refused (ErrNumberRange) when it overflows or underflows a double.
Result<double> ParseDouble(std::string_view text);

// A number's text, kept as it is.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

// What Value::if_number returns: the number's text, or nothing when the value is not a number.
// It is used like a pointer to the text (test it, then *n or n->size()); the text lives in the
// Value and stays valid while the Value is neither changed nor destroyed.
class NumberView {
 public:
  NumberView() = default;
  explicit NumberView(std::string_view text) noexcept : text_(text) {}
  explicit operator bool() const noexcept { return text_.data() != nullptr; }
  const std::string_view& operator*() const noexcept { return text_; }
  const std::string_view* operator->() const noexcept { return &text_; }

 private:
  std::string_view text_;
};

// A Value is 40 bytes: a union of its kinds' representations and a kind byte. A number's text
// of up to kInlineNumber bytes (nearly every number) sits in the Value itself, so numbers
// allocate nothing; a longer one is held in a std::string.
class Value {
 public:
  Value() noexcept;  // null
  Value(std::nullptr_t) noexcept;
  // Exactly bool (so that pointers do not turn into booleans).
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Value(B b) noexcept;
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i) noexcept;
  Value(const char* s);
  // These take over what they are given without allocating.
  Value(const std::string& s);
  Value(std::string&& s) noexcept;
  Value(std::string_view s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Number& n);
  Value(Number&& n) noexcept;

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  // A number from a text the caller has already checked against the JSON grammar, of 1 to
  // kInlineNumber bytes: held in the Value, nothing allocated.
  struct ShortNumberText {
    std::string_view text;
  };
  explicit Value(ShortNumberText n) noexcept;

  // A number from its text, checked against the JSON grammar (ErrInvalidNumber).
  static Result<Value> NumberText(std::string_view text);
  // A number from a text the caller has already checked against the JSON grammar (the reader's
  // tokenizer does); allocates only for a text longer than kInlineNumber.
  static Value CheckedNumberText(std::string_view text);
  // A finite double in its shortest text that reads back to the same double; NaN and
  // infinities are refused (ErrNumberRange).
  static Result<Value> FromDouble(double d);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Null when the value is of another kind.
  const bool* if_bool() const { return is_bool() ? &b_ : nullptr; }
  const std::string* if_string() const { return is_string() ? &s_ : nullptr; }
  std::string* if_string() { return is_string() ? &s_ : nullptr; }
  const Array* if_array() const { return is_array() ? &a_ : nullptr; }
  Array* if_array() { return is_array() ? &a_ : nullptr; }
  const Object* if_object() const { return is_object() ? &o_ : nullptr; }
  Object* if_object() { return is_object() ? &o_ : nullptr; }
  // The number's text.
  NumberView if_number() const {
    if (!is_number()) return NumberView();
    return NumberView(number_size_ ? std::string_view(n_, number_size_) : std::string_view(s_));
  }

  // Number conversions: ErrInvalidNumber when the value is not a number, else as the Parse*
  // functions above.
  Result<int64_t> ToInt64() const;
  Result<uint64_t> ToUint64() const;
  Result<double> ToDouble() const;

  // The first member of that exact name; null when absent or when this is not an object.
  const Value* Find(std::string_view name) const;
  Value* Find(std::string_view name);

  // Deep equality: numbers by their text, objects member by member in order.
  bool operator==(const Value& other) const;

  static constexpr std::size_t kInlineNumber = 32;

 private:
  // Sets a number whose text fits inline.
  void SetInlineNumber(std::string_view text) noexcept;
  // Takes over other's representation; other is left as it was for the kinds that own nothing
  // on the heap, and moved-from for the others.
  void MoveFrom(Value& other) noexcept;
  void CopyFrom(const Value& other);
  void Destroy() noexcept;
  // True when the value holds a string, an array, an object or a long number's text: the kinds
  // that need their destructor run and their move constructor called.
  bool Owns() const noexcept;
  void DestroyOwned() noexcept;
  void MoveOwned(Value& other) noexcept;

  union {
    bool b_;
    char n_[kInlineNumber];  // a number's text, when number_size_ is not 0
    std::string s_;          // a string, or a number's text when number_size_ is 0
    Array a_;
    Object o_;
  };
  Kind kind_;
  // An inline number's text size (1 to kInlineNumber); kNoHeap for a null or a boolean; 0 for
  // the kinds that hold something on the heap (a string, an array, an object, a long number's
  // text), so that Owns() is one byte's test.
  std::uint8_t number_size_ = 0;
  static constexpr std::uint8_t kNoHeap = 0xFF;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete (the union needs it).
// Equality of member names, for the lookups of walks that compare many short names: most
// unequal pairs differ in length or first byte, and names of up to 16 bytes are compared
// without a call.
[[gnu::always_inline]] inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return a == b;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Asks the processor to fetch the start of v's members or elements: a walk over an array calls
// it for an element a few places ahead, so that the element's own block is at hand when the walk
// reaches it. A hint only; nothing is read that the walk would not read.
inline void PrefetchChildren(const Value& v) {
  const char* at = nullptr;
  std::size_t bytes = 0;
  if (const Object* o = v.if_object()) {
    at = reinterpret_cast<const char*>(o->data());
    bytes = o->size() * sizeof(Member);
  } else if (const Array* a = v.if_array()) {
    at = reinterpret_cast<const char*>(a->data());
    bytes = a->size() * sizeof(Value);
  }
  // Up to four cache lines: the members of a small record.
  for (std::size_t off = 0; off < bytes && off < 256; off += 64) __builtin_prefetch(at + off);
}

inline Value::Value() noexcept : kind_(Kind::kNull), number_size_(kNoHeap) {}
inline Value::Value(std::nullptr_t) noexcept : kind_(Kind::kNull), number_size_(kNoHeap) {}
template <class B, std::enable_if_t<std::is_same_v<B, bool>, int>>
inline Value::Value(B b) noexcept : b_(b), kind_(Kind::kBool), number_size_(kNoHeap) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                        !std::is_same_v<I, char>,
                                    int>>
inline Value::Value(I i) noexcept : kind_(Kind::kNumber) {
  // At most 20 digits and a sign: always inline.
  static_assert(sizeof(I) <= 8);
  char* end = std::to_chars(n_, n_ + kInlineNumber, i).ptr;
  number_size_ = static_cast<std::uint8_t>(end - n_);
}
inline Value::Value(const char* s) : s_(s), kind_(Kind::kString) {}
inline Value::Value(const std::string& s) : s_(s), kind_(Kind::kString) {}
inline Value::Value(std::string&& s) noexcept : s_(std::move(s)), kind_(Kind::kString) {}
inline Value::Value(std::string_view s) : s_(s), kind_(Kind::kString) {}
inline Value::Value(Array a) noexcept : a_(std::move(a)), kind_(Kind::kArray) {}
inline Value::Value(Object o) noexcept : o_(std::move(o)), kind_(Kind::kObject) {}
inline Value::Value(const Number& n) : kind_(Kind::kNumber) {
  if (n.text.size() - 1 < kInlineNumber) {
    SetInlineNumber(n.text);
  } else {
    ::new (&s_) std::string(n.text);
  }
}
inline Value::Value(Number&& n) noexcept : kind_(Kind::kNumber) {
  if (n.text.size() - 1 < kInlineNumber) {
    SetInlineNumber(n.text);
  } else {
    ::new (&s_) std::string(std::move(n.text));
  }
}
inline Value::Value(ShortNumberText n) noexcept : kind_(Kind::kNumber) { SetInlineNumber(n.text); }
inline Value Value::CheckedNumberText(std::string_view text) {
  if (text.size() - 1 < kInlineNumber) return Value(ShortNumberText{text});
  return Value(Number{std::string(text)});
}
inline void Value::SetInlineNumber(std::string_view text) noexcept {
  // 1 to kInlineNumber bytes, copied as two overlapping fixed-size pieces (no call, no loop).
  const char* from = text.data();
  const std::size_t n = text.size();
  if (n >= 16) {
    std::memcpy(n_, from, 16);
    std::memcpy(n_ + n - 16, from + n - 16, 16);
  } else if (n >= 8) {
    std::memcpy(n_, from, 8);
    std::memcpy(n_ + n - 8, from + n - 8, 8);
  } else if (n >= 4) {
    std::memcpy(n_, from, 4);
    std::memcpy(n_ + n - 4, from + n - 4, 4);
  } else {
    n_[0] = from[0];
    n_[n / 2] = from[n / 2];
    n_[n - 1] = from[n - 1];
  }
  number_size_ = static_cast<std::uint8_t>(text.size());
}

inline Value::Value(const Value& other) : kind_(Kind::kNull), number_size_(kNoHeap) {
  CopyFrom(other);
}
[[gnu::always_inline]] inline Value::Value(Value&& other) noexcept
    : kind_(Kind::kNull), number_size_(kNoHeap) {
  MoveFrom(other);
}
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // other may be part of this value (an element of this array): take it over before
    // destroying what this holds.
    Value taken(std::move(other));
    Destroy();
    MoveFrom(taken);
  }
  return *this;
}
// Nothing is written back to a value that is going away: freeing a large tree then reads each
// element once and dirties nothing but the allocator's own words.
inline Value::~Value() {
  if (Owns()) DestroyOwned();
}

inline bool Value::Owns() const noexcept { return number_size_ == 0; }

[[gnu::always_inline]] inline void Value::Destroy() noexcept {
  if (Owns()) DestroyOwned();
  kind_ = Kind::kNull;
  number_size_ = kNoHeap;
}

// A value that owns nothing is moved and copied as its inline bytes, whether or not its kind
// uses all of them (a null or a boolean leaves them indeterminate, which copying as bytes may
// do); g++ cannot tell and warns once these are inlined into optimised code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
[[gnu::always_inline]] inline void Value::MoveFrom(Value& other) noexcept {
  if (!other.Owns()) {
    // Null, a boolean or an inline number: its bytes are the whole of it.
    std::memcpy(n_, other.n_, kInlineNumber);
    kind_ = other.kind_;
    number_size_ = other.number_size_;
    return;
  }
  MoveOwned(other);
}

inline void Value::CopyFrom(const Value& other) {
  switch (other.kind_) {
    case Kind::kNull: break;
    case Kind::kBool: b_ = other.b_; break;
    case Kind::kNumber:
      if (other.number_size_) {
        std::memcpy(n_, other.n_, kInlineNumber);
        break;
      }
      [[fallthrough]];
    case Kind::kString: ::new (&s_) std::string(other.s_); break;
    case Kind::kArray: ::new (&a_) Array(other.a_); break;
    case Kind::kObject: ::new (&o_) Object(other.o_); break;
  }
  kind_ = other.kind_;
  number_size_ = other.number_size_;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Inline, so that moving and freeing the elements of an array or an object costs no call for
// each element.
inline void Value::DestroyOwned() noexcept {
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString: s_.~basic_string(); break;
    case Kind::kArray: a_.~Array(); break;
    case Kind::kObject: o_.~Object(); break;
    default: break;
  }
}

inline void Value::MoveOwned(Value& other) noexcept {
  kind_ = other.kind_;
  number_size_ = 0;
  switch (kind_) {
    case Kind::kNumber:
    case Kind::kString: ::new (&s_) std::string(std::move(other.s_)); break;
    case Kind::kArray: ::new (&a_) Array(std::move(other.a_)); break;
    case Kind::kObject: ::new (&o_) Object(std::move(other.o_)); break;
    default: break;
  }
}

inline bool Value::operator==(const Value& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::kNull: return true;
    case Kind::kBool: return b_ == other.b_;
    case Kind::kNumber: return *if_number() == *other.if_number();
    case Kind::kString: return s_ == other.s_;
    case Kind::kArray: return a_ == other.a_;
    case Kind::kObject: return o_ == other.o_;
  }
  return false;
}

}  // namespace kiv::json
