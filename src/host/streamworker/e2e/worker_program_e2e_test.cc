// The stream worker as the installed program, brought up by the broker's own worker control: a
// development install of the attended stream scope (signed by the end-to-end hierarchy whose pins
// this build's programs carry) holding this build's KIVHostStreamWorker program and shadow folder,
// and the service manager stand-in's supervisor running its services. The broker side runs in a
// process of its own started from the package's KIVHostBroker.exe (a copy of this test program)
// and recorded as the running KIVHostBroker service: its worker control starts the worker service
// fresh inside a job of its own and pins the process the service manager names, and its stream
// endpoint opens the session's pipes. The worker passes its start stages, proves the broker
// behind the worker pipe through the service manager, and says hello on the supervision pipe,
// where the endpoint authenticates it as the pinned worker.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/streamendpoint/endpoint.h"
#include "host/broker/streamendpoint/peersystem.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/broker/streamendpoint/workersystem.h"
#include "host/custody/custody.h"
#include "host/devinstall/devinstall.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/peer.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "host/streamtypes/framelayout.h"
#include "host/streamtypes/workerrecords.h"
#include "host/linkruntime/servicechecks.h"
#include "host/linkruntime/servicerun.h"
#include "p2p/streamhost/delivery.h"
#include "p2p/streamhost/provider_testing.h"
#include "platform/eventlog/eventlog.h"
#include "platform/framesection/framesection.h"
#include "platform/identity/identity.h"
#include "platform/pipe/pipe.h"
#include "platform/process/process.h"
#include "platform/roots/roots.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

#ifndef KIV_STREAM_WORKER_PROGRAM
#error "KIV_STREAM_WORKER_PROGRAM names the worker program of these runs"
#endif

namespace kiv {
namespace {

namespace fs = std::filesystem;
namespace broker = host::broker;
namespace ms = host::machineservice;
namespace st = host::streamtypes;
using namespace std::chrono_literals;

constexpr char kBrokerSideMode[] = "--broker-side";
constexpr uint32_t kRuntimeUid = 61891;
constexpr uint32_t kWorkerUid = 61892;
constexpr uid_t kOwnerUid = 61893;
constexpr gid_t kOperatorGid = 61894;

// The lease the endpoint is bound to.
ms::Frame LeaseFrame() {
  ms::Frame f;
  f.Operation = st::kStreamFrameOperation;
  f.Mode = st::kStreamFrameMode;
  f.Epoch.fill(0xE1);
  f.Revision = 7;
  f.Generation = 9;
  return f;
}

// The session's stream agent as the endpoint sees it: a sealed frame section with its magic,
// every check passing. The agent itself is not what these runs look at.
class sectionAgent final : public broker::streamEndpointAgent {
 public:
  bool SecurityFailed() const override { return false; }
  void Fence() override {}
  Result<st::StreamConsoleSnapshot> checkWorkerPixelsObservation(const ms::Frame&) override {
    return st::StreamConsoleSnapshot{};
  }
  Result<st::StreamConsoleSnapshot> viewConnectionWithBindingObservation(const ms::Frame&, const ms::Nonce&) override {
    return st::StreamConsoleSnapshot{};
  }
  Status InputConnection(const Context&, const ms::Nonce&, uint32_t, const std::array<uint32_t, 3>&) override {
    return Ok();
  }
  Status RetireConnection(const Context&, const ms::Nonce&) override { return Ok(); }
  Status retirementBinding(const ms::Frame&) override { return Ok(); }
  Status retireSessionPeers(const Context&, const ms::Frame&) override { return Ok(); }
  Result<broker::streamWorkerPixels> workerPixels(broker::StreamWorker&, const ms::Frame&) override {
    auto section = platform::FrameSection::Create(st::kFrameSectionSize);
    if (!section) return Fail(section.error());
    {
      auto map = section->MapWritable();
      if (!map) return Fail(map.error());
      std::memcpy(map->data() + st::kFrameSectionMagicOffset, st::kFrameSectionMagic.data(),
                  st::kFrameSectionMagic.size());
    }
    if (Status s = section->SealForReaders(); !s) return Fail(s.error());
    auto ro = section->ReadOnlyDescriptor();
    if (!ro) return Fail(ro.error());
    broker::streamWorkerPixels out;
    out.section = ro->Release();
    out.pixels.agent.fill(0xA6);
    out.pixels.console = 5;
    out.pixels.desktop = st::kAgentDesktopDefault;
    out.pixels.width = 640;
    out.pixels.height = 480;
    return out;
  }
};

void Say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The broker side, in the process the test started from the package's KIVHostBroker.exe: waits
// for "go" on its input (the test has then recorded it as the running KIVHostBroker), starts and
// pins the worker, opens the endpoint, then plays a link runtime that is not RUZOzar's process on
// the control pipe. Writes what it saw, one fact a line.
int BrokerSide(const std::string& control_path, const std::string& mode) {
  const bool link = mode == "link";
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 10;
  platform::FileServiceManager services(roots->Under("/services"));
  Result<std::map<uid_t, std::string>> accounts = services.ServiceAccounts();
  if (!accounts) return 11;
  Result<host::custody::Environment> env = host::custody::ProcessEnvironment(
      host::custody::PinnedPublisher(host::custody::BuildPublisherProfile(*roots)), std::move(*accounts));
  if (!env) return 12;
  ms::KernelTokenSource tokens(env->ids, &services);
  std::string go;
  if (!std::getline(std::cin, go) || go != "go") return 13;
  std::string package_directory;
  {
    std::ifstream in(roots->Root() + "/package-directory");
    std::getline(in, package_directory);
  }
  if (package_directory.empty()) return 14;

  broker::BrokerStreamWorkers::Options wo;
  wo.manager = &services;
  wo.tokens = &tokens;
  wo.control_path = control_path;
  wo.package_directory = package_directory;
  wo.verify_service_token = [] { return Ok(); };
  wo.verify_package = [] { return Ok(); };
  wo.trace_stage = [](std::string_view stage) { Say("trace " + std::string(stage)); };
  broker::BrokerStreamWorkers workers(std::move(wo));
  const Context ctx = Context::Background();
  broker::streamWorkerStart started = broker::StartStreamWorker(ctx, workers);
  if (started.err || !started.worker) {
    Say("worker-refused " + (started.err ? started.err->Text() : std::string("none")));
    if (started.worker) (void)started.worker->HardKill();
    return 0;
  }
  const ms::Instance instance = started.worker->Instance();
  Say("worker " + std::to_string(instance.PID));
  {
    auto pinned = platform::Process::Open(pid_t(instance.PID));
    Say("worker-image " + (pinned ? pinned->ImagePath().value_or("?") : std::string("?")));
    std::ifstream in("/proc/" + std::to_string(instance.PID) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("Uid:", 0) == 0) Say("worker-uids" + line.substr(4));
    }
  }

  ms::TokenPipeIdentity identity(env->ids);
  const ms::PipeEnvironment pipes = ms::PipeEnvironment::ForRoots(*roots, identity);
  broker::BrokerStreamPeers peers(services, tokens, pipes, package_directory, [] { return Ok(); });
  broker::streamEndpointMachine machine;
  machine.pipes = pipes;
  machine.runtime_sid = ms::serviceSID(ms::kRuntimeServiceName);
  machine.worker_sid = ms::serviceSID(ms::kStreamWorkerServiceName);
  machine.peers = &peers;
  machine.verifyServiceToken = [] { return Ok(); };
  machine.random = []() -> Result<ms::Nonce> {
    ms::Nonce n{};
    std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(n.data()), n.size());
    return n;
  };
  machine.tick = [] { return platform::TickCount64(); };
  machine.reportRefusal = [](const Error& err) { Say("refusal " + ms::IPCDiagnostic(err)); };
  machine.reportOFF = [](const Error& err) { Say("off " + ms::IPCDiagnostic(err)); };
  broker::WithStreamEndpointLease lease = [](const st::StreamConsoleSnapshot&,
                                             const std::function<Status(const ms::Frame&, Duration)>& fn) {
    return fn(LeaseFrame(), 5s);
  };
  broker::StreamEndpoint::created made = broker::StreamEndpoint::NewStreamEndpoint(
      ctx, package_directory, started.worker, std::make_shared<sectionAgent>(), lease, std::move(machine));
  if (!made.endpoint) {
    Say("endpoint-refused " + (made.err ? made.err->Text() : std::string("none")));
    (void)started.worker->HardKill();
    return 0;
  }
  Say("endpoint");

  if (mode == "service") {
    // RUZOzar, started by the test, serves the session until the test says stop.
    std::string line;
    while (std::getline(std::cin, line) && line != "stop") {
    }
    std::optional<Error> first = made.endpoint->firstRefusal();
    Say("fenced " + std::to_string(made.endpoint->fenced()));
    Say("first " + (first ? ms::IPCDiagnostic(*first) : std::string("none")));
    Say("worker-exited " + std::to_string(started.worker->exited()));
    (void)made.endpoint->Close(ctx);
    if (!started.worker->exited()) (void)started.worker->Stop(ctx);
    return 0;
  }
  if (!link) {
    // No link runtime: the worker is left to its own checks of the broker.
    for (int i = 0; i < 2000 && !started.worker->exited(); ++i) std::this_thread::sleep_for(10ms);
    Say("worker-exited " + std::to_string(started.worker->exited()));
    Say("fenced " + std::to_string(made.endpoint->fenced()));
    (void)made.endpoint->Close(ctx);
    if (!started.worker->exited()) (void)started.worker->HardKill();
    return 0;
  }
  // A link runtime that is not RUZOzar's process: the endpoint reads its request only once the
  // worker's hello has been read and authenticated, and then refuses the sender.
  Result<std::string> path = platform::PipePath(roots->PipeNamespace(), broker::kStreamEndpointPipeName);
  std::unique_ptr<platform::PipeHandle> control;
  for (int i = 0; path && i < 500 && !control; ++i) {
    auto h = platform::ConnectPipe(*path, ctx, 2s);
    if (h) {
      control = std::move(*h);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  if (!control) {
    Say("control-unreachable");
  } else {
    ms::Frame request = LeaseFrame();
    request.RequestID.fill(0x51);
    request.Flags = st::kStreamFlagLinkRequest;
    auto bytes = request.Encode();
    if (!control->Write(ByteView(bytes), ctx, 2s)) Say("control-write-failed");
  }
  for (int i = 0; i < 2000 && !made.endpoint->fenced(); ++i) std::this_thread::sleep_for(10ms);
  std::optional<Error> first = made.endpoint->firstRefusal();
  Say("fenced " + std::to_string(made.endpoint->fenced()));
  Say("first " + (first ? ms::IPCDiagnostic(*first) : std::string("none")));
  Say("worker-exited " + std::to_string(started.worker->exited()));
  (void)made.endpoint->Close(ctx);
  // The worker ends once its hand-off is gone; the broker stops what is left of it.
  for (int i = 0; i < 1000 && !started.worker->exited(); ++i) std::this_thread::sleep_for(10ms);
  const broker::streamWorkerExit exit = started.worker->CleanExited();
  Say("worker-end settled=" + std::to_string(exit.settled) + " clean=" + std::to_string(exit.clean));
  if (!started.worker->exited()) (void)started.worker->HardKill();
  return 0;
}


std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The link runtime's side, in the process the service manager started as RUZOzar from the
// package's kiv-ruri.exe (a copy of this test program): the service's own system and package,
// and the service delivery opened for the lease over the real ingress client, the link's
// generation custody and its worker connection. Writes what it saw to "link.log" under the root.
class noAdmission final : public p2p::streamhost::StreamAdmission {
 public:
  Result<p2p::streamhost::StreamAdmissionTarget> StreamLocalAdmission(const Context&, bool,
                                                                      const p2p::streamhost::Setup&) override {
    return Fail(ms::ErrAuthorityRefused());
  }
  Status WithStreamAuthority(const Context&, const p2p::streamhost::Setup&, const p2p::streamhost::Step&) override {
    return Fail(ms::ErrAuthorityRefused());
  }
};

int LinkSide() {
  const Result<platform::Roots>& roots = platform::ProcessRoots();
  if (!roots) return 20;
  std::ofstream log(roots->Root() + "/link.log", std::ios::app);
  auto say = [&log](const std::string& line) { log << line << std::endl; };
  ms::InstallIPCFailureLog(std::make_shared<const platform::EventLog>(platform::EventLog::ForRoots(*roots)));
  platform::ServiceStatusReport running;
  running.state = platform::ServiceState::kRunning;
  if (Status s = platform::ReportServiceStatus(running); !s) say("notify " + s.error().Text());
  Result<host::linkruntime::ServiceSystemConfig> config = host::linkruntime::ProcessServiceConfig();
  if (!config) {
    say("config " + config.error().Text());
    return 21;
  }
  auto system = std::make_shared<const host::linkruntime::ServiceSystem>(std::move(*config));
  Result<std::shared_ptr<host::linkruntime::OpenedServicePackage>> pkg = system->OpenPackage();
  if (!pkg) {
    say("package " + ms::IPCDiagnostic(pkg.error()));
    return 22;
  }
  std::shared_ptr<p2p::streamhost::DeliveryHost> host = host::linkruntime::ServiceDeliveryHost(system, *pkg);
  const ms::Frame frame = LeaseFrame();
  p2p::streamhost::LeaseFrame lease;
  for (size_t i = 0; i < lease.Epoch.size(); ++i) lease.Epoch[i] = std::byte{frame.Epoch[i]};
  lease.Revision = frame.Revision;
  lease.Generation = frame.Generation;
  lease.Mode = frame.Mode;
  std::vector<p2p::streamhost::StageObserver> observers;
  observers.push_back([&say](std::string_view stage, const std::optional<Error>& err) {
    say("stage " + std::string(stage) + (err ? " " + ms::IPCDiagnostic(*err) : std::string()));
  });
  const Context ctx = Context::Background();
  auto delivery = p2p::streamhost::OpenServiceDelivery(
      ctx, host, std::make_shared<noAdmission>(), [] { return true; },
      [](const Context&, const p2p::streamhost::Step& step) { return step(); },
      [](const Context&, uint32_t, uint64_t) { return Ok(); }, [](const Context&, const p2p::streamhost::ID16&) { return Ok(); },
      lease, observers);
  if (!delivery) {
    say("delivery-refused " + ms::IPCDiagnostic(delivery.error()));
    return 23;
  }
  say("delivery");
  // Serves until the service manager stops it.
  for (;;) std::this_thread::sleep_for(1s);
}

// A child started from `image` with these arguments and environment, its input and output
// pipes the test's.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};
Child StartChild(const std::string& image, const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int to[2], from[2];
  Child c;
  if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) return c;
  // Built before the fork: the child of a process with other threads must not allocate.
  std::vector<char*> argv{const_cast<char*>(image.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(to[0], 0);
    ::dup2(from[1], 1);
    ::execve(image.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(to[0]);
  ::close(from[1]);
  c.in = to[1];
  c.out = from[0];
  return c;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) out.append(buf, size_t(n));
  return out;
}


// What a run of the broker side showed: its lines, the worker's events, the worker service's
// last status.
struct RunFacts {
  std::string said;
  std::string events;
  platform::ServiceStatus worker;
  std::string package;
  std::string link;  // the link runtime's lines
};

// How many checks the worker's events name other than the hand-off's (a start stage's refusal
// names its own check).
size_t OtherChecks(const std::string& events) {
  size_t others = 0;
  for (size_t at = events.find("ipc_check="); at != std::string::npos; at = events.find("ipc_check=", at + 1)) {
    if (events.compare(at, 24, "ipc_check=worker-handoff") != 0) ++others;
  }
  return others;
}

// Installs the package, starts the supervisor and the broker side; `recorded`: the broker side
// is the KIVHostBroker service's running process (otherwise the record names this test's own
// process, which is not the package's broker); `link`: a stranger plays the link runtime.
void RunBrokerSide(bool recorded, const std::string& mode, RunFacts& run) {
  auto root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root) << root.error().Text();
  ASSERT_EQ(::chmod(root->path().c_str(), 0755), 0);
  broker::testing::FixedGroups groups(platform::DefaultFileIdentity(), kOperatorGid);
  host::devinstall::DevInstallOptions o;
  o.root = root->path();
  o.signing = KIV_E2E_SIGNING;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const std::string& name : host::devinstall::DevProgramMembers()) o.programs[name] = "/usr/bin/true";
  o.programs["KIVHostBroker.exe"] = self;
  o.programs["kiv-ruri.exe"] = self;  // RUZOzar runs this program's link side
  o.stream = broker::testing::StreamPackage({{"KIVHostStreamWorker.exe", KIV_STREAM_WORKER_PROGRAM}},
                                            {KIV_SHADOW_LIBRARY, KIV_BUILD_CONFIG_LIBRARY, KIV_EMPTY_OBJECT}, kWorkerUid);
  o.runtime_uid = kRuntimeUid;
  o.owner_uid = kOwnerUid;
  o.groups = &groups;
  auto installed = host::devinstall::InstallDevelopment(o);
  ASSERT_TRUE(installed) << installed.error().Text();
  const std::string pkg = installed->package_directory;
  run.package = pkg;
  std::ofstream(root->path() + "/package-directory") << pkg << "\n";
  ASSERT_EQ(fs::path(installed->service_records), fs::path(root->roots().Under("/services")));

  // The service manager stand-in's supervisor over the install's records.
  platform::FileServiceManager manager(installed->service_records);
  platform::SupervisorOptions so;
  so.control_path = root->path() + "/control";
  so.environment = {"KIV_PLATFORM_ROOT=" + root->path()};
  auto sup = platform::Supervisor::New(manager, root->path() + "/notify", so);
  ASSERT_TRUE(sup) << sup.error().Text();

  // The broker side, from the package's KIVHostBroker.exe.
  const std::string broker_image = pkg + "/KIVHostBroker.exe";
  Child child = StartChild(broker_image, {kBrokerSideMode, so.control_path, mode},
                           {"KIV_PLATFORM_ROOT=" + root->path(), "PATH=/usr/bin:/bin"});
  ASSERT_GT(child.pid, 0);
  auto process = platform::Process::Open(child.pid);
  ASSERT_TRUE(process) << process.error().Text();
  for (int i = 0; i < 200 && process->ImagePath().value_or("") != broker_image; ++i) {
    std::this_thread::sleep_for(5ms);
    process = platform::Process::Open(child.pid);
    ASSERT_TRUE(process) << process.error().Text();
  }
  ASSERT_EQ(process->ImagePath().value_or(""), broker_image);
  auto test_process = platform::Process::Self();
  ASSERT_TRUE(test_process);
  const platform::Process& named = recorded ? *process : *test_process;
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = static_cast<uint32_t>(named.pid());
  running.start = named.start();
  running.image = named.ImagePath().value_or("");
  ASSERT_TRUE(manager.SetStatus("KIVHostBroker", running));
  const std::string link_log = root->path() + "/link.log";
  std::ofstream(link_log).flush();
  ASSERT_EQ(::chmod(link_log.c_str(), 0666), 0);
  ASSERT_EQ(::write(child.in, "go\n", 3), 3);
  if (mode == "service") {
    // Once the endpoint is open, the service manager starts RUZOzar; the session runs until the
    // link's delivery is up or refused.
    std::string line;
    char c;
    while (::read(child.out, &c, 1) == 1) {
      run.said += c;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "endpoint" || line.rfind("worker-refused", 0) == 0 || line.rfind("endpoint-refused", 0) == 0) break;
      line.clear();
      continue;
    }
    if (run.said.find("\nendpoint\n") != std::string::npos) {
      Result<platform::ServiceStatus> started = platform::StartService(Context::Background(), so.control_path,
                                                                       std::string(ms::kRuntimeServiceName));
      EXPECT_TRUE(started) << started.error().Text();
      for (int i = 0; i < 3000; ++i) {
        run.link = FileText(link_log);
        if (run.link.find("delivery") != std::string::npos) break;
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(500ms);
      run.link = FileText(link_log);
      run.link += FileText(platform::EventLog(root->roots().EventLogStore()).PathOf(std::string(ms::kRuntimeServiceName)));
    }
    EXPECT_EQ(::write(child.in, "stop\n", 5), 5);
  }
  ::close(child.in);
  run.said += ReadAll(child.out);
  ::close(child.out);
  int status = 0;
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << run.said;
  if (mode == "service" && run.said.find("\nendpoint\n") != std::string::npos) {
    // Once the broker side has said what it saw, the link service is stopped too: a link whose
    // delivery is up serves until the service manager stops it.
    auto [bounded, cancel] = WithTimeout(Context::Background(), 20s);
    Status stopped = (*sup)->Stop(bounded, ms::kRuntimeServiceName);
    EXPECT_TRUE(stopped) << stopped.error().Text();
    Result<platform::ServiceStatus> link = manager.QueryStatus(std::string(ms::kRuntimeServiceName));
    for (int i = 0; i < 500 && link && !(link->state == static_cast<uint32_t>(platform::ServiceState::kStopped) &&
                                           link->pid == 0);
         ++i) {
      std::this_thread::sleep_for(10ms);
      link = manager.QueryStatus(std::string(ms::kRuntimeServiceName));
    }
    EXPECT_TRUE(link && link->pid == 0) << "the link service did not stop";
  }
  run.events = FileText(platform::EventLog(root->roots().EventLogStore()).PathOf("KIVHostStreamWorker"));
  // The service manager records the worker's end once it has reaped the process.
  Result<platform::ServiceStatus> worker = manager.QueryStatus("KIVHostStreamWorker");
  for (int i = 0; i < 500 && worker && !(worker->state == static_cast<uint32_t>(platform::ServiceState::kStopped) &&
                                         worker->pid == 0);
       ++i) {
    std::this_thread::sleep_for(10ms);
    worker = manager.QueryStatus("KIVHostStreamWorker");
  }
  ASSERT_TRUE(worker) << worker.error().Text();
  run.worker = *worker;
  run.events = FileText(platform::EventLog(root->roots().EventLogStore()).PathOf("KIVHostStreamWorker"));
  sup->reset();
}

// The broker's worker control starts the installed program fresh in its job and pins it; the
// program passes its start stages and says hello on the supervision pipe, where the endpoint
// authenticates it as the pinned worker (its next step is the control pipe, where a link runtime
// that is not RUZOzar's process is refused at its authentication, which hard-kills the worker).
TEST(WorkerProgramE2E, TheBrokersWorkerControlStartsTheInstalledWorkerWhichTheEndpointAuthenticates) {
  RunFacts run;
  ASSERT_NO_FATAL_FAILURE(RunBrokerSide(true, "link", run));
  const std::string& said = run.said;
  EXPECT_NE(said.find("worker "), std::string::npos) << said << run.events;
  EXPECT_NE(said.find("\nendpoint\n"), std::string::npos) << said << run.events;
  EXPECT_NE(said.find("off ipc_check=stream-control-auth"), std::string::npos) << said << run.events;
  EXPECT_EQ(said.find("stream-supervision"), std::string::npos) << said << run.events;
  EXPECT_EQ(said.find("stream-worker"), std::string::npos) << said << run.events;
  EXPECT_NE(said.find("fenced 1"), std::string::npos) << said;
  EXPECT_NE(said.find("worker-end settled=1 clean=0"), std::string::npos) << said;
  EXPECT_NE(said.find("worker-image " + run.package + "/KIVHostStreamWorker.exe\n"), std::string::npos) << said;
  EXPECT_NE(said.find("worker-uids\t" + std::to_string(kWorkerUid) + "\t" + std::to_string(kWorkerUid)),
            std::string::npos)
      << said;
  // The worker passed its start stages: what it reported, if anything before the kill, is the
  // hand-off's end by the broker's fence (a broken pipe), never its own refusal of the broker.
  EXPECT_EQ(OtherChecks(run.events), 0u) << run.events;
  EXPECT_EQ(run.events.find("ipc_check=worker-handoff ipc_os=0"), std::string::npos) << run.events;
}

// The worker proves the broker behind the worker pipe through the service manager: with the
// KIVHostBroker record naming another process, the installed worker refuses the hand-off on its
// own (event 606 at the hand-off stage, no bootstrap taken) and ends, and the endpoint is never
// handed a link.
TEST(WorkerProgramE2E, TheInstalledWorkerRefusesABrokerTheServiceManagerDoesNotName) {
  RunFacts run;
  ASSERT_NO_FATAL_FAILURE(RunBrokerSide(false, "none", run));
  const std::string& said = run.said;
  EXPECT_NE(said.find("\nendpoint\n"), std::string::npos) << said << run.events;
  EXPECT_NE(said.find("worker-exited 1"), std::string::npos) << said << run.events;
  EXPECT_EQ(said.find("stream-control-auth"), std::string::npos) << said << run.events;
  EXPECT_EQ(OtherChecks(run.events), 0u) << run.events;
  // Refused by its own proof of the broker (the authority's refusal, not a broken pipe), exit 2.
  EXPECT_NE(run.events.find("stage=handoff ipc_check=worker-handoff ipc_os=0\""), std::string::npos) << run.events;
  EXPECT_EQ(run.worker.exit_code, 2u) << said << run.events;
}

// The link runtime as the service manager's RUZOzar: its service delivery opens the session
// through the broker's endpoint with the real ingress client; the broker hands the installed
// worker its bootstrap (the ingress pipe's server end and the agent's section); the worker proves
// the link behind the ingress pipe as RUZOzar's process of the package and primes, and the
// link's custody makes the generation material for it (the delivery reaches its commit).
TEST(WorkerProgramE2E, TheLinkServicesDeliveryHandsTheInstalledWorkerItsSessionThroughTheBrokersEndpoint) {
  ASSERT_TRUE(p2p::streamhost::testing::EnterOwnNetworkNamespace());
  RunFacts run;
  ASSERT_NO_FATAL_FAILURE(RunBrokerSide(true, "service", run));
  const std::string all = run.said + "\nlink:\n" + run.link + "\nworker:\n" + run.events;
  EXPECT_NE(run.said.find("\nendpoint\n"), std::string::npos) << all;
  // The endpoint authenticated both: no refusal of the worker's supervision or the link's pipes
  // during the set-up.
  EXPECT_EQ(run.said.find("stream-supervision-auth"), std::string::npos) << all;
  EXPECT_EQ(run.said.find("stream-control-auth"), std::string::npos) << all;
  EXPECT_EQ(run.said.find("stream-ingress"), std::string::npos) << all;
  // The link's ingress client was handed the worker and its generation (ingress-ready), and the
  // link's custody made the generation's folder and files (the provider opened: ingress-commit).
  EXPECT_NE(run.link.find("stage ingress-ready\n"), std::string::npos) << all;
  EXPECT_NE(run.link.find("stage ingress-commit\n"), std::string::npos) << all;
  // The commit went through: the worker's shadow listener is the one listener on 127.0.0.1:3391
  // in this namespace, and the link, under an account that cannot see the worker's descriptors,
  // learned from the service manager that the worker holds it; the delivery is up.
  EXPECT_NE(run.link.find("stage ingress-committed\n"), std::string::npos) << all;
  EXPECT_NE(run.link.find("\ndelivery\n"), std::string::npos) << all;
  EXPECT_EQ(run.link.find("delivery-refused"), std::string::npos) << all;
  EXPECT_NE(run.said.find("fenced 0"), std::string::npos) << all;
  EXPECT_EQ(run.events.find("stream-worker-native-custody"), std::string::npos) << all;
  // The worker took the bootstrap and proved the link: it never refused the hand-off, the
  // library's opening, its prime or its commit, and it reached its generation's material through
  // the folders above it, which it may pass but not list.
  for (const char* stage :
       {"stage=handoff ", "stage=native-prepare ", "stage=prime ", "stage=commit ", "stage=material "}) {
    EXPECT_EQ(run.events.find(stage), std::string::npos) << stage << "\n" << all;
  }
}

}  // namespace
}  // namespace kiv

int main(int argc, char** argv) {
  if (std::filesystem::read_symlink("/proc/self/exe").filename() == "kiv-ruri.exe") return kiv::LinkSide();
  if (argc == 4 && std::string(argv[1]) == kiv::kBrokerSideMode) {
    return kiv::BrokerSide(argv[2], argv[3]);
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
