// The SSH private key file of an import: read whole into memory, only from a plain file of
// 1 B to 1 MiB (a symbolic link, a folder, a device or a pipe is refused), never parsed here.
#pragma once

#include <string>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::shell::secureinput {

inline constexpr size_t kMaxKeyFileBytes = 1048576;

// The file's bytes, which the caller owns and wipes; every failure is
// ErrNativeSecureInputFailed and leaves no copy of what was read.
Result<Bytes> ReadKeyFile(const std::string& path);

}  // namespace kiv::shell::secureinput
