// The host's own session negotiation and bridge: a legacy session open is checked (target, device,
// reservation, lease), renewed and, when its approval policy asks, put to the owner; its offer is
// answered from a peer-connection agent with the host's signed transcript; once the data channel
// opens, the peer's transcript and lease authorize a bridge of the channel to a TCP connection the
// host dials to the target's loopback endpoint.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/bridge/conn.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"

namespace kiv::p2p::ruri {

inline constexpr Duration kDataChannelWait = std::chrono::seconds(30);
inline constexpr Duration kLocalDialTimeout = std::chrono::seconds(5);
inline constexpr Duration kApprovalWindow = std::chrono::seconds(60);

// The stricter of the host's and the paired entry's approval policies (ranks: "" and "off" 0,
// "on" 1, "other-device" 2, anything else 3; the host's on equal rank); rank 0 is "off".
std::string EffectiveApprovalPolicy(std::string_view host_policy, std::string_view entry_policy);

// What a prepared v3 session gives its record: the session, its principal and target, the
// transport key the peer's transcript must be signed with, the verified v3 lease and the
// transport lease bound from it, its admission attempt and, when the attempt carries one, its
// device admission (device, enrolment and the close that ends it).
struct PreparedSessionV3 {
  std::string sid;
  std::string principal;
  std::string target;
  Bytes transportPub;
  HostLeaseV3 lease;
  bridge::VerifiedLeaseContext transport_lease;
  std::shared_ptr<SessionAdmissionAttempt> attempt;
  bool has_device_admission = false;
  std::string deviceID, enrollmentID;
  std::function<void()> device_close;
  const void* device_manager = nullptr;  // the manager that made the device admission
  // Registers the record's continuation retirement and currentness check; absent: nothing to
  // register.
  std::function<Status(std::function<std::vector<std::function<void()>>()>, std::function<bool()>)>
      set_retirement_marker;
  // The prepared session itself (for the continuation source), and the run of a check inside its
  // live admission; absent: every bridge activation is refused.
  std::shared_ptr<PreparedAuthorizedSession> prepared;
  std::function<Status(const std::function<Status()>&)> with_live_continuation;
};

// What the record of a prepared authorized session takes from it: its identities, its verified
// lease as the continuation and the bridge read it, its attempt driven through the serving steps,
// its device admission and its continuation marker.
PreparedSessionV3 PreparedSessionFrom(const std::shared_ptr<PreparedAuthorizedSession>& prepared);

// The steps of a "session-open-v3" up to its admission: the admission source's prepared session
// for the frame's lease must match this session and host, take the runtime authorities and match
// the policy observed now; any failure refuses the open and leaves the attempt as it was.
void OpenV3Session(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<SessionWire>& wire,
                   SessionTable& table, std::string_view raw);

// Admits a prepared v3 session: its target must be in the current snapshot as the attempt was
// admitted for, the attempt reserved, the record made and added to the table. A refusal
// invalidates the attempt and refuses the open ("session-cancel-v3" when the lease names this
// session and host).
void AdmitV3Session(const Context& ctx, const NegotiationScope& scope, const std::shared_ptr<SessionWire>& wire,
                    SessionTable& table, const PreparedSessionV3& prepared, std::string_view lease_jws);

// The negotiation RunHost uses when its configuration names none.
std::shared_ptr<SessionNegotiation> NewHostNegotiation();

// The session's lease on its local endpoint from the configuration's LocalAdmission: granted
// only for the target the session was admitted to in the current snapshot, and stored in the
// record under its device authority. Any lease received before a refusal is released. Refusals
// are "ruri: admission refused", or the device check's error.
Result<std::shared_ptr<LocalAdmissionLease>> acquireLocalAdmission(const std::optional<Context>& ctx,
                                                                   const std::shared_ptr<hSession>& hs,
                                                                   const HostConfig& c);

// A TCP connection to "ip:port" (an IPv6 address in brackets) within the context, which the
// caller bounds.
Result<std::shared_ptr<bridge::TCPConn>> DialLocalTarget(const Context& ctx, std::string_view endpoint);

}  // namespace kiv::p2p::ruri
