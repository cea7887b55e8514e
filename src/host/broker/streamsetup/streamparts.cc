#include "host/broker/streamsetup/streamparts.h"

#include <utility>

#include "host/broker/streamsetup/actors.h"
#include "host/machineservice/ipcfailure.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using streamtypes::StreamConsoleSnapshot;

StreamParts::StreamParts(broker& b, StreamObservation& observer, StreamPartsComponents components)
    : b_(b), observer_(observer), c_(std::move(components)), authority_(b) {
  if (!c_.trace) c_.trace = [](std::string_view, uint64_t, uint32_t, bool) {};
  auto latest = [this] {
    StreamObservationReading r = observer_.latestStreamObservation();
    return std::make_pair(r.snapshot, r.err);
  };
  streamSetupBroker s;
  s.mu = &b.mu;
  s.setupMu = &b.streamSetupMu;
  s.standbyLease = &b.streamStandbyLease;
  s.setupGeneration = &b.streamSetupGeneration;
  s.life = &b.streamLife;
  s.agentStarting = &b.streamAgentStarting;
  s.agentReaped = &b.streamAgentReaped;
  s.workerStarting = &b.streamWorkerStarting;
  s.workerUncertain = &b.streamWorkerUncertain;
  s.sessionReaped = &b.streamSessionReaped;
  s.sessionScope = &b.streamSessionScope;
  s.runtimeLocked = [&b] { return b.runtime.Instance; };
  s.latestObservation = latest;
  s.checkSecretPolicy = c_.check_secret_policy;
  s.prepareSecureNotice = [this](const authority::Snapshot& snapshot, const StreamConsoleSnapshot& console) {
    if (c_.notice) prepareSecureNotice(NoticeBroker(), snapshot, console);
  };
  s.go = [&b](std::function<void(Context)> fn) { return b.workers.Go(std::move(fn)); };
  s.clock = &b.clock();
  s.actorsChanged = [this] { PublishActors(); };
  setup_ = std::make_unique<StreamSetup>(std::move(s), authority_, *c_.actors);

  transition_.transitionMu = &b.streamTransitionMu;
  transition_.mu = &b.mu;
  transition_.runtimeLocked = [&b] {
    streamRuntimeHold h;
    h.instance = b.runtime.Instance;
    if (b.runtimeHandle && b.runtimeJob) {
      std::shared_ptr<JobHandle> job = b.runtimeJob;
      h.terminateJob = [job](uint32_t code) { return job->Terminate(code); };
    }
    return h;
  };
  transition_.latestObservation = latest;
  transition_.wakeObserver = [this] { observer_.WakeStreamObserver(); };
  transition_.trace = c_.trace;
  transition_.clock = &b.clock();
}

void StreamParts::PublishActors() {
  std::lock_guard publishing(publish_mu_);
  std::shared_ptr<StreamAgent> agent;
  if (auto running = std::dynamic_pointer_cast<RunningSetupAgent>(setup_->agent())) {
    agent = running->port()->agent().shared_from_this();
  }
  std::shared_ptr<StreamEndpoint> endpoint;
  if (auto serving = std::dynamic_pointer_cast<ServingSetupEndpoint>(setup_->endpoint())) endpoint = serving->endpoint();
  std::shared_ptr<StreamWorker> worker;
  if (auto pinned = std::dynamic_pointer_cast<PinnedSetupWorker>(setup_->worker())) worker = pinned->worker();
  b_.streamAgent.store(std::move(agent));
  b_.streamEndpoint.store(std::move(endpoint));
  std::lock_guard lock(b_.mu);
  b_.streamWorker = std::move(worker);
}

SecureNoticeBroker StreamParts::NoticeBroker() {
  SecureNoticeBroker n;
  n.current = &b_.secureNotice;
  n.mu = &b_.mu;
  n.connections = &b_.connections;
  n.snapshot = [this] { return b_.authority->GetSnapshot(); };
  n.unattendedIntent = [this] { return b_.authority->UnattendedStreamIntent(); };
  n.visible = [this](const streamtypes::SecureNoticeEvidence& e) { return b_.authority->SecureStreamVisible(e); };
  n.run = c_.notice;
  n.reportFailure = [this](const Error& err) { b_.system().ReportIPCFailure(kBrokerSource, 0, err); };
  n.go = [this](std::function<void(Context)> fn) { return b_.workers.Go(std::move(fn)); };
  n.clock = &b_.clock();
  return n;
}

Status StreamParts::RetireStreamConnection(const Context& ctx, const Instance& runtime, const Frame& request) {
  return RetireStreamConnectionRequest(ctx, authority_, runtime, request, [this] {
    streamAgentRef ref;
    std::shared_ptr<streamSetupAgent> agent = setup_->agent();
    if (auto running = std::dynamic_pointer_cast<RunningSetupAgent>(agent)) {
      ref.port = running->port();
      ref.identity = agent;
    }
    return ref;
  });
}

Status StreamParts::RetireStreamSessionWorker(const Context& ctx, const Instance& runtime, const Frame& request) {
  return RetireStreamSessionWorkerRequest(
      ctx, authority_, runtime, request,
      [this](const Context& c, const Instance& worker) { return setup_->retireStreamSessionWorker(c, worker); });
}

void StreamParts::FenceStreamActors() {
  if (std::shared_ptr<secureNoticeLife> notice = b_.secureNotice.load()) notice->Cancel();
  if (std::shared_ptr<streamLifecycle> life = b_.streamLife.load()) life->Cancel();
  if (std::shared_ptr<streamSetupEndpoint> endpoint = setup_->endpoint()) endpoint->RetireEffects();
  if (std::shared_ptr<streamSetupAgent> agent = setup_->agent()) agent->Fence();
}

Status StreamParts::HardKillStreamWorker() {
  std::shared_ptr<streamSetupWorker> worker = setup_->worker();
  return worker ? worker->HardKill() : Ok();
}

Status StreamParts::HardKillStreamAgent() {
  std::shared_ptr<streamSetupAgent> agent = setup_->agent();
  return agent ? agent->HardKill() : Ok();
}

Result<bool> StreamParts::StopStreamAgent(const Context& ctx) {
  std::shared_ptr<streamSetupAgent> agent = setup_->agent();
  if (!agent) return false;
  if (Status stopped = agent->Stop(ctx); !stopped) return Fail(stopped.error());
  return setup_->clearAgent(agent);
}

bool StreamParts::StreamAgentReconcile(const streamtypes::StreamConsoleSnapshot& snapshot) {
  std::shared_ptr<streamSetupAgent> agent = setup_->agent();
  return agent ? agent->Reconcile(snapshot) : true;
}

SecureNoticeCheck StreamParts::CheckSecureNotice(uint64_t generation, bool serving) {
  std::shared_ptr<secureNoticeLife> life = b_.secureNotice.load();
  if (!life) return SecureNoticeCheck::kNone;
  if (life->done()) {
    std::shared_ptr<secureNoticeLife> held = life;
    b_.secureNotice.compare_exchange_strong(held, nullptr);
    return SecureNoticeCheck::kEnded;
  }
  if (!serving || life->binding().Generation != generation) life->Cancel();
  return SecureNoticeCheck::kRunning;
}

Status StreamParts::ReapSecureNotice(const Context& ctx) {
  return reapSecureNoticeInstance(NoticeBroker(), ctx, b_.secureNotice.load());
}

void StreamParts::reconcileStreamTransition(const Context&) { kiv::host::broker::reconcileStreamTransition(transition_, authority_); }

void StreamParts::reconcileAttendedStream(const Context&, const authority::Snapshot& snapshot) {
  setup_->reconcileAttendedStream(snapshot);
}

}  // namespace kiv::host::broker
