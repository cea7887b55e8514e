// The two steps between a library file's decompressed JSON and the snapshot the repository
// accepts: the payload admission on the JSON text (a bounded scan, then a schema check of every
// stored record, legacy library and legacy credential), and the in-memory migration of a schema 1
// snapshot to schema 2 (re-affiliation of the signed-out library's records by the recorded
// adoptions, the affiliation check, the alias filter).
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::devicelibrary {

// None when the document may be decoded; "invalid device library state" or the error of
// legacyIdentities otherwise.
Status admitDeviceStreamPayload(std::string_view json_text);
// Rewrites a schema 1 snapshot to schema 2 in place; anything else is left untouched.
void migrateDeviceSnapshot(DeviceSnapshot& snapshot);

}  // namespace kiv::clients::devicelibrary
