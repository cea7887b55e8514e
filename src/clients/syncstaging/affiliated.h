// Moving the signed-out records affiliated with an account into the account's compartment after it
// adopted the signed-out library, and the user's review of historical local records for which no
// account counterpart was found.
#pragma once

#include <map>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/devicelibrary/repository.h"
#include "clients/syncstaging/staging.h"

namespace kiv::clients::syncstaging {

struct DeviceLiveSet {
  std::map<std::string, bool> live;  // identity key to not deleted
  bool known = false;
};

DeviceLiveSet deviceLiveIdentities(const DeviceCompartment& compartment);
bool deviceReviewPendingLive(const DeviceLiveSet& live, const DeviceSnapshot& snapshot,
                             const DeviceCompartment& compartment, const devicelibrary::DeviceMapping& mapping);
bool deviceReviewPending(const DeviceSnapshot& snapshot, const DeviceCompartment& compartment,
                         const devicelibrary::DeviceMapping& mapping);
std::map<std::string, bool> DeviceMigrationReviewPendingMappings(const DeviceSnapshot& snapshot,
                                                                 const DeviceCompartment& compartment);

Status ReconcileAffiliated(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                           const std::string& scope_key, const DeviceNewID& new_id = NewID);
// Records the decision and reconciles the principal's adoption with its compartment, so deciding
// the last pending review clears the first adoption's NeedsReview.
Status ReviewMigrationIdentity(DeviceRepository& repo, const Context& ctx, const std::string& principal,
                               const std::string& handle, const std::string& destination_handle,
                               std::uint64_t expected_generation);

}  // namespace kiv::clients::syncstaging
