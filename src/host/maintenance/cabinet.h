// The stage package's embedded cabinet copied out of its installer database into the candidate
// folder, the first step of laying out a downloaded package's payload.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/custody/custody.h"

namespace kiv::host::maintenance {

inline constexpr std::string_view kAcquisitionCabinet = "acquisition.cab";
inline constexpr uint64_t kCabinetLimit = 1073741824;
inline constexpr size_t kCabinetChunk = 65536;

// Copies the stream `cabinet` of the database at msi_path into "acquisition.cab" of the candidate
// folder, created new for SYSTEM and Administrators, 65,536 bytes at a time, then flushes it. A
// name holding a quote, a bracket, a slash or a backslash, a database or stream that cannot be
// read, or more than `limit` bytes is ErrAuthorityRefused; a done context ends the copy with its
// error, leaving the partial file; file errors pass unchanged.
Status CopyStageCabinet(const Context& ctx, const custody::Environment& env, const std::string& msi_path,
                        std::string_view cabinet, const std::string& candidate, uint64_t limit = kCabinetLimit);

}  // namespace kiv::host::maintenance
