// The access-device manager of a host configuration: the manager's view of the configuration,
// the manager made for it, and the manager as serving drives it (attached for a run, the served
// sessions bound to their device authority, remote management handed over).
#pragma once

#include <memory>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/pairing/hostinfo.h"
#include "p2p/ruri/accessdevice.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"
#include "p2p/sigwire/wire.h"

namespace kiv::p2p::ruri {

// What the manager reads of `c`, on `clock` (its attachments live under a background context
// of that clock).
AccessDeviceConfig AccessDeviceConfigOf(const HostConfig& c, Clock& clock);

// Makes the configuration's manager when its baseline uses access devices: `AccessDevices`
// becomes the manager as serving drives it, `AccessDeviceSetup` its default set-up and `Paired`
// the migrated store. A configuration that has access devices disabled or a manager already is
// left alone.
Status ConfigureHostAccessDevices(HostConfig& c, const pairing::HostInfo& info, Clock& clock);

// A manager as serving drives it. Each bound session carries its `AccessSession`, which stops
// the session when its device is revoked.
class ManagedAccessDevices final : public ServingAccessDevices,
                                   public std::enable_shared_from_this<ManagedAccessDevices> {
 public:
  ManagedAccessDevices(std::shared_ptr<AccessDeviceManager> manager, Clock& clock)
      : manager_(std::move(manager)), clock_(clock) {}

  Status attach() override;
  Status AttachFor(const HostConfig& c) override;
  void detach() override { manager_->detach(); }
  void repairRevocations(const Context& ctx) override { manager_->repairRevocations(ctx); }
  Status sessionAuthority(const hSession& hs) override { return WithSessionAuthority(hs, nullptr); }
  Status WithSessionAuthority(const hSession& hs, const std::function<Status()>& op) override;
  SessionReservation reserveSession(const std::string& sid) override { return manager_->reserveSession(sid); }
  bool bindSession(const std::shared_ptr<hSession>& hs) override;
  void remoteAccessManagement(const Context& ctx, sigwire::Wire& wire, std::string_view raw) override {
    manager_->remoteAccessManagement(ctx, wire, raw);
  }
  AccessDeviceManager* manager() override { return manager_.get(); }

 private:
  const std::shared_ptr<AccessDeviceManager> manager_;
  Clock& clock_;
  std::mutex mu_;
  std::optional<AccessDeviceConfig> cfg_;  // of the latest AttachFor
  // What a Stream session's publication gate reads of the configuration of the latest AttachFor.
  std::shared_ptr<const HostConfig> stream_cfg_;
};

}  // namespace kiv::p2p::ruri
