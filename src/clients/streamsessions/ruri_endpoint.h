// The VNC engine's road to a host behind the link: ruriEndpointOpener captures the session's link
// (authority, token source, gate) and returns an opener that, each time the engine connects,
// leases a signalling token, resolves the paired host (for a reconnection when the session is
// being retried by a reconnect cycle) and opens an owned link endpoint to it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "clients/clientdiagnostics/rows.h"
#include "clients/desktopstate/runtime.h"
#include "clients/profile/target.h"
#include "clients/ruri/gate.h"
#include "clients/ruri/owned.h"
#include "clients/streamsessions/reconnect.h"

namespace kiv::clients::streamsessions {

// The boundary row of a token lease.
inline constexpr std::uint8_t kTokenLeaseStage = 27;
inline constexpr std::uint8_t kTokenLeaseFailed = 7;

// Resolves the target for a reconnection: only for the binding's principal, link reference and
// tag, then as Resolve, and only while the host's stored pin still matches the binding. "ruri
// pairing stale" otherwise (a revoked access or a target no longer shared passes unchanged); the
// peer returned comes from the fresh resolution and carries the binding.
Result<ruri::ResolvedRuriPeer> ResolveRuriForReconnect(const ruri::Gate& gate, const Context& ctx,
                                                       std::string_view principal,
                                                       const std::shared_ptr<const ruri::ReconnectPinBinding>& binding,
                                                       const profile::RuriTarget& target);

// The pin binding of a profile's link target for the principal: the gate's resolution and the
// custody's pin of the resolved host. Their errors pass through.
Result<std::shared_ptr<const ruri::ReconnectPinBinding>> CaptureRuriReconnectPin(const ruri::Gate& gate,
                                                                                  const Context& ctx,
                                                                                  std::string_view principal,
                                                                                  const profile::RuriTarget& target);

// Follows the paired host while a cycle runs, under the cycle's context, its link authority and
// pin binding; `retire` takes the state and reason it reports. Returns the function that stops it.
// Without one a cycle is tracked by the captured gate's TrackReconnect.
using ReconnectRetire = std::function<void(std::string_view state, std::string_view reason)>;
using ReconnectTracker = std::function<Result<std::function<void()>>(
    const Context& ctx, const std::shared_ptr<ruri::Authority>& authority,
    const std::shared_ptr<const ruri::ReconnectPinBinding>& binding, ReconnectRetire retire)>;

// A cycle's capture of the document's link before its task starts: the document's link session
// (no session, generation 0, the vault's current epoch), a no-op commit through its authority, a
// retirement hook on it that stops the cycle, the pin binding of `target` for a leased token's
// principal, and the tracking of the host (`track`, or the captured gate's own when none is given).
// The cycle then carries the authority and the binding.
// On a failure the cycle shows the error's link recovery and nothing stays attached. The function
// returned undoes it all (detach the hook, stop the tracking, let go of the authority), once.
Result<std::function<void()>> CaptureReconnectLink(desktopstate::Runtime& runtime,
                                                   const std::shared_ptr<desktopstate::Document>& document,
                                                   const std::shared_ptr<ruzOzarReconnect>& cycle,
                                                   const profile::RuriTarget& target, const ReconnectTracker& track);

struct RuriEndpointOpening {
  std::shared_ptr<ruri::OwnedEndpoint> endpoint;
  ruri::ResolvedRuriPeer peer;
};
// Called once per connection; the caller owns and closes the endpoint.
using RuriEndpointOpener = std::function<Result<RuriEndpointOpening>(const Context& ctx)>;

// How an opener reaches what lies below it; the defaults are the real ones.
struct RuriEndpointParts {
  std::function<void(const Context&, const clientdiagnostics::Row&)> record;  // the process's rows
  ruri::ClientStarter start;                                                  // the link client
};

// "DOCUMENT_AUTHORITY_REVOKED" for a session the manager no longer knows, "session engine
// unavailable" without the link session dependencies, the capture's error unchanged, "ruri
// unavailable" when it gives no authority, token source or gate. The opener fails with "ruri
// authority retired" once the authority retired or its context ended, with the lease's error,
// "ruri unavailable" for no lease, and with the cycle's, the resolution's or the open's error.
Result<RuriEndpointOpener> ruriEndpointOpener(desktopstate::Runtime& runtime, const Context& ctx,
                                              const std::shared_ptr<desktopstate::sessionMeta>& record,
                                              const profile::RuriTarget& target, RuriEndpointParts parts = {});

}  // namespace kiv::clients::streamsessions
