// The service's protected files written whole: a reader, or a restart after a crash, finds the
// old file or the new one, never a part of either.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::host::linkruntime {

// Writes `bytes` to `target` through the temporary file `temp` (a protected file created
// exclusively: one that exists already fails it), written and synced, then moved over `target`
// with its folder synced. Each step is marked for the crash tests: "<step>-temp-created",
// "<step>-temp-written", "<step>-replaced". A failure before the move removes `temp`; one after
// it (the folder sync) leaves the new file in place and is reported.
Status ReplaceThroughProtectedTemp(const std::string& temp, const std::string& target, ByteView bytes,
                                   std::string_view step);

}  // namespace kiv::host::linkruntime
