// The stream worker service control: the broker's pin of the running KIVHostStreamWorker
// process. The broker never lets the service manager alone decide which process is the worker:
// it starts the service fresh for every stream setup (retiring a process still running from
// before), ties the service manager's record, the process instance and its token together, holds
// the process in a kill-on-close job of its own limited to one active process, and from then on
// checks, stops and kills it only through that pin.
//
// Locks: `mu` guards the pin's fields and serialises Instance, exited, CleanExited, Check, the
// endpoint's claim and Stop's wait and close; `killMu` guards the job for HardKill (taken alone)
// and, with `mu`, the final close. Stop takes `mu` by polling every 10 ms, so it never waits
// without bound behind another holder; HardKill never needs `mu`, so a kill is never held up
// by a Stop that waits for the process to end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "host/machineservice/peer.h"
#include "platform/job/job.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

inline constexpr std::string_view kStreamWorkerImage = "KIVHostStreamWorker.exe";
// The rights the pin opens the worker with beyond the service manager's proof: terminate,
// duplicate handles into it and set its quota.
inline constexpr uint32_t kStreamWorkerPinAccess = 0x141;
// The exit code a kill gives the worker.
inline constexpr uint32_t kStreamWorkerKillExitCode = 71;

const Error& ErrStreamWorkerLaunchUncertain();  // "stream worker launch outcome uncertain"

// What worker control asks of the machine for the service KIVHostStreamWorker.
class streamWorkerSystem {
 public:
  virtual ~streamWorkerSystem() = default;
  // The broker's own service token (broker variant).
  virtual Status VerifyServiceToken() = 0;
  // The package is a stream package that lists KIVHostStreamWorker.exe, the pinned image's
  // signature verifies, and the service's configuration is the verified one.
  virtual Status VerifyPackage() = 0;
  // The installed package's directory the worker is pinned from.
  virtual std::string PackageDirectory() = 0;
  virtual Result<platform::ServiceStatus> QueryStatus() = 0;
  // StartServiceW with no arguments.
  virtual Status StartService() = 0;
  // SERVICE_CONTROL_STOP; its result is not awaited.
  virtual void ControlStop() = 0;
  // The service manager's proof that pid is the service's process, with it opened with the
  // extra rights.
  virtual Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t pid, uint32_t extra_access) = 0;
  // A kill-on-close job limited to one active process, holding the process. On this platform
  // a process joins a job only before it runs, so the service is started inside a job the
  // broker owns and this hands that job over for the pinned process.
  virtual Result<platform::Job> JobFor(const platform::Process& process) = 0;
  // GetExitCodeProcess of an ended process.
  virtual Result<uint32_t> ExitCode(const platform::Process& process) = 0;
  // The input-trace stages of a worker's end ("worker-exit", "worker-job-empty").
  virtual void TraceStage(std::string_view stage) = 0;
};

// What CleanExited reports.
struct streamWorkerExit {
  bool clean = false;    // exit code 0, the service stopped, both service exit codes 0
  bool settled = false;  // the process has ended and the service says how
};

class StreamWorker {
 public:
  StreamWorker(streamWorkerSystem& system, machineservice::Peer peer, platform::Process process, platform::Job job);
  StreamWorker(const StreamWorker&) = delete;
  StreamWorker& operator=(const StreamWorker&) = delete;

  machineservice::Instance Instance() const;
  // The package directory the worker was pinned from.
  const std::string& Package() const { return pkg_; }
  // The recorded peer, copied under `mu`.
  machineservice::Peer RecordedPeer() const;
  // True once the pinned process has ended.
  bool exited() const;
  streamWorkerExit CleanExited() const;
  // Refused once closed; the process must still run, be in the job, and be the service's
  // process with the pinned creation time and identity.
  Status Check() const;
  Status Stop(const Context& ctx);
  Status HardKill();

  // The endpoint's access under `mu`: fn runs with the lock held and sees the pin.
  struct locked {
    bool closed;
    bool& endpointClaimed;
    machineservice::Instance instance;
    const platform::Process* process;  // null once closed
    const platform::Job* job;          // null once closed
  };
  Status WithLocked(const std::function<Status(locked&)>& fn);

 private:
  streamWorkerSystem* system_;
  const std::string pkg_;
  mutable std::mutex mu_;
  std::mutex kill_mu_;  // killMu
  machineservice::Peer peer_;
  std::optional<platform::Process> process_;
  std::optional<platform::Job> job_;
  bool closed_ = false;
  bool endpoint_claimed_ = false;
};

// The fresh-start state machine: one status query at a time; a process still running from
// before is retired once, then the service must stop before it is started again. Any state
// that cannot come from this broker's own retire is refused.
enum class streamWorkerServiceState { stopped, starting, stopping, running, unknown };
struct streamWorkerQuery {
  streamWorkerServiceState state = streamWorkerServiceState::unknown;
  uint32_t pid = 0;
};
Status startFreshStreamWorker(const Context& ctx, const std::function<Result<streamWorkerQuery>()>& query,
                              const std::function<Status(uint32_t pid)>& retire, const std::function<Status()>& start);

// Pins the service's process `pid`: service manager proof, job, proof again.
Result<std::shared_ptr<StreamWorker>> PinStreamWorker(streamWorkerSystem& system, uint32_t pid);

// The outcome of a start: the worker (possibly present with an error, then the caller must
// dispose of it) and the error.
struct streamWorkerStart {
  std::shared_ptr<StreamWorker> worker;
  std::optional<Error> err;
};
// Starts a fresh worker and pins it within 30 s, polling the service every 25 ms on ctx's clock.
streamWorkerStart StartStreamWorker(const Context& ctx, streamWorkerSystem& system);

}  // namespace kiv::host::broker
