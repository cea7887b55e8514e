#include "host/streamworker/processruntime.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtarget/secretpolicy.h"
#include "host/streamtrace/inputtrace.h"
#include "host/streamworker/connector.h"
#include "host/streamworker/handoff.h"
#include "host/streamworker/listener.h"
#include "host/streamworker/nativebuild.h"
#include "host/streamworker/nativepackage.h"
#include "host/streamworker/service.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/module/module.h"
#include "platform/process/process.h"
#include "platform/service/service.h"

namespace kiv::host::streamworker {

namespace {

using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

// The broker process behind the worker pipe: proved once by the service manager, then watched.
class BrokerWatch {
 public:
  BrokerWatch(const platform::ServiceManager& services, const machineservice::TokenSource& tokens,
              std::string package_directory)
      : services_(services), tokens_(tokens), package_(std::move(package_directory)) {}

  bool Alive(const platform::PeerCredentials& server) {
    std::lock_guard lock(mu_);
    if (!process_) {
      if (refused_) return false;
      Result<machineservice::ProcessPeerResult> proof = machineservice::scmPeer(
          &services_, tokens_, package_, machineservice::kBrokerServiceName, static_cast<uint32_t>(server.pid), 0, true);
      if (!proof) {
        refused_ = true;
        return false;
      }
      process_.emplace(std::move(proof->process));
    }
    return process_->pid() == server.pid && process_->Alive();
  }
  bool Alive() {
    std::lock_guard lock(mu_);
    return process_ && process_->Alive();
  }

 private:
  const platform::ServiceManager& services_;
  const machineservice::TokenSource& tokens_;
  std::string package_;
  std::mutex mu_;
  std::optional<platform::Process> process_;
  bool refused_ = false;
};

// What the hand-off's proofs keep for the runtime's life.
struct MachineRecords {
  explicit MachineRecords(const custody::Environment& env)
      : services(env.roots.Under("/services")), tokens(env.ids, &services) {}
  platform::FileServiceManager services;
  machineservice::KernelTokenSource tokens;
};

Error Custody() { return CodeError(Code::kCustody); }

}  // namespace

Status CheckNativeBuild(const machineservice::LaunchPackage& package) {
  Result<platform::PackageModule> core = loadWorkerMember(package, kFreeRDPMember);
  if (!core) return Fail(Custody());
  using BuildConfig = const char* (*)();
  auto config = reinterpret_cast<BuildConfig>(platform::PackageModuleSymbol(*core, "freerdp_get_build_config"));
  if (config == nullptr) return Fail(Custody());
  const char* text = config();
  if (text == nullptr) return Fail(Custody());
  const size_t length = ::strnlen(text, kMaxNativeBuildConfig + 1);
  if (length > kMaxNativeBuildConfig) return Fail(Custody());
  return validStreamNativeBuild(std::string(text, length));
}

Result<OpenedShadowLibrary> OpenPackageShadowLibrary(const machineservice::LaunchPackage& package) {
  if (Status openssl = PrepareWorkerOpenSSL(package); !openssl) return Fail(Custody());
  if (Status build = CheckNativeBuild(package); !build) return Fail(Custody());
  Result<std::function<bool()>> trace = PrepareWorkerTrace(package);
  if (!trace) return Fail(Custody());
  Result<platform::PackageModule> library = loadWorkerMember(package, kShadowLibraryMember);
  if (!library) return Fail(CodeError(Code::kNotReady));
  const platform::PackageModule module = *library;
  Result<ShadowExports> exports = ResolveShadowExports(
      [module](std::string_view name) { return platform::PackageModuleSymbol(module, name); });
  if (!exports) return Fail(exports.error());
  return OpenedShadowLibrary{*exports, std::move(*trace)};
}

Status RunProcessWorkerRuntime(const Context& ctx, const ProcessRuntimeOptions& options) {
  if (options.package == nullptr || !options.worker_token) return Fail(machineservice::ErrAuthorityRefused());
  const machineservice::LaunchPackage& package = *options.package;
  Result<platform::Process> self = platform::Process::Self();
  if (!self) return Fail(self.error());
  const machineservice::Instance worker{static_cast<uint32_t>(self->pid()), self->start()};
  auto records = std::make_shared<MachineRecords>(options.env);
  auto broker = std::make_shared<BrokerWatch>(records->services, records->tokens, package.Directory());
  const std::string pipe_root = options.env.roots.PipeNamespace();
  const std::string directory = package.Directory();
  std::function<Status()> worker_token = options.worker_token;
  Clock* clock = &ctx.clock();

  WorkerOpening o;
  o.wait_handoff = [=](const Context& c) -> Result<std::shared_ptr<WorkerHandoffPort>> {
    BootstrapOptions bo;
    bo.pipe_root = pipe_root;
    bo.worker = worker;
    bo.alive = [broker](const platform::PeerCredentials& server) { return broker->Alive(server); };
    bo.tick = [] { return platform::TickCount64(); };
    Result<TakenStreamWorkerBootstrap> taken = ReceiveStreamWorkerBootstrap(c, bo);
    if (!taken) return Fail(taken.error());
    struct stat st {};
    if (::fstat(taken->ingress.get(), &st) != 0) {
      if (taken->supervision) (void)taken->supervision->Close();
      return Fail(machineservice::ErrAuthorityRefused());
    }
    ProcessConnectorSystem::Options co;
    co.services = &records->services;
    co.tokens = &records->tokens;
    co.pipes.root = pipe_root;
    co.package_directory = directory;
    co.worker_token = worker_token;
    co.ingress_fd = taken->ingress.get();
    co.ingress_dev = st.st_dev;
    co.ingress_ino = st.st_ino;
    if (!CheckIngressSocket(co.ingress_fd, co.ingress_dev, co.ingress_ino, pipe_root)) {
      if (taken->supervision) (void)taken->supervision->Close();
      return Fail(machineservice::ErrAuthorityRefused());
    }
    auto system = std::make_shared<ProcessConnectorSystem>(std::move(co));
    WorkerHandoffOptions ho;
    ho.broker_alive = [broker] { return broker->Alive(); };
    ho.tick = [] { return platform::TickCount64(); };
    ho.worker_token = worker_token;
    ho.authenticate = [system](platform::PipeHandle& ingress, const machineservice::Instance& connector) {
      return AuthenticateStreamConnector(*system, &ingress, connector);
    };
    ho.clock = clock;
    Result<std::shared_ptr<StreamWorkerHandoff>> h = StreamWorkerHandoff::Open(c, std::move(*taken), std::move(ho));
    if (!h) return Fail(h.error());
    return std::shared_ptr<WorkerHandoffPort>(std::move(*h));
  };
  o.secret_exposure = [] { (void)streamtarget::CheckServiceSecretPolicy(); };
  o.worker_token = worker_token;
  o.open_library = [&package] { return OpenPackageShadowLibrary(package); };
  WorkerMaterialOptions mo;
  mo.data_root = options.data_root;
  mo.principals.ids = options.env.ids;
  mo.principals.L = machineservice::serviceSID(machineservice::kRuntimeServiceName);
  mo.principals.W = machineservice::serviceSID(kStreamWorkerService);
  mo.worker_token = worker_token;
  mo.clock = clock;
  o.open_material = [mo](const machineservice::Frame& binding) { return openWorkerMaterial(mo, binding); };
  o.secret_policy = [] { return streamtarget::CheckServiceSecretPolicy(); };
  o.check_listener = [] { return CheckShadowListener(); };
  o.report_ipc = [](const Error& err) { machineservice::ReportIPCFailure(kStreamWorkerService, 0, err); };
  std::shared_ptr<const platform::EventLog> log = options.log;
  o.write_event = [log](const std::string& text) {
    if (log) (void)log->ReportEvent(kStreamWorkerService, kEventWorkerRuntimeRefused, platform::EventType::Error, text);
  };
  o.trace = [](std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, const ID16& connection) {
    std::array<uint8_t, 16> id{};
    for (size_t i = 0; i < id.size(); ++i) id[i] = std::to_integer<uint8_t>(connection[i]);
    streamtrace::traceStreamInputSequence(stage, generation, kind, accepted, 0, id);
  };
  o.clock = clock;
  return Fail(RunWorkerRuntime(ctx, std::move(o)));
}

}  // namespace kiv::host::streamworker
