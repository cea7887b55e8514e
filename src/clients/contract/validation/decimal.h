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

namespace kiv::clients::contract::validation {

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
Result<Decimal> ParseDecimal(std::string_view text, int64_t max_exponent = kMaxDecimalExponent);
// The same into a decimal the caller keeps (so that its digits' storage serves many numbers):
// false where ParseDecimal fails, and then out holds no value.
bool ParseDecimalInto(std::string_view text, Decimal& out, int64_t max_exponent = kMaxDecimalExponent);

// -1, 0 or 1.
int CompareDecimal(const Decimal& a, const Decimal& b);

// True when the value has no fractional part (1.0 and 1e2 are integers, 1.5 is not).
inline bool ExactInteger(const Decimal& d) { return d.IsZero() || d.exponent >= 0; }

// True when value is an exact multiple of divisor; a zero divisor is never a divisor.
bool ExactMultiple(const Decimal& value, const Decimal& divisor);

}  // namespace kiv::clients::contract::validation
