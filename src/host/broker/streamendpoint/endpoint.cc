#include "host/broker/streamendpoint/endpoint.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using namespace std::chrono_literals;
using machineservice::ErrAuthorityRefused;
using machineservice::Frame;
using machineservice::Instance;
using machineservice::IPCError;
using machineservice::Nonce;
using machineservice::ServerPipe;
using streamtypes::StreamConsoleSnapshot;

namespace {

constexpr Duration kLeaseMin = 1ms;
constexpr Duration kLeaseMax = 5000ms;

bool Zero(const Nonce& n) {
  return std::all_of(n.begin(), n.end(), [](uint8_t b) { return b == 0; });
}

}  // namespace

std::string StreamIngressPipeName(const Nonce& instance) {
  std::string name(kStreamIngressPipePrefix);
  name += "v1.";
  for (uint8_t b : instance) name += fmt::format("{:02x}", b);
  return name;
}

StreamEndpoint::StreamEndpoint(Clock& clock, std::string pkg, std::shared_ptr<StreamWorker> worker,
                               std::shared_ptr<streamEndpointAgent> agent, WithStreamEndpointLease withLease,
                               streamEndpointMachine machine)
    : clock_(&clock), pkg_(std::move(pkg)), worker_(std::move(worker)), agent_(std::move(agent)),
      with_lease_(std::move(withLease)), machine_(std::move(machine)) {
  auto [fence_ctx, fence_cancel] = WithCancel(Context::Background(clock));
  fence_ctx_.emplace(std::move(fence_ctx));
  fence_cancel_.emplace(std::move(fence_cancel));
}

void StreamEndpoint::stopWatcher() {
  std::lock_guard lock(watcher_mu_);
  watcher_.reset();
}

StreamEndpoint::~StreamEndpoint() {
  // As Close ends it: an endpoint dropped while its session still runs retires the agent's
  // effects; one whose session ended only closes its pipes.
  if (SessionEnded() || retirement_failed_.load()) {
    closeChannels();
  } else {
    RetireEffects();
  }
  stopWatcher();
  if (serving_.joinable()) serving_.join();
}

StreamEndpoint::created StreamEndpoint::NewStreamEndpoint(const Context& ctx, const std::string& pkg,
                                                          std::shared_ptr<StreamWorker> worker,
                                                          std::shared_ptr<streamEndpointAgent> agent,
                                                          WithStreamEndpointLease withLease,
                                                          streamEndpointMachine machine) {
  if (ctx.Done() || pkg.empty() || !worker || worker->Package() != pkg || !agent || !withLease ||
      machine.peers == nullptr || !machine.random ||
      !machine.tick || !machine.verifyServiceToken || !machine.verifyServiceToken()) {
    return {nullptr, ErrAuthorityRefused()};
  }
  std::shared_ptr<StreamEndpoint> e(
      new StreamEndpoint(ctx.clock(), pkg, std::move(worker), std::move(agent), std::move(withLease), std::move(machine)));
  const auto failed = [&](const Error& err) -> created {
    e->Fence();
    e->markDone();
    (void)e->worker_->HardKill();
    return {e, err};
  };
  Result<Nonce> instance = e->machine_.random();
  if (!instance || Zero(*instance)) return failed(ErrAuthorityRefused());
  Result<Nonce> nonce = e->machine_.random();
  if (!nonce || Zero(*nonce)) return failed(ErrAuthorityRefused());
  e->instance_ = *instance;

  Status claimed = e->with_lease_(StreamConsoleSnapshot{}, [&](const Frame& lease, Duration d) -> Status {
    Frame candidate;
    candidate.Operation = streamtypes::kStreamFrameOperation;
    candidate.Mode = streamtypes::kStreamFrameMode;
    candidate.Epoch = lease.Epoch;
    candidate.Revision = lease.Revision;
    candidate.Generation = lease.Generation;
    candidate.RequestID = *nonce;
    if (lease.Mode != streamtypes::kStreamFrameMode || Zero(candidate.Epoch) || Zero(candidate.RequestID) ||
        candidate.Revision == 0 || candidate.Generation == 0 || d < kLeaseMin || d > kLeaseMax) {
      return Fail(ErrAuthorityRefused());
    }
    if (Status s = e->worker_->Check(); !s) return s;
    return e->worker_->WithLocked([&](StreamWorker::locked& w) -> Status {
      if (w.closed || w.endpointClaimed) return Fail(ErrAuthorityRefused());
      const Time expires = e->clock_->Now() + d;
      if (!(e->clock_->Now() < expires)) return Fail(ErrAuthorityRefused());
      e->lease_expires_.store(std::make_shared<Time>(expires));
      w.endpointClaimed = true;
      const Instance wi = w.instance;
      candidate.Challenge = *nonce;
      candidate.Sequence = wi.PID;
      candidate.Value = wi.Start;
      candidate.Flags = streamtypes::kStreamFlagBinding;
      e->base_ = candidate;
      return Ok();
    });
  });
  if (!claimed) return failed(claimed.error());

  struct pipeSpec {
    std::string name;
    std::string sid;
    std::unique_ptr<ServerPipe>* into;
  };
  const pipeSpec pipes[] = {
      {StreamIngressPipeName(e->instance_), e->machine_.runtime_sid, &e->ingress_},
      {std::string(kStreamEndpointPipeName), e->machine_.runtime_sid, &e->control_},
      {std::string(kStreamWorkerPipeName), e->machine_.worker_sid, &e->supervision_},
  };
  for (const pipeSpec& p : pipes) {
    Result<std::unique_ptr<ServerPipe>> made =
        machineservice::NewServerPipe(e->machine_.pipes, p.name, {p.sid}, platform::kSystemSID, 1, true);
    if (!made) return failed(made.error());
    *p.into = std::move(*made);
  }
  // A cancelled creation context retires the endpoint.
  std::weak_ptr<StreamEndpoint> weak = e;
  std::lock_guard watching(e->watcher_mu_);
  e->watcher_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      ctx.StopToken(), std::function<void()>([weak] {
        if (auto live = weak.lock()) live->RetireEffects();
      }));
  e->serving_ = std::thread([raw = e.get(), ctx] { raw->serve(ctx); });
  return {e, std::nullopt};
}

void StreamEndpoint::markDone() {
  std::lock_guard lock(done_mu_);
  done_ = true;
  done_cv_.notify_all();
}

bool StreamEndpoint::agentSecurityFailure() const { return agent_ && agent_->SecurityFailed(); }

void StreamEndpoint::Fence() {
  completion_.fail();
  security_fenced_.store(true);
  if (agent_) agent_->Fence();
  closeChannels();
}

void StreamEndpoint::RetireEffects() {
  if (agent_) agent_->Fence();
  closeChannels();
}

void StreamEndpoint::closeChannels() {
  if (fenced_.exchange(true)) return;
  (*fence_cancel_)();
  if (control_) control_->Close();
  if (supervision_) supervision_->Close();
  std::lock_guard lock(ingress_cancel_);
  if (ingress_) ingress_->Close();
}

void StreamEndpoint::refuse(std::string_view check, const std::optional<Error>& err) {
  if (fenced_.load()) return;
  failure_.record(IPCError(check, err ? err : std::optional<Error>(ErrAuthorityRefused())), [this](const Error& first) {
    if (machine_.reportRefusal) machine_.reportRefusal(first);
  });
}

bool StreamEndpoint::SessionEnded() const {
  return (completion_.complete() || operational_closed_.load()) && !security_fenced_.load() && !agentSecurityFailure();
}

bool StreamEndpoint::SecurityFailed() const { return security_fenced_.load() || agentSecurityFailure(); }

bool StreamEndpoint::RetirementFailed() const { return retirement_failed_.load(); }

std::optional<Time> StreamEndpoint::leaseExpires() const {
  std::shared_ptr<Time> t = lease_expires_.load();
  if (!t) return std::nullopt;
  return *t;
}

Status StreamEndpoint::currentWithAgentScope(const agentScope& scope, bool workerCheck, const leaseOperation& op) {
  Status result = Ok();
  Result<StreamConsoleSnapshot> snapshot = scope();
  if (!snapshot) {
    result = Fail(IPCError("stream-endpoint-agent", snapshot.error()));
  } else if (fenced_.load()) {
    result = Fail(ErrAuthorityRefused());
  } else {
    result = with_lease_(*snapshot, [&](const Frame& lease, Duration d) -> Status {
      if (fenced_.load() || lease.Mode != streamtypes::kStreamFrameMode || lease.Epoch != base_.Epoch ||
          lease.Revision != base_.Revision || lease.Generation != base_.Generation || d < kLeaseMin || d > kLeaseMax) {
        return Fail(IPCError("stream-endpoint-binding"));
      }
      if (workerCheck) {
        if (Status s = worker_->Check(); !s) return Fail(IPCError("stream-endpoint-worker", s.error()));
      }
      lease_expires_.store(std::make_shared<Time>(clock_->Now() + d));
      return op(d);
    });
  }
  if (!result) refuse("stream-endpoint-binding", result.error());
  return result;
}

Status StreamEndpoint::current(const leaseOperation& op) {
  return currentWithAgentScope([this] { return agent_->checkWorkerPixelsObservation(base_); }, true, op);
}

Status StreamEndpoint::accept(const Context& ctx, ServerPipe* pipe) {
  while (!ctx.Done() && !fenced_.load()) {
    if (pipe->Accept(ctx)) return Ok();
    if (pipe->Closed()) return Fail(ErrAuthorityRefused());
    if (!current([](Duration) { return Ok(); })) return Fail(ErrAuthorityRefused());
  }
  return Fail(ErrAuthorityRefused());
}

Status StreamEndpoint::lockSession(const Context& ctx, std::unique_lock<std::mutex>& lock) {
  lock = std::unique_lock(session_mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (!ctx.Sleep(5ms)) return Fail(ErrAuthorityRefused());
  }
  return Ok();
}

Status StreamEndpoint::WithSession(const Context& ctx, const std::function<Status()>& fn) {
  std::unique_lock<std::mutex> lock;
  if (Status s = lockSession(ctx, lock); !s) return s;
  if (fenced_.load() || completion_.pending() || completion_.complete() || security_fenced_.load() ||
      agentSecurityFailure()) {
    return Fail(ErrAuthorityRefused());
  }
  return fn();
}

// The two retirement steps that RetireStreamSession runs around the agent's retirement: the
// check (and, for a prepare, the agent's retirement binding check of the session), then the
// retirement of the session's peers under the caller's context: a prepare's 3 s, which the
// endpoint's stop or fence also ends, bounds the agent's wait as well.
Status StreamEndpoint::retireSession(const Context& ctx, bool prepare) {
  return authority::RetireStreamSession(
      ctx, authority::ErrStreamSessionRetired(),
      [this, prepare]() -> Status {
        if (security_fenced_.load() || agentSecurityFailure()) return Fail(ErrAuthorityRefused());
        return prepare ? agent_->retirementBinding(base_) : Ok();
      },
      [this, prepare](const Context& retire) -> Status {
        if (!prepare && Zero(base_.Epoch)) return Ok();
        return agent_->retireSessionPeers(retire, base_);
      },
      [this] { fenceRetirementFailure(); });
}

Status StreamEndpoint::prepareSession(const Context& ctx, const Frame& binding) {
  std::unique_lock<std::mutex> lock;
  if (Status s = lockSession(ctx, lock); !s) return s;
  if (fenced_.load() || security_fenced_.load() || agentSecurityFailure()) return Fail(ErrAuthorityRefused());
  if (!completion_.prepare(binding)) {
    lock.unlock();
    Fence();
    return Fail(ErrAuthorityRefused());
  }
  return retireSession(ctx, true);
}

Status StreamEndpoint::RetireSession(const Context& ctx) {
  for (;;) {
    if (SessionEnded()) return Ok();
    // A session whose retirement failed never ends cleanly: refused at once, so the caller (the
    // worker's retirement, under the set-up lock) does not hold the set-up for its whole wait.
    if (security_fenced_.load() || agentSecurityFailure() || retirement_failed_.load()) {
      return Fail(ErrAuthorityRefused());
    }
    if (!ctx.Sleep(5ms)) return Fail(ErrAuthorityRefused());
  }
}

bool StreamEndpoint::connectorEnded(const Context& ctx, const Error& err) {
  if (!authority::IsStreamSessionDisconnect(err) || ctx.Done()) return false;
  auto [limited, cancel] = WithTimeout(ctx, 3s);
  return bool(RetireSession(limited));
}

// The worker's end is a clean finish only after a confirmed retirement and its clean exit.
// Every other end of the worker (a disconnect before the confirm, an unclean exit, no exit
// within 3 s) fails the session: the refusal is recorded while the channels are still open, so
// it is kept and reported, and the session ends as one that could not be retired cleanly (the
// agent fenced, the worker killed), never as an ended session that a new worker may replace.
bool StreamEndpoint::finishSession(const Context& ctx, const Frame& binding, const Error& disconnect) {
  const auto unclean = [&] {
    refuse("stream-supervision-read", disconnect);
    fenceRetirementFailure();
    return false;
  };
  if (!completion_.confirmedFor(binding)) return unclean();
  auto [limited, cancel] = WithTimeout(ctx, 3s);
  for (;;) {
    const streamWorkerExit exit = worker_->CleanExited();
    if (exit.settled) {
      if (!exit.clean || security_fenced_.load() || agentSecurityFailure()) return unclean();
      if (completion_.finish(binding)) {
        closeChannels();
        return true;
      }
      refuse("stream-supervision-read", std::nullopt);
      Fence();
      return false;
    }
    if (security_fenced_.load() || agentSecurityFailure()) return false;
    if (!limited.Sleep(5ms)) break;
  }
  return unclean();
}

void StreamEndpoint::closeConnectionScope() {
  std::call_once(close_scope_, [this] {
    // A session whose retirement failed never closes as a clean one.
    if (security_fenced_.load() || agentSecurityFailure() || retirement_failed_.load()) {
      closeChannels();
      return;
    }
    auto [fresh, cancel] = WithTimeout(Context::Background(*clock_), 3s);
    Status retired = retireSession(fresh, false);
    if (retired) retired = worker_->HardKill();
    if (!retired) {
      fenceRetirementFailure();
      return;
    }
    operational_closed_.store(true);
    closeChannels();
  });
}

void StreamEndpoint::fenceRetirementFailure() {
  if (security_fenced_.load() || agentSecurityFailure()) Fence();
  if (!retirement_failed_.exchange(true)) {
    if (agent_) agent_->Fence();
    if (worker_) (void)worker_->HardKill();
  }
  closeChannels();
}

void StreamEndpoint::fenceSetupAuthentication(const Error& err) {
  if (Is(err, authority::ErrStreamRetainedPeerExited())) {
    fenceRetirementFailure();
  } else {
    Fence();
  }
}

Status StreamEndpoint::Close(const Context& ctx) {
  if (SessionEnded() || retirement_failed_.load()) {
    closeChannels();
  } else {
    RetireEffects();
  }
  stopWatcher();
  {
    std::unique_lock lock(done_mu_);
    if (!ctx.Wait(lock, done_cv_, [this] { return done_; })) return Fail(ErrAuthorityRefused());
  }
  for (ServerPipe* p : {control_.get(), supervision_.get(), ingress_.get()}) {
    if (p != nullptr && !p->CloseConfirmed()) return Fail(ErrAuthorityRefused());
  }
  lease_expires_.store(nullptr);
  return Ok();
}

void StreamEndpoint::setCheck(std::string_view check) {
  std::lock_guard lock(check_mu_);
  check_ = check;
}

std::string StreamEndpoint::check() const {
  std::lock_guard lock(check_mu_);
  return check_;
}

void Fence(StreamEndpoint* e) {
  if (e != nullptr) e->Fence();
}
void RetireEffects(StreamEndpoint* e) {
  if (e != nullptr) e->RetireEffects();
}
bool SessionEnded(const StreamEndpoint* e) { return e != nullptr && e->SessionEnded(); }

}  // namespace kiv::host::broker
