// Worker control on this machine: the service manager stand-in's records and control channel
// (platform/service), the kernel's tokens, and jobs the service starts in.
//
// A process joins a job here only before it runs, so the worker service is started inside a
// kill-on-close job the broker owns (StartServiceInJob), limited to one active process before
// the service's program runs, with the worker's kill exit code 71 recorded beside it; the pin
// then takes that job for the process it proves. A process in no job of this broker's (one an
// administrator started, say) cannot be placed into one afterwards: pinning it is refused, and
// the start is refused with it until that process has gone.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/machineservice/peer.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

// How long a start request to the service manager may take (it answers once the service's
// program runs), and how long the stop request of an uncertain start is given.
inline constexpr Duration kStreamWorkerStartRequestLimit = std::chrono::seconds(30);
inline constexpr Duration kStreamWorkerStopRequestLimit = std::chrono::seconds(1);

class BrokerStreamWorkers final : public streamWorkerSystem {
 public:
  struct Options {
    const platform::ServiceManager* manager = nullptr;
    const machineservice::TokenSource* tokens = nullptr;
    std::string control_path;       // the service manager's control channel
    std::string package_directory;  // the installed package's directory
    // The broker's own token check (broker variant), and the package and service
    // configuration checks (a stream package listing KIVHostStreamWorker.exe, its signature,
    // the verified service configuration).
    std::function<Status()> verify_service_token;
    std::function<Status()> verify_package;
    // The input-trace stages of a worker's end.
    std::function<void(std::string_view)> trace_stage;
    Clock* clock = &SystemClock();
  };
  explicit BrokerStreamWorkers(Options options) : o_(std::move(options)) {}

  Status VerifyServiceToken() override;
  Status VerifyPackage() override;
  std::string PackageDirectory() override { return o_.package_directory; }
  Result<platform::ServiceStatus> QueryStatus() override;
  // The service started inside a new job limited to one active process, kill exit code 71;
  // the job is held until a pin takes it.
  Status StartService() override;
  // The stop control, sent without awaiting its outcome; the job of a start no pin took is
  // closed with it, which ends that start's process.
  void ControlStop() override;
  Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t pid, uint32_t extra_access) override;
  // The job of the last start, when it holds the process; refused otherwise.
  Result<platform::Job> JobFor(const platform::Process& process) override;
  // The ended process's exit code from the service's record of that very run; a kill (SIGKILL,
  // what a kill of the worker's job gives) reads as the kill exit code 71.
  Result<uint32_t> ExitCode(const platform::Process& process) override;
  void TraceStage(std::string_view stage) override;

 private:
  Options o_;
  std::mutex mu_;
  std::optional<platform::Job> started_;  // the job of the last start until a pin takes it
};

}  // namespace kiv::host::broker
