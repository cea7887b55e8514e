// Imports of older library stores into compartments, adoptions of the signed-out library by
// accounts, and the saving of one local edit as a sync candidate. The repository operations are
// declared on DeviceRepository; this header holds the import record and the pure helpers the
// sync and editor code share.
//
// Sources: "legacy" (the device's legacy library) and "local" (the signed-out managed store) go
// into "unassigned"; "account" (one account's managed store) into that account's compartment.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"
#include "clients/devicelibrary/model.h"

namespace kiv::clients::devicelibrary {

inline constexpr std::string_view kImportReferencesUnavailable = "Library import references unavailable";
inline constexpr std::string_view kImportUnavailable = "Library import unavailable";

struct DeviceImport {
  KIV_REDACTED(DeviceImport)
  std::string Principal;
  std::string Scope;
  std::string SourceKind;  // "legacy", "local" or "account"
  json::Field<MetadataSnapshot> Managed;
  json::Field<LegacyMetadata> Legacy;
  bool operator==(const DeviceImport&) const = default;
  static const json::LenientMembers<DeviceImport>& Members();
};

// A deep copy through the canonical device JSON with the zero revision.
Result<SyncRecord> normalizedDeviceRecord(const SyncRecord& record);

// True when the compartment's graph holds a live record, or cannot be listed; false without one.
bool accountHasLiveRecords(const DeviceCompartment& compartment);

// Brings the adoptions and aliases of a snapshot being changed up to date with `account`, the
// compartment of `principal` (held in the snapshot).
void reconcileDeviceAdoption(DeviceSnapshot& snapshot, const std::string& principal,
                             const DeviceCompartment& account);

}  // namespace kiv::clients::devicelibrary
