// Strict UTF-8 check used by the canonical builder (and its test parser).
#pragma once

#include <string_view>

namespace kiv::canonical::internal {

// RFC 3629: shortest forms only, no surrogates, nothing above U+10FFFF.
bool ValidUtf8(std::string_view text);

}  // namespace kiv::canonical::internal
