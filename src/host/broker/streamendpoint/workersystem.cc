#include "host/broker/streamendpoint/workersystem.h"

#include <csignal>

#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/service/control.h"

namespace kiv::host::broker {

using machineservice::ErrAuthorityRefused;
using machineservice::kStreamWorkerServiceName;

Status BrokerStreamWorkers::VerifyServiceToken() {
  if (!o_.verify_service_token) return Fail(ErrAuthorityRefused());
  return o_.verify_service_token();
}

Status BrokerStreamWorkers::VerifyPackage() {
  if (!o_.verify_package || o_.package_directory.empty()) return Fail(ErrAuthorityRefused());
  return o_.verify_package();
}

Result<platform::ServiceStatus> BrokerStreamWorkers::QueryStatus() {
  if (o_.manager == nullptr) return Fail(ErrAuthorityRefused());
  return o_.manager->QueryStatus(kStreamWorkerServiceName);
}

Status BrokerStreamWorkers::StartService() {
  auto [ctx, cancel] = WithTimeout(Context::Background(*o_.clock), kStreamWorkerStartRequestLimit);
  Result<platform::StartedServiceInJob> started =
      platform::StartServiceInJob(ctx, o_.control_path, kStreamWorkerServiceName, 1);
  if (!started) return Fail(started.error());
  started->job.SetKillExitCode(static_cast<int>(kStreamWorkerKillExitCode));
  std::lock_guard lock(mu_);
  started_.emplace(std::move(started->job));  // a job of an earlier start no pin took closes here
  return Ok();
}

void BrokerStreamWorkers::ControlStop() {
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(*o_.clock), kStreamWorkerStopRequestLimit);
    (void)platform::ControlService(ctx, o_.control_path, kStreamWorkerServiceName,
                                   {platform::kServiceControlStop, 0, 0});
  }
  std::optional<platform::Job> unpinned;
  {
    std::lock_guard lock(mu_);
    if (started_) {
      unpinned.emplace(std::move(*started_));
      started_.reset();
    }
  }
  if (unpinned) (void)unpinned->Close();
}

Result<machineservice::ProcessPeerResult> BrokerStreamWorkers::ServicePeer(uint32_t pid, uint32_t extra_access) {
  if (o_.tokens == nullptr) return Fail(ErrAuthorityRefused());
  return machineservice::scmPeer(o_.manager, *o_.tokens, o_.package_directory, kStreamWorkerServiceName, pid,
                                 extra_access, false);
}

Result<platform::Job> BrokerStreamWorkers::JobFor(const platform::Process& process) {
  std::lock_guard lock(mu_);
  if (!started_) return Fail(ErrAuthorityRefused());
  Result<bool> in = started_->Contains(process);
  if (!in || !*in) return Fail(ErrAuthorityRefused());
  platform::Job job = std::move(*started_);
  started_.reset();
  return job;
}

Result<uint32_t> BrokerStreamWorkers::ExitCode(const platform::Process& process) {
  Result<platform::ServiceStatus> status = QueryStatus();
  if (!status) return Fail(status.error());
  // Only the record of this very run's end counts: another run's, or none yet, is no answer.
  if (status->state != static_cast<uint32_t>(platform::ServiceState::kStopped) ||
      status->exit_pid != uint32_t(process.pid()) || status->exit_start != process.start()) {
    return Fail(ErrAuthorityRefused());
  }
  if (status->exit_code == 128 + SIGKILL) return kStreamWorkerKillExitCode;
  if (status->exit_code < 0) return Fail(ErrAuthorityRefused());
  return uint32_t(status->exit_code);
}

void BrokerStreamWorkers::TraceStage(std::string_view stage) {
  if (o_.trace_stage) o_.trace_stage(stage);
}

}  // namespace kiv::host::broker
