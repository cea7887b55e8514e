// Connection retirement at a stream agent, the checks that bind a Stream session to its agent,
// the view check of one connection, and the hand-over of the agent's pixel section to the worker.
//
// A connection goes from leased to retired once; a retired id cannot be leased again by the same
// agent, and retiring it again succeeds without any exchange. Retiring a session retires every
// control lease and leaves the view-only standby lease.
#pragma once

#include <optional>

#include "base/context/context.h"
#include "base/durable/durable.h"
#include "base/error/error.h"
#include "host/broker/streamgrants/agentport.h"
#include "host/machineservice/frame.h"
#include "host/streamtypes/workerrecords.h"

namespace kiv::host::broker {

// The retirement exchange alone: the retirement record of the lease, and an acknowledgement
// equal to it with operation 6 and its sequence (2 s, or what is left of ctx). On failure the agent is fenced (and the
// native protocol marked failed for a protocol violation). The caller holds mu.
Status exchangeRetirementLocked(AgentPort& agent, const Context& ctx, const streamtypes::AgentRecord& lease);

// Refuses unless the context is live, the agent not stopped, the lease stored and equal to the
// caller's copy and the child current; then the exchange; then moves the id from the leases to
// the retired. The caller holds mu.
Status retireLocked(AgentPort& agent, const Context& ctx, const streamtypes::AgentRecord& lease);

// Retires one connection within 3 s: mu is taken by trying every 10 ms; past the 3 s, or when
// the context is cancelled first, a watchdog kills the agent and closes its pipe.
Status RetireConnection(AgentPort& agent, const Context& ctx, const ConnectionID& connection);

// Retires every lease but the view-only standby lease, under policy (taken by trying every 5 ms)
// and mu, once the binding still matches the agent.
Status retireSessionPeers(AgentPort& agent, const Context& ctx, const machineservice::Frame& binding);

// The binding check: the binding matches the agent ("stream-agent-binding") and the agent is its
// launched child ("stream-agent-instance"). checkWorkerPixelsBinding: the caller holds mu.
Status checkWorkerPixelsBinding(AgentPort& agent, const machineservice::Frame& binding);
Status retirementBinding(AgentPort& agent, const machineservice::Frame& binding);

// The binding check, then the agent's current console selection (10 s; "stream-console-current").
Result<streamtypes::StreamConsoleSnapshot> checkWorkerPixelsObservation(AgentPort& agent,
                                                                        const machineservice::Frame& binding);

// The stream worker as the pixel hand-over sees it.
class PixelWorker {
 public:
  virtual ~PixelWorker() = default;
  // The worker's supervision check.
  virtual Status Check() = 0;
  // Under the worker's lock: not closed, and its process confirmed inside its job.
  virtual Status CurrentInJob() = 0;
};

// A read-only descriptor of the agent's frame section for the worker.
class PixelSource {
 public:
  virtual ~PixelSource() = default;
  virtual Result<durable::UniqueFd> ReadOnlyPixels() = 0;
};

// A read-only descriptor of the section, after the agent, its console and the worker are current.
Result<durable::UniqueFd> DuplicatePixels(AgentPort& agent, PixelSource& pixels, PixelWorker* worker);

struct WorkerPixels {
  durable::UniqueFd section;  // read-only
  streamtypes::StreamPixelBinding binding;
};
// The observation check for the binding, the duplicate, and the capture binding from the base
// and the ready geometry.
Result<WorkerPixels> workerPixels(AgentPort& agent, PixelSource& pixels, PixelWorker* worker,
                                  const machineservice::Frame& binding);

// The view check of one connection: the binding (when given) matches, the agent is not fenced
// or stopped, the connection has a lease that is not retired (and not view-only unless allowed),
// the child is current ("stream-agent-instance") and the console selection too
// ("stream-console-current"); a lease that moved during the console check is "stream-agent-view".
Result<streamtypes::StreamConsoleSnapshot> viewConnectionWithBindingObservation(
    AgentPort& agent, bool allow_view_only, const std::optional<machineservice::Frame>& binding,
    const ConnectionID& connection);

}  // namespace kiv::host::broker
