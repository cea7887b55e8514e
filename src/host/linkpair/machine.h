// The options of a machine pairing: the access-device ceremony asks the ticket's user through
// the broker's pair stream, commits only once the broker authorized the approved request, and
// touches host state only while the ticket is current.
#pragma once

#include <memory>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/peer.h"
#include "host/linkpair/options.h"
#include "host/linkruntime/pairservice.h"

namespace kiv::host::linkpair {

struct MachinePairing {
  std::shared_ptr<linkruntime::PairApprovalFence> fence;
  pairOptions options;
};

// Admits a machine pairing (a live context; a version-2 action-1 ticket naming its source
// process and console identity; the peer that process and not SYSTEM; a non-zero stream; a
// deadline ahead and at most 600 s away; all five transport functions) and makes its fence and
// options. Every refusal is "machine sharing authority refused".
Result<MachinePairing> machineEnrollmentOptions(const Context& ctx,
                                                   const linkruntime::machineEnrollmentTransport& transport,
                                                   const host::authority::MigrationTicket& ticket,
                                                   const linkpipes::ID16& stream,
                                                   const host::machineservice::Peer& peer, Clock& clock);

// The options over an admitted fence: `machine`, the ticket's deadline, the custody check, and
// approve, commit and the mutation fence through the fence.
pairOptions MachinePairOptions(const std::shared_ptr<linkruntime::PairApprovalFence>& fence,
                               const linkruntime::machineEnrollmentTransport& transport, Time deadline,
                               const Context& ctx);

}  // namespace kiv::host::linkpair
