// JSON Pointer helpers shared by the raw stage and the security stage.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kiv::contract::boundary {

// A member name as a pointer token: "~" becomes "~0", then "/" becomes "~1".
std::string EscapePointer(std::string_view name);
// "~1" becomes "/", then "~0" becomes "~".
std::string UnescapePointerToken(std::string_view token);

// The pointer split at every "/", with the leading empty segment of a non-empty pointer kept
// (so "" gives {""} and "/a/b" gives {"", "a", "b"}); segments stay escaped.
std::vector<std::string_view> SplitPointer(std::string_view pointer);

// Both split at "/" must have equal segment counts and each pattern segment must be "*" or equal
// to the pointer's. The empty pattern matches only the empty pointer.
bool PointerMatches(std::string_view pattern, std::string_view pointer);

}  // namespace kiv::contract::boundary
