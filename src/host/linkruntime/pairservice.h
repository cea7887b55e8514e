// The service side of a machine pairing: the pair stream accepted from the ticket's source
// process, the console pairing ceremony run inside the service with an approval fence whose
// answers come over the stream, the ceremony's preview records relayed onto it, and the ticket
// consumed at the broker once the pairing is saved, or aborted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "host/authority/authority.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipe.h"
#include "host/preview/preview.h"
#include "host/linkruntime/runtime.h"
#include "host/linkpipes/pairwire.h"

namespace kiv::host::linkruntime {

using linkpipes::PairApprovalFence;
using linkpipes::PairRequest;

// The callbacks the machine enrollment options are given.
struct machineEnrollmentTransport {
  std::function<Status()> Check;
  std::function<Status(const PairRequest&)> Request;
  std::function<Status(const host::authority::PairAuthorization&)> Authorize;
  std::function<Status(const std::string& state_dir)> ValidateCustody;
  std::function<void()> DurableAttempt;
};

// What the ceremony runs with: the fence, the transport, the stage observer and the preview
// publisher installed for the pairing (it stamps version 1, generation 1 and the next sequence).
struct MachineEnrollment {
  std::shared_ptr<PairApprovalFence> fence;
  machineEnrollmentTransport transport;
  std::function<void(std::string_view)> stage;
  std::function<Status(host::preview::Record)> publish;
  bool serving = false;  // a serving run's pair runtime is lent to the ceremony
};

// Creates the fence of a machine enrollment: only while the context is live, for a version-2
// action-1 ticket whose source is the peer, a non-zero stream, a deadline ahead and at most 600 s
// away, and all five transport callbacks present.
Result<std::shared_ptr<PairApprovalFence>> MachineEnrollmentFence(const Context& ctx,
                                                                 const host::authority::MigrationTicket& ticket,
                                                                 const linkpipes::ID16& stream,
                                                                 const host::machineservice::Peer& peer,
                                                                 const machineEnrollmentTransport& transport,
                                                                 Clock& clock);

// The Import pipe's hand-over and the pieces of the Import pipe and the link's command line a
// pairing uses.
struct PairHandover {
  host::authority::MigrationTicket ticket;
  host::machineservice::Peer source;
  host::machineservice::Frame hello;
};

struct PairConnectionParts {
  // The Import pipe's check of a message's writer against the ticket and the handed-over peer;
  // gives the writer's fresh peer. By default InspectTicketPipeMessage over the runtime's tokens.
  std::function<Result<host::machineservice::Peer>()> inspect;
  // The management client's operations: 25 (ticket live), 13 (receipt), 29 (abort), and 28 (the
  // authorization, on a fresh management client).
  std::function<Status(const host::authority::MigrationTicket&)> check_ticket;
  std::function<Status(const host::authority::MigrationTicket&)> consume_ticket;
  std::function<void(const host::authority::MigrationTicket&)> abort_ticket;
  std::function<Result<host::authority::PairAuthorization>(const host::authority::MigrationTicket&,
                                                           const host::authority::PairAuthorization&)>
      authorize;
  // The lifecycle has retired the ticket or is ending.
  std::function<bool()> retired;
  // The mode's service profile: its configuration path. By default the runtime's modeConfig.
  std::function<Result<std::string>(host::machineservice::Mode)> modeConfig;
  // The custody check of the state folder. By default validateMachinePairCustody.
  std::function<Status(const std::string& state_dir)> validateCustody;
  // The console pairing ceremony with its arguments.
  std::function<Status(const Context&, const std::vector<std::string>& args, MachineEnrollment&)> cmdPairWithOptions;
  // Pipe stage reports and failure reports; the process's diagnostics by default.
  std::function<void(std::string_view stage, const std::optional<Error>&)> stage;
  std::function<void(const Error&)> failure;
  std::function<void(const host::authority::OFFCause&)> stream_report;
};

// Serves one pairing on the Import pipe; outcomes go to the stream, the broker and the
// diagnostics. At most one pairing runs at a time (pairMu).
void pairConnection(machineRuntime& rt, host::machineservice::Pipe& pipe, const PairHandover& handover,
                    const PairConnectionParts& parts);

}  // namespace kiv::host::linkruntime
