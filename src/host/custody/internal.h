// Helpers shared by the custody and state-store sources.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/custody/custody.h"

namespace kiv::host::custody {

// LocalSystem, the owner of the broker's state.
inline constexpr std::string_view kSystem = platform::kSystemSID;

template <size_t N>
bool AllZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// Creates temp new with the descriptor, writes every byte, flushes and closes it; a write or
// flush error and a close error are joined (durable::WriteSyncClose). Publication then moves it
// over its target with durable::ReplaceWriteThrough.
Status WriteNewFile(const Environment& env, const std::string& temp, std::string_view sddl, ByteView bytes);

}  // namespace kiv::host::custody
