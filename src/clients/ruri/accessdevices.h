// The access devices of a host this device enrolled at: list every device the host admits and
// revoke this device's own access. Each call is one signed management exchange with the host
// over the signalling service, run under a management reservation of the host fences, so it
// never overlaps a session to that host that is open or opening.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/ruri/collaborators.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/fences.h"
#include "clients/ruri/gate.h"
#include "p2p/ruriclient/remoteaccess.h"

namespace kiv::clients::ruri {

// One device the host admits, as the access-devices view shows it.
struct AccessDeviceView {
  std::string DeviceID;
  std::string EnrollmentID;
  std::string Fingerprint;
  std::string Label;
  std::string State;
  std::optional<std::string> EnrolledAt;
  bool CurrentDevice = false;
  bool PendingSync = false;

  bool operator==(const AccessDeviceView&) const = default;
};

using RemoteAccessManagement = p2p::ruriclient::RemoteAccessConfig;

// The remote operations a management exchange runs; the real ones over the signalling service
// unless a test stands in for the host.
struct RemoteAccessOperations {
  std::function<Result<p2p::ruriclient::RemoteAccessList>(const Context&, const RemoteAccessManagement&)> list;
  std::function<Result<signal::AccessManagementRevocation>(const Context&, const RemoteAccessManagement&)> revoke;
  std::function<Status(const Context&, ByteView signal_pub, std::uint64_t cursor,
                       const std::function<Status(const signal::AccessDeviceBundle&)>& on_bundle,
                       const RemoteAccessManagement&)>
      catch_up;
};
RemoteAccessOperations SignalRemoteAccess();

struct RevokeOutcome {
  bool revoked = false;
  bool pending_sync = false;
};

class AccessDevices {
 public:
  // ErrUnavailable unless management is enabled, the environment names a signalling endpoint
  // and a 32-byte lease key, and the custody protects its device keys and uses these fences.
  static Result<std::shared_ptr<AccessDevices>> NewAccessDevices(std::shared_ptr<TokenSource> tokens,
                                                                 std::shared_ptr<VaultCustody> custody,
                                                                 std::shared_ptr<HostFences> hosts, Environment env,
                                                                 RemoteAccessOperations remote = SignalRemoteAccess());

  // Every device the host admits, after catching up on its notifications; this device's row
  // must be there once and active.
  Result<std::vector<AccessDeviceView>> List(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                             std::string_view ruri_ref);
  // Revokes this device at the host, resuming a revocation retained by an earlier call.
  Result<RevokeOutcome> RevokeThisDevice(const Context& ctx, const std::shared_ptr<Authority>& authority,
                                         std::string_view ruri_ref, std::string_view operation);

  using ManagementStep = std::function<Status(const Context& ctx, ManagementReservation& reservation,
                                              const HostPinRecord& pin, const RemoteAccessManagement& record)>;
  // The frame of both operations: a 30-second management context, the token lease and its
  // watcher, the pin, the reservation and the enrolled key, then the step.
  Status withManagement(const Context& ctx, const std::shared_ptr<Authority>& authority, std::string_view ruri_ref,
                        std::string_view operation, const ManagementStep& step);

 private:
  AccessDevices(std::shared_ptr<TokenSource> tokens, std::shared_ptr<VaultCustody> custody,
                std::shared_ptr<HostFences> hosts, Environment env, RemoteAccessOperations remote)
      : tokens_(std::move(tokens)),
        custody_(std::move(custody)),
        hosts_(std::move(hosts)),
        env_(std::move(env)),
        remote_(std::move(remote)) {}

  const std::shared_ptr<TokenSource> tokens_;
  const std::shared_ptr<VaultCustody> custody_;
  const std::shared_ptr<HostFences> hosts_;
  const Environment env_;
  const RemoteAccessOperations remote_;
};

}  // namespace kiv::clients::ruri
