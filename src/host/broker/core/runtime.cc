// The link runtime's service on the broker's side: the guarded start with its recovery, the stop
// of the drain, and the reap that proves the runtime and its job are gone.
#include <mutex>
#include <utility>

#include "host/authority/phase.h"
#include "host/broker/core/broker.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using authority::Phase;
using authority::PhaseOf;
using machineservice::Instance;

namespace {

using machineservice::ErrAuthorityRefused;
using platform::ServiceState;

}  // namespace

// The Windows command-line quoting of one argument: unchanged unless it is empty or holds a
// blank, a tab or a quote; else in quotes, with backslashes doubled before a quote and at the end.
std::string QuoteArgument(const std::string& arg) { return platform::QuoteCommandArgument(arg); }

std::string RuntimeCommandLine(const std::string& package_directory) {
  std::string image = package_directory;
  if (image.empty() || image.back() != '/') image.push_back('/');
  image += "kiv-ruri.exe";
  return QuoteArgument(image) + " service";
}

RecoveryStep broker::prepareRuntime() {
  Authority::RecoveryDecision decision = authority->RuntimeRecoveryDecision();
  if (decision.snapshot.Serving) return {false, Fail(ErrAuthorityRefused())};
  if (PhaseOf(decision.snapshot.Phase) != Phase::kOff && !authority->StreamTransitionPending()) {
    return {false, Fail(ErrAuthorityRefused())};
  }
  bool running = false;
  {
    std::lock_guard lock(mu);
    if (runtimeHandle) {
      Result<WaitOutcome> wait = runtimeHandle->Wait0();
      if (!wait) return {false, Fail(wait.error())};
      if (*wait == WaitOutcome::kEnded) return {true, Ok()};
      if (*wait != WaitOutcome::kTimedOut) return {false, Fail(ErrAuthorityRefused())};
      Result<Instance> proved =
          system_->ProveServiceProcess(*pkg, machineservice::kRuntimeServiceName, runtime.Instance.PID);
      if (!proved) return {false, Fail(proved.error())};
      if (!(*proved == runtime.Instance)) return {false, Fail(ErrAuthorityRefused())};
      running = true;
    }
  }
  std::string directory = pkg->Directory();
  std::function<bool()> still_wanted = decision.check;
  return recovery.poll(running, clock_->Now(),
                       [this, directory, still_wanted] { return startRuntimeService(directory, still_wanted); });
}

Result<std::unique_ptr<ServiceHandle>> broker::openRuntimeService(uint32_t access) {
  return system_->OpenService(machineservice::kRuntimeServiceName, access);
}

Status broker::startRuntimeService(const std::string& package_directory, const std::function<bool()>& still_wanted) {
  if (!still_wanted()) return Fail(ErrAuthorityRefused());
  Result<std::unique_ptr<ServiceHandle>> service =
      openRuntimeService(kServiceQueryConfig | kServiceQueryStatus | kServiceStart);
  if (!service) return Fail(service.error());
  if (!still_wanted()) return Fail(ErrAuthorityRefused());
  Result<RuntimeServiceConfig> config = (*service)->QueryConfig();
  if (!config) return Fail(config.error());
  if (!still_wanted()) return Fail(ErrAuthorityRefused());
  if (config->binary_path != RuntimeCommandLine(package_directory) || config->account != kRuntimeAccount ||
      config->service_type != platform::kServiceOwnProcess ||
      config->sid_type != platform::kServiceSidTypeUnrestricted ||
      config->dependencies != std::vector<std::string>{std::string(machineservice::kBrokerServiceName)}) {
    return Fail(ErrAuthorityRefused());
  }
  Result<RuntimeServiceStatus> status = (*service)->QueryStatus();
  if (!status) return Fail(status.error());
  if (!still_wanted()) return Fail(ErrAuthorityRefused());
  if (status->state == ServiceState::kStopped && status->pid == 0) return (*service)->Start();
  if (status->state == ServiceState::kStartPending || status->state == ServiceState::kRunning) return Ok();
  return Fail(ErrAuthorityRefused());
}

std::shared_ptr<sync::BoundedQueue<Status>> broker::requestRuntimeStop() {
  uint32_t pid = 0;
  {
    std::lock_guard lock(mu);
    pid = runtime.Instance.PID;
  }
  auto answer = std::make_shared<sync::BoundedQueue<Status>>(1);
  Go([this, pid, answer](Context) { answer->TrySend(stopRuntimeService(pid)); });
  return answer;
}

Status broker::stopRuntimeService(uint32_t pid) {
  if (pid == 0) return Ok();
  Result<std::unique_ptr<ServiceHandle>> service = openRuntimeService(kServiceStop | kServiceQueryStatus);
  if (!service) return Fail(service.error());
  Result<RuntimeServiceStatus> status = (*service)->QueryStatus();
  if (!status) return Fail(status.error());
  if (status->state == ServiceState::kStopped) return Ok();
  if (status->pid != pid) return Fail(ErrAuthorityRefused());
  if (status->state == ServiceState::kStopPending) return Ok();
  if (status->state != ServiceState::kRunning) return Fail(ErrAuthorityRefused());
  Status stopped = (*service)->Stop();
  if (stopped) return Ok();
  Result<RuntimeServiceStatus> after = (*service)->QueryStatus();
  if (after) {
    uint32_t code = platform::WinErrorOf(stopped.error());
    if (code == platform::kErrorServiceNotActive && after->state == ServiceState::kStopped) return Ok();
    if (code == platform::kErrorServiceCannotAcceptCtrl && after->state == ServiceState::kStopPending) return Ok();
  }
  return stopped;
}

Status broker::reapRuntime(const Context& deadline) {
  std::shared_ptr<ProcessHandle> handle;
  std::shared_ptr<JobHandle> job;
  uint32_t pid = 0;
  {
    std::lock_guard lock(mu);
    handle = runtimeHandle;
    job = runtimeJob;
    pid = runtime.Instance.PID;
  }
  if (!handle) return Ok();
  if (!job) return Fail(ErrAuthorityRefused());
  Result<std::unique_ptr<ServiceHandle>> service = openRuntimeService(kServiceQueryStatus);
  if (!service) return Fail(service.error());
  ServiceHandle& query = **service;
  return reapStoppedRuntime(
      pid, deadline,
      [&]() -> Result<RuntimeObservation> {
        Result<RuntimeServiceStatus> status = query.QueryStatus();
        if (!status) return Fail(status.error());
        RuntimeObservation o;
        o.status = *status;
        Result<WaitOutcome> wait = handle->Wait0();
        if (!wait || *wait == WaitOutcome::kOther) return Fail(ErrAuthorityRefused());
        if (*wait == WaitOutcome::kEnded) {
          Result<uint32_t> code = handle->ExitCode();
          if (!code) return Fail(code.error());
          o.ended = true;
          o.exit_code = *code;
        }
        return o;
      },
      [&] { return job->Terminate(0); },
      [&]() -> Result<bool> {
        Result<uint32_t> active = job->ActiveProcesses();
        if (!active) return Fail(active.error());
        return *active == 0;
      });
}

Status reapStoppedRuntime(uint32_t pid, const Context& deadline,
                          const std::function<Result<RuntimeObservation>()>& observe,
                          const std::function<Status()>& terminate_job, const std::function<Result<bool>()>& job_empty) {
  while (!deadline.Done()) {
    Result<RuntimeObservation> o = observe();
    if (!o) return Fail(o.error());
    bool stopped = o->status.state == ServiceState::kStopped;
    if (!stopped && o->status.pid != pid) return Fail(ErrAuthorityRefused());
    if (stopped && o->status.pid != 0 && o->status.pid != pid) return Fail(ErrAuthorityRefused());
    if (o->ended && o->exit_code != 0) return Fail(ErrAuthorityRefused());
    if (stopped && (o->status.win32_exit_code != 0 || o->status.service_exit_code != 0)) {
      return Fail(ErrAuthorityRefused());
    }
    if (!stopped || !o->ended) {
      if (!deadline.Sleep(kReapPoll)) break;
      continue;
    }
    if (deadline.Done()) break;
    if (Status s = terminate_job(); !s) return s;
    while (true) {
      Result<bool> empty = job_empty();
      if (!empty) return Fail(empty.error());
      if (*empty) return Ok();
      if (!deadline.Sleep(kReapPoll)) break;
    }
    break;
  }
  return Fail(ErrAuthorityRefused());
}

}  // namespace kiv::host::broker
