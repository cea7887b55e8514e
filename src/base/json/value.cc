#include "base/json/value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

namespace kiv::json {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull: return "null";
    case Kind::kBool: return "boolean";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "unknown";
}

const Error& ErrInvalidNumber() {
  static const Error e = Error::New("json: invalid number text");
  return e;
}
const Error& ErrNotInteger() {
  static const Error e = Error::New("json: number is not an integer");
  return e;
}
const Error& ErrNumberRange() {
  static const Error e = Error::New("json: number out of range");
  return e;
}

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Digits of an integer text without its sign, or empty when text is not -?(0|[1-9][0-9]*).
std::string_view IntegerDigits(std::string_view text, bool* negative) {
  *negative = !text.empty() && text[0] == '-';
  std::string_view digits = *negative ? text.substr(1) : text;
  if (digits.empty()) return {};
  if (digits.size() > 1 && digits[0] == '0') return {};
  for (char c : digits) {
    if (!IsDigit(c)) return {};
  }
  return digits;
}

Result<uint64_t> Magnitude(std::string_view digits) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(ErrNumberRange());
  if (ec != std::errc() || end != digits.data() + digits.size()) return Fail(ErrInvalidNumber());
  return v;
}

// Distinguishes a valid non-integer text from an invalid one.
Error NotIntegerOrInvalid(std::string_view text) {
  return IsNumberText(text) ? ErrNotInteger() : ErrInvalidNumber();
}

}  // namespace

bool IsNumberText(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < n && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !IsDigit(t[i])) return false;
    while (i < n && IsDigit(t[i])) ++i;
  }
  return i == n;
}

Result<int64_t> ParseInt64(std::string_view text) {
  bool negative = false;
  std::string_view digits = IntegerDigits(text, &negative);
  if (digits.empty()) return Fail(NotIntegerOrInvalid(text));
  Result<uint64_t> mag = Magnitude(digits);
  if (!mag) return Fail(mag.error());
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (*mag > kMaxPositive + 1) return Fail(ErrNumberRange());
    if (*mag == kMaxPositive + 1) return std::numeric_limits<int64_t>::min();
    return -static_cast<int64_t>(*mag);
  }
  if (*mag > kMaxPositive) return Fail(ErrNumberRange());
  return static_cast<int64_t>(*mag);
}

Result<uint64_t> ParseUint64(std::string_view text) {
  bool negative = false;
  std::string_view digits = IntegerDigits(text, &negative);
  if (digits.empty()) return Fail(NotIntegerOrInvalid(text));
  if (negative) return Fail(ErrNumberRange());
  return Magnitude(digits);
}

Result<double> ParseDouble(std::string_view text) {
  if (!IsNumberText(text)) return Fail(ErrInvalidNumber());
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc::result_out_of_range) return Fail(ErrNumberRange());
  if (ec != std::errc() || end != text.data() + text.size()) return Fail(ErrInvalidNumber());
  if (!std::isfinite(d)) return Fail(ErrNumberRange());
  return d;
}

Result<Value> Value::NumberText(std::string_view text) {
  if (!IsNumberText(text)) return Fail(ErrInvalidNumber());
  return CheckedNumberText(text);
}

Result<Value> Value::FromDouble(double d) {
  if (!std::isfinite(d)) return Fail(ErrNumberRange());
  // fmt writes the shortest text that reads back exactly; it is valid JSON for finite values
  // ("1e+300", "0.1", "-0").
  return Value(Number{fmt::format("{}", d)});
}

Result<int64_t> Value::ToInt64() const {
  const NumberView t = if_number();
  if (!t) return Fail(ErrInvalidNumber());
  return ParseInt64(*t);
}

Result<uint64_t> Value::ToUint64() const {
  const NumberView t = if_number();
  if (!t) return Fail(ErrInvalidNumber());
  return ParseUint64(*t);
}

Result<double> Value::ToDouble() const {
  const NumberView t = if_number();
  if (!t) return Fail(ErrInvalidNumber());
  return ParseDouble(*t);
}

const Value* Value::Find(std::string_view name) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (SameName(m.name, name)) return &m.value;
  }
  return nullptr;
}

Value* Value::Find(std::string_view name) {
  return const_cast<Value*>(static_cast<const Value*>(this)->Find(name));
}

}  // namespace kiv::json
