// Exact decimal numbers for judging raw JSON number lexemes against bounds.
//
// A decimal is a sign, a coefficient of arbitrary length and a base-10 exponent. Comparisons
// work on the digit strings: magnitudes are compared first, so a lexeme such as 1e10000 never
// expands into ten thousand digits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::contract::validation {

// Written exponents are limited to this magnitude.
inline constexpr int64_t kMaxDecimalExponent = 10000;

struct Decimal {
  bool negative = false;  // never true for zero
  std::string digits;     // coefficient, no leading zeros, no trailing zeros; "0" for zero
  int64_t exponent = 0;   // value = digits x 10^exponent; 0 for zero

  bool IsZero() const { return digits.size() == 1 && digits[0] == '0'; }
};

// Parses an optional "-", a mantissa of digits with at most one ".", and an optional exponent
// ("e" or "E", optional sign, digits) within +-max_exponent (at most 10^15). Errors: "number",
// "exponent", "coefficient".
kiv::Result<Decimal> ParseDecimal(std::string_view text, int64_t max_exponent = kMaxDecimalExponent);
// The same into a decimal the caller keeps (so that its digits' storage serves many numbers):
// false where ParseDecimal fails, and then out holds no value.
bool ParseDecimalInto(std::string_view text, Decimal& out, int64_t max_exponent = kMaxDecimalExponent);

// The coefficients of two non-zero decimals whose most significant digits stand at one place,
// compared digit by digit: -1, 0 or 1.
int CompareCoefficients(const Decimal& a, const Decimal& b);

// -1, 0 or 1. Most pairs differ in sign or in the place of their most significant digit, which
// settles them without a call.
inline int CompareDecimal(const Decimal& a, const Decimal& b) {
  if (a.negative != b.negative) return a.negative ? -1 : 1;
  int m;
  if (a.IsZero() || b.IsZero()) {
    m = a.IsZero() == b.IsZero() ? 0 : a.IsZero() ? -1 : 1;
  } else {
    // Both are normalised, so the place of the most significant digit decides unless equal.
    const int64_t top_a = static_cast<int64_t>(a.digits.size()) + a.exponent;
    const int64_t top_b = static_cast<int64_t>(b.digits.size()) + b.exponent;
    m = top_a != top_b ? (top_a < top_b ? -1 : 1) : CompareCoefficients(a, b);
  }
  return a.negative ? -m : m;
}

// True when the value has no fractional part (1.0 and 1e2 are integers, 1.5 is not).
inline bool ExactInteger(const Decimal& d) { return d.IsZero() || d.exponent >= 0; }

// True when value is an exact multiple of divisor; a zero divisor is never a divisor.
bool ExactMultiple(const Decimal& value, const Decimal& divisor);

}  // namespace kiv::contract::validation
