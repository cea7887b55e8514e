// The Stream parts as the program's service wiring binds them: the wiring main() builds over a
// platform root, its console read from the login manager's files and, for the lock state, from a
// login manager on the system bus under the root (the test's own bus), and the broker made with
// the wiring's parts, its start-up run over the installed package fixture.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/authority/fakes_testing.h"
#include "host/broker/core/fakes_testing.h"
#include "host/broker/maintenance/maintenance_testing.h"
#include "host/broker/program/parts.h"
#include "host/broker/streamendpoint/workerpackage.h"
#include "host/broker/streamsetup/setup.h"
#include "host/custody/services.h"
#include "platform/console/console_session_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/service/service.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Instance;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kSession = 5;
constexpr uint32_t kWorkerUid = 61874;  // the stream worker service's account
constexpr uid_t kUser = 65534;  // the console user: an account of the machine's that runs nothing here

class StreamProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make(std::string(authority::kScopeAttendedStream));
    ASSERT_TRUE(f);
    // The programs the session starts tick by the machine's monotonic clock, and the broker
    // compares their ticks with its own: its clock starts where the machine's is, before anything
    // is scheduled on it.
    const MonoTime machine = SystemClock().Monotonic();
    if (machine > f->clock.Monotonic()) f->clock.Advance(machine - f->clock.Monotonic());
    // The package's programs the session runs are Linux programs of the build's, which the
    // package check holds to the Linux rule: the desktop observer's child as the broker's image,
    // the scripted stream agent, and the fake worker, which the service manager starts without
    // arguments and which reads its script from its environment.
    const std::pair<std::string, std::string> programs[] = {{"KIVHostBroker.exe", KIV_DESKTOP_OBSERVER_CHILD},
                                                            {"KIVHostStreamAgent.exe", KIV_FAKE_STREAM_AGENT},
                                                            {"KIVHostStreamWorker.exe", KIV_STREAM_FAKE_PEER}};
    for (const auto& [member, program] : programs) {
      std::ifstream in(program, std::ios::binary);
      const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_GT(image.size(), 4096u) << program;
      f->package->AddMember(member, image);
      ASSERT_EQ(::chmod((f->package->dir + "/" + member).c_str(), 0755), 0);
    }
    f->package->Publish();
    ASSERT_TRUE(f->Provision());
    // The package is opened in the broker's own environment: its process token is the broker's.
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::BrokerToken()); };
    f->package->env.process_token = f->deps.env.process_token;
    // The stream worker service's account, as the machine's accounts name it.
    f->package->env.ids.service_accounts[kWorkerUid] = std::string(kStreamWorkerService);
    f->deps.env.ids.service_accounts[kWorkerUid] = std::string(kStreamWorkerService);
    sys = std::make_unique<testing::FakeSystem>(*f);
    const platform::Roots& roots = f->deps.env.roots;

    // The console: a session of the console user's, its leader in the session's scope, its lock
    // state from the login manager on the system bus where the broker looks for it.
    ASSERT_NO_FATAL_FAILURE(console.Start(roots, kUser, kSession));

    // The service wiring main() builds, its broker started over the fixture's install.
    ProcessSystemConfig config;
    config.env = f->deps.env;
    config.service_records = roots.Under("/services");
    fs::create_directories(config.service_records);
    config.control_path = roots.Under("/control");
    config.groups = std::make_shared<platform::MemoryLocalGroups>();
    // The service manager: its records, the worker service's as the package configures it, and
    // its supervisor on the control channel the wiring is given.
    records.emplace(config.service_records);
    worker_log = roots.Under("/worker.log");
    std::ofstream(worker_log).flush();
    ASSERT_EQ(::chmod(worker_log.c_str(), 0666), 0);
    platform::SupervisorOptions options;
    options.control_path = config.control_path;
    // The fake worker's script: the supervision pipe of the package's roots, then waiting.
    options.environment = {"FAKE_PEER_ARGS=worker " + worker_log + " " + f->package->env.roots.PipeNamespace() +
                           " wait"};
    auto supervisor = platform::Supervisor::New(*records, roots.Under("/notify"), options);
    ASSERT_TRUE(supervisor) << supervisor.error().Text();
    supervisor_ = std::move(*supervisor);
    wiring = std::make_unique<ServiceWiring>(std::move(config));
    BrokerOptions o;
    o.clock = &f->clock;
    wiring->Options(o);
    o.system = sys.get();
    // The authority's tasks (a stop's report, its commit and its reap of the helpers) run when a
    // case runs them, so what a case reads between a stop and its reap is fixed.
    o.runner = &runner;
    b = std::make_unique<broker>(o);
    o.made(*b);
    ASSERT_TRUE(b->initialize()) << ::testing::PrintToString(IPCChecks()) << ::testing::PrintToString(Stops());
    Status configured = custody::ConfigureStreamWorker(f->package->env, *records, *b->pkg);
    ASSERT_TRUE(configured) << configured.error().Text();
    // The service's first call once its start-up succeeded binds the request side and the
    // Stream parts.
    b->schedule().StartUpdateSchedule();
  }
  void TearDown() override {
    if (b) testing::CloseWhileTheClockRuns(b, f->clock);
    wiring.reset();
    // The stand-in broker service, where a case started one, ends with the case.
    if (supervisor_) (void)supervisor_->Stop(Context::Background(), "KIVHostBroker");
    if (supervisor_) supervisor_->Close();
    supervisor_.reset();
    // The jobs the broker made inside the session's scope went with the broker.
    console.Stop();
  }

  // Attended Stream started by the console user for the link runtime, the badge visible and the
  // runtime holding an acknowledged lease.
  void StartSharing() {
    owner = {b->policy.OwnerSID, "S-1-5-5-0-77", kSession, 77};
    machineservice::ConsoleFacts facts;
    facts.Identity = owner;
    facts.Usable = true;
    facts.Certain = true;
    facts.Desktop = authority::kDesktopDefault;
    authority::Authority& a = *b->authority;
    a.ReconcileObserved(std::nullopt, facts);
    {
      std::lock_guard lock(b->mu);
      b->runtime.Instance = runtime;
    }
    ASSERT_TRUE(a.Attach(runtime).has_value());
    ASSERT_TRUE(a.StartAttendedStream(Context::Background(f->clock), owner).has_value());
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator({200, 2000}, owner, generation, false).has_value());
    ASSERT_TRUE(a.Visible({200, 2000}, generation, 1, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now()).has_value());
  }
  // Waits (real time, at most 10 s) for pred.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }
  // The console's refresh with the lock state answered: the state comes over the bus within the
  // read's bound, which a loaded machine can miss (the refresh then fails closed), so it is asked
  // again, a few times at most.
  streamConsoleRefresh RefreshAnswered(const StreamDesktopObserver& sensor) {
    streamConsoleRefresh r = b->streamConsole->RefreshServing(sensor);
    for (int i = 0; i < 20 && r.err; ++i) r = b->streamConsole->RefreshServing(sensor);
    return r;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->off_events) {
      if (e.path != "lock-transition") out.push_back(e.path);
    }
    return out;
  }

  std::vector<std::string> IPCChecks() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->ipc_events) out.push_back(e.check);
    return out;
  }

  std::string worker_log;  // the fake worker's facts, one a line
  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  platform::testing::ConsoleSessionStandIn console;
  std::optional<platform::FileServiceManager> records;
  std::unique_ptr<platform::Supervisor> supervisor_;
  authority::testing::ManualRunner runner;  // the authority's; outlives the broker
  std::unique_ptr<ServiceWiring> wiring;
  std::unique_ptr<broker> b;
  const machineservice::Instance runtime{static_cast<uint32_t>(::getpid()), 1234};
  machineservice::ConsoleIdentity owner;
};

// The program's wiring binds the Stream parts with the machine's facts, and the broker's stream
// console tracker reads the console through the login manager: the session from its files, the
// lock state from the manager on the bus, so a lock moves the tracker to a new generation.
TEST_F(StreamProgramTest, TheWiringsSetUpReadsTheConsoleFromTheLoginBusAndStartsTheWorkerService) {
  EXPECT_TRUE(IPCChecks().empty()) << "the Stream parts were bound with every fact";
  ASSERT_TRUE(b->streamConsole);
  StreamDesktopObserver sensor = [](uint32_t) {
    return streamDesktopReading{DesktopClass::Default, Instance{4242, 99}, std::nullopt};
  };
  streamConsoleRefresh unlocked = RefreshAnswered(sensor);
  ASSERT_FALSE(unlocked.err) << unlocked.err->Text();
  EXPECT_EQ(unlocked.snapshot.facts.session, kSession);
  EXPECT_EQ(unlocked.snapshot.facts.state, streamtypes::kConsoleStateUnlocked);

  ASSERT_TRUE(console.bus().Tell("set " + std::to_string(kSession) + " 1"));
  f->clock.Advance(1s);
  streamConsoleRefresh locked = RefreshAnswered(sensor);
  ASSERT_FALSE(locked.err) << locked.err->Text();
  EXPECT_EQ(locked.snapshot.facts.state, streamtypes::kConsoleStateLocked);
  EXPECT_GT(locked.snapshot.generation, unlocked.snapshot.generation);
  ASSERT_TRUE(console.bus().Tell("set " + std::to_string(kSession) + " 0"));
  f->clock.Advance(1s);
  streamConsoleRefresh again = RefreshAnswered(sensor);
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.snapshot.facts.state, streamtypes::kConsoleStateUnlocked);
  b->authority->ObserveStreamStandby(std::nullopt, again.snapshot);

  // The worker service's record is the package's, for the worker service's account.
  Result<platform::ServiceConfig> record = records->QueryConfig(std::string(kStreamWorkerService));
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->image, b->pkg->Directory() + "/KIVHostStreamWorker.exe");
  EXPECT_EQ(record->uid, kWorkerUid);
}

// One attended Stream session through the wiring over the package's own programs: the worker
// service's program started by the service manager, the agent launched into the console session,
// the desktop observed by the broker's image run there.
TEST_F(StreamProgramTest, ASessionRunsThePackagesPrograms) {
  // The session's programs tick by the machine's clock: the broker's follows it meanwhile.
  std::atomic<bool> done{false};
  std::jthread follow([&] {
    while (!done) {
      const MonoTime machine = SystemClock().Monotonic();
      if (machine > f->clock.Monotonic()) f->clock.Advance(machine - f->clock.Monotonic());
      std::this_thread::sleep_for(1ms);
    }
  });
  struct Halt {
    std::atomic<bool>& done;
    ~Halt() { done = true; }
  } halt{done};
  ASSERT_EQ(b->pkg->environment()->roots.PipeNamespace(), f->package->env.roots.PipeNamespace())
      << "the worker is told the pipes of the package's roots";
  for (const platform::Roots* roots : {&f->package->env.roots, &f->deps.env.roots}) {
    fs::create_directories(roots->Under("/fake-agent"));
    std::ofstream(roots->Under("/fake-agent/script")) << "ready 64 32\n";
  }
  StreamDesktopObserver sensor = [](uint32_t) {
    return streamDesktopReading{DesktopClass::Default, Instance{4242, 99}, std::nullopt};
  };
  streamConsoleRefresh serving = RefreshAnswered(sensor);
  ASSERT_FALSE(serving.err) << serving.err->Text();
  b->authority->ObserveStreamStandby(std::nullopt, serving.snapshot);

  // The service's start-up starts the stream observer, which reads the session's desktop through
  // the broker's image run there as the desktop observer.
  b->observer().StartStreamObserver();
  EXPECT_TRUE(Eventually([&] { return !b->observer().latestStreamObservation().err; }));
  StreamObservationReading observed = b->observer().latestStreamObservation();
  ASSERT_FALSE(observed.err) << observed.err->Text();
  EXPECT_EQ(observed.snapshot.desktop, DesktopClass::Default) << "the unlocked session shows the user's desktop";
  EXPECT_EQ(observed.snapshot.facts.session, kSession);

  // The worker service depends on the broker's service, which the service manager starts first
  // when it is not running: here a stand-in service runs under the broker's name (the broker
  // itself runs inside the test's own process).
  ASSERT_TRUE(records->Install(platform::ServiceConfig{"KIVHostBroker", KIV_FAKE_SERVICE, {}, 0, 0}));
  Status broker_service = supervisor_->Start(Context::Background(), "KIVHostBroker");
  ASSERT_TRUE(broker_service) << broker_service.error().Text();

  // The set-up pass: the worker service's program starts under the service manager, in its job,
  // and is pinned as the session's worker. The pass ends in the stop below, whose reap takes the
  // worker down: the pin is read before the stop's tasks run.
  StartSharing();
  runner.RunAll();  // the start's own tasks
  b->actors().reconcileAttendedStream(Context::Background(f->clock), b->authority->GetSnapshot());
  EXPECT_TRUE(b->actors().StreamWorkerExists());
  runner.RunAll();

  // The agent's launch proves first that the broker is the package's broker service's process:
  // its service's record names its process and that process's image is the package's
  // KIVHostBroker.exe. The broker here runs inside the test's own process, which the service's
  // record does not name (it names the stand-in), so the launch stops at that proof and sharing
  // stops with the agent start's cause, before any agent process exists.
  std::vector<std::string> checks;
  {
    std::lock_guard lock(sys->mu);
    for (const auto& e : sys->off_events) {
      if (e.path != "lock-transition") checks.push_back(e.check);
    }
  }
  EXPECT_EQ(Stops(), std::vector<std::string>{std::string(kStopAgentStart)});
  EXPECT_EQ(checks, std::vector<std::string>{"scm-service-pid"});
  EXPECT_FALSE(b->actors().StreamAgentExists());
  EXPECT_FALSE(b->streamAgent.load());

  // The stop ends the worker's run: its reap released the pin, and the service manager records
  // the run's end, never the exit of a program it could not execute.
  EXPECT_FALSE(b->actors().StreamWorkerExists());
  EXPECT_TRUE(Eventually([&] {
    Result<platform::ServiceStatus> st = records->QueryStatus(std::string(kStreamWorkerService));
    return st && st->state == static_cast<uint32_t>(platform::ServiceState::kStopped);
  }));
  Result<platform::ServiceStatus> worker = records->QueryStatus(std::string(kStreamWorkerService));
  ASSERT_TRUE(worker) << worker.error().Text();
  EXPECT_NE(worker->exit_code, 127);
  EXPECT_NE(worker->exit_pid, 0u) << "the worker's process ran";
  std::ifstream log(worker_log);
  std::stringstream facts;
  facts << log.rdbuf();
  EXPECT_EQ(facts.str().find("bootstrap ok"), std::string::npos) << "no endpoint was reached: " << facts.str();
}

}  // namespace
}  // namespace kiv::host::broker
