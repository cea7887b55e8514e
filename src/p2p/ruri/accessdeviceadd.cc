// Adding an access device: the pairing ceremony over one signalling connection per invitation,
// the owner's approval, the signed grant recorded durably, the service's receipt and the host's
// acknowledgment.
#include <utility>

#include "p2p/ruri/accessdevice.h"

namespace kiv::p2p::ruri {

Status EnrollAccessDevice(const Context& ctx, const AccessDeviceConfig& cfg, const pairing::HostInfo& info,
                          const DisplayFn& display, const ApprovalFn& approval) {
  return WithStoppedAccessDeviceManager(
      ctx,
      [&](AccessDeviceManager& m) -> Status {
        if (cfg.ObserveEnrollmentStage) cfg.ObserveEnrollmentStage("receipt-reconciliation");
        auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(15));
        Status reconciled = m.ReconcileAccessDevices(limited);
        cancel();
        if (!reconciled && cfg.Log) cfg.Log(kSyncPendingEnrollment);
        return m.AddAccessDevice(ctx, display, approval);
      },
      cfg, info);
}

}  // namespace kiv::p2p::ruri
