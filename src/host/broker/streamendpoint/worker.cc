#include "host/broker/streamendpoint/worker.h"

#include <chrono>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"

namespace kiv::host::broker {

using namespace std::chrono_literals;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamSecurityBoundary;
using machineservice::IPCError;
using machineservice::Peer;

namespace {

Error Boundary() { return Error::Join({ErrStreamSecurityBoundary(), ErrAuthorityRefused()}); }

constexpr Duration kPoll = 25ms;
constexpr Duration kStartLimit = 30s;

}  // namespace

const Error& ErrStreamWorkerLaunchUncertain() {
  static const Error e = Error::New("stream worker launch outcome uncertain");
  return e;
}

StreamWorker::StreamWorker(streamWorkerSystem& system, Peer peer, platform::Process process, platform::Job job)
    : system_(&system), pkg_(system.PackageDirectory()), peer_(std::move(peer)), process_(std::move(process)), job_(std::move(job)) {}

machineservice::Instance StreamWorker::Instance() const {
  std::lock_guard lock(mu_);
  return peer_.Instance;
}

Peer StreamWorker::RecordedPeer() const {
  std::lock_guard lock(mu_);
  return peer_;
}

bool StreamWorker::exited() const {
  std::lock_guard lock(mu_);
  return process_.has_value() && !process_->Alive();
}

streamWorkerExit StreamWorker::CleanExited() const {
  std::lock_guard lock(mu_);
  if (!process_ || process_->Alive()) return {};
  Result<uint32_t> code = system_->ExitCode(*process_);
  if (!code) return {false, true};
  Result<platform::ServiceStatus> status = system_->QueryStatus();
  if (!status) return {false, true};
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kStopped)) return {};
  return {*code == 0 && status->win32_exit_code == 0 && status->service_exit_code == 0, true};
}

Status StreamWorker::Check() const {
  std::lock_guard lock(mu_);
  if (closed_ || !process_ || !job_) return Fail(ErrAuthorityRefused());
  if (!process_->Alive()) return Fail(ErrAuthorityRefused());
  Result<bool> in = machineservice::CheckInJob(*process_, *job_);
  if (!in) return Fail(in.error());
  if (!*in) return Fail(Boundary());
  Result<machineservice::ProcessPeerResult> now = system_->ServicePeer(peer_.Instance.PID, 0);
  if (!now) return Fail(now.error());
  if (now->peer.Instance.Start != peer_.Instance.Start || !(now->peer.Identity == peer_.Identity)) {
    return Fail(Boundary());
  }
  return Ok();
}

Status StreamWorker::HardKill() {
  std::lock_guard kill(kill_mu_);
  if (job_) return job_->Terminate();
  // No job: only a closed worker counts as killed. `closed_` is written under both locks, so
  // reading it under killMu alone is sound.
  if (closed_) return Ok();
  return Fail(ErrAuthorityRefused());
}

Status StreamWorker::Stop(const Context& ctx) {
  if (Status k = HardKill(); !k) return Fail(IPCError("stream-retire-worker-terminate", k.error()));
  std::unique_lock lock(mu_, std::defer_lock);
  while (!lock.try_lock()) {
    if (Status s = ctx.Sleep(10ms); !s) return Fail(IPCError("stream-retire-worker-rpc-join", s.error()));
  }
  if (closed_) return Ok();
  for (;;) {
    if (job_) {
      for (;;) {
        Result<uint32_t> active = job_->ActiveProcesses();
        if (!active) return Fail(IPCError("stream-retire-worker-empty-query", active.error()));
        if (*active == 0) break;
        if (Status s = ctx.Sleep(kPoll); !s) return Fail(IPCError("stream-retire-worker-empty-wait", s.error()));
      }
    }
    if (!process_ || !process_->Alive()) break;
    if (Status s = ctx.Sleep(kPoll); !s) return Fail(IPCError("stream-retire-worker-exit-wait", s.error()));
  }
  system_->TraceStage("worker-exit");
  system_->TraceStage("worker-job-empty");
  std::lock_guard kill(kill_mu_);
  process_.reset();
  Status closed = job_ ? job_->Close() : Ok();
  job_.reset();
  if (!closed) return Fail(IPCError("stream-retire-worker-close", closed.error()));
  closed_ = true;
  return Ok();
}

Status StreamWorker::WithLocked(const std::function<Status(locked&)>& fn) {
  std::lock_guard lock(mu_);
  locked view{closed_, endpoint_claimed_, peer_.Instance, process_ ? &*process_ : nullptr, job_ ? &*job_ : nullptr};
  return fn(view);
}

Status startFreshStreamWorker(const Context& ctx, const std::function<Result<streamWorkerQuery>()>& query,
                              const std::function<Status(uint32_t pid)>& retire, const std::function<Status()>& start) {
  std::optional<uint32_t> retired;
  for (;;) {
    if (Status live = ctx.Check(); !live) return live;
    Result<streamWorkerQuery> q = query();
    if (!q) return Fail(q.error());
    switch (q->state) {
      case streamWorkerServiceState::stopped:
        if (q->pid != 0) return Fail(ErrAuthorityRefused());
        if (Status live = ctx.Check(); !live) return live;
        return start();
      case streamWorkerServiceState::starting:
      case streamWorkerServiceState::running:
        if (q->pid == 0) {
          // Only a start still pending, with nothing retired, is worth waiting for.
          if (q->state != streamWorkerServiceState::starting || retired) return Fail(ErrAuthorityRefused());
        } else if (!retired) {
          if (Status r = retire(q->pid); !r) return r;
          retired = q->pid;
        } else if (*retired != q->pid) {
          return Fail(ErrAuthorityRefused());
        }
        break;
      case streamWorkerServiceState::stopping:
        // Only the stop of the process this broker retired is waited for.
        if (!retired || (q->pid != 0 && q->pid != *retired)) return Fail(ErrAuthorityRefused());
        break;
      case streamWorkerServiceState::unknown:
        return Fail(ErrAuthorityRefused());
    }
    if (Status s = ctx.Sleep(kPoll); !s) return s;
  }
}

Result<std::shared_ptr<StreamWorker>> PinStreamWorker(streamWorkerSystem& system, uint32_t pid) {
  if (Status s = system.VerifyPackage(); !s) return Fail(s.error());
  if (Status s = system.VerifyServiceToken(); !s) return Fail(ErrAuthorityRefused());
  Result<machineservice::ProcessPeerResult> first = system.ServicePeer(pid, kStreamWorkerPinAccess);
  if (!first) return Fail(first.error());
  Result<platform::Job> job = system.JobFor(first->process);
  if (!job) return Fail(job.error());
  Result<bool> in = machineservice::CheckInJob(first->process, *job);
  if (!in || !*in) return Fail(ErrAuthorityRefused());  // the job and the process close on the way out
  // The service's process now, asked again: the one placed into the job must still be it.
  Result<machineservice::ProcessPeerResult> again = system.ServicePeer(pid, 0);
  if (!again) return Fail(again.error());
  if (again->peer.Instance != first->peer.Instance || !(again->peer.Identity == first->peer.Identity) ||
      again->peer.Has(machineservice::Role::Elevated) != first->peer.Has(machineservice::Role::Elevated)) {
    return Fail(ErrAuthorityRefused());
  }
  return std::make_shared<StreamWorker>(system, first->peer, std::move(first->process), std::move(*job));
}

namespace {

streamWorkerQuery QueryOf(const platform::ServiceStatus& s) {
  using platform::ServiceState;
  streamWorkerQuery q{streamWorkerServiceState::unknown, s.pid};
  switch (static_cast<ServiceState>(s.state)) {
    case ServiceState::kStopped: q.state = streamWorkerServiceState::stopped; break;
    case ServiceState::kStartPending: q.state = streamWorkerServiceState::starting; break;
    case ServiceState::kStopPending: q.state = streamWorkerServiceState::stopping; break;
    case ServiceState::kRunning: q.state = streamWorkerServiceState::running; break;
  }
  return q;
}

}  // namespace

streamWorkerStart StartStreamWorker(const Context& ctx, streamWorkerSystem& system) {
  if (ctx.Done() || !system.VerifyServiceToken() || !system.VerifyPackage()) {
    return {nullptr, ErrAuthorityRefused()};
  }
  std::shared_ptr<StreamWorker> previous;
  Status fresh = startFreshStreamWorker(
      ctx,
      [&]() -> Result<streamWorkerQuery> {
        Result<platform::ServiceStatus> s = system.QueryStatus();
        if (!s) return Fail(s.error());
        return QueryOf(*s);
      },
      [&](uint32_t pid) -> Status {
        Result<std::shared_ptr<StreamWorker>> pinned = PinStreamWorker(system, pid);
        if (!pinned) return Fail(pinned.error());
        previous = *pinned;
        return previous->Stop(ctx);
      },
      [&] { return system.StartService(); });
  if (!fresh) return {previous, fresh.error()};

  auto [limited, cancel] = WithTimeout(ctx, kStartLimit);
  for (;;) {
    Result<platform::ServiceStatus> s = system.QueryStatus();
    if (!s) break;
    const streamWorkerQuery q = QueryOf(*s);
    if ((q.state == streamWorkerServiceState::starting || q.state == streamWorkerServiceState::running) && q.pid != 0) {
      Result<std::shared_ptr<StreamWorker>> pinned = PinStreamWorker(system, q.pid);
      if (!pinned) break;
      if (limited.Done()) {
        (void)(*pinned)->HardKill();
        return {*pinned, ErrAuthorityRefused()};
      }
      return {*pinned, std::nullopt};
    }
    if (q.state != streamWorkerServiceState::starting) break;
    if (!limited.Sleep(kPoll)) break;
  }
  system.ControlStop();
  return {nullptr, Error::Join({ErrStreamWorkerLaunchUncertain(), ErrAuthorityRefused()})};
}

}  // namespace kiv::host::broker
