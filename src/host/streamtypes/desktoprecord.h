// The desktop observer's record: what a desktop-observer child writes to the broker every 50 ms.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::host::streamtypes {

// The 12-byte record, little-endian without padding: the class (u32), then the child's monotonic
// tick in milliseconds (u64, at offset 4).
inline constexpr size_t kDesktopRecordSize = 12;
struct desktopRecord {
  uint32_t Class = 0;
  uint64_t Tick = 0;
  bool operator==(const desktopRecord&) const = default;
};
std::array<std::byte, kDesktopRecordSize> EncodeDesktopRecord(const desktopRecord& r);
// Exactly 12 bytes, else the refusal.
Result<desktopRecord> DecodeDesktopRecord(ByteView bytes);

}  // namespace kiv::host::streamtypes
