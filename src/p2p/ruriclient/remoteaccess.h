// Remote access-device management from an enrolled device, over the signalling service and
// without a peer connection: list the host's access devices, revoke this device (or fetch the
// signed record of an earlier revocation), and catch up on enrolments recorded after a known
// revision. Every answer is checked against the host's connector key and its ledger.
//
// Each operation runs on its caller's task over a signalling connection of its own, which is
// closed (and its reader waited for) before it returns, whatever the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "p2p/outbound/policy.h"
#include "p2p/pairing/admissionproof.h"
#include "p2p/registry/ledgerrecords.h"
#include "p2p/signal/messages.h"

namespace kiv::p2p::ruriclient {

// "Host access device management unavailable": a missing precondition, a transport failure, a
// timeout or a refusal.
const Error& ErrAccessManagementUnavailable();
// "End remote sessions, then manage devices on the Host.": the host refused a list as busy.
const Error& ErrAccessManagementBusy();
// Anything received that fails its checks is registry::ErrInvalidAuthority().

// Signs with this device's key.
using DeviceSigner = std::function<Result<Bytes>(const Context& ctx, ByteView message)>;

struct RemoteAccessConfig {
  std::string SignalURL;
  std::string Token;  // the account token of the signalling hello
  outbound::Policy OutboundPolicy;
  pairing::AccessManagementRequest Request;
  Bytes DevicePub;
  DeviceSigner Sign;
};

// The verified list: its rows in list order and the ledger their events fold to.
struct RemoteAccessList {
  std::vector<signal::AccessManagementRow> Rows;
  registry::HostAccessState State;
};

// The operation must be "list".
Result<RemoteAccessList> ListRemoteAccessDevices(const Context& ctx, const RemoteAccessConfig& config);
// The operation must be "self-revoke" or "self-revoke-receipt".
Result<signal::AccessManagementRevocation> RevokeRemoteThisDevice(const Context& ctx, const RemoteAccessConfig& config);
// Asks the service for enrolments after `cursor` (at most 2^53 - 1) and hands each complete,
// new bundle to `on_bundle`; done after 2 s or 8 notices. Signer, send and callback errors, and
// the caller's own context ending, come back unchanged.
Status CatchUpAccessDevices(const Context& ctx, ByteView signal_pub, std::uint64_t cursor,
                            const std::function<Status(const signal::AccessDeviceBundle&)>& on_bundle,
                            const RemoteAccessConfig& config);

// The checks of a whole received list at `now`; every failure is registry::ErrInvalidAuthority().
Result<RemoteAccessList> ValidateRemoteAccessPages(const std::vector<signal::AccessManagementPage>& pages,
                                                   const pairing::AccessManagementRequest& request, Time now);
// The checks of a self-revocation answer at `now`; every failure is registry::ErrInvalidAuthority().
Status VerifyRemoteRevocation(const pairing::AccessManagementRequest& request,
                              const signal::AccessManagementRevocation& revocation, Time now);

// Limits of a list and of every received message.
inline constexpr std::int64_t kRemoteMaxPages = 32;
inline constexpr std::int64_t kRemotePageRows = 8;
inline constexpr std::int64_t kRemoteMaxTotal = 256;
inline constexpr std::size_t kRemoteMessageLimit = 65536;
inline constexpr std::uint64_t kMaxCatchUpCursor = (std::uint64_t{1} << 53) - 1;
inline constexpr int kMaxCatchUpNotices = 8;

}  // namespace kiv::p2p::ruriclient
