#include "host/streamworker/process.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "host/authority/offcause.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtypes/streamtypes.h"
#include "host/streamworker/processruntime.h"
#include "platform/roots/roots.h"
#include "platform/service/service.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {

namespace {

using machineservice::ErrAuthorityRefused;

class OpenedPackage final : public StreamWorkerPackage {
 public:
  explicit OpenedPackage(custody::Package package) : package_(std::move(package)) {}
  const std::string& Directory() const override { return package_.Directory(); }
  const machineservice::LaunchPackage* Members() const override { return &package_; }
  std::string DataRoot() const override { return package_.roots().Data; }

 private:
  custody::Package package_;
};

class NotifySink final : public WorkerStatusSink {
 public:
  void Report(const platform::ServiceStatusReport& report) override {
    // A report that cannot be sent leaves the supervisor's view behind; the handler goes on.
    (void)platform::ReportServiceStatus(report);
  }
};

}  // namespace

Result<std::string> RunningImagePath() {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(platform::ErrnoError("read the running image", ec.value()));
  return p.string();
}

Result<custody::Environment> StreamWorkerEnvironment() {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return Fail(roots.error());
  // The services' virtual accounts are the ones the service manager records; the process token
  // reads as the worker's virtual service account only with them.
  Result<std::map<uid_t, std::string>> accounts =
      platform::FileServiceManager(roots->Under("/services")).ServiceAccounts();
  if (!accounts) return Fail(accounts.error());
  Result<custody::Environment> env = custody::ProcessEnvironment(
      custody::PinnedPublisher(custody::BuildPublisherProfile(*roots)), std::move(*accounts));
  if (!env) return Fail(env.error());
  return env;
}

Status CheckWorkerImage(const std::string& image, const std::string& directory,
                        const std::vector<std::string>& held_paths) {
  const std::string expected = (std::filesystem::path(directory) / kStreamWorkerImage).lexically_normal().string();
  const std::string cleaned = std::filesystem::path(image).lexically_normal().string();
  if (cleaned != expected) return Fail(ErrAuthorityRefused());
  for (const std::string& held : held_paths) {
    if (std::filesystem::path(held).lexically_normal().string() == expected) return Ok();
  }
  return Fail(ErrAuthorityRefused());
}

Status ProcessStreamWorkerStages::SafeDLLSearch() {
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return Fail(Error::New(std::string("library search: ") + name + " is set").Because(ErrAuthorityRefused()));
    }
  }
  return Ok();
}

Status ProcessStreamWorkerStages::VerifyStreamWorkerServiceToken() {
  if (!o_.env.process_token) return Fail(ErrAuthorityRefused());
  Result<platform::TokenFacts> token = o_.env.process_token();
  if (!token) return Fail(token.error());
  Result<machineservice::ServiceTokenDescription> described = machineservice::describeRuntimeToken(*token);
  if (!described) return Fail(described.error());
  return streamtypes::ValidateStreamWorkerToken(*described);
}

Status ProcessStreamWorkerStages::ProtectStreamWorkerObjects() {
  if (!VerifyStreamWorkerServiceToken()) return Fail(ErrAuthorityRefused());
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(ErrAuthorityRefused());
  const struct rlimit none = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &none) != 0) return Fail(ErrAuthorityRefused());
  if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) return Fail(ErrAuthorityRefused());
  return Ok();
}

Result<std::shared_ptr<StreamWorkerPackage>> ProcessStreamWorkerStages::OpenStreamWorkerPackage() {
  if (Status s = VerifyStreamWorkerServiceToken(); !s) return Fail(s.error());
  Result<custody::Package> package = custody::OpenPackage(o_.env, "installed.json", false);
  if (!package) return Fail(package.error());
  std::unique_ptr<custody::MaintenanceProcesses> processes = custody::KernelMaintenanceProcesses(o_.env);
  if (Status s = custody::UpdateServiceEntry(*package, false, *processes); !s) return Fail(s.error());
  Result<std::string> image = o_.image ? o_.image() : RunningImagePath();
  if (!image) return Fail(ErrAuthorityRefused());
  std::vector<std::string> held;
  for (const platform::PinnedHandle& h : package->held()) held.push_back(h.path());
  if (Status s = CheckWorkerImage(*image, package->Directory(), held); !s) return Fail(s.error());
  return std::shared_ptr<StreamWorkerPackage>(std::make_shared<OpenedPackage>(std::move(*package)));
}

Status ProcessStreamWorkerStages::RunWorkerRuntime(const Context& ctx, StreamWorkerPackage& package) {
  if (o_.runtime) return o_.runtime(ctx, package);
  ProcessRuntimeOptions options;
  options.env = o_.env;
  options.package = package.Members();
  options.data_root = package.DataRoot();
  options.worker_token = [this] { return VerifyStreamWorkerServiceToken(); };
  options.log = o_.log;
  return RunProcessWorkerRuntime(ctx, options);
}

void ProcessStreamWorkerStages::ReportFailure(const Error& failure) {
  if (!o_.log) return;
  authority::OFFCause cause;
  cause.Path = std::string(kStreamWorkerFailurePath);
  cause.Err = failure;
  authority::reportOFFLevel(*o_.log, kStreamWorkerService, false, cause);
}

Result<uint32_t> RunStreamWorker(std::shared_ptr<StreamWorkerStages> stages, Clock& clock) {
  auto [life, end] = WithCancel(Context::Background(clock));
  Result<std::unique_ptr<platform::ServiceControlDispatcher>> channel =
      platform::ServiceControlDispatcher::Connect(life, kStreamWorkerService);
  if (!channel) return Fail(channel.error());
  // One control at a time: the next is taken only once the handler took this one.
  sync::BoundedQueue<platform::ServiceControlRequest> controls(1);
  std::thread reader([&, ctx = life] {
    while (true) {
      Result<platform::ServiceControlRequest> next = (*channel)->Next(ctx);
      if (!next) break;
      if (!controls.Send(ctx, *next)) break;
    }
    controls.Close();
  });
  NotifySink sink;
  const uint32_t code = RunStreamWorkerHandler({std::string(kStreamWorkerService)}, controls, sink, std::move(stages), clock);
  end();
  reader.join();
  return code;
}

}  // namespace kiv::host::streamworker
