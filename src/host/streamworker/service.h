// The stream worker service KIVHostStreamWorker: its service handler and the start stages that
// must all pass before the worker runtime runs.
//
// The handler reports start pending, runs the stages in order (arguments, library search, own
// token, own objects, package), starts the runtime on a task of its own and reports running.
// One service start serves one Stream session: the service ends with exit code 0 when the
// session ended in order or a stop was asked, and with 2 (after event 606) on every failure.
//
// The handler's life is one state machine (WorkerServiceState, WorkerServiceTransition); the
// handler feeds it events and carries out the actions each step names. Every wait is on the
// clock the handler is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/queue.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host::machineservice {
class LaunchPackage;
}  // namespace kiv::host::machineservice

namespace kiv::host::streamworker {

inline constexpr std::string_view kStreamWorkerService = "KIVHostStreamWorker";
// The OFF diagnostic path of a failed start or runtime.
inline constexpr std::string_view kStreamWorkerFailurePath = "stream-worker-failure";

// The check names of the start stages.
inline constexpr std::string_view kCheckWorkerArguments = "worker-arguments";
inline constexpr std::string_view kCheckWorkerDllSearch = "worker-dll-search";
inline constexpr std::string_view kCheckWorkerToken = "worker-token";
inline constexpr std::string_view kCheckWorkerObjects = "worker-objects";
inline constexpr std::string_view kCheckWorkerPackage = "worker-package";
inline constexpr std::string_view kCheckWorkerRuntime = "worker-runtime";

// Exit codes of the handler (Win32 exit codes, never service-specific ones).
inline constexpr uint32_t kWorkerExitOrderly = 0;
inline constexpr uint32_t kWorkerExitFailure = 2;

// The wait for a missing worker pipe between runtime attempts, and the wait for the runtime
// after a stop.
inline constexpr Duration kWorkerPipeRetry = std::chrono::milliseconds(100);
inline constexpr Duration kWorkerStopWait = std::chrono::seconds(3);

// The three status reports.
platform::ServiceStatusReport WorkerStartPendingReport();  // start pending, none, 1, 30,000 ms
platform::ServiceStatusReport WorkerRunningReport();       // running, stop and shutdown, 0, 0
platform::ServiceStatusReport WorkerStopPendingReport();   // stop pending, none, 1, 3,000 ms

// ---- The handler's state machine --------------------------------------------------------------

enum class WorkerServiceState { kStartPending, kRunning, kStopPending, kStopped };

enum class WorkerServiceEvent {
  kStagesPassed,    // every start stage passed and the runtime task started
  kStageFailed,     // a start stage failed
  kStop,            // the stop control
  kShutdown,        // the shutdown control
  kInterrogate,     // the interrogate control
  kOtherControl,    // any other control
  kControlsClosed,  // the control queue closed: nobody can send a control any more
  kRuntimeRetired,  // the runtime ended with the session's orderly end
  kRuntimeFailed,   // the runtime ended with anything else
  kStopWaitOver,    // the bounded wait for the runtime after a stop has passed
};

// What one step asks the handler to do, in this order: send the report, cancel the runtime,
// write event 606, and return the exit code once the state is kStopped.
struct WorkerServiceStep {
  WorkerServiceState next = WorkerServiceState::kStartPending;
  std::optional<platform::ServiceStatusReport> report;
  bool cancel_runtime = false;
  bool write_event = false;
  std::optional<uint32_t> exit_code;  // set exactly when next is kStopped and it was not before
};

// The one transition function. An event a state does not take leaves it unchanged with no
// action; kStopped takes none.
WorkerServiceStep WorkerServiceTransition(WorkerServiceState state, WorkerServiceEvent event);

// ---- The handler -------------------------------------------------------------------------------

// The installed package the worker takes its libraries and its generation folder from, open
// until the handler returns.
class StreamWorkerPackage {
 public:
  virtual ~StreamWorkerPackage() = default;
  // The package's directory.
  virtual const std::string& Directory() const = 0;
  // The package's verified members; null when it holds none.
  virtual const machineservice::LaunchPackage* Members() const { return nullptr; }
  // The package's data root.
  virtual std::string DataRoot() const { return {}; }
};

// What the handler asks of the process and the machine.
class StreamWorkerStages {
 public:
  virtual ~StreamWorkerStages() = default;
  // Restricts the process's library search to the system's own folders.
  virtual Status SafeDLLSearch() = 0;
  // The process runs as the worker account's own service token.
  virtual Status VerifyStreamWorkerServiceToken() = 0;
  // The access lists of the worker's own process and token.
  virtual Status ProtectStreamWorkerObjects() = 0;
  // Opens the installed package and confirms the running program is its KIVHostStreamWorker.exe.
  virtual Result<std::shared_ptr<StreamWorkerPackage>> OpenStreamWorkerPackage() = 0;
  // The worker runtime, until ctx ends or the session is over.
  virtual Status RunWorkerRuntime(const Context& ctx, StreamWorkerPackage& package) = 0;
  // Event 606 of error level under "KIVHostStreamWorker" for the failure (an IPC failure that
  // names its check). Never fails.
  virtual void ReportFailure(const Error& failure) = 0;
};

// Where the handler's status reports go.
class WorkerStatusSink {
 public:
  virtual ~WorkerStatusSink() = default;
  virtual void Report(const platform::ServiceStatusReport& report) = 0;
};

// The worker pipe's connection failed because the broker has not created it yet (system error
// 2 on the first connect of the hand-off): the runtime is run again after kWorkerPipeRetry. Only
// this marked failure is retried; an error 2 from anywhere else ends the runtime.
Error WorkerPipeMissing(const Error& connect_failure);
bool IsWorkerPipeMissing(const Error& err);

// The service handler: `args` are the service start arguments (the first is the service name),
// controls arrive on `controls` (closed once nobody can send one). Returns the exit code. The
// runtime runs on a task that shares `stages`: a runtime that has not ended within
// kWorkerStopWait of a stop is abandoned, still holding them.
uint32_t RunStreamWorkerHandler(const std::vector<std::string>& args,
                                sync::BoundedQueue<platform::ServiceControlRequest>& controls,
                                WorkerStatusSink& status, std::shared_ptr<StreamWorkerStages> stages, Clock& clock);

}  // namespace kiv::host::streamworker
