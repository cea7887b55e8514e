// The legacy hashes the host needs for outside formats: MD4 (the NT hash of a login password).
// It is loaded at the call from OpenSSL's legacy provider in a library context of its own, so no
// other part of the process sees legacy algorithms.
#pragma once

#include <array>
#include <cstddef>

#include "base/bytes/bytes.h"
#include "base/error/error.h"

namespace kiv::platform {

using Md4Digest = std::array<std::byte, 16>;

// "MD4 unavailable": the legacy provider or its MD4 could not be loaded, or the hash failed.
const Error& ErrMd4Unavailable();

Result<Md4Digest> Md4(ByteView data);

}  // namespace kiv::platform
