// The one check a device snapshot passes before it is published or accepted on load: every record
// a compartment holds is mapped, every mapping unique, every stored index equal to the one derived
// again, every stored record valid against its contract, every reference of the effective library
// resolved, and the file within its size limits. It changes nothing.
#pragma once

#include <optional>

#include "base/error/error.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::devicelibrary {

// No error when every invariant holds; otherwise the first failure found: the stream migration
// check's error, "Device library full" for a size limit, "invalid device library state" else.
Status validateDeviceSnapshot(const DeviceSnapshot& snapshot);

// True for an absent base; a present one needs a canonical wall time, a counter within 0 to
// 2^53 - 1 and an actor of 1 to 255 bytes.
bool validDeviceCandidateBase(const json::Field<Revision>& base);

// The check of the stream migration record (stream_migration.h) runs first.

// The compartment limit (4 MiB of payload) and the snapshot limit (64 MiB).
inline constexpr std::size_t kCompartmentTarget = 4u << 20;
inline constexpr std::size_t kStoredFileLimit = 64u << 20;

}  // namespace kiv::clients::devicelibrary
