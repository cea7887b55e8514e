// JSON pointers (RFC 6901): "" is the whole document, "/a/0" member "a" then element 0.
// In a token, "~" is written "~0" and "/" is written "~1".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace kiv::json {

const Error& ErrInvalidPointer();  // "json: invalid pointer"

// One reference token, escaped.
std::string EscapePointerToken(std::string_view token);
// base + "/" + the escaped token.
std::string AppendPointer(std::string_view base, std::string_view token);
std::string AppendPointer(std::string_view base, std::size_t index);

// The unescaped tokens of a pointer. Refuses a non-empty pointer that does not start with "/"
// and a "~" not followed by "0" or "1".
Result<std::vector<std::string>> ParsePointer(std::string_view pointer);

// The value the pointer names, or null when it names nothing (or is not a valid pointer).
// Array indexes are decimal without leading zeros ("0", "12"); "-" names nothing.
const Value* Resolve(const Value& root, std::string_view pointer);

}  // namespace kiv::json
