// The boot id: a 16-byte identifier that changes at every start of the machine. On Linux it is
// the kernel's random boot id (/proc/sys/kernel/random/boot_id, a UUID text).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::platform {

using BootID = std::array<uint8_t, 16>;

// "boot id unavailable": the text is not a UUID, or the identifier is all zero.
const Error& ErrBootIDUnavailable();

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (hex digits of either case, an optional final
// line feed) into 16 bytes; an all-zero id is refused.
Result<BootID> ParseBootID(std::string_view text);

// Reads the boot id of the running system.
Result<BootID> ReadBootID(const std::string& path = "/proc/sys/kernel/random/boot_id");

}  // namespace kiv::platform
