// Enforcing a device's revocation from the host: the ledger change under the manager's lock, the
// device's v3 admissions closed and its sessions stopped after it.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/ruri/accessdevice.h"

namespace kiv::p2p::ruri {

RevocationResult AccessDeviceManager::EnforceDeviceRevocation(const std::string& principal, const std::string& device_id,
                                                              const std::string& enrollment_id) {
  EnforcedRevocation enforced;
  {
    std::lock_guard lock(mu_);
    if (!enabled_ || !attached_ || managing_) return {std::nullopt, Fail(ErrStorageDisabled())};
    enforced = enforceDeviceRevocationLocked(principal, device_id, enrollment_id);
  }
  retireDeviceAdmissionsV3(principal, device_id, enrollment_id);
  std::vector<Error> errors;
  if (!enforced.status) errors.push_back(enforced.status.error());
  for (const std::shared_ptr<AccessSession>& session : enforced.stop) {
    if (session->stop) session->stop();
    if (session->streamRetireErr) {
      if (std::optional<Error> err = session->streamRetireErr()) errors.push_back(*err);
    }
  }
  if (errors.empty()) return {enforced.event, Ok()};
  if (errors.size() == 1) return {enforced.event, Fail(errors.front())};
  return {enforced.event, Fail(Error::Join(std::move(errors)))};
}

RevocationResult EnforceDeviceRevocation(AccessDeviceManager* manager, const std::string& principal,
                                         const std::string& device_id, const std::string& enrollment_id) {
  if (manager == nullptr) return {std::nullopt, Fail(ErrStorageDisabled())};
  return manager->EnforceDeviceRevocation(principal, device_id, enrollment_id);
}

}  // namespace kiv::p2p::ruri
