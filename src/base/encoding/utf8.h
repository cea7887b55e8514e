// Strict UTF-8 (RFC 3629): shortest forms only, no surrogates, nothing above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::encoding {

// Length of the well-formed sequence starting at s[i] (whose first byte is 0x80 or above), or 0
// when the bytes there start no well-formed sequence.
std::size_t Utf8SequenceLength(std::string_view s, std::size_t i);

bool IsValidUtf8(std::string_view s);

}  // namespace kiv::encoding
