#include "contract/validation/decimal.h"

#include <algorithm>
#include <cstring>

// g++ 12 at -O3 reports a false -Warray-bounds inside cpp_int's limb copies.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
#include <boost/multiprecision/cpp_int.hpp>

namespace kiv::contract::validation {
namespace {

const Error& ErrNumber() {
  static const Error e = Error::New("number");
  return e;
}
const Error& ErrExponent() {
  static const Error e = Error::New("exponent");
  return e;
}
const Error& ErrCoefficient() {
  static const Error e = Error::New("coefficient");
  return e;
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where "e" or "E" first stands in s, or npos.
size_t FindExponentMark(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == 'e' || s[i] == 'E') return i;
  }
  return std::string_view::npos;
}

// ParseDecimal into d: null, or the error.
const Error* ParseInto(std::string_view text, int64_t max_exponent, Decimal& d) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  // One pass over the mantissa, up to the first "e" or "E": where its dot is, its first and last
  // non-zero digits, and whether any byte is out of place (judged after the exponent, as an
  // exponent's fault is reported first).
  constexpr size_t kNone = std::string_view::npos;
  size_t mark = text.size(), dot = kNone, first = kNone, last = kNone;
  bool misplaced = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '1' && c <= '9') {
      if (first == kNone) first = i;
      last = i;
    } else if (c == '0') {
      continue;
    } else if (c == '.' && dot == kNone) {
      dot = i;
    } else if (c == 'e' || c == 'E') {
      mark = i;
      break;
    } else {
      misplaced = true;
    }
  }
  int64_t exponent = 0;
  if (mark != text.size()) {
    std::string_view exp_text = text.substr(mark + 1);
    if (FindExponentMark(exp_text) != std::string_view::npos) return &ErrNumber();
    bool exp_negative = false;
    if (!exp_text.empty() && (exp_text.front() == '+' || exp_text.front() == '-')) {
      exp_negative = exp_text.front() == '-';
      exp_text.remove_prefix(1);
    }
    if (exp_text.empty() || !AllDigits(exp_text)) return &ErrExponent();
    while (exp_text.size() > 1 && exp_text.front() == '0') exp_text.remove_prefix(1);
    if (exp_text.size() > 15) return &ErrExponent();
    for (char c : exp_text) exponent = exponent * 10 + (c - '0');
    if (exponent > max_exponent) return &ErrExponent();
    if (exp_negative) exponent = -exponent;
  }
  // The coefficient's digits are those of the integer part, then the fraction's.
  if (misplaced) return &ErrCoefficient();
  const bool has_dot = dot != kNone;
  if (mark - (has_dot ? 1 : 0) == 0) return &ErrCoefficient();
  if (first == kNone) {
    d.digits.assign(1, '0');
    return nullptr;  // zero: never negative, exponent 0
  }
  // value = digits x 10^(exponent - fraction digits + digits after the last non-zero one)
  if (has_dot) exponent -= static_cast<int64_t>(mark - dot - 1);
  exponent += static_cast<int64_t>(mark - 1 - last) - (has_dot && dot > last ? 1 : 0);
  if (has_dot && dot > first && dot < last) {
    // The dot stands between kept digits: they are joined, in one step when they are few.
    const size_t count = last - first;
    char joined[32];
    if (count <= sizeof joined) {
      std::memcpy(joined, text.data() + first, dot - first);
      std::memcpy(joined + (dot - first), text.data() + dot + 1, last - dot);
      d.digits.assign(joined, count);
    } else {
      d.digits.clear();
      d.digits.reserve(count);
      d.digits.append(text.substr(first, dot - first));
      d.digits.append(text.substr(dot + 1, last - dot));
    }
  } else {
    d.digits.assign(text.data() + first, last + 1 - first);
  }
  d.exponent = exponent;
  d.negative = negative;
  return nullptr;
}

}  // namespace

bool ParseDecimalInto(std::string_view text, Decimal& out, int64_t max_exponent) {
  out.negative = false;
  out.exponent = 0;
  if (!ParseInto(text, max_exponent, out)) return true;
  out.digits.clear();
  return false;
}

Result<Decimal> ParseDecimal(std::string_view text, int64_t max_exponent) {
  // Made in the result itself, so that the digits are not moved again on the way out.
  Result<Decimal> out;
  if (const Error* e = ParseInto(text, max_exponent, *out)) out = Fail(*e);
  return out;
}

int CompareCoefficients(const Decimal& a, const Decimal& b) {
  const size_t n = std::max(a.digits.size(), b.digits.size());
  for (size_t i = 0; i < n; ++i) {
    const char da = i < a.digits.size() ? a.digits[i] : '0';
    const char db = i < b.digits.size() ? b.digits[i] : '0';
    if (da != db) return da < db ? -1 : 1;
  }
  return 0;
}

bool ExactMultiple(const Decimal& value, const Decimal& divisor) {
  if (divisor.IsZero()) return false;
  if (value.IsZero()) return true;
  // value = v x 10^ev, divisor = q x 10^eq, both normalised (no trailing zeros). When eq > ev the
  // value's lowest digit sits below the divisor's, so no multiple is possible. Otherwise the
  // value is a multiple when v x 10^(ev - eq) is divisible by q, computed modulo q so that a
  // large exponent never expands.
  if (divisor.exponent > value.exponent) return false;
  using boost::multiprecision::cpp_int;
  const cpp_int q(divisor.digits);
  const cpp_int v = cpp_int(value.digits) % q;
  const cpp_int scale = boost::multiprecision::powm(
      cpp_int(10), cpp_int(static_cast<uint64_t>(value.exponent - divisor.exponent)), q);
  return (v * scale) % q == 0;
}

}  // namespace kiv::contract::validation

#pragma GCC diagnostic pop
