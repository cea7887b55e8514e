// UTF-8 checks shared by the native adapter's text inputs.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace kiv::clients::kivsession {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view text);
// The byte offsets at which each code point of valid UTF-8 text starts.
std::vector<size_t> CodePointStarts(std::string_view text);

}  // namespace kiv::clients::kivsession
