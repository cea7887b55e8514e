#include "host/broker/streamsetup/actors.h"

#include "host/broker/streamgrants/grants.h"
#include "host/broker/streamgrants/input.h"
#include "host/broker/streamgrants/retire.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Refused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Nonce;
using streamtypes::StreamConsoleSnapshot;

namespace {

// The worker pin as the pixel hand-over checks it.
class PinnedPixelWorker final : public PixelWorker {
 public:
  explicit PinnedPixelWorker(StreamWorker& w) : w_(&w) {}
  Status Check() override { return w_->Check(); }
  Status CurrentInJob() override {
    return w_->WithLocked([](StreamWorker::locked& l) -> Status {
      if (l.closed || !l.process || !l.job) return Refused();
      Result<bool> in = l.job->Contains(*l.process);
      if (!in) return Fail(in.error());
      return *in ? Ok() : Refused();
    });
  }

 private:
  StreamWorker* w_;
};
}  // namespace

Result<StreamConsoleSnapshot> TrackerAgentConsole::LatestServing() {
  if (!HasTrackerAndObserver()) return Fail(machineservice::ErrAuthorityRefused());
  streamConsoleRefresh r = tracker_->LatestServing();
  if (r.err) return Fail(*r.err);
  return r.snapshot;
}

Result<StreamConsoleSnapshot> TrackerAgentConsole::currentServingSelectionWithin(
    Duration window, const StreamConsoleSnapshot& selection) {
  if (!HasTrackerAndObserver()) return Fail(machineservice::ErrAuthorityRefused());
  return tracker_->currentServingSelectionWithin(window, selection);
}

bool TrackerAgentConsole::matchesWithin(Duration window, const StreamConsoleSnapshot& snapshot) {
  return HasTrackerAndObserver() && tracker_->matchesWithin(window, snapshot);
}

bool AgentEndpointView::SecurityFailed() const {
  return port_->agent().nativeProtocolFailed.load() || port_->agent().latchedSecurityFailure().has_value();
}

Result<StreamConsoleSnapshot> AgentEndpointView::checkWorkerPixelsObservation(const Frame& base) {
  return broker::checkWorkerPixelsObservation(*port_, base);
}

Result<StreamConsoleSnapshot> AgentEndpointView::viewConnectionWithBindingObservation(const Frame& base,
                                                                                       const Nonce& connection) {
  return broker::viewConnectionWithBindingObservation(*port_, false, base, connection);
}

Status AgentEndpointView::InputConnection(const Context& ctx, const Nonce& connection, uint32_t kind,
                                          const std::array<uint32_t, 3>& args) {
  return broker::InputConnection(*port_, ctx, kind, connection, args);
}

Status AgentEndpointView::RetireConnection(const Context& ctx, const Nonce& connection) {
  return broker::RetireConnection(*port_, ctx, connection);
}

Status AgentEndpointView::retirementBinding(const Frame& base) { return broker::retirementBinding(*port_, base); }

// The caller's context ends the retirement too, so a fenced endpoint or a prepare request past
// its own time does not go on waiting for the agent's policy lock.
Status AgentEndpointView::retireSessionPeers(const Context& ctx, const Frame& base) {
  auto [limited, cancel] = WithTimeout(ctx, kRetireLimit);
  return broker::retireSessionPeers(*port_, limited, base);
}

Result<streamWorkerPixels> AgentEndpointView::workerPixels(StreamWorker& worker, const Frame& binding) {
  PinnedPixelWorker pinned(worker);
  Result<WorkerPixels> pixels = broker::workerPixels(*port_, *port_, &pinned, binding);
  if (!pixels) return Fail(pixels.error());
  streamWorkerPixels out;
  out.pixels = pixels->binding;
  out.section = pixels->section.Release();
  return out;
}

streamSetupWorkerStart BrokerStreamActors::StartWorker(const Context& ctx) {
  if (!m_.workers) return {nullptr, machineservice::ErrAuthorityRefused()};
  streamWorkerStart started = StartStreamWorker(ctx, *m_.workers);
  streamSetupWorkerStart out;
  if (started.worker) out.worker = std::make_shared<PinnedSetupWorker>(started.worker);
  out.err = started.err;
  return out;
}

streamSetupAgentLaunch BrokerStreamActors::LaunchAgent(const Context& ctx, const streamSetupLaunch& launch) {
  StreamAgentLaunchRequest request;
  request.revision = launch.revision;
  request.desktopEpoch = launch.generation;
  request.launch = 0;
  request.boot = launch.epoch;
  request.runtime = launch.runtime;
  Result<std::shared_ptr<StreamAgent>> agent = launchStreamAgent(ctx, m_.launch, m_.console, request);
  if (!agent) return {nullptr, agent.error()};
  if (!*agent) return {nullptr, machineservice::ErrAuthorityRefused()};
  return {std::make_shared<RunningSetupAgent>(std::make_shared<StreamAgentPort>(*agent, m_.verifyServiceToken)),
          std::nullopt};
}

Status BrokerStreamActors::GrantStandby(streamSetupAgent& agent, const Context& ctx, const Instance& runtime,
                                        const Frame& binding, const StreamStandbyID& connection) {
  auto* running = dynamic_cast<RunningSetupAgent*>(&agent);
  if (!running) return Refused();
  return GrantStreamStandby(*running->port(), ctx, grants_, runtime, false, binding, connection);
}

streamSetupEndpointMade BrokerStreamActors::NewEndpoint(const Context& ctx,
                                                        const std::shared_ptr<streamSetupWorker>& worker,
                                                        const std::shared_ptr<streamSetupAgent>& agent,
                                                        WithStreamEndpointLease lease) {
  auto pinned = std::dynamic_pointer_cast<PinnedSetupWorker>(worker);
  auto running = std::dynamic_pointer_cast<RunningSetupAgent>(agent);
  if (!pinned || !running) return {nullptr, machineservice::ErrAuthorityRefused()};
  StreamEndpoint::created made =
      StreamEndpoint::NewStreamEndpoint(ctx, m_.package, pinned->worker(),
                                        std::make_shared<AgentEndpointView>(running->port()),
                                        std::move(lease), m_.endpoint);
  streamSetupEndpointMade out;
  if (made.endpoint) out.endpoint = std::make_shared<ServingSetupEndpoint>(made.endpoint);
  out.err = made.err;
  return out;
}

}  // namespace kiv::host::broker
