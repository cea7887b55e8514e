// An access-device manager over a test host's paired store: the configuration on a fake clock,
// and devices enrolled, committed or left pending through the store's own transactions.
#pragma once

#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "p2p/pairing/accessrecords.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/hostaccess_testing.h"

namespace kiv::p2p::ruri::testing {

inline constexpr std::int64_t kClockStart = 1'700'000'000;

struct ManagerFixture : HostFixture {
  FakeClock clock{Time::FromUnixSeconds(kClockStart)};

  AccessDeviceConfig Config(std::string baseline = "legacy-m1c") {
    AccessDeviceConfig c;
    c.HostPriv = std::make_shared<Secret>(h.key.priv.Clone());
    c.PairedPath = path;
    c.ServingBaseline = std::move(baseline);
    c.Lease.Pub = signal.pub;
    c.clock = &clock;
    c.Root = Context::Background(clock);
    return c;
  }

  // A configured and attached manager (the configuration is kept in `cfg`).
  std::shared_ptr<AccessDeviceManager> Attached() {
    cfg = Config();
    if (!ConfigureHostAccessDevices(cfg, {})) return nullptr;
    if (!cfg.AccessDevices->attach(cfg)) return nullptr;
    return cfg.AccessDevices;
  }

  // Device `device` of the principal enrolled with an authorization expiring at `expires` (Unix
  // seconds) and left in "pending-signal".
  registry::HostAccessEvent Pending(const std::string& principal, unsigned device, std::int64_t expires,
                                    const std::string& label = "Laptop") {
    registry::HostAccessState state = State(principal);
    registry::HostAccessEvent e = Enroll(principal, device);
    pairing::AccessDeviceAuthorization a = Authorize(state, device, expires, label);
    Result<PairedStore> s = store.CommitEnrollment(state.Revision, label, e, "", {a});
    if (!s) ADD_FAILURE() << "commit: " << s.error().Text();
    return e;
  }
  // The same, then receipted and acknowledged: an active device.
  registry::HostAccessEvent Active(const std::string& principal, unsigned device, const std::string& label = "Laptop") {
    registry::HostAccessEvent e = Pending(principal, device, kClockStart + 600, label);
    Result<PairedStore> s = Ack(e);
    if (!s) ADD_FAILURE() << "ack: " << s.error().Text();
    return e;
  }

  // A remote management request of the enrolled device `device` to this host, expiring `ahead`
  // seconds from now.
  pairing::AccessManagementRequest ManagementRequest(const std::string& op, const registry::HostAccessEvent& device,
                                                     std::int64_t ahead, const std::string& id) const {
    pairing::AccessManagementRequest r;
    r.Capability = std::string(pairing::kAccessManagementCapability);
    r.Operation = op;
    r.RequestID = id;
    r.Principal = device.Principal;
    r.HostID = h.host_id;
    r.ConnectorPub = h.key.pub;
    r.DeviceID = device.DeviceID;
    r.EnrollmentID = device.EnrollmentID;
    r.ExpiresAt = clock.Now().UnixSeconds() + ahead;
    return r;
  }

  AccessDeviceConfig cfg;
};

}  // namespace kiv::p2p::ruri::testing
