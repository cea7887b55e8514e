// The last step before any bridge of a served session may carry bytes: a v3 session's lease
// continuation is attached and started (or, from a source that continues no leases, the bridge
// start is checked inside the session's live admission), then the bridge is marked started
// while the session's device authority holds.
#pragma once

#include <memory>

#include "base/error/error.h"
#include "p2p/ruri/host.h"
#include "p2p/ruri/hsession.h"

namespace kiv::p2p::ruri {

// The interval a v3 session's continuation renews at: RenewEvery, 60 s when zero or negative.
Duration ContinuationInterval(const HostConfig& c);

// Refusals are stream credential codes: STREAM_CREDENTIAL_DENIED when the continuation cannot be
// attached, the session turned terminal meanwhile (its new continuation is then closed), or the
// bridge-start check or the start fails; STREAM_DEVICE_REVOKED when the session's access was
// retired or it is terminal at the end; a refusal of the device authority itself passes through.
//
// The bridge-start check, under the session's lock, refuses ("ruri: admission refused") unless
// the session is not terminal, its bridge not yet started, and now is a valid continuation time,
// not before the last accepted one and before the deadline; it then marks the bridge started and
// accepts now.
Status activateHostBridge(const std::shared_ptr<hSession>& hs, const HostConfig& c);

}  // namespace kiv::p2p::ruri
