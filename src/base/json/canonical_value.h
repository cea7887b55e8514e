// The canonical bytes of a generic value: the one form in which values are hashed and compared,
// so that equal values give equal bytes whatever order their members were held in.
//
//   - no white space anywhere;
//   - object members in ascending byte order of their names (UTF-8 byte order, not UTF-16
//     order); members of equal names keep the order the value holds them in;
//   - array elements in their order; null, true and false as such;
//   - texts and names as AppendString writes them with kCanonicalWrite: '"' and '\' escaped,
//     U+0008, U+0009, U+000A, U+000C and U+000D as \b \t \n \f \r, the other characters below
//     U+0020 as \u00XX, "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028,
//     \u2029, each byte of bad UTF-8 as U+FFFD, everything else as raw UTF-8;
//   - numbers only as whole numbers from 0 to 2^53 - 1 in their shortest decimal text (digits
//     alone, no leading zero), written as the text stands. Any other number text ("-1", "-0",
//     "1.5", "1e3", "1E3", "007", 2^53 and above) is ErrCanonicalNumber.
#pragma once

#include <cstdint>
#include <string>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/json/value.h"

namespace kiv::json {

const Error& ErrCanonicalNumber();  // "json: number is not a whole number from 0 to 2^53 - 1"

// The largest number the canonical form writes.
inline constexpr std::uint64_t kMaxCanonicalInteger = 9007199254740991ull;  // 2^53 - 1

// The escapes of canonical texts and names.
inline constexpr WriteOptions kCanonicalWrite{.short_escapes = true, .escape_html = true,
                                              .escape_line_separators = true};

// The canonical bytes of `value`, or ErrCanonicalNumber for the first number (in document order)
// outside the canonical range.
Result<std::string> EncodeCanonicalValue(const Value& value);
// The same bytes appended to `out`. On an error `out` is left as it was: whatever was appended
// is wiped and dropped.
Status EncodeCanonicalValueAppend(std::string& out, const Value& value);

}  // namespace kiv::json
