// The predecessor schema set the program ships: fourteen resources below "predecessor/" (the
// library and sync definitions in their predecessor versions, "library-legacy.schema.json" and
// "sync-legacy.schema.json"), listed with their SHA-256 in "predecessor/manifest.json", whose own
// digest is pinned here. scripts/contracts/author-profile.py writes the set beside the current
// contract set; a changed set needs a new pin.
#pragma once

#include <string_view>

#include "clients/profile/migration/migration.h"

namespace kiv::clients::profile::migration {

// The SHA-256 of the shipped manifest, 64 lower-case hexadecimal characters.
inline constexpr std::string_view kPinnedManifestSHA256 =
    "aacef21b9a50bee3e904742c04d53f7bbd23a79614ca1571f5e62692a73a4f49";

// The shipped set with the current "profile/v2/stream" schema of the embedded contract set.
SchemaSource ShippedSchemaSource();

}  // namespace kiv::clients::profile::migration
