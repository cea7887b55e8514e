// A Stream session set up by the broker's Stream parts, bound as its stream actors, over the
// process fakes: the stream worker started by its service, the scripted stream agent launched
// over the broker's console tracker, the standby grant and acquisition at the broker's own
// sharing authority, and the endpoint that hands the worker the agent's frame section.
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "host/authority/fakes_testing.h"
#include "host/authority/phase.h"
#include "host/broker/core/fakes_testing.h"
#include "host/broker/program/parts.h"
#include "host/broker/program/streambinding.h"
#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamendpoint/endpoint_testing.h"
#include "host/broker/streamsetup/setup.h"
#include "host/streamtrace/inputtrace.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Nonce;
using streamtypes::StreamConsoleSnapshot;

namespace {

using machineservice::ConsoleIdentity;
using machineservice::ErrAuthorityRefused;
using namespace std::chrono_literals;

// The tracker is only ever given samples here.
class noReadings final : public streamConsoleSystem {
 public:
  uint32_t OSMajorVersion() const override { return 10; }
  Result<uint32_t> ActiveConsoleSessionId() const override { return Fail(ErrAuthorityRefused()); }
  Result<Bytes> QueryWTS(uint32_t, uint32_t) const override { return Fail(ErrAuthorityRefused()); }
};

// The broker's other parts: the stream observer's reading is the tracker's serving snapshot.
class observingParts final : public ConsoleLanes, public StreamObservation {
 public:
  BrokerParts Parts() { return {.console = this, .observation = this}; }
  StreamObservationReading latestStreamObservation() override {
    if (!tracker) return {{}, ErrAuthorityRefused()};
    streamConsoleRefresh r = tracker->LatestServing();
    return {r.snapshot, r.err};
  }
  // The console as the owner's requests observe it.
  Result<machineservice::ConsoleFacts> consoleStateObserved() override { return facts; }
  std::shared_ptr<StreamConsoleTracker> tracker;  // set before the broker is made
  machineservice::ConsoleFacts facts;
};

// The worker service: stopped until the set-up starts it; each start runs a fake worker in a job
// of its own, and the service's record is that of the last run (a session that ended is replaced
// by a fresh worker, as the supervision does).
class startedWorkers final : public streamWorkerSystem {
 public:
  using Start = std::function<Status(endpointtest::fakeWorkerSystem& run, bool first)>;
  startedWorkers(std::string package, Start start) : package_(std::move(package)), start_(std::move(start)) {}
  Status VerifyServiceToken() override { return Ok(); }
  Status VerifyPackage() override { return Ok(); }
  std::string PackageDirectory() override { return package_; }
  Result<platform::ServiceStatus> QueryStatus() override {
    endpointtest::fakeWorkerSystem* run = Last();
    if (run == nullptr) {
      platform::ServiceStatus s;
      s.state = static_cast<uint32_t>(platform::ServiceState::kStopped);
      return s;
    }
    return run->QueryStatus();
  }
  Status StartService() override {
    auto run = std::make_unique<endpointtest::fakeWorkerSystem>();
    run->package = package_;
    bool first;
    {
      std::lock_guard l(mu_);
      first = runs_.empty();
    }
    if (Status s = start_(*run, first); !s) return s;
    std::lock_guard l(mu_);
    runs_.push_back(std::move(run));
    return Ok();
  }
  void ControlStop() override {}
  Result<machineservice::ProcessPeerResult> ServicePeer(uint32_t pid, uint32_t access) override {
    endpointtest::fakeWorkerSystem* run = Of(pid);
    if (run == nullptr) return Fail(machineservice::IPCError("scm-service-pid"));
    return run->ServicePeer(pid, access);
  }
  Result<platform::Job> JobFor(const platform::Process& p) override {
    endpointtest::fakeWorkerSystem* run = Of(uint32_t(p.pid()));
    if (run == nullptr) return Fail(ErrAuthorityRefused());
    return run->JobFor(p);
  }
  Result<uint32_t> ExitCode(const platform::Process& p) override {
    endpointtest::fakeWorkerSystem* run = Of(uint32_t(p.pid()));
    if (run == nullptr) return Fail(ErrAuthorityRefused());
    return run->ExitCode(p);
  }
  // The worker's stop steps, written to the process's input trace as the program's worker
  // control writes them: generation 0, kind 0, accepted, no connection.
  void TraceStage(std::string_view stage) override {
    streamtrace::traceStreamInputSequence(stage, 0, 0, true, 0, {});
  }

 private:
  endpointtest::fakeWorkerSystem* Last() {
    std::lock_guard l(mu_);
    return runs_.empty() ? nullptr : runs_.back().get();
  }
  endpointtest::fakeWorkerSystem* Of(uint32_t pid) {
    std::lock_guard l(mu_);
    for (auto& run : runs_) {
      std::lock_guard r(run->mu);
      if (uint32_t(run->pid) == pid) return run.get();
    }
    return nullptr;
  }

  std::string package_;
  Start start_;
  std::mutex mu_;
  std::vector<std::unique_ptr<endpointtest::fakeWorkerSystem>> runs_;  // each kept for the test's life
};

// A failed check leaves no request waiting: the service's stop ends its wait.
struct endWait {
  broker& b;
  std::future<Status>& f;
  ~endWait() {
    if (!f.valid()) return;
    b.stop.second();
    f.wait();
  }
};

class StreamSessionTest : public endpointtest::endpointFixture {
 protected:
  void SetUp() override {
    endpointFixture::SetUp();
    {
      std::lock_guard l(events_mu);
      events.clear();
    }
    f = testing::InstallFixture::Make(std::string(authority::kScopeAttendedStream));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    sys = std::make_unique<testing::FakeSystem>(*f);
    tracker = std::make_shared<StreamConsoleTracker>(f->clock, readings);
    rest.tracker = tracker;
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = rest.Parts();
    o.runner = &runner;
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
    b->streamConsole = tracker;

    // The console user of the agent's session started attended Stream for the link runtime.
    owner = {b->policy.OwnerSID, "S-1-5-5-0-77", testing::kTestSession, 77};
    machineservice::ConsoleFacts facts;
    facts.Identity = owner;
    facts.Usable = true;
    facts.Certain = true;
    facts.Desktop = authority::kDesktopDefault;
    authority::Authority& a = *b->authority;
    a.ReconcileObserved(std::nullopt, facts);
    rest.facts = facts;
    {
      std::lock_guard lock(b->mu);
      b->runtime.Instance = runtime;
    }
    ASSERT_TRUE(a.Attach(runtime).has_value());
    ASSERT_TRUE(a.StartAttendedStream(Context::Background(f->clock), owner).has_value());
    ObserveServing();
    // The badge is visible and the link runtime holds an acknowledged lease.
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator({200, 2000}, owner, generation, false).has_value());
    ASSERT_TRUE(a.Visible({200, 2000}, generation, 1, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now()).has_value());

    // The broker's Stream parts over the process fakes, bound as its stream actors.
    world.Script(agent_script);
    brokerStreamMachine m;
    workers = std::make_unique<startedWorkers>(
        root_ + "/pkg", [this](endpointtest::fakeWorkerSystem& run, bool first) { return SpawnWorker(run, first); });
    m.workers = workers.get();
    m.launch = world.env();
    m.launch.fail_step = [this](std::string_view check) -> std::optional<Error> {
      Record("agent");
      if (check == fail_check) return Error::New("refused by the test");
      return std::nullopt;
    };
    m.console = std::make_shared<TrackerAgentConsole>(tracker, [](uint32_t) { return streamDesktopReading{DesktopClass::Default, testing::ServingSnapshot().sensor, std::nullopt}; });
    m.verifyServiceToken = [] { return Status(Ok()); };
    m.random = [this]() -> Result<StreamStandbyID> {
      StreamStandbyID id{};
      id.fill(uint8_t(0x50 + ++standby_draws));
      return id;
    };
    m.package = root_ + "/pkg";
    m.endpoint = Machine();
    m.endpoint.reportOFF = [this](const Error& err) { ReportEndpointOFF(b->system(), err); };
    m.endpoint.trace = TraceEndpointInput;
    m.endpoint.random = [this]() -> Result<Nonce> {
      Record("endpoint");
      Nonce n;
      n.fill(uint8_t(++draws_));
      return n;
    };
    actors = std::make_unique<BrokerStreamActors>(std::move(m), a);
    StreamPartsComponents c;
    c.actors = actors.get();
    parts = std::make_unique<StreamParts>(*b, rest, std::move(c));
    stream = parts.get();
    ASSERT_TRUE(b->BindParts(parts->Parts()).has_value());
    registry.emplace(f->package->root().roots().RegistryStore());
  }
  void TearDown() override {
    StopPump();
    requests.reset();
    if (b) {
      b->actors().FenceStreamActors();
      (void)b->actors().HardKillStreamAgent();
      (void)b->actors().HardKillStreamWorker();
      RunTasks();
      // The close's reaps wait on the broker's clock for the set-up a supervision task may hold.
      StartPump();
      b->close();
      StopPump();
      b.reset();
    }
    parts.reset();
    actors.reset();
    {
      std::lock_guard l(later_mu);
      for (endpointtest::fakeProcess& p : later_workers) {
        ::kill(p.pid, SIGKILL);
        ::waitpid(p.pid, nullptr, 0);
      }
      later_workers.clear();
    }
    endpointFixture::TearDown();
    workers.reset();
  }

  // The tracker's serving observation of the agent's session, as the stream observer takes it.
  void ObserveServing() {
    const StreamConsoleSnapshot s = testing::ServingSnapshot();
    streamConsoleRefresh r = tracker->refreshValidatedWithin(
        [&](const std::function<void(Time)>&) { return streamServingSample{s.facts, s.desktop, s.sensor, std::nullopt}; },
        nullptr, StreamConsoleTracker::kWindow);
    ASSERT_FALSE(r.err) << r.err->Text();
    b->authority->ObserveStreamStandby(std::nullopt, r.snapshot);
  }

  // Runs the fake worker as the service's process, in a job of its own: the first run with the
  // test's steps (its record is worker_proc_), a later one (a replacement the supervision
  // started on a broker task) waiting until the broker closes.
  Status SpawnWorker(endpointtest::fakeWorkerSystem& run, bool first) {
    if (first) Record("worker");
    if (refuse_worker_start) return Fail(Error::New("the service does not start"));
    std::vector<std::string> args = {"worker", root_};
    if (first) {
      args.insert(args.end(), worker_steps.begin(), worker_steps.end());
    } else {
      args.push_back("wait");
    }
    auto job = platform::Job::Create(true);
    if (!job) return Fail(job.error());
    auto held = std::make_unique<platform::Job>(std::move(*job));
    endpointtest::fakeProcess proc = Spawn(KIV_STREAM_FAKE_PEER, args, held.get(), [this](pid_t pid) {
      std::lock_guard l(peers_.mu);
      peers_.worker_pid = pid;
    });
    if (proc.pid <= 0) return Fail(ErrAuthorityRefused());
    proc.reaper = [&run] { return run.Ended(); };
    {
      std::lock_guard l(run.mu);
      run.pid = proc.pid;
      run.job.emplace(std::move(*held));
    }
    if (first) {
      worker_proc_ = std::move(proc);
    } else {
      std::lock_guard l(later_mu);
      later_workers.push_back(std::move(proc));
    }
    return Ok();
  }

  // Operation 38's removal on the launched agent, ended by its cancel or its commit.
  void Removal(bool commit);
  // The owner's host manager that begins a removal, and its operation 38 body.
  machineservice::Peer RemovalCaller() {
    machineservice::Peer caller;
    caller.Instance = {600, 6000};
    caller.Identity = owner;
    caller.roles = {machineservice::Role::Operator};
    return caller;
  }
  static machineservice::PublicDetail RemovalBody() {
    authority::DeviceCommand command;
    command.Generation = 1;
    command.RequestId = std::string(32, 'f');
    command.Action = "remove";
    command.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";
    command.DeviceId = command.ConfirmFingerprint = std::string(64, 'd');
    command.EnrollmentId = "enrollment_0001-ab";
    machineservice::PublicDetail body;
    body.DeviceCommand = json::ToValue(command);
    return body;
  }
  std::string RevokePhase() {
    auto progress = b->authority->DeviceRevokeStatus();
    return progress.ticket ? progress.ticket->Phase : std::string();
  }
  // What the link runtime, the badge and the stream observer do for a serving session while the
  // clock moves: a fresh console sample, a visibility proof and a renewed, acknowledged lease.
  void KeepServing() {
    authority::Authority& a = *b->authority;
    ObserveServing();
    const uint64_t generation = a.GetSnapshot().Generation;
    (void)a.Visible({200, 2000}, generation, ++visible_sequence, 0x55, true, f->clock.Now());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
    if (lease) (void)a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now());
  }
  // Moves the broker's clock one revoke poll at a time, each once the request had 100 ms of real
  // time to answer, and at most 10 polls: a loaded machine would otherwise advance the clock
  // faster than the request thread runs. (A removal that outlives the supervision's ticks has a
  // test of its own.)
  void PollUntilAnswered(std::future<Status>& request) {
    for (int polls = 0; polls < 10 && request.wait_for(100ms) != std::future_status::ready; ++polls) {
      f->clock.Advance(kDeviceRevokePoll);
    }
  }

  // One set-up pass for the authority's snapshot.
  void Pass() { b->actors().reconcileAttendedStream(Context::Background(f->clock), b->authority->GetSnapshot()); }

  // Operation 34 from the link runtime for the connection the fake worker's requests name
  // (0x11...), admitted at the authority first.
  // The Stream requests on the broker through the program's machine.
  BrokerStreamRequests& Requests() {
    if (!requests) requests = std::make_unique<BrokerStreamRequests>(*b, StreamRequestMachine(*b, *registry, nullptr));
    return *requests;
  }
  Status GrantWorkersConnection() {
    Requests();
    grant.Local.fill(0x31);
    grant.Native.fill(0x11);
    grant.Enrollment.fill(0x81);
    authority::AdmitRequest admit;
    admit.frame = authority::testing::CurrentFrame(*b->authority, machineservice::kModeStream);
    admit.local = grant.Local;
    admit.enrollment = grant.Enrollment;
    if (Status admitted = b->authority->admitConnection(runtime, f->clock.Now(), admit); !admitted) return admitted;
    machineservice::Frame op34 = admit.frame;
    op34.Operation = 34;
    machineservice::Peer link;
    link.Instance = runtime;
    link.roles = {machineservice::Role::Runtime};
    return requests->StreamGrant(Context::Background(f->clock), link, op34, grant);
  }

  // The link runtime's connector on the endpoint's pipes, for the authority's lease.
  void StartLinkFor(std::vector<std::string> steps) {
    const authority::Snapshot now = b->authority->GetSnapshot();
    std::vector<std::string> args = {"link", root_, endpointtest::Hex(now.Epoch), std::to_string(now.Revision),
                                     std::to_string(now.Generation)};
    args.insert(args.end(), steps.begin(), steps.end());
    link_proc_ = Spawn(root_ + "/pkg/kiv-ruri.exe", args, nullptr, [this](pid_t pid) {
      std::lock_guard l(peers_.mu);
      peers_.runtime_pid = pid;
    });
  }

  // The session's own waits and the supervision run on the broker's clock, which while pumped
  // moves `step` every 5 ms of real time: at 5 ms it keeps pace with real time; at 1 ms a whole
  // session passes well within the badge's visibility and the supervision's first tick.
  void StartPump(Duration step = 5ms) {
    pumping = true;
    pump = std::jthread([this, step] {
      while (pumping) {
        std::this_thread::sleep_for(5ms);
        f->clock.Advance(step);
      }
    });
  }
  void StopPump() {
    pumping = false;
    if (pump.joinable()) pump.join();
  }

  // Runs the authority's queued tasks. A stop's reap waits on the broker's clock (for the set-up
  // a supervision task holds, for a killed helper to exit): while the tasks have not ended within
  // 20 ms of real time and nothing else moves the clock, it keeps pace with real time.
  void RunTasks() {
    std::atomic<bool> done{false};
    std::jthread run([&] {
      runner.RunAll();
      done = true;
    });
    const auto start = std::chrono::steady_clock::now();
    while (!done) {
      std::this_thread::sleep_for(5ms);
      if (!pumping && std::chrono::steady_clock::now() - start > 20ms) f->clock.Advance(5ms);
    }
  }

  // Waits (real time, at most 10 s) for pred.
  static bool Eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return pred();
  }

  void Record(std::string_view what) {
    std::lock_guard l(events_mu);
    if (events.empty() || events.back() != what) events.emplace_back(what);
  }
  std::vector<std::string> Events() {
    std::lock_guard l(events_mu);
    return events;
  }
  std::vector<std::string> Stops() {
    RunTasks();
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->off_events) out.push_back(e.path);
    return out;
  }

  // The stop causes written since `before` (Stops()). The lock audits of the transitions are
  // written by a task of their own, before or after the stop's own line, and the phase waits
  // are diagnostics: neither is a stop cause.
  std::vector<std::string> StopCausesSince(const std::vector<std::string>& before) {
    std::vector<std::string> stops = Stops();
    std::vector<std::string> out;
    for (size_t i = before.size(); i < stops.size(); ++i) {
      if (stops[i] != "lock-transition" && stops[i] != "phase-wait") out.push_back(stops[i]);
    }
    return out;
  }

  const machineservice::Instance runtime{static_cast<uint32_t>(::getpid()), 1234};
  testing::AgentWorld world;
  noReadings readings;
  std::shared_ptr<StreamConsoleTracker> tracker;
  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  authority::testing::ManualRunner runner;
  observingParts rest;
  std::unique_ptr<StreamParts> parts;  // the broker's stream actors: made afresh for each broker
  std::unique_ptr<broker> b;
  ConsoleIdentity owner;
  std::vector<std::string> worker_steps = {"frame", "1", "2", "3", "4:challenge", "6:challenge", "exit0"};
  std::unique_ptr<startedWorkers> workers;  // the worker service, stopped at each SetUp
  // Set before SetUp: the agent's script, a launch check that fails, a worker service that
  // does not start.
  std::string agent_script = "ready 64 32\nframes 2\n";
  std::string fail_check;
  bool refuse_worker_start = false;
  std::unique_ptr<BrokerStreamActors> actors;
  StreamParts* stream = nullptr;
  std::atomic<int> standby_draws{0};
  std::mutex events_mu;
  std::vector<std::string> events;
  std::optional<platform::Registry> registry;
  std::unique_ptr<BrokerStreamRequests> requests;
  machineservice::StreamGrantRequest grant;
  std::atomic<bool> pumping{false};
  std::jthread pump;
  std::mutex later_mu;
  std::vector<endpointtest::fakeProcess> later_workers;  // replacements the supervision started
  uint64_t visible_sequence = 1;
};

// One pass of the set-up brings up, in order, the worker, the agent (over the broker's console
// tracker), its standby grant, the acquisition at the authority and the endpoint, and publishes
// them in the broker's fields; the worker is handed the agent's section read-only. The release
// fence then fences the agent and ends the session.
TEST_F(StreamSessionTest, ASetUpPassBringsUpWorkerAgentStandbyAcquisitionAndEndpointInOrder) {
  ASSERT_FALSE(b->streamAgent.load());
  const std::vector<std::string> stops_before = Stops();
  const authority::Snapshot snapshot = b->authority->GetSnapshot();
  Pass();

  EXPECT_EQ(Stops(), stops_before) << "the pass stopped nothing";
  EXPECT_EQ(Events(), (std::vector<std::string>{"worker", "agent", "endpoint"}));
  std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
  ASSERT_TRUE(agent) << "the agent is published in the broker's field";
  // (Once this session ended, the supervision replaces it: this is the pass's endpoint.)
  std::shared_ptr<StreamEndpoint> endpoint = b->streamEndpoint.load();
  ASSERT_TRUE(endpoint) << "so is the endpoint";
  {
    std::lock_guard lock(b->mu);
    EXPECT_TRUE(b->streamWorker) << "and the worker";
  }
  EXPECT_TRUE(b->actors().StreamAgentExists());
  EXPECT_TRUE(b->actors().StreamWorkerExists());
  {
    std::lock_guard lock(agent->mu);
    StreamStandbyID standby{};
    standby.fill(0x51);
    EXPECT_TRUE(agent->leases.count(standby)) << "the standby grant is the agent's one lease";
    EXPECT_EQ(agent->leases.size(), 1u);
  }
  EXPECT_TRUE(agent->selection == tracker->LatestServing().snapshot);
  EXPECT_EQ(agent->base.desktopEpoch, snapshot.Generation);
  EXPECT_EQ(agent->base.revision, snapshot.Revision);

  // Operation 34, admitted now that an agent and an endpoint exist: the connection is granted
  // at the agent inside the endpoint's session.
  Status granted = GrantWorkersConnection();
  ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  {
    std::lock_guard lock(agent->mu);
    EXPECT_TRUE(agent->leases.count(grant.Native)) << "the agent holds the grant";
  }

  // Operation 37's desktop signal carries the agent's control epoch of that connection.
  machineservice::Frame signal = authority::testing::CurrentFrame(*b->authority, machineservice::kModeStream);
  signal.Operation = 37;
  std::memcpy(&signal.Sequence, grant.Local.data(), 8);
  std::memcpy(&signal.Value, grant.Local.data() + 8, 8);
  machineservice::Peer link;
  link.Instance = runtime;
  link.roles = {machineservice::Role::Runtime};
  machineservice::PublicDetail body = requests->StreamDesktopDetail(link, signal, {false, "denied"});
  auto read = json::FromValue<authority::StreamDesktopSignal>(body.StreamDesktop);
  ASSERT_TRUE(read.has_value());
  {
    std::lock_guard lock(agent->mu);
    EXPECT_EQ(read->SAS.ControlEpoch, agent->leases.at(grant.Native).controlEpoch);
  }
  EXPECT_NE(read->SAS.ControlEpoch, 0u);

  StartPump(1ms);
  StartLinkFor({"refresh", "wait"});
  EXPECT_EQ(worker_proc_.Wait(), 0) << worker_proc_.Dump();
  for (const char* line : {"bootstrap ok", "frame 64x32 pixels 2", "reply 1 window 1", "reply 2 window 1", "reply 3 window 1",
                           "reply 4 window 1", "reply 6 window 1"}) {
    EXPECT_TRUE(Has(worker_proc_, line)) << line << ": " << worker_proc_.Dump();
  }
  EXPECT_EQ(link_proc_.Wait(), 0) << link_proc_.Dump();
  for (const char* line : {"ingress bound", "refresh window ok", "closed"}) {
    EXPECT_TRUE(Has(link_proc_, line)) << line << ": " << link_proc_.Dump();
  }
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    EXPECT_TRUE(endpoint->Close(ctx).has_value());
  }
  StopPump();
  EXPECT_TRUE(endpoint->SessionEnded());
  EXPECT_FALSE(endpoint->SecurityFailed());
  EXPECT_FALSE(agent->IsFenced()) << "a clean finish leaves the agent serving";
  EXPECT_TRUE(Refusals().empty());

  // The release fence: the agent is fenced and the endpoint's effects retired.
  b->actors().FenceStreamActors();
  EXPECT_TRUE(agent->IsFenced());
}

// The program's service wiring installs the process's input trace over its machine: with the
// registry switch on, an input the worker forwards through the running session reaches the
// agent and writes its line (event 606 of the broker's event log) with the connection's hash and
// the input's kind.
TEST_F(StreamSessionTest, TheServiceWiringsInputTraceWritesTheLineOfAForwardedInput) {
  ProcessSystemConfig config;
  config.env = f->deps.env;
  config.groups = std::make_shared<platform::MemoryLocalGroups>();
  ServiceWiring wiring(std::move(config));
  const platform::Roots& roots = wiring.system().env().roots;
  {
    platform::Registry machine(roots.RegistryStore());
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;GA;;;SY)(A;;GR;;;BU)");
    ASSERT_TRUE(sd);
    Result<platform::RegistryKey> key =
        machine.Create(platform::Hive::LocalMachine(), streamtrace::kInputTraceKey, *sd);
    ASSERT_TRUE(key) << key.error().Text();
    ASSERT_TRUE(key->Set(streamtrace::kInputTraceValue, platform::RegistryValue::Dword(1)).has_value());
  }
  const std::string log_path = platform::EventLog::ForRoots(roots).PathOf(streamtrace::kInputTraceSource);
  auto written = [&] {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) {
      if (line.find("\"id\":606") != std::string::npos && line.find("KIV_STREAM_INPUT ") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  };
  // The first written line holding `text`; empty while none does.
  auto line_with = [&](const std::string& text) -> std::string {
    for (const std::string& line : written()) {
      if (line.find(text) != std::string::npos) return line;
    }
    return {};
  };

  worker_steps = {"frame", "inputargs", "2", "wait"};
  Pass();
  std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(GrantWorkersConnection().has_value());
  StartPump(1ms);
  StartLinkFor({"wait"});
  ASSERT_TRUE(Eventually([&] { return Has(worker_proc_, "reply 2 window 1"); }))
      << "the input was forwarded: " << worker_proc_.Dump();

  char hash[9];
  std::snprintf(hash, sizeof hash, "%08x", streamtrace::ConnectionHash(grant.Native));
  const std::string expected = "stage=agent-go-write event=";
  ASSERT_TRUE(Eventually([&] { return !line_with(expected).empty(); })) << "no input trace line in " << log_path;
  for (const std::string& line : written()) {
    if (line.find(expected) == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" generation=" + std::to_string(agent->base.desktopEpoch) + " "), std::string::npos);
    EXPECT_NE(line.find(std::string(" connection=") + hash + " kind=2 accepted=true "), std::string::npos);
  }
  // The endpoint's own lines of the worker's request carry the input kind it arrived with.
  const std::string arrival = "stage=endpoint-arrival ";
  ASSERT_TRUE(Eventually([&] { return !line_with(arrival).empty(); })) << "no endpoint arrival line in " << log_path;
  for (const std::string& line : written()) {
    if (line.find("stage=endpoint-") == std::string::npos) continue;
    SCOPED_TRACE(line);
    EXPECT_NE(line.find(" kind=2 "), std::string::npos);
  }

  // Every other step writes the kind its rule names. Steps of one input carry that input's kind;
  // steps with no input event carry kind 0 (the runtime's status signal, the agent's and the
  // worker's stops). (The transition steps, among them the one that carries a desktop class, are
  // tabled with the transition step itself.)
  machineservice::Frame signal = authority::testing::CurrentFrame(*b->authority, machineservice::kModeStream);
  signal.Operation = 37;
  std::memcpy(&signal.Sequence, grant.Local.data(), 8);
  std::memcpy(&signal.Value, grant.Local.data() + 8, 8);
  machineservice::Peer link;
  link.Instance = runtime;
  link.roles = {machineservice::Role::Runtime};
  (void)requests->StreamDesktopDetail(link, signal, {false, "denied"});
  const uint64_t epoch = agent->base.desktopEpoch;
  const uint64_t generation = b->authority->GetSnapshot().Generation;
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(f->clock), 10s);
    Status stopped = agent->Stop(ctx);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  }
  std::shared_ptr<StreamWorker> worker;
  {
    std::lock_guard lock(b->mu);
    worker = b->streamWorker;
  }
  ASSERT_TRUE(worker);
  {
    auto [ctx, cancel] = WithTimeout(Context::Background(f->clock), 10s);
    Status stopped = worker->Stop(ctx);
    EXPECT_TRUE(stopped.has_value()) << stopped.error().Text();
  }
  struct Step {
    const char* stage;
    uint64_t generation;
    uint32_t kind;
    const char* accepted;
  };
  const Step steps[] = {
      {"endpoint-arrival", epoch, 2, "true"},
      {"endpoint-forward", epoch, 2, "true"},
      {"endpoint-result", epoch, 2, "true"},
      {"agent-go-write", epoch, 2, "true"},
      {"status-current", generation, 0, "true"},
      {"agent-exit", epoch, 0, "true"},
      {"agent-job-empty", epoch, 0, "true"},
      {"mapping-retired", epoch, 0, "true"},
      {"worker-exit", 0, 0, "true"},
      {"worker-job-empty", 0, 0, "true"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.stage);
    const std::string stage = std::string("stage=") + step.stage + " ";
    ASSERT_TRUE(Eventually([&] { return !line_with(stage).empty(); })) << "no line in " << log_path;
    const std::string line = line_with(stage);
    EXPECT_NE(line.find(" generation=" + std::to_string(step.generation) + " "), std::string::npos) << line;
    EXPECT_NE(line.find(" kind=" + std::to_string(step.kind) + " accepted=" + step.accepted + " "),
              std::string::npos)
        << line;
  }
  StopPump();
}

// A hostile worker request, the link runtime's release or a crashed agent fences the agent, and
// the supervision then stops Stream sharing with the cause that names it.
TEST_F(StreamSessionTest, AFencedSessionFencesTheAgentAndTheSupervisionStopsSharing) {
  struct Case {
    const char* name;
    std::vector<std::string> worker, link;
    const char* stop;
    bool kill_agent = false;  // the agent's process dies once the session runs
  };
  const Case cases[] = {
      {"a worker request out of its sequence", {"frame", "skip", "1"}, {"wait"}, kStopEndpointSecurity.data()},
      {"the link runtime's release", {"wait"}, {"release", "wait"}, kStopEndpointSecurity.data()},
      {"the agent crashes", {"wait"}, {"wait"}, kStopWorkerFailure.data(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    worker_steps = c.worker;
    const std::vector<std::string> stops_before = Stops();
    Pass();
    std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
    ASSERT_TRUE(agent);
    ASSERT_TRUE(GrantWorkersConnection().has_value());
    StartPump();
    StartLinkFor(c.link);
    if (c.kill_agent) {
      ASSERT_TRUE(Eventually([&] { return Has(worker_proc_, "bootstrap ok"); })) << worker_proc_.Dump();
      ASSERT_EQ(::kill(pid_t(agent->instance().PID), SIGKILL), 0);
    }
    EXPECT_TRUE(Eventually([&] { return agent->IsFenced(); })) << worker_proc_.Dump() << " / " << link_proc_.Dump();
    const auto causes = [&] { return StopCausesSince(stops_before); };
    EXPECT_TRUE(Eventually([&] { return !causes().empty(); }));
    StopPump();
    const std::vector<std::string> stopped = causes();
    ASSERT_FALSE(stopped.empty()) << "no stop cause was written";
    EXPECT_EQ(stopped.back(), c.stop);
    EXPECT_FALSE(b->authority->GetSnapshot().Serving) << "Stream sharing stopped";
  }
}

// A worker that dies after every bootstrap: its unclean exit fails the session, so the broker
// reports the refusal (event 604, "stream-supervision-read") and the phase wait (event 606),
// kills the worker and stops Stream sharing with "stream-endpoint-retire", instead of taking the
// exit for an ended session and starting a new worker on every tick.
TEST_F(StreamSessionTest, AWorkerThatDiesAfterItsBootstrapStopsSharingInsteadOfRestarting) {
  worker_steps = {"exit71"};
  const std::vector<std::string> stops_before = Stops();
  Pass();
  std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
  ASSERT_TRUE(agent);
  StartPump();
  StartLinkFor({"wait"});
  const auto causes = [&] { return StopCausesSince(stops_before); };
  EXPECT_TRUE(Eventually([&] { return !causes().empty(); })) << worker_proc_.Dump();
  // A few more supervision ticks (one a second on the clock): nothing starts another worker. The
  // clock moves by steps of its own here, as a pump slowed by a loaded machine could take longer
  // than a wait allows to cover them.
  StopPump();
  for (int i = 0; i < 30; ++i) {
    f->clock.Advance(50ms);
    std::this_thread::sleep_for(2ms);
  }
  const int code = worker_proc_.Wait();  // its own exit, or the kill when its pipe closed first
  EXPECT_TRUE(code == 71 || code == -1) << code;
  EXPECT_TRUE(Has(worker_proc_, "bootstrap ok")) << worker_proc_.Dump();
  const std::vector<std::string> stopped = causes();
  ASSERT_FALSE(stopped.empty()) << "no stop cause was written";
  // The stop's cause comes first; the stop itself may go on to kill the link runtime, which in
  // this test waits rather than drains, once the drain's time has passed on the pumped clock.
  EXPECT_EQ(stopped.front(), kStopEndpointRetire) << ::testing::PrintToString(stopped);
  for (size_t i = 1; i < stopped.size(); ++i) {
    EXPECT_EQ(stopped[i], "off-hard-kill") << ::testing::PrintToString(stopped);
  }
  EXPECT_FALSE(b->authority->GetSnapshot().Serving) << "Stream sharing stopped";
  {
    std::lock_guard l(later_mu);
    EXPECT_TRUE(later_workers.empty()) << later_workers.size() << " more workers were started";
  }
  const std::vector<std::string> refusals = Refusals();
  ASSERT_FALSE(refusals.empty()) << "the refusal was reported";
  EXPECT_EQ(refusals.front(), "stream-supervision-read");
  std::lock_guard lock(sys->mu);
  EXPECT_TRUE(std::any_of(sys->off_events.begin(), sys->off_events.end(), [](const auto& e) {
    return e.path == "phase-wait" && !e.information && e.check == "stream-supervision-read";
  })) << "the phase wait carries the refusal";
}

// A worker the endpoint cannot authenticate leaves the first lease waiting for a stream generation:
// the broker writes that wait as an error-level phase diagnostic carrying the refusal.
TEST_F(StreamSessionTest, AWorkerThatFailsAuthenticationIsReportedAsAPhaseWait) {
  {
    std::lock_guard l(peers_.mu);
    peers_.pipe_security = false;
  }
  worker_steps = {"wait"};
  Pass();
  ASSERT_TRUE(Eventually([&] {
    RunTasks();
    std::lock_guard lock(sys->mu);
    return std::any_of(sys->off_events.begin(), sys->off_events.end(),
                       [](const auto& e) { return e.path == "phase-wait"; });
  })) << "stops: " << ::testing::PrintToString(Stops());
  std::lock_guard lock(sys->mu);
  for (const auto& e : sys->off_events) {
    if (e.path != "phase-wait") continue;
    EXPECT_FALSE(e.information) << "an error-level event";
    EXPECT_EQ(e.phase, authority::PhaseText(authority::Phase::kNotificationBlocked));
    EXPECT_EQ(e.awaited, authority::AwaitedText(authority::Awaited::kStreamGeneration));
  }
}

// Each failing step of the set-up stops Stream sharing with the cause naming it, and leaves no
// agent serving: a failed launch leaves no agent process, a failed grant a fenced agent.
TEST_F(StreamSessionTest, EachFailedSetUpStepStopsSharingWithItsCause) {
  struct Case {
    const char* name;
    std::function<void()> before_setup;  // the fixture's knobs
    std::function<void()> before_pass;
    std::string_view stop;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"the worker service does not start", [this] { refuse_worker_start = true; }, [] {}, kStopWorkerStart,
       {"worker"}},
      {"the agent's launch is refused", [this] { fail_check = "stream-agent-bootstrap-write"; }, [] {},
       kStopAgentStart, {"worker", "agent"}},
      {"the agent refuses its bootstrap", [this] { agent_script = "refuse 5 3\n"; }, [] {}, kStopAgentStart,
       {"worker", "agent"}},
      {"the agent answers the standby grant with another sequence",
       [this] { agent_script = "ready 64 32\ngrant wrongseq\n"; }, [] {}, kStopStandbyGrant, {"worker", "agent"}},
      {"no serving console to launch for", [] {}, [this] { tracker->Invalidate(); }, kStopSetupConsole, {"worker"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    agent_script = "ready 64 32\nframes 2\n";
    fail_check.clear();
    refuse_worker_start = false;
    c.before_setup();
    SetUp();
    c.before_pass();
    const size_t before = Stops().size();
    // A failed step's clean-up waits, on the broker's clock, for the processes it ended to exit:
    // the clock keeps pace with real time meanwhile.
    StartPump();
    Pass();
    const std::vector<std::string> stops = Stops();
    StopPump();
    ASSERT_GT(stops.size(), before);
    // The stop's own report comes last, once (the badge's lock transition is reported with it).
    EXPECT_EQ(stops.back(), c.stop);
    EXPECT_EQ(std::count(stops.begin() + long(before), stops.end(), std::string(c.stop)), 1);
    EXPECT_FALSE(b->authority->GetSnapshot().Serving) << "Stream sharing stopped";
    EXPECT_EQ(Events(), c.events);
    EXPECT_FALSE(b->streamEndpoint.load()) << "no endpoint was made";
    if (std::shared_ptr<StreamAgent> agent = b->streamAgent.load()) {
      EXPECT_TRUE(agent->IsFenced()) << "an agent left by a failed step is fenced";
    } else {
      EXPECT_TRUE(Eventually([&] { return world.Members().empty(); })) << "no agent process is left";
    }
  }
}

// Operation 38 on the launched agent: the owner's removal holds the agent's remote input while
// the link runtime drains. Its cancel (operation 40) releases the hold; so does its commit
// (operation 39), which waits for the link runtime's result (operation 43) and, once its reply
// is written, retires the ticket. Either way the agent serves on.
TEST_F(StreamSessionTest, ARemovalHoldsTheLaunchedAgentsInputAndItsCancelOrCommitReleasesIt) {
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "cancelled");
    TearDown();
    SetUp();
    Removal(commit);
    if (HasFatalFailure()) return;
  }
}

// A removal whose link runtime never reports the device drained outlives the supervision's
// ticks: the hold is on the agent's input alone, so the session serves on through the drain (its
// endpoint is not ended a second in, nor replaced by one the hold refuses). The removal ends at
// its own 30 s bound, refused, and Stream sharing stops as the removal's uncertain outcome, not
// as a failed worker.
TEST_F(StreamSessionTest, ARemovalThatOutlivesTheSupervisionTicksEndsAtItsOwnDeadline) {
  worker_steps = {"wait"};
  Pass();
  std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
  ASSERT_TRUE(agent);
  std::shared_ptr<StreamEndpoint> endpoint = b->streamEndpoint.load();
  ASSERT_TRUE(endpoint);
  BrokerStreamRequests& requests = Requests();
  const machineservice::Peer caller = RemovalCaller();
  const machineservice::PublicDetail body = RemovalBody();
  const size_t stops_before = Stops().size();
  std::future<Status> begun =
      std::async(std::launch::async, [&] { return requests.DeviceRevokeCommand(38, caller, body); });
  endWait end_wait{*b, begun};
  ASSERT_TRUE(Eventually([&] { return RevokePhase() == "drain" || begun.wait_for(0s) == std::future_status::ready; }));
  ASSERT_EQ(RevokePhase(), "drain");
  const Time started = f->clock.Now();
  const auto new_stops = [&] {
    std::vector<std::string> stops = Stops();
    std::vector<std::string> out;
    for (size_t i = stops_before; i < stops.size(); ++i) {
      if (stops[i] != "lock-transition") out.push_back(stops[i]);
    }
    return out;
  };
  // Three supervision ticks, in 50 ms steps, each given real time for the broker's tasks to run.
  Duration since_kept{};
  auto step = [&](Duration d) {
    f->clock.Advance(d);
    since_kept += d;
    if (since_kept >= 1s) {
      KeepServing();
      since_kept = {};
    }
    std::this_thread::sleep_for(10ms);
  };
  while (f->clock.Now() - started < 3500ms) step(50ms);
  EXPECT_TRUE(new_stops().empty()) << ::testing::PrintToString(new_stops());
  EXPECT_EQ(RevokePhase(), "drain");
  EXPECT_EQ(begun.wait_for(0s), std::future_status::timeout) << "the removal still waits for the runtime";
  EXPECT_EQ(b->streamEndpoint.load(), endpoint) << "the session's endpoint was not replaced";
  EXPECT_FALSE(endpoint->SessionEnded());
  {
    std::lock_guard lock(agent->mu);
    EXPECT_TRUE(agent->held) << "the input stays held through the drain";
  }
  EXPECT_TRUE(b->authority->GetSnapshot().Serving);

  // On to the ticket's deadline, 30 s after its begin.
  while (begun.wait_for(0s) != std::future_status::ready && f->clock.Now() - started < 31s) step(100ms);
  ASSERT_EQ(begun.wait_for(5s), std::future_status::ready) << "the removal ended at its deadline";
  Status ended = begun.get();
  ASSERT_FALSE(ended.has_value());
  EXPECT_TRUE(Is(ended.error(), ErrAuthorityRefused()));
  EXPECT_GE(f->clock.Now() - started, 29s) << "not before its bound";
  const std::vector<std::string> stopped = new_stops();
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.front(), kDeviceRevokeUncertain) << ::testing::PrintToString(stopped);
  EXPECT_EQ(std::count(stopped.begin(), stopped.end(), std::string(kStopWorkerFailure)), 0)
      << ::testing::PrintToString(stopped);
  EXPECT_FALSE(b->authority->GetSnapshot().Serving);
}

void StreamSessionTest::Removal(bool commit) {
  // The session runs through the removal: the worker waits for the broker.
  worker_steps = {"wait"};
  Pass();
  std::shared_ptr<StreamAgent> agent = b->streamAgent.load();
  ASSERT_TRUE(agent);
  // (A removal is refused while a connection of another device is admitted.)
  BrokerStreamRequests& requests = Requests();
  const machineservice::Peer caller = RemovalCaller();
  const machineservice::PublicDetail body = RemovalBody();
  auto phase = [&] { return RevokePhase(); };

  const size_t timers = f->clock.PendingTimers();
  std::future<Status> begun = std::async(std::launch::async, [&] { return requests.DeviceRevokeCommand(38, caller, body); });
  endWait end_wait{*b, begun};
  ASSERT_TRUE(Eventually([&] { return phase() == "drain" || begun.wait_for(0s) == std::future_status::ready; }));
  if (begun.wait_for(0s) == std::future_status::ready) {
    Status early = begun.get();
    FAIL() << "the removal ended before its drain: " << (early ? "ok" : early.error().Text() + " " + std::string(machineservice::IPCCheckOf(early.error())));
  }
  ASSERT_TRUE(f->clock.WaitForTimers(timers + 2));
  {
    std::lock_guard lock(agent->mu);
    EXPECT_TRUE(agent->held) << "the agent's input is held for the removal";
  }
  const authority::DeviceRevokeTicket ticket = *b->authority->DeviceRevokeStatus().ticket;
  ASSERT_TRUE(b->authority->DeviceRevokePrepared(runtime, f->clock.Now(), ticket).has_value());
  // The request's next poll sees the runtime prepared (the hold's own watchdog may be among the
  // pending timers, so the clock moves on poll by poll until the request answers).
  ASSERT_TRUE(f->clock.WaitForTimers(timers + 2));
  PollUntilAnswered(begun);
  Status s = begun.get();
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(phase(), "authorized");

  machineservice::PublicDetail presented;
  presented.DeviceRevoke = json::ToValue(*b->authority->DeviceRevokeStatus().ticket);
  if (!commit) {
    Status cancelled = requests.DeviceRevokeCommand(40, caller, presented);
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Text();
  } else {
    std::future<Status> committed =
        std::async(std::launch::async, [&] { return requests.DeviceRevokeCommand(39, caller, presented); });
    endWait end_commit{*b, committed};
    ASSERT_TRUE(Eventually([&] { return phase() == "commit"; })) << phase();
    // The commit waits for the link runtime, poll after poll, the agent still held.
    for (int polls = 0; polls < 3; ++polls) {
      f->clock.Advance(kDeviceRevokePoll);
      EXPECT_EQ(committed.wait_for(20ms), std::future_status::timeout) << "no result yet, so no reply";
    }
    {
      std::lock_guard lock(agent->mu);
      EXPECT_TRUE(agent->held) << "the committed removal still holds the agent";
    }
    EXPECT_FALSE(b->authority->RetireDeviceRevoke(*b->authority->DeviceRevokeStatus().ticket).has_value())
        << "a committed removal is not retired before its result";
    // The link runtime's result (operation 43, which the dispatcher hands to the authority).
    const std::optional<authority::DeviceRevokeTicket> in_flight = b->authority->DeviceRevokeStatus().ticket;
    ASSERT_TRUE(in_flight.has_value()) << "stops: " << ::testing::PrintToString(Stops());
    const authority::DeviceRevokeTicket pending = *in_flight;
    authority::DeviceResult result;
    result.RequestId = pending.Command.RequestId;
    result.LocalCompleted = true;
    ASSERT_TRUE(b->authority->CompleteDeviceRevoke(runtime, f->clock.Now(), pending, result).has_value())
        << "phase " << phase() << ", stops: " << ::testing::PrintToString(Stops());
    PollUntilAnswered(committed);
    Status done = committed.get();
    ASSERT_TRUE(done.has_value()) << done.error().Text();
    authority::DeviceRevokeProgress progress = b->authority->DeviceRevokeStatus();
    ASSERT_TRUE(progress.ticket.has_value()) << "the completed removal is in flight until its reply; stops: "
                                             << ::testing::PrintToString(Stops());
    EXPECT_EQ(progress.ticket->Phase, "completed");
    ASSERT_TRUE(progress.result.has_value()) << "the reply carries the runtime's result";
    EXPECT_EQ(*progress.result, result);
    {
      std::lock_guard lock(agent->mu);
      EXPECT_TRUE(agent->held) << "the hold lasts until the reply is written";
    }
    // The reply written, the dispatcher ends the revoke with the ticket it carried.
    requests.FinishDeviceRevokeReply(progress.ticket);
  }
  EXPECT_FALSE(b->authority->DeviceRevokeStatus().ticket.has_value());
  {
    std::lock_guard lock(agent->mu);
    EXPECT_FALSE(agent->held) << "the removal's end released the hold";
  }
  EXPECT_FALSE(agent->IsFenced());
  EXPECT_TRUE(agent->Check()) << "the agent answered the hold and its release";
  EXPECT_TRUE(b->authority->GetSnapshot().Serving);
}

}  // namespace
}  // namespace kiv::host::broker
