// The broker's side of the authority's effects: whether the link runtime exited, the fence and
// hard kill of the stream processes, and the bounded reaps of the stream helpers and the badge.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "host/broker/core/broker.h"
#include "host/custody/deps.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Instance;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCError;

// Runs both on tasks of their own and waits for both; the first one's error, else the second's.
Status reapStreamHelpers(const std::function<Status()>& first, const std::function<Status()>& second) {
  Status a = Ok();
  Status b = Ok();
  {
    std::jthread one([&] { a = first(); });
    std::jthread two([&] { b = second(); });
  }
  if (!a) return a;
  return b;
}

}  // namespace

bool broker::StreamScope() const {
  return policy.SelectedMode == authority::kModeStream && custody::IsStreamScope(policy.Scope);
}

void broker::Cancel(const Instance&, uint64_t) {}

bool broker::CleanExited(const Instance& instance, Time from, Time to) {
  std::lock_guard lock(mu);
  if (!(runtime.Instance == instance) || !runtimeHandle) return false;
  Result<WaitOutcome> wait = runtimeHandle->Wait0();
  if (!wait || *wait != WaitOutcome::kEnded) return false;
  Result<uint32_t> code = runtimeHandle->ExitCode();
  if (!code || *code != 0) return false;
  Result<Time> at = runtimeHandle->ExitTime();
  return at && *at >= from && *at <= to;
}

bool broker::Exited(const Instance& instance) {
  std::lock_guard lock(mu);
  if (!(runtime.Instance == instance) || !runtimeHandle) return false;
  Result<WaitOutcome> wait = runtimeHandle->Wait0();
  return wait && *wait == WaitOutcome::kEnded;
}

void broker::Fence(uint64_t) { fenceStreamAgent(); }

Status broker::HardKill(const Instance& instance) {
  return hardKillStreamProcesses(
      [&]() -> Status {
        std::shared_ptr<ProcessHandle> handle;
        {
          std::lock_guard lock(mu);
          if (runtime.Instance == instance && runtimeHandle) handle = runtimeHandle;
        }
        if (!handle) return Fail(ErrAuthorityRefused());
        return handle->Terminate(kRuntimeKillCode);
      },
      [this] { return actors().StreamAgentExists() ? actors().HardKillStreamAgent() : Ok(); },
      {[this] { return actors().StreamWorkerExists() ? actors().HardKillStreamWorker() : Ok(); }});
}

Status broker::hardKillStreamProcesses(const std::function<Status()>& primary, const std::function<Status()>& agent,
                                       const std::vector<std::function<Status()>>& further) {
  std::vector<Error> errors;
  if (Status s = primary(); !s) errors.push_back(s.error());
  for (const std::function<Status()>& kill : further) {
    if (Status s = kill(); !s) errors.push_back(s.error());
  }
  if (Status s = agent(); !s) errors.push_back(s.error());
  if (errors.empty()) return Ok();
  if (errors.size() == 1) return Fail(errors.front());
  return Fail(Error::Join(std::move(errors)));
}

Status broker::ReapHelpers() { return reapHelpersForStreamGeneration(0); }

void broker::ReportOFF(const OFFCause& cause) {
  system_->ReportOFFLevel(kBrokerSource, cause.Path == "screen-lock-pause", cause);
}

void broker::ReportLock(const OFFCause& cause) { system_->ReportOFFLevel(kBrokerSource, true, cause); }

Status broker::ReapStreamGeneration(uint64_t generation) {
  if (generation == 0) return Fail(ErrAuthorityRefused());
  return reapHelpersForStreamGeneration(generation);
}

void broker::fenceStreamAgent() { actors().FenceStreamActors(); }

Status broker::ReapStreamSetup(uint64_t generation, const Context& deadline) {
  std::unique_lock setup(streamSetupMu, std::defer_lock);
  while (!setup.try_lock()) {
    if (Status s = deadline.Sleep(kReapPoll); !s) return s;
  }
  if (Status s = deadline.Check(); !s) return s;
  if (generation != 0 && streamSetupGeneration != 0 && streamSetupGeneration != generation) {
    return Fail(ErrAuthorityRefused());
  }
  Status reaped =
      reapStreamHelpers([&] { return reapStreamAgent(deadline); }, [&] { return actors().reapStreamWorker(deadline); });
  if (!reaped) {
    system_->ReportIPCFailure(kBrokerSource, 0, reaped.error());
    return reaped;
  }
  streamStandbyLease.fill(0);
  streamSetupGeneration = 0;
  streamLife.store(nullptr);
  return Ok();
}

struct broker::AdvisoryReapRun {
  std::mutex mu;
  std::condition_variable_any done;
  std::optional<Status> result;  // guarded by mu
};

Status broker::AdvisoryReap(const std::shared_ptr<machineservice::SessionProcess>& process,
                            const std::shared_ptr<machineservice::ServerPipe>& pipe) {
  auto [deadline, cancel] = WithTimeout(Context::Background(*clock_), kReapDeadline);
  std::shared_ptr<AdvisoryReapRun> run;
  bool running;
  {
    std::lock_guard lock(advisory_mu_);
    running = advisory_run_ != nullptr;
    if (!running) {
      advisory_run_ = std::make_shared<AdvisoryReapRun>();
      streamAdvisoryReaping.store(true);
    }
    run = advisory_run_;
  }
  if (running) {
    // Another advisory reap runs: its outcome is this one's, so a reap that may still fail is
    // never reported as done. The wait has this reap's own deadline.
    std::unique_lock lock(run->mu);
    if (Status waited = deadline.Wait(lock, run->done, [&] { return run->result.has_value(); }); !waited) {
      return waited;
    }
    return *run->result;
  }
  Status reaped = reapStreamHelpers([&, &deadline = deadline] { return actors().ReapSecureNotice(deadline); },
                                    [&] { return reapBadgeInstance(process, pipe); });
  cancel();
  {
    std::lock_guard lock(advisory_mu_);
    advisory_run_.reset();
    streamAdvisoryReaping.store(false);
  }
  {
    std::lock_guard lock(run->mu);
    run->result = reaped;
  }
  run->done.notify_all();
  return reaped;
}

Status broker::reapHelpersForStreamGeneration(uint64_t generation) {
  bool scope = StreamScope();
  std::shared_ptr<machineservice::SessionProcess> process;
  std::shared_ptr<machineservice::ServerPipe> pipe;
  {
    std::lock_guard lock(mu);
    process = helper;
    pipe = sessionPipe;
  }
  auto advisory = std::make_shared<sync::BoundedQueue<Status>>(1);
  Go([this, advisory, process, pipe, scope](Context) {
    Status s = AdvisoryReap(process, pipe);
    if (scope && !s) system_->ReportIPCFailure(kBrokerSource, 0, IPCError("stream-advisory-reap", s.error()));
    advisory->TrySend(std::move(s));
  });
  auto [deadline, cancel] = WithTimeout(Context::Background(*clock_), kReapDeadline);
  Status setup = ReapStreamSetup(generation, deadline);
  if (scope) return setup;
  Result<Status> badge = advisory->Receive(Context::Background(*clock_));
  if (!setup) return setup;
  return badge ? *badge : Status(Fail(badge.error()));
}

Status broker::reapStreamAgent(const Context& deadline) {
  {
    std::lock_guard lock(mu);
    if (streamAgentStarting) return Fail(IPCError("stream-retire-agent-setup-join"));
  }
  Result<bool> cleared = actors().StopStreamAgent(deadline);
  if (!cleared) return Fail(cleared.error());
  if (*cleared) {
    std::lock_guard lock(mu);
    streamAgentReaped = true;
  }
  return Ok();
}

void broker::observeTransition(std::string_view reason) {
  management().WithManagementGate([&] {
    authority->ObserveTransition(reason);
    management().retireManagementTicketLocked();
  });
}

bool broker::streamRuntimeJobEmpty() {
  std::lock_guard lock(mu);
  if (!runtimeJob) return false;
  Result<uint32_t> active = runtimeJob->ActiveProcesses();
  return active && *active == 0;
}

void broker::superviseStreamActors(const Context& ctx, const std::function<Status(const Context&)>& check,
                                   const std::function<void(const Error&)>& failure) {
  while (true) {
    if (!ctx.Sleep(std::chrono::seconds(1))) return;
    Status s = check(ctx);
    if (s) continue;
    if (!ctx.Done()) failure(s.error());
    return;
  }
}

void broker::transitionRetainedStreamSession(Authority& a, bool retained) {
  if (!retained || a.BeginStreamTransition()) return;
  OFFCause cause;
  cause.Path = "stream-console-invalidated";
  (void)a.stopTransitionWithCause(false, Instance{}, 0, false, cause);
}

}  // namespace kiv::host::broker
