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
    "c62da461bb82c0282bdb0e4015fe59ea18fe9a82bf0066e644cad86dd9b66c89";

// The shipped set with the current "profile/v2/stream" schema of the embedded contract set.
SchemaSource ShippedSchemaSource();

}  // namespace kiv::clients::profile::migration
