// The largest integer the UI and the stored records carry exactly (2^53 - 1): revisions, epochs,
// generations and counters above it are refused.
#pragma once

#include <cstdint>

namespace kiv::clients::accountcomposition {

inline constexpr std::uint64_t kMaxSafeInteger = 9007199254740991ull;  // 2^53 - 1

}  // namespace kiv::clients::accountcomposition
