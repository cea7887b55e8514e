// Lookups shared by the staging operations.
#pragma once

#include <map>
#include <string>

#include "clients/syncstaging/staging.h"

namespace kiv::clients::syncstaging {

profile::SyncRecordFields* MutableFields(SyncRecord& record);
// The compartment's installed head flattened by record key; empty, with *ok false, when it has no
// Graph or the graph does not flatten.
std::map<std::string, SyncRecord> HeadRecords(const DeviceCompartment& c, bool* ok);
const DeviceCandidate* FindCandidate(const DeviceCompartment& c, const std::string& key);
const DeviceStage* FindStage(const DeviceCompartment& c, const std::string& key);
const DeviceCandidate* FindRecovery(const DeviceCompartment& c, const std::string& key);
bool HasConflict(const DeviceCompartment& c, const std::string& key);

}  // namespace kiv::clients::syncstaging
