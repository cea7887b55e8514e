// The publisher check of an installer package with its signed identity: the package's
// Authenticode signature under the pinned signer profile, then the update identity its Property
// table carries.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/bytes/bytes.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "platform/authenticode/authenticode.h"
#include "platform/pinned/pinned.h"

namespace kiv::host::maintenance {

// The package's "KIV_UPDATE_IDENTITY" property as UTF-8 bytes. None for a `name` not ending in
// ".msi" (any case) and for a package without the property. The handle must be an open plain
// file with one link whose final path is its own (else the publisher failure); a database that
// does not read, a second row, or a value that is empty, holds a zero character, is no UTF-8 or
// is longer than 131,072 UTF-16 units or bytes is the identity failure. A cancelled context
// gives its error.
Result<Bytes> ReadMSIIdentity(const Context& ctx, std::string_view name, const platform::PinnedHandle& file);

// The publisher check of the file presented as `name` and `size` bytes, then its identity. A
// file not open or a size below 1 is the publisher failure ("updatefeed: publisher or metadata
// authentication failed"); a size other than the file's is the identity failure ("updatefeed:
// package identity or inventory mismatch").
Result<Bytes> VerifyMSIPublisher(const Context& ctx, std::string_view name, int64_t size,
                                 const platform::PinnedHandle& file, const platform::PublisherProfile& profile);

}  // namespace kiv::host::maintenance
