// The task wire: the bounded JSON reader every model response parse rests on.
//
// Decode accepts one JSON object of valid UTF-8 with only white space after it, no value deeper
// than 32 (the top-level object is at depth 0), no list of more than 256 elements, no string
// value of more than 65,536 bytes once unescaped and no member name twice in one object. Numbers
// keep their decimal text. Every refusal is ErrInvalidWireData, and no partial object is
// returned.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::clients::aitasks::taskwire {

const Error& ErrInvalidWireData();  // "invalid task wire data"

inline constexpr int kMaxDepth = 32;
inline constexpr size_t kMaxListElements = 256;
inline constexpr size_t kMaxStringBytes = 65536;

// The decoded top-level object.
Result<json::Value> Decode(std::string_view body);

// The text of a string value and whether it is valid UTF-8 of min..max bytes. A string's text is
// returned even when it is out of range; any other value gives an empty text and false.
std::pair<std::string, bool> String(const json::Value& value, size_t min, size_t max);
// A number whose text is a base-10 integer fitting a signed 64-bit integer within min..max
// ("1.0" and "1e3" are refused).
std::pair<int64_t, bool> Integer(const json::Value& value, int64_t min, int64_t max);

}  // namespace kiv::clients::aitasks::taskwire
