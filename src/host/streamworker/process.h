// The stream worker's start stages on this machine, and the process entry's service run.
//
//   - library search: the loader takes no path or preload from the environment;
//   - own token: the process token is the KIVHostStreamWorker virtual service token;
//   - own objects: the process is not dumpable and writes no core (no other process of the
//     worker account may read or trace it), after the token is verified again;
//   - package: the installed package opened through "installed.json" without its lifetime lock,
//     its services not fenced by a host update, and the running program exactly the package's
//     KIVHostStreamWorker.exe, which the package holds pinned;
//   - event 606 of error level under "KIVHostStreamWorker" with the OFF diagnostic of the path
//     "stream-worker-failure".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "host/custody/custody.h"
#include "host/streamworker/service.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::streamworker {

inline constexpr std::string_view kStreamWorkerImage = "KIVHostStreamWorker.exe";

// The running program's path as the kernel names it.
Result<std::string> RunningImagePath();

class ProcessStreamWorkerStages final : public StreamWorkerStages {
 public:
  struct Options {
    custody::Environment env;
    std::shared_ptr<const platform::EventLog> log;  // null: events are not written
    // The worker runtime (this machine's when not given).
    std::function<Status(const Context&, StreamWorkerPackage&)> runtime;
    // The running program's path (RunningImagePath when not set).
    std::function<Result<std::string>()> image;
  };
  explicit ProcessStreamWorkerStages(Options options) : o_(std::move(options)) {}

  Status SafeDLLSearch() override;
  Status VerifyStreamWorkerServiceToken() override;
  Status ProtectStreamWorkerObjects() override;
  Result<std::shared_ptr<StreamWorkerPackage>> OpenStreamWorkerPackage() override;
  Status RunWorkerRuntime(const Context& ctx, StreamWorkerPackage& package) override;
  void ReportFailure(const Error& failure) override;

 private:
  Options o_;
};

// The package check's last step: the running image, cleaned, is exactly the package directory
// joined with KIVHostStreamWorker.exe, and one of the package's held files has that path.
Status CheckWorkerImage(const std::string& image, const std::string& directory,
                        const std::vector<std::string>& held_paths);

// The custody environment of this process: the process roots, the real process token, the
// build's publisher profile and the service manager's virtual accounts.
Result<custody::Environment> StreamWorkerEnvironment();

// RunStreamWorker: refused unless the service manager started this process as
// "KIVHostStreamWorker"; otherwise runs the handler under the service's control channel and
// reports its status over the notify socket. Gives the handler's exit code.
Result<uint32_t> RunStreamWorker(std::shared_ptr<StreamWorkerStages> stages, Clock& clock = SystemClock());

}  // namespace kiv::host::streamworker
