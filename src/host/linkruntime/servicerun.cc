#include "host/linkruntime/servicerun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/durable/durable.h"
#include "base/secret/secret.h"
#include "host/authority/offcause.h"
#include "host/authority/phase.h"
#include "host/custody/custody.h"
#include "host/machineservice/admission.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/listener.h"
#include "host/machineservice/operations.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtarget/secretpolicy.h"
#include "platform/service/control.h"
#include "p2p/keyfile/keyfile.h"
#include "host/linkruntime/deviceconnection.h"
#include "host/linkruntime/localadmission.h"
#include "host/linkruntime/profile.h"
#include "host/linkruntime/runtime.h"
#include "host/linkpipes/pairdiagnostics.h"
#include "host/linkpipes/streamrequests.h"
#include "p2p/ruri/host.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/registry/registry.h"

namespace kiv::host::linkruntime {
namespace hm = host::machineservice;
namespace ms = host::linkpipes;
namespace sh = p2p::streamhost;
namespace {

constexpr std::string_view kStreamWorkerService = "KIVHostStreamWorker";

Error Refused() { return hm::ErrAuthorityRefused(); }

sh::ID16 AsID16(const hm::Nonce& n) {
  sh::ID16 out{};
  std::memcpy(out.data(), n.data(), out.size());
  return out;
}

hm::Nonce AsNonce(const sh::ID16& id) {
  hm::Nonce out{};
  std::memcpy(out.data(), id.data(), out.size());
  return out;
}

// The ingress client as the worker connection uses it. The pipe handle lives as long as the
// client; closing it (from any thread) ends a read in progress.
class IngressClientChannel final : public sh::IngressChannel {
 public:
  explicit IngressClientChannel(std::unique_ptr<ms::StreamIngress> ingress) : ingress_(std::move(ingress)) {}
  ~IngressClientChannel() override { ingress_->Close(); }

  Status WriteMessage(const Context& ctx, ByteView message) override {
    platform::PipeHandle* pipe = ingress_->Pipe();
    if (pipe == nullptr) return Fail(Refused());
    return pipe->Write(message, ctx, ms::kIngressFrameWrite);
  }
  Result<Secret> ReadMessage(size_t limit) override {
    platform::PipeHandle* pipe = ingress_->Pipe();
    if (pipe == nullptr || limit == 0) return Fail(Refused());
    Secret buf = Secret::Zeroed(limit);
    Result<platform::PipeMessage> got = pipe->Read(buf.Mutable(), Context::Background(), platform::kWaitForever);
    if (!got) return Fail(got.error());
    if (got->size == 0 || got->size > limit) return Fail(Refused());
    return Secret(buf.View().first(got->size));
  }
  Status Health(bool committed) override { return ingress_->check(committed); }
  void Fence() override { ingress_->Fence(); }
  void Close() override { ingress_->Close(); }
  Status CloseConfirmed(const Context& ctx) override { return ingress_->CloseConfirmed(ctx); }

  Status Commit(const Context& ctx) { return ingress_->Commit(ctx); }

 private:
  std::unique_ptr<ms::StreamIngress> ingress_;
};

// A broker client on the Admission pipe as the worker connection asks it for grants; closed
// with it.
class BrokerAdmissionClient final : public sh::AdmissionClient {
 public:
  explicit BrokerAdmissionClient(std::unique_ptr<hm::Client> client) : client_(std::move(client)) {}
  ~BrokerAdmissionClient() override { client_->Close(); }

  sh::LeaseFrame Hello() const override {
    const hm::Frame hello = client_->hello();
    sh::LeaseFrame f;
    f.Epoch = AsID16(hello.Epoch);
    f.Revision = hello.Revision;
    f.Generation = hello.Generation;
    f.Mode = hello.Mode;
    return f;
  }
  Status StreamGrantConnection(const Context&, bool renew, const sh::StreamGrantRequest& grant) override {
    hm::StreamGrantRequest request;
    std::memcpy(request.Local.data(), grant.Local.data(), request.Local.size());
    std::memcpy(request.Native.data(), grant.Native.data(), request.Native.size());
    std::memcpy(request.Enrollment.data(), grant.Enrollment.data(), request.Enrollment.size());
    Result<bool> granted = ms::StreamGrantConnection(*client_, renew, request);
    if (!granted) return Fail(granted.error());
    return Ok();
  }

 private:
  std::unique_ptr<hm::Client> client_;
};

// The protected-path check of a pinned identity object, by its handle: owned by the link's
// account (the process's own), SYSTEM or the Administrators, its access list granting nobody
// else anything.
Status VerifyProtectedHandle(const platform::IdentityConfig& ids, const std::string& own_sid, int handle) {
  Result<platform::SecurityDescriptor> sd = platform::ReadSecurity(handle, ids);
  if (!sd) return Fail(sd.error());
  if (sd->owner != own_sid && sd->owner != hm::kLocalSystemSID && sd->owner != "S-1-5-32-544") {
    return Fail(Error::New("owner " + sd->owner + " is not current user, SYSTEM, or Administrators"));
  }
  return p2p::keyfile::daclVerdict(*sd, own_sid);
}

}  // namespace

ServiceIngressPackage::ServiceIngressPackage(std::shared_ptr<const ServiceSystem> system, std::string package_dir)
    : system_(std::move(system)), package_dir_(std::move(package_dir)) {}

Status ServiceIngressPackage::VerifyServiceToken() {
  const host::custody::Environment& env = system_->env();
  if (!env.process_token) return Fail(Refused());
  Result<platform::TokenFacts> token = env.process_token();
  if (!token) return Fail(token.error());
  return hm::VerifyServiceToken(*token, false, nullptr);
}

Result<std::unique_ptr<platform::PipeHandle>> ServiceIngressPackage::OpenClient(const Context& ctx,
                                                                               std::string_view name) {
  Result<std::string> path = platform::PipePath(system_->env().roots.PipeNamespace(), name);
  if (!path) return Fail(path.error());
  Result<std::unique_ptr<platform::PipeHandle>> pipe = platform::ConnectPipe(*path, ctx);
  if (!pipe) return Fail(pipe.error());
  // The server end is SYSTEM's: the process that created the pipe runs as LocalSystem.
  const std::optional<platform::PeerCredentials> peer = (*pipe)->Peer();
  Result<std::string> owner = peer ? system_->pipe_identity().UserSID(peer->uid) : Result<std::string>(Fail(Refused()));
  if (!owner || *owner != hm::kLocalSystemSID) {
    (void)(*pipe)->Close();
    return Fail(Refused());
  }
  return pipe;
}

Status ServiceIngressPackage::VerifyPipeSecurity(std::string_view name) {
  const hm::PipeIdentity& ids = system_->pipe_identity();
  Result<std::string> path = platform::PipePath(system_->env().roots.PipeNamespace(), name);
  if (!path) return Fail(Refused());
  Result<platform::PipeAccessReadback> back = platform::ReadPipeAccess(*path);
  if (!back || !back->exact || back->access.others) return Fail(Refused());
  Result<std::string> owner = ids.UserSID(back->access.owner_uid);
  if (!owner || *owner != hm::kLocalSystemSID) return Fail(Refused());
  // Exactly the RUZOzar service's principals, nothing else.
  Result<std::vector<hm::PipeIdentity::Principal>> runtime = ids.Resolve(hm::serviceSID(kRuntimeServiceName));
  if (!runtime) return Fail(Refused());
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  for (const hm::PipeIdentity::Principal& p : *runtime) {
    if (p.kind == hm::PipeIdentity::Principal::Kind::User) users.push_back(p.id);
    if (p.kind == hm::PipeIdentity::Principal::Kind::Group) groups.push_back(p.id);
    if (p.kind == hm::PipeIdentity::Principal::Kind::Everyone) return Fail(Refused());
  }
  std::vector<uid_t> got_users = back->access.users;
  std::vector<gid_t> got_groups = back->access.groups;
  std::sort(users.begin(), users.end());
  std::sort(groups.begin(), groups.end());
  std::sort(got_users.begin(), got_users.end());
  std::sort(got_groups.begin(), got_groups.end());
  if (users != got_users || groups != got_groups) return Fail(Refused());
  return Ok();
}

Result<ms::StreamServerProcess> ServiceIngressPackage::ServicePeer(std::string_view service, uint32_t pid) {
  Result<hm::ProcessPeerResult> proved =
      hm::scmPeer(&system_->services(), system_->tokens(), package_dir_, service, pid, 0, true);
  if (!proved) return Fail(proved.error());
  // The proof's process handle, kept until the client closes it.
  struct Held {
    std::mutex mu;
    std::optional<platform::Process> process;
  };
  auto held = std::make_shared<Held>();
  held->process.emplace(std::move(proved->process));
  ms::StreamServerProcess server;
  server.peer = proved->peer;
  server.running = [held] {
    std::lock_guard<std::mutex> lock(held->mu);
    return held->process && held->process->Alive();
  };
  server.close = [held]() -> Status {
    std::lock_guard<std::mutex> lock(held->mu);
    held->process.reset();
    return Ok();
  };
  return server;
}

Result<hm::Nonce> ServiceIngressPackage::Random() {
  hm::Nonce n{};
  crypto::RandomFill(std::as_writable_bytes(std::span(n)));
  return n;
}

std::function<Result<sh::StreamIngressOpen>(const Context&, const sh::LeaseFrame&, const sh::ID16&)> IngressOpener(
    std::shared_ptr<ms::StreamIngressPackage> pkg) {
  return [pkg](const Context& ctx, const sh::LeaseFrame& lease, const sh::ID16& boot) -> Result<sh::StreamIngressOpen> {
    hm::Frame request;
    request.Operation = hm::kOpHello;
    request.Mode = hm::kModeStream;
    request.Epoch = AsNonce(lease.Epoch);
    request.Revision = lease.Revision;
    request.Generation = lease.Generation;
    request.RequestID = AsNonce(boot);
    Result<std::unique_ptr<ms::StreamIngress>> opened = ms::OpenStreamIngressClient(ctx, pkg, request);
    if (!opened) return Fail(opened.error());
    const hm::Frame binding = (*opened)->bootstrap().binding;
    sh::StreamIngressOpen o;
    o.peer_instance = (*opened)->worker().Instance.Start;
    o.peer_pid = (*opened)->worker().Instance.PID;
    o.WorkerID = AsID16(binding.Challenge);
    o.PolicyRevision = binding.Revision;
    o.DesktopEpoch = binding.Generation;
    o.lost = (*opened)->LostSignal();
    auto channel = std::make_shared<IngressClientChannel>(std::move(*opened));
    o.commit = [weak = std::weak_ptr<IngressClientChannel>(channel)](const Context& c) -> Status {
      std::shared_ptr<IngressClientChannel> ch = weak.lock();
      if (!ch) return Fail(Refused());
      return ch->Commit(c);
    };
    o.channel = std::move(channel);
    return o;
  };
}

std::function<Result<std::unique_ptr<sh::AdmissionClient>>(const Context&)> AdmissionClients(
    std::function<Result<std::unique_ptr<hm::Client>>(const Context&)> open) {
  return [open = std::move(open)](const Context& ctx) -> Result<std::unique_ptr<sh::AdmissionClient>> {
    if (!open) return Fail(Refused());
    Result<std::unique_ptr<hm::Client>> client = open(ctx);
    if (!client) return Fail(client.error());
    return std::unique_ptr<sh::AdmissionClient>(std::make_unique<BrokerAdmissionClient>(std::move(*client)));
  };
}

std::shared_ptr<sh::DeliveryHost> ServiceDeliveryHost(std::shared_ptr<const ServiceSystem> system,
                                                      std::shared_ptr<const OpenedServicePackage> pkg) {
  auto host = std::make_shared<sh::DeliveryHost>();
  if (!system || !pkg || !pkg->package) return host;
  const host::custody::Environment& env = system->env();
  const std::string data_root = pkg->package->roots().Data;
  sh::GenerationPrincipals who;
  who.L = hm::serviceSID(kRuntimeServiceName);
  who.W = hm::serviceSID(kStreamWorkerService);
  who.ids = env.ids;
  auto verify_token = [system]() -> Status {
    const host::custody::Environment& e = system->env();
    if (!e.process_token) return Fail(Refused());
    Result<platform::TokenFacts> token = e.process_token();
    if (!token) return Fail(token.error());
    return hm::VerifyServiceToken(*token, false, nullptr);
  };
  auto exposure = [] { (void)host::streamtarget::CheckServiceSecretPolicy(); };
  auto protected_path = [ids = env.ids, own = who.L](int handle, bool) { return VerifyProtectedHandle(ids, own, handle); };

  host->provider_host.data_root = data_root;
  host->provider_host.principals = who;
  host->provider_host.clock = &system->clock();
  host->provider_host.verify_service_token = verify_token;
  host->provider_host.exposure_check = exposure;
  host->provider_host.verify_protected_path = protected_path;

  sh::IdentityHost identity;
  identity.data_root = data_root;
  identity.principals = who;
  identity.installed_scope = pkg->package->installed().Scope;
  static_assert(sizeof(identity.installation_id) == sizeof(pkg->package->installed().InstallationID));
  std::memcpy(identity.installation_id.data(), pkg->package->installed().InstallationID.data(),
              identity.installation_id.size());
  identity.clock = &system->clock();
  identity.verify_service_token = verify_token;
  identity.exposure_check = exposure;
  identity.verify_protected_path = protected_path;
  identity.pin_data_root = [system, data_root]() -> Result<durable::UniqueFd> {
    Result<platform::PinnedHandle> pinned = host::custody::Pin(system->env(), data_root, true, true, "");
    if (!pinned) return Fail(pinned.error());
    const int fd = ::fcntl(pinned->fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return Fail(Error::New("duplicate the data root handle").WithPayload(durable::OsError{errno}));
    return durable::UniqueFd(fd);
  };
  host->ensure_identity = [identity]() { return sh::EnsureServiceIdentity(identity); };

  host->open_ingress = IngressOpener(std::make_shared<ServiceIngressPackage>(system, pkg->directory));
  host->shadow_listeners = []() -> Result<std::vector<sh::ShadowListener>> {
    // The service manager's channel, as the process was started with it (the secret policy's
    // scrub takes it out of the environment).
    const std::string control =
        host::streamtarget::StartupValue(platform::kServiceControlVariable).value_or(std::string());
    Result<std::vector<hm::ListenerRow>> rows = ShadowListeners(hm::SupervisorListenerOwners(control));
    if (!rows) return Fail(rows.error());
    std::vector<sh::ShadowListener> out;
    for (const hm::ListenerRow& row : *rows) {
      out.push_back(sh::ShadowListener{row.Loopback ? uint32_t{INADDR_LOOPBACK} : 0u, row.PID});
    }
    return out;
  };
  host->open_admission = AdmissionClients([system, dir = pkg->directory](const Context& ctx) {
    return system->OpenRuntimeClient(ctx, dir, kAdmissionPipeName);
  });
  host->report_failure = [](std::string_view check, const Error& cause) {
    hm::ReportIPCFailure(kRuntimeServiceName, 0, hm::IPCError(check, cause));
  };
  return host;
}

Status AdoptServicePackage(machineRuntime& rt, const ServiceSystem& system, const OpenedServicePackage& pkg) {
  if (!pkg.package || pkg.directory.empty()) return Fail(Refused());
  rt.package_dir = pkg.directory;
  rt.package_scope = pkg.package->installed().Scope;
  rt.stateDir = pkg.package->roots().Data + "/" + std::string(kStateFolder);
  // The paired-device count the polls carry and a saved pairing refreshes: the folder's custody
  // checked, then the devices its store holds for the machine's host key.
  rt.count_paired = ServicePairedDeviceCount;
  rt.custody_env = std::make_shared<host::custody::Environment>(system.env());
  rt.tokens = &system.tokens();
  return Ok();
}

ServicePhases::ServicePhases(Clock& clock, std::function<void(const host::authority::OFFCause&)> report)
    : clock_(clock) {
  watch_ = std::make_unique<host::authority::PhaseWatch>(
      [this](std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mu_);
        // The reports that have ended are joined here, so a long service keeps no thread for each.
        std::erase_if(tasks_, [](Task& t) {
          if (!t.ended->load()) return false;
          t.thread.join();
          return true;
        });
        auto ended = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([task = std::move(task), ended] {
          task();
          ended->store(true);
        });
        tasks_.push_back(Task{std::move(thread), std::move(ended)});
      },
      std::move(report));
}

ServicePhases::~ServicePhases() {
  std::vector<Task> tasks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void ServicePhases::Observe(std::string_view phase, std::string_view awaited, const std::optional<Error>& err) {
  const std::optional<host::authority::Phase> p = host::authority::PhaseOf(phase);
  const std::optional<host::authority::Awaited> a = host::authority::AwaitedOf(awaited);
  if (!p || !a) return;
  watch_->Observe(*p, *a, err, clock_.Now());
}

RunStartParts ServiceRunStartParts(std::shared_ptr<const ServiceSystem> system,
                                   std::shared_ptr<const OpenedServicePackage> pkg,
                                   std::shared_ptr<ServicePhases> phases) {
  RunStartParts parts;
  parts.rdp_ready = [system]() -> Status {
    const platform::Registry registry(system->env().roots.RegistryStore());
    return nativeRDPReady(registry, system->services());
  };
  parts.service_sid = []() { return platform::ServiceSID(kRuntimeServiceName); };
  parts.host_name = []() -> Result<std::string> {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
      return Fail(Error::New("host name").WithPayload(durable::OsError{errno}));
    }
    return std::string(name);
  };
  parts.run_host = [](const Context& ctx, p2p::ruri::HostConfig cfg) { return p2p::ruri::RunHost(ctx, std::move(cfg)); };
  if (phases) {
    parts.progress = [phases](std::string_view phase, std::string_view awaited, const std::optional<Error>& err) {
      phases->Observe(phase, awaited, err);
    };
  }
  parts.write_info_event = [system](uint32_t id, std::string_view line) { return system->WriteInfoEvent(id, line); };
  parts.emit_stream_event = [system](std::string_view line) {
    (void)system->WriteInfoEvent(kEventRuntimeExit, line);
  };
  parts.stream_package = ServiceDeliveryHost(system, pkg);
  const std::string dir = pkg ? pkg->directory : std::string();
  parts.open_admission = [system, dir](const Context& ctx) {
    return system->OpenRuntimeClient(ctx, dir, kAdmissionPipeName);
  };
  return parts;
}

Result<ImportParts> ServiceImportParts(machineRuntime& rt, std::shared_ptr<const ServiceSystem> system,
                                       std::shared_ptr<const OpenedServicePackage> pkg, PairCeremony ceremony) {
  if (!system || !pkg || !pkg->package || pkg->directory.empty()) return Fail(Refused());
  // The slot keeps a pointer to the pipe namespace; the management client opener holds it.
  auto pipes = std::make_shared<hm::PipeEnvironment>(
      hm::PipeEnvironment::ForRoots(system->env().roots, system->pipe_identity(), system->clock()));
  ImportParts parts;
  parts.pipes = pipes.get();
  parts.tokens = &system->tokens();
  parts.clock = &system->clock();
  parts.service_sid = [] { return platform::ServiceSID(kRuntimeServiceName); };
  parts.newManagementClient = [system, pipes, dir = pkg->directory](const Context& ctx) {
    return system->OpenRuntimeClient(ctx, dir, kManagementPipeName);
  };
  parts.pair = PairConnectionHook(rt, parts.newManagementClient, std::move(ceremony));
  parts.device = DeviceConnectionHook(rt, DeviceConnectionParts{});
  parts.data_root = pkg->package->roots().Data;
  return parts;
}

BrokerLoopFn ServingBrokerLoop(std::function<Result<RunStartParts>(machineRuntime& rt)> prepare,
                               BrokerLoopParts parts, std::function<Result<ImportParts>(machineRuntime& rt)> import) {
  return [prepare = std::move(prepare), parts = std::move(parts), import = std::move(import)](
             machineRuntime& rt, hm::Client& client, ServiceControls& controls, const HandlerStatusSink& status,
             std::optional<Error>& exit_error) -> ServiceExit {
    Result<RunStartParts> run_parts =
        prepare ? prepare(rt) : Result<RunStartParts>(Fail(Refused()));
    BrokerLoopParts loop_parts = parts;
    std::shared_ptr<RunStarter> starter;
    if (run_parts) {
      starter = std::make_shared<RunStarter>(rt, std::move(*run_parts));
      loop_parts.start = RunStart(starter);
    } else {
      // Every grant then fails to start, which ends the service as a failed start does.
      loop_parts.start = [err = run_parts.error()](const hm::Frame&) -> Status { return Fail(err); };
    }
    std::shared_ptr<ImportSlot> slot;
    if (import) {
      if (Result<ImportParts> import_parts = import(rt)) {
        slot = std::make_shared<ImportSlot>();
        ImportBrokerHooks hooks = ImportSlotHooks(slot, rt.pairBusy, std::move(*import_parts));
        loop_parts.prepareImport = std::move(hooks.prepareImport);
        loop_parts.retireImport = std::move(hooks.retireImport);
        loop_parts.abortManagement = std::move(hooks.abortManagement);
        loop_parts.close_missing_import = std::move(hooks.close_missing_import);
      } else {
        linkpipes::ReportPairFailure("RUZOzar", linkpipes::PairError("pair-import-ready", import_parts.error()));
      }
    }
    ServiceExit exit = RunBrokerLoop(rt, client, controls, status, exit_error, loop_parts);
    // The Import pipe closes and its worker ends before the serving run does: a pairing may
    // borrow the run's pair runtime.
    loop_parts.prepareImport = nullptr;
    loop_parts.retireImport = nullptr;
    loop_parts.abortManagement = nullptr;
    loop_parts.close_missing_import = nullptr;
    slot.reset();
    // The starter fences a run still serving and waits for every serving task.
    loop_parts.start = nullptr;
    starter.reset();
    return exit;
  };
}

BrokerLoopFn ServiceBrokerLoop(std::shared_ptr<const ServiceSystem> system, BrokerLoopParts parts,
                               PairCeremony ceremony) {
  // The phases outlive every run and the loop; their report tasks end with the command.
  auto phases = std::make_shared<ServicePhases>(system->clock(), [system](const host::authority::OFFCause& cause) {
    host::authority::reportOFFLevel(system->log(), kRuntimeServiceName, cause.Path == "screen-lock-pause", cause);
  });
  if (!parts.report_phase) {
    parts.report_phase = [phases](std::string_view phase, std::string_view awaited, const std::optional<Error>& err) {
      phases->Observe(phase, awaited, err);
    };
  }
  auto opened = [](machineRuntime& rt) -> std::shared_ptr<const OpenedServicePackage> {
    const auto* pkg = static_cast<const OpenedServicePackage*>(rt.pkg.get());
    if (pkg == nullptr) return nullptr;
    // The runtime keeps the package open until the handler returns, past the loop.
    return std::shared_ptr<const OpenedServicePackage>(rt.pkg, pkg);
  };
  return ServingBrokerLoop(
      [system, phases, opened](machineRuntime& rt) -> Result<RunStartParts> {
        std::shared_ptr<const OpenedServicePackage> pkg = opened(rt);
        if (!pkg) return Fail(Refused());
        if (Status adopted = AdoptServicePackage(rt, *system, *pkg); !adopted) return Fail(adopted.error());
        return ServiceRunStartParts(system, pkg, phases);
      },
      std::move(parts),
      [system, opened, ceremony = std::move(ceremony)](machineRuntime& rt) -> Result<ImportParts> {
        return ServiceImportParts(rt, system, opened(rt), ceremony);
      });
}

}  // namespace kiv::host::linkruntime
