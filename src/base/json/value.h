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

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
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

class Value {
 public:
  Value();  // null
  Value(std::nullptr_t) noexcept;
  // Exactly bool (so that pointers do not turn into booleans).
  template <class B, std::enable_if_t<std::is_same_v<B, bool>, int> = 0>
  Value(B b) noexcept;
  template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                          !std::is_same_v<I, char>,
                                      int> = 0>
  Value(I i);
  Value(const char* s);
  // These take over what they are given without allocating.
  Value(const std::string& s);
  Value(std::string&& s) noexcept;
  Value(std::string_view s);
  Value(Array a) noexcept;
  Value(Object o) noexcept;
  Value(const Number& n);
  Value(Number&& n) noexcept;

  // A number from its text, checked against the JSON grammar (ErrInvalidNumber).
  static Result<Value> NumberText(std::string_view text);
  // A finite double in its shortest text that reads back to the same double; NaN and
  // infinities are refused (ErrNumberRange).
  static Result<Value> FromDouble(double d);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_number() const { return kind() == Kind::kNumber; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_array() const { return kind() == Kind::kArray; }
  bool is_object() const { return kind() == Kind::kObject; }

  // Null when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }
  // The number's text.
  const std::string* if_number() const {
    const Number* n = std::get_if<Number>(&v_);
    return n ? &n->text : nullptr;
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

 private:
  std::variant<std::monostate, bool, Number, std::string, Array, Object> v_;
};

struct Member {
  std::string name;
  Value value;
  bool operator==(const Member&) const = default;
};

// Defined here, where Member is complete (the variant needs it).
inline Value::Value() = default;
inline Value::Value(std::nullptr_t) noexcept {}
template <class B, std::enable_if_t<std::is_same_v<B, bool>, int>>
inline Value::Value(B b) noexcept : v_(b) {}
template <class I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool> &&
                                        !std::is_same_v<I, char>,
                                    int>>
inline Value::Value(I i) : v_(Number{std::to_string(i)}) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(const std::string& s) : v_(s) {}
inline Value::Value(std::string&& s) noexcept : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(Array a) noexcept : v_(std::move(a)) {}
inline Value::Value(Object o) noexcept : v_(std::move(o)) {}
inline Value::Value(const Number& n) : v_(n) {}
inline Value::Value(Number&& n) noexcept : v_(std::move(n)) {}
inline bool Value::operator==(const Value& other) const { return v_ == other.v_; }

}  // namespace kiv::json
