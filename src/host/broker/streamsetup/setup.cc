#include "host/broker/streamsetup/setup.h"

#include <mutex>
#include <utility>
#include <vector>

#include "host/broker/streamendpoint/worker.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::Refused;
using streamtypes::StreamConsoleSnapshot;

namespace {

bool Zero(const StreamStandbyID& id) {
  for (uint8_t b : id) {
    if (b != 0) return false;
  }
  return true;
}
}  // namespace

StreamSetup::StreamSetup(streamSetupBroker broker, StreamSetupAuthority& authority, StreamSetupActors& actors)
    : b_(std::move(broker)), authority_(&authority), actors_(&actors) {}

Frame StreamSetup::ScopeOf(const authority::Snapshot& snapshot) {
  Frame f;
  f.Operation = 0;
  f.Mode = authority::kModeStream;
  f.Epoch = snapshot.Epoch;
  f.Revision = snapshot.Revision;
  f.Generation = snapshot.Generation;
  return f;
}

std::shared_ptr<streamSetupWorker> StreamSetup::worker() const {
  std::lock_guard l(*b_.mu);
  return worker_;
}

void StreamSetup::stop(const Frame& scope, std::string_view path, const std::optional<Error>& err) {
  authority::OFFCause cause;
  cause.Path = std::string(path);
  cause.Err = err;
  authority_->StopStreamFailure(scope, cause);
}

Status StreamSetup::probe(const Instance& runtime, const Frame& scope) {
  return authority_->WithStreamLease(runtime, false, nullptr, scope);
}

WithStreamEndpointLease StreamSetup::EndpointLease(const Instance& runtime, const Frame& scope) {
  return [this, runtime, scope](const StreamConsoleSnapshot& given,
                                const std::function<Status(const Frame&, Duration)>& callback) -> Status {
    StreamConsoleSnapshot snapshot = given;
    if (snapshot.generation == 0) {
      auto [latest, err] = b_.latestObservation();
      if (err) return Fail(*err);
      snapshot = latest;
    }
    authority_->ObserveStreamStandby(std::nullopt, snapshot);
    // The session's lease is the runtime's Stream lease alone, the agent not required: a device
    // removal holds only the agent's input, so the session (its frames, the worker's pixels)
    // serves on through the removal's drain rather than ending a second into it.
    return authority_->WithStreamLease(
        runtime, false, [&callback](Duration remaining, const Frame& lease) { return callback(lease, remaining); },
        scope);
  };
}

void StreamSetup::reconcileAttendedStream(const authority::Snapshot& snapshot) {
  const changeNotice notice{this};
  std::unique_lock setup(*b_.setupMu, std::try_to_lock);
  if (!setup.owns_lock()) return;
  const Frame scope = ScopeOf(snapshot);
  if (b_.checkSecretPolicy) b_.checkSecretPolicy();
  Instance runtime;
  {
    std::lock_guard l(*b_.mu);
    runtime = b_.runtimeLocked();
  }
  WithStreamEndpointLease lease = EndpointLease(runtime, scope);

  authority::StreamPreparationState prepared = authority_->StreamPreparation(runtime, b_.clock->Now(), scope);
  if (prepared.ready && prepared.serving_observation.desktop == streamtypes::kDesktopSecure &&
      authority_->StreamNoticePrepared(runtime, scope) && b_.prepareSecureNotice) {
    b_.prepareSecureNotice(snapshot, prepared.serving_observation);
  }

  if (!probe(runtime, scope)) return;
  if (agent_.load()) {
    if (*b_.setupGeneration == snapshot.Generation && !Zero(*b_.standbyLease)) return;
    stop(scope, kStopStandbyRenew, ErrAuthorityRefused());
    return;
  }

  {
    std::lock_guard l(*b_.mu);
    *b_.agentStarting = true;
    *b_.agentReaped = false;
  }
  struct starting {
    streamSetupBroker& b;
    ~starting() {
      std::lock_guard l(*b.mu);
      *b.agentStarting = false;
    }
  } clear_starting{b_};
  auto [life_ctx, life_cancel] = WithCancel(Context::Background(*b_.clock));
  auto life = std::make_shared<streamLifecycle>(std::move(life_cancel));
  b_.life->store(life);
  *b_.setupGeneration = snapshot.Generation;
  auto [setup_ctx, setup_cancel] = WithTimeout(life_ctx, kStreamSetupBudget);
  bool committed = false;
  struct uncommitted {
    const std::shared_ptr<streamLifecycle>& life;
    const bool& committed;
    ~uncommitted() {
      if (!committed) life->Cancel();
    }
  } end_life{life, committed};

  if (!probe(runtime, scope)) return;
  if (Status started = startContainedStreamWorker(setup_ctx); !started) {
    const bool uncertain = Is(started.error(), ErrStreamWorkerLaunchUncertain());
    stop(scope, uncertain ? kStopWorkerContainment : kStopWorkerStart, started.error());
    return;
  }
  if (Status lost = probe(runtime, scope); !lost) {
    stop(scope, kStopSetupLease, lost.error());
    return;
  }
  auto [observation, observation_err] = b_.latestObservation();
  if (observation_err) {
    stop(scope, kStopSetupConsole, observation_err);
    return;
  }
  if (observation.desktop != streamtypes::kDesktopDefault &&
      observation.desktop != streamtypes::kDesktopSecure) {
    stop(scope, kStopSetupConsole, std::nullopt);
    return;
  }

  streamSetupLaunch request;
  request.revision = snapshot.Revision;
  request.generation = snapshot.Generation;
  request.epoch = snapshot.Epoch;
  request.runtime = runtime;
  streamSetupAgentLaunch launched = actors_->LaunchAgent(setup_ctx, request);
  // An agent that came back with an error is still the broker's to retire.
  if (launched.agent) agent_.store(launched.agent);
  if (launched.err || !launched.agent) {
    stop(scope, kStopAgentStart, launched.err ? launched.err : std::optional<Error>(ErrAuthorityRefused()));
    return;
  }
  std::shared_ptr<streamSetupAgent> agent = launched.agent;

  Result<StreamStandbyID> standby = actors_->RandomStandbyID();
  Status granted = standby ? actors_->GrantStandby(*agent, setup_ctx, runtime, scope, *standby) : Fail(standby.error());
  if (!granted) {
    agent->Fence();
    stop(scope, kStopStandbyGrant, granted.error());
    return;
  }
  if (Status acquired = authority_->StreamAcquired(runtime, agent->instance(), scope); !acquired) {
    agent->Fence();
    stop(scope, kStopAcquisitionStale, acquired.error());
    return;
  }

  *b_.standbyLease = *standby;
  *b_.setupGeneration = snapshot.Generation;
  const bool supervising = b_.go([this, life_ctx = life_ctx, agent, scope, lease](Context) {
    Status failed = Ok();
    while (life_ctx.Sleep(kStreamSupervisionTick)) {
      failed = supervisionCheck(life_ctx, agent, scope, lease);
      if (!failed) break;
    }
    if (!failed && !life_ctx.Done()) stop(scope, kStopWorkerFailure, failed.error());
  });
  if (!supervising) return;
  if (agent->GeometryReady()) {
    if (Status made = prepareStreamEndpoint(life_ctx, lease); !made) {
      stop(scope, kStopEndpointPrepare, made.error());
      return;
    }
  }
  committed = true;
}

Status StreamSetup::supervisionCheck(const Context& life, const std::shared_ptr<streamSetupAgent>& agent,
                                     const Frame& scope, const WithStreamEndpointLease& lease) {
  Status checked = agent->Check();
  if (std::shared_ptr<streamSetupEndpoint> endpoint = endpoint_.load()) {
    if (endpoint->SecurityFailed()) {
      stop(scope, kStopEndpointSecurity, ErrAuthorityRefused());
      return Ok();
    }
    if (endpoint->RetirementFailed()) {
      stop(scope, kStopEndpointRetire, checked ? std::nullopt : std::optional<Error>(checked.error()));
      return Ok();
    }
  }
  if (!checked) return checked;
  if (agent->GeometryReady()) {
    std::unique_lock setup(*b_.setupMu, std::try_to_lock);
    if (setup.owns_lock()) return ensureStreamSessionEndpoint(life, lease);
  }
  return Ok();
}

Status StreamSetup::startContainedStreamWorker(const Context& ctx) {
  const changeNotice notice{this};
  {
    std::lock_guard l(*b_.mu);
    if (worker_ || *b_.workerStarting || *b_.workerUncertain) return Refused();
    *b_.workerStarting = true;
  }
  streamSetupWorkerStart started = actors_->StartWorker(ctx);
  {
    std::lock_guard l(*b_.mu);
    worker_ = started.worker;
    *b_.workerStarting = false;
    if (!started.worker && started.err && Is(*started.err, ErrStreamWorkerLaunchUncertain())) {
      *b_.workerUncertain = true;
    }
  }
  if (started.err) return Fail(*started.err);
  if (!started.worker) return Refused();
  return Ok();
}

Status StreamSetup::prepareStreamEndpoint(const Context& ctx, const WithStreamEndpointLease& lease) {
  const changeNotice notice{this};
  std::shared_ptr<streamSetupAgent> agent = agent_.load();
  if (!lease || !agent) return Refused();
  std::shared_ptr<streamSetupWorker> worker = this->worker();
  if (!worker || endpoint_.load()) return Refused();
  if (Status checked = worker->Check(); !checked) return checked;
  streamSetupEndpointMade made = actors_->NewEndpoint(ctx, worker, agent, lease);
  if (made.endpoint) endpoint_.store(made.endpoint);
  if (made.err) {
    (void)worker->HardKill();
    return Fail(*made.err);
  }
  if (!made.endpoint) return Refused();
  return Ok();
}

Status StreamSetup::ensureStreamSessionEndpoint(const Context& ctx, const WithStreamEndpointLease& lease) {
  if (std::shared_ptr<streamSetupEndpoint> endpoint = endpoint_.load()) {
    if (!endpoint->SessionEnded()) return Ok();
    auto [dispose_ctx, cancel] = WithTimeout(ctx, kStreamDisposeBudget);
    Instance runtime;
    {
      std::lock_guard l(*b_.mu);
      runtime = b_.runtimeLocked();
    }
    Status disposed =
        disposeStreamSessionWorker(dispose_ctx, runtime, worker(), endpoint, ScopeOf(authority_->GetSnapshot()));
    if (!disposed) return disposed;
  }
  if (!worker()) {
    if (Status started = startContainedStreamWorker(ctx); !started) return started;
  }
  return prepareStreamEndpoint(ctx, lease);
}

Status StreamSetup::retireStreamSessionWorker(const Context& ctx, const Instance& instance) {
  std::unique_lock setup(*b_.setupMu, std::defer_lock);
  while (!setup.try_lock()) {
    if (!ctx.Sleep(kStreamSetupPoll)) return Refused();
  }
  const Frame scope = ScopeOf(authority_->GetSnapshot());
  Instance runtime, reaped;
  Frame reaped_scope;
  std::shared_ptr<streamSetupWorker> worker;
  {
    std::lock_guard l(*b_.mu);
    runtime = b_.runtimeLocked();
    worker = worker_;
    reaped = *b_.sessionReaped;
    reaped_scope = *b_.sessionScope;
  }
  if (!probe(runtime, scope)) return Refused();
  if (instance == reaped && scope == reaped_scope) return Ok();
  std::shared_ptr<streamSetupEndpoint> endpoint = endpoint_.load();
  if (instance.PID == 0 || instance.Start == 0 || !worker || !(worker->instance() == instance) || !endpoint) {
    return Refused();
  }
  if (Status retired = endpoint->RetireSession(ctx); !retired) return retired;
  return disposeStreamSessionWorker(ctx, runtime, worker, endpoint, scope);
}

Status StreamSetup::disposeStreamSessionWorker(const Context& ctx, const Instance& runtime,
                                               const std::shared_ptr<streamSetupWorker>& worker,
                                               const std::shared_ptr<streamSetupEndpoint>& endpoint,
                                               const Frame& scope) {
  const changeNotice notice{this};
  if (!endpoint || !endpoint->SessionEnded() || !worker) return Refused();
  Status closed = endpoint->Close(ctx);
  Status stopped = worker->Stop(ctx);
  if (!closed || !stopped || !endpoint->SessionEnded()) return Refused();
  if (Status retired = authority_->RetireStreamSessionConnections(runtime, scope); !retired) {
    if (!authority_->StreamCleanupPending(runtime, scope)) return retired;
  }
  endpoint_.clearIf(endpoint);
  std::lock_guard l(*b_.mu);
  if (worker_ != worker) return Refused();
  *b_.sessionReaped = worker->instance();
  *b_.sessionScope = scope;
  worker_.reset();
  return Ok();
}

Status StreamSetup::reapStreamWorker(const Context& ctx) {
  const changeNotice notice{this};
  std::shared_ptr<streamSetupWorker> worker;
  {
    std::lock_guard l(*b_.mu);
    if (*b_.workerStarting || *b_.workerUncertain) {
      return Fail(machineservice::IPCError("stream-retire-worker-setup-join", ErrAuthorityRefused()));
    }
    worker = worker_;
  }
  if (!worker) return Ok();
  std::vector<Error> errors;
  if (Status stopped = worker->Stop(ctx); !stopped) errors.push_back(stopped.error());
  std::shared_ptr<streamSetupEndpoint> endpoint = endpoint_.load();
  if (endpoint) {
    if (Status closed = endpoint->Close(ctx); !closed) {
      errors.push_back(machineservice::IPCError("stream-retire-worker-endpoint-join", closed.error()));
    }
  }
  if (!errors.empty()) return Fail(errors.size() == 1 ? errors.front() : Error::Join(std::move(errors)));
  if (endpoint) endpoint_.clearIf(endpoint);
  std::lock_guard l(*b_.mu);
  if (worker_ == worker) worker_.reset();
  return Ok();
}

bool StreamSetup::clearAgent(const std::shared_ptr<streamSetupAgent>& agent) {
  const changeNotice notice{this};
  return agent_.clearIf(agent);
}

}  // namespace kiv::host::broker
