// Helpers shared by the custody and state-store sources.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "host/custody/custody.h"

namespace kiv::host::custody {

// Creates temp new with the descriptor, writes every byte, flushes and closes it; a write or
// flush error and a close error are joined.
Status WriteNewFile(const Environment& env, const std::string& temp, std::string_view sddl, ByteView bytes);
// Moves temp over target, replacing it, and syncs the folder so the move survives a crash.
Status ReplaceWriteThrough(const std::string& temp, const std::string& target);

}  // namespace kiv::host::custody
