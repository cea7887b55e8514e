#include "host/broker/streamsetup/setup.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/sync/worker_group.h"
#include "host/authority/offcause.h"
#include "host/broker/streamendpoint/worker.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using streamtypes::StreamConsoleSnapshot;

namespace {

using machineservice::ErrAuthorityRefused;

bool IsZeroID(const StreamStandbyID& id) { return machineservice::IsZero(id); }

const Error& ErrBoom() {
  static const Error e = Error::New("boom");
  return e;
}

std::vector<std::string> order;
std::mutex order_mu;
void Log(const std::string& s) {
  std::lock_guard l(order_mu);
  order.push_back(s);
}

class FakeWorker final : public streamSetupWorker {
 public:
  explicit FakeWorker(Instance i) : id(i) {}
  Instance instance() override { return id; }
  Status Check() override { return Ok(); }
  Status Stop(const Context&) override {
    ++stops;
    return stop_err ? Fail(*stop_err) : Ok();
  }
  Status HardKill() override {
    ++kills;
    return Ok();
  }
  Instance id;
  std::optional<Error> stop_err;
  std::atomic<int> stops{0}, kills{0};
};

class FakeAgent final : public streamSetupAgent {
 public:
  Instance instance() override { return {77, 88}; }
  Status Check() override {
    std::lock_guard l(mu);
    return check_err ? Fail(*check_err) : Ok();
  }
  void Fence() override { fenced = true; }
  bool GeometryReady() override { return geometry; }
  bool Reconcile(const StreamConsoleSnapshot&) override { return true; }
  Status HardKill() override { return Ok(); }
  Status Stop(const Context&) override { return Ok(); }
  std::mutex mu;
  std::optional<Error> check_err;
  std::atomic<bool> geometry{true};
  std::atomic<bool> fenced{false};
};

class FakeEndpoint final : public streamSetupEndpoint {
 public:
  bool SessionEnded() override { return ended; }
  bool SecurityFailed() override { return security; }
  bool RetirementFailed() override { return retirement; }
  Status Close(const Context&) override {
    ++closes;
    return Ok();
  }
  Status RetireSession(const Context&) override {
    ended = true;
    return Ok();
  }
  void RetireEffects() override {}
  std::atomic<bool> ended{false}, security{false}, retirement{false};
  std::atomic<int> closes{0};
};

class FakeActors final : public StreamSetupActors {
 public:
  streamSetupWorkerStart StartWorker(const Context&) override {
    Log("worker");
    ++worker_starts;
    if (worker_err) return {nullptr, worker_err};
    last_worker = std::make_shared<FakeWorker>(Instance{4000u + static_cast<uint32_t>(worker_starts), 9});
    return {last_worker, std::nullopt};
  }
  streamSetupAgentLaunch LaunchAgent(const Context&, const streamSetupLaunch& l) override {
    Log("agent");
    launched = l;
    if (agent_err) return {agent_with_err ? agent : nullptr, agent_err};
    return {agent, std::nullopt};
  }
  Result<StreamStandbyID> RandomStandbyID() override {
    StreamStandbyID id{};
    id.fill(0x5A);
    return id;
  }
  Status GrantStandby(streamSetupAgent&, const Context&, const Instance&, const Frame& binding,
                      const StreamStandbyID&) override {
    Log("standby");
    granted_binding = binding;
    return grant_err ? Fail(*grant_err) : Ok();
  }
  streamSetupEndpointMade NewEndpoint(const Context&, const std::shared_ptr<streamSetupWorker>&,
                                      const std::shared_ptr<streamSetupAgent>&,
                                      WithStreamEndpointLease lease) override {
    Log("endpoint");
    ++endpoints;
    last_lease = lease;
    if (endpoint_err) return {nullptr, endpoint_err};
    last_endpoint = std::make_shared<FakeEndpoint>();
    return {last_endpoint, std::nullopt};
  }
  std::optional<Error> worker_err, agent_err, grant_err, endpoint_err;
  bool agent_with_err = false;
  std::shared_ptr<FakeAgent> agent = std::make_shared<FakeAgent>();
  std::shared_ptr<FakeWorker> last_worker;
  std::shared_ptr<FakeEndpoint> last_endpoint;
  WithStreamEndpointLease last_lease;  // the lease function the last endpoint was given
  int worker_starts = 0;
  std::atomic<int> endpoints{0};
  streamSetupLaunch launched;
  Frame granted_binding;
};

class FakeAuthority final : public StreamSetupAuthority {
 public:
  authority::Snapshot GetSnapshot() override { return snapshot; }
  authority::StreamPreparationState StreamPreparation(const Instance&, Time, const Frame&) override { return {}; }
  bool StreamNoticePrepared(const Instance&, const Frame&) override { return false; }
  Status WithStreamLease(const Instance&, bool agent_required, const std::function<Status(Duration, const Frame&)>& cb,
                         const Frame& scope) override {
    int n = ++probes;
    if (agent_required) ++agent_required_asks;
    if (n == fail_probe) return Fail(ErrBoom());
    if (cb) return cb(std::chrono::seconds(5), scope);
    return Ok();
  }
  void ObserveStreamStandby(const std::optional<Error>&, const StreamConsoleSnapshot&) override {}
  Status StreamAcquired(const Instance&, const Instance&, const Frame&) override {
    Log("acquire");
    return acquire_err ? Fail(*acquire_err) : Ok();
  }
  void StopStreamFailure(const Frame& scope, const authority::OFFCause& cause) override {
    std::lock_guard l(mu);
    stops.push_back(cause);
    stop_scopes.push_back(scope);
    cv.notify_all();
  }
  Status RetireStreamSessionConnections(const Instance&, const Frame&) override {
    return retire_err ? Fail(*retire_err) : Ok();
  }
  bool StreamCleanupPending(const Instance&, const Frame&) override { return cleanup_pending; }

  bool WaitStops(size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return stops.size() >= n; });
  }
  std::vector<authority::OFFCause> Stops() {
    std::lock_guard l(mu);
    return stops;
  }

  authority::Snapshot snapshot;
  std::atomic<int> probes{0};
  std::atomic<int> agent_required_asks{0};  // lease asks that required the agent
  int fail_probe = 0;
  std::optional<Error> acquire_err, retire_err;
  bool cleanup_pending = false;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<authority::OFFCause> stops;
  std::vector<Frame> stop_scopes;
};

// One broker's Stream state with scripted components.
struct Rig {
  Rig() {
    {
      std::lock_guard l(order_mu);
      order.clear();
    }
    auth.snapshot.Epoch.fill(0xE0);
    auth.snapshot.Revision = 3;
    auth.snapshot.Generation = 7;
    auth.snapshot.Mode = authority::kModeStream;
    auth.snapshot.Serving = true;
    observation.generation = 2;
    observation.desktop = streamtypes::kDesktopDefault;
    streamSetupBroker b;
    b.mu = &mu;
    b.setupMu = &setupMu;
    b.standbyLease = &standbyLease;
    b.setupGeneration = &setupGeneration;
    b.life = &life;
    b.agentStarting = &agentStarting;
    b.agentReaped = &agentReaped;
    b.workerStarting = &workerStarting;
    b.workerUncertain = &workerUncertain;
    b.sessionReaped = &sessionReaped;
    b.sessionScope = &sessionScope;
    b.runtimeLocked = [] { return Instance{5150, 808080}; };
    b.latestObservation = [this] { return std::make_pair(observation, observation_err); };
    b.go = [this](std::function<void(Context)> fn) { return workers.Go(std::move(fn)); };
    b.clock = &clock;
    b.actorsChanged = [this] {
      if (changed) changed();
    };
    setup = std::make_unique<StreamSetup>(std::move(b), auth, actors);
  }
  ~Rig() {
    if (auto l = life.load()) l->Cancel();
    workers.Close();
  }
  authority::Snapshot Generation(uint64_t g) {
    authority::Snapshot s = auth.snapshot;
    s.Generation = g;
    return s;
  }

  FakeClock clock;
  sync::RankedMutex mu{20, "test.mu"};
  sync::RankedMutex setupMu{5, "test.setupMu"};
  StreamStandbyID standbyLease{};
  uint64_t setupGeneration = 0;
  std::atomic<std::shared_ptr<streamLifecycle>> life;
  bool agentStarting = false, agentReaped = false, workerStarting = false, workerUncertain = false;
  Instance sessionReaped;
  Frame sessionScope;
  StreamConsoleSnapshot observation;
  std::optional<Error> observation_err;
  FakeAuthority auth;
  FakeActors actors;
  sync::WorkerGroup workers{Context::Background(clock)};
  std::function<void()> changed;
  std::unique_ptr<StreamSetup> setup;
};


// Waits (on the real clock, at most 10 s) until pred holds: the supervision runs on its own task.
bool Eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

void ExpectErr(const authority::OFFCause& stop, const Error* want) {
  if (!want) {
    EXPECT_FALSE(stop.Err);
    return;
  }
  ASSERT_TRUE(stop.Err);
  EXPECT_TRUE(Is(*stop.Err, *want)) << stop.Err->Text();
}

TEST(StreamSetup, APassBringsUpWorkerAgentStandbyAcquisitionAndEndpointInOrder) {
  Rig r;
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  EXPECT_TRUE(r.auth.Stops().empty());
  EXPECT_EQ(order, (std::vector<std::string>{"worker", "agent", "standby", "acquire", "endpoint"}));
  EXPECT_EQ(r.actors.granted_binding, StreamSetup::ScopeOf(r.auth.snapshot));
  EXPECT_EQ(r.actors.launched.generation, 7u);
  EXPECT_EQ(r.actors.launched.revision, 3u);
  EXPECT_EQ(r.setupGeneration, 7u);
  StreamStandbyID expected{};
  expected.fill(0x5A);
  EXPECT_EQ(r.standbyLease, expected);
  EXPECT_FALSE(r.agentStarting);
  EXPECT_NE(r.setup->endpoint(), nullptr);
  // All is in place: the same generation does nothing, another one must renew the standby.
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  EXPECT_TRUE(r.auth.Stops().empty());
  EXPECT_EQ(order.size(), 5u);
  r.setup->reconcileAttendedStream(r.Generation(8));
  ASSERT_EQ(r.auth.Stops().size(), 1u);
  EXPECT_EQ(r.auth.Stops()[0].Path, kStopStandbyRenew);
  ExpectErr(r.auth.Stops()[0], &ErrAuthorityRefused());
}

// The session's lease, like the pass's probes, is the runtime's Stream lease with the agent not
// required: a device removal holding the agent's input (which the authority counts against a
// lease that requires the agent) must not end the session's serving.
TEST(StreamSetup, TheEndpointsLeaseDoesNotRequireTheAgent) {
  Rig r;
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  ASSERT_TRUE(r.actors.last_lease);
  const int probes = r.auth.probes.load();
  Frame leased;
  Status s = r.actors.last_lease({}, [&](const Frame& lease, Duration) {
    leased = lease;
    return Status(Ok());
  });
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_EQ(r.auth.probes.load(), probes + 1) << "the lease function asked the authority";
  EXPECT_EQ(leased, StreamSetup::ScopeOf(r.auth.snapshot));
  EXPECT_EQ(r.auth.agent_required_asks.load(), 0) << "no lease ask of the set-up requires the agent";
}

// Every set and clear of the agent, the endpoint and the worker is told, never under the broker's
// mu (which the broker's typed fields are updated under), so those fields can follow them; the
// last notice of each step sees what the set-up then holds.
TEST(StreamSetup, EveryChangeOfTheComponentsIsToldOutsideTheBrokersLock) {
  Rig r;
  struct Seen {
    bool agent, endpoint, worker;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  bool locks_free = true;
  r.changed = [&] {
    const bool mu_free = r.mu.try_lock();
    if (mu_free) r.mu.unlock();
    locks_free = locks_free && mu_free;
    seen.push_back({r.setup->agent() != nullptr, r.setup->endpoint() != nullptr, r.setup->worker() != nullptr});
  };
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Seen{true, true, true}));
  EXPECT_TRUE(std::find(seen.begin(), seen.end(), Seen{false, false, true}) != seen.end()) << "the worker first";
  seen.clear();
  std::shared_ptr<streamSetupAgent> agent = r.setup->agent();
  {
    std::lock_guard setup(r.setupMu);  // generation reaping holds it
    ASSERT_TRUE(r.setup->reapStreamWorker(Context::Background(r.clock)).has_value());
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), (Seen{true, false, false}));
  seen.clear();
  ASSERT_TRUE(r.setup->clearAgent(agent));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen.back(), (Seen{false, false, false}));
  EXPECT_TRUE(locks_free);
}

TEST(StreamSetup, LeaseRefusalAtTheFirstTwoProbesIsSilent) {
  for (int probe : {1, 2}) {
    SCOPED_TRACE(probe);
    Rig r;
    r.auth.fail_probe = probe;
    r.setup->reconcileAttendedStream(r.auth.snapshot);
    EXPECT_TRUE(r.auth.Stops().empty());
    EXPECT_EQ(r.actors.worker_starts, 0);
  }
}

// Each failure of a pass stops Stream sharing with its own cause, the pass's scope and the error
// it shows, and the pass ends its life uncommitted.
TEST(StreamSetup, EachSetupFailureStopsWithItsCause) {
  struct Case {
    std::string_view path;
    std::function<void(Rig&)> arrange;
    const Error* err;  // none: the stop carries no error
    bool agent_fenced = false;
    bool agent_kept = false;
  };
  const std::vector<Case> cases = {
      {kStopWorkerContainment, [](Rig& r) { r.actors.worker_err = ErrStreamWorkerLaunchUncertain(); },
       &ErrStreamWorkerLaunchUncertain()},
      {kStopWorkerStart, [](Rig& r) { r.actors.worker_err = ErrBoom(); }, &ErrBoom()},
      {kStopSetupLease, [](Rig& r) { r.auth.fail_probe = 3; }, &ErrBoom()},
      {kStopSetupConsole, [](Rig& r) { r.observation_err = ErrBoom(); }, &ErrBoom()},
      {kStopSetupConsole, [](Rig& r) { r.observation.desktop = streamtypes::kDesktopSecureSaver; }, nullptr},
      {kStopAgentStart, [](Rig& r) { r.actors.agent_err = ErrBoom(); }, &ErrBoom()},
      {kStopAgentStart,
       [](Rig& r) {
         r.actors.agent_err = ErrBoom();
         r.actors.agent_with_err = true;
       },
       &ErrBoom(), false, true},
      {kStopStandbyGrant, [](Rig& r) { r.actors.grant_err = ErrBoom(); }, &ErrBoom(), true, true},
      {kStopAcquisitionStale, [](Rig& r) { r.auth.acquire_err = ErrBoom(); }, &ErrBoom(), true, true},
      {kStopEndpointPrepare, [](Rig& r) { r.actors.endpoint_err = ErrBoom(); }, &ErrBoom(), false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    Rig r;
    c.arrange(r);
    r.setup->reconcileAttendedStream(r.auth.snapshot);
    std::vector<authority::OFFCause> stops = r.auth.Stops();
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Path, c.path);
    EXPECT_EQ(r.auth.stop_scopes[0], StreamSetup::ScopeOf(r.auth.snapshot));
    ExpectErr(stops[0], c.err);
    EXPECT_EQ(r.actors.agent->fenced.load(), c.agent_fenced);
    EXPECT_EQ(r.setup->agent() != nullptr, c.agent_kept);
    EXPECT_FALSE(r.agentStarting);
    // The standby id is recorded just before the endpoint's preparation.
    EXPECT_EQ(IsZeroID(r.standbyLease), c.path != kStopEndpointPrepare);
    if (c.path == kStopEndpointPrepare) {
      EXPECT_EQ(r.actors.last_worker->kills.load(), 1) << "a failed endpoint kills its worker";
    }
  }
}

// Every stop of set-up and supervision reaches the event log under its own name: an OFF
// diagnostic that printed "unknown" for one would hide why Stream sharing stopped (a killed
// worker ends in "stream-endpoint-retire").
TEST(StreamSetup, EveryStopCauseIsNamedInTheOFFDiagnostic) {
  for (std::string_view path : {kStopStandbyRenew, kStopWorkerContainment, kStopWorkerStart, kStopSetupLease,
                                kStopSetupConsole, kStopAgentStart, kStopStandbyGrant, kStopAcquisitionStale,
                                kStopEndpointPrepare, kStopEndpointSecurity, kStopEndpointRetire, kStopWorkerFailure}) {
    authority::OFFCause cause;
    cause.Path = std::string(path);
    EXPECT_NE(authority::OFFDiagnostic(cause).find("off_path=" + std::string(path) + " "), std::string::npos)
        << path << ": " << authority::OFFDiagnostic(cause);
  }
}

TEST(StreamSetup, AnUncertainWorkerLaunchRefusesEveryLaterStart) {
  Rig r;
  r.actors.worker_err = ErrStreamWorkerLaunchUncertain();
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  r.actors.worker_err.reset();
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  std::vector<authority::OFFCause> stops = r.auth.Stops();
  ASSERT_EQ(stops.size(), 3u);
  EXPECT_EQ(stops[0].Path, kStopWorkerContainment);
  EXPECT_EQ(stops[1].Path, kStopWorkerStart);
  EXPECT_EQ(stops[2].Path, kStopWorkerStart);
  ExpectErr(stops[2], &ErrAuthorityRefused());
  EXPECT_EQ(r.actors.worker_starts, 1) << "the latch holds for the life of the process";
  Context ctx = Context::Background(r.clock);
  Status reaped = r.setup->reapStreamWorker(ctx);
  ASSERT_FALSE(reaped);
  EXPECT_EQ(machineservice::IPCCheckOf(reaped.error()), "unknown");
}

// Supervision: every second the agent and endpoint are checked; each finding stops with its own
// cause once.
TEST(StreamSetup, SupervisionStopsWithTheCauseOfWhatItFound) {
  struct Case {
    std::string_view path;
    std::function<void(Rig&)> arrange;
    const Error* err;
  };
  const std::vector<Case> cases = {
      {kStopEndpointSecurity, [](Rig& r) { r.actors.last_endpoint->security = true; }, &ErrAuthorityRefused()},
      {kStopEndpointRetire,
       [](Rig& r) {
         r.actors.last_endpoint->retirement = true;
         std::lock_guard l(r.actors.agent->mu);
         r.actors.agent->check_err = ErrBoom();
       },
       &ErrBoom()},
      {kStopEndpointRetire, [](Rig& r) { r.actors.last_endpoint->retirement = true; }, nullptr},
      {kStopWorkerFailure,
       [](Rig& r) {
         std::lock_guard l(r.actors.agent->mu);
         r.actors.agent->check_err = ErrBoom();
       },
       &ErrBoom()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path));
    Rig r;
    r.setup->reconcileAttendedStream(r.auth.snapshot);
    ASSERT_TRUE(r.auth.Stops().empty());
    c.arrange(r);
    ASSERT_TRUE(r.clock.WaitForTimers(1));
    r.clock.Advance(kStreamSupervisionTick);
    ASSERT_TRUE(r.auth.WaitStops(1));
    std::vector<authority::OFFCause> stops = r.auth.Stops();
    EXPECT_EQ(stops[0].Path, c.path);
    ExpectErr(stops[0], c.err);
  }
}

TEST(StreamSetup, AnEndedSessionIsDisposedAndReplacedByTheNextTick) {
  Rig r;
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  std::shared_ptr<FakeEndpoint> first = r.actors.last_endpoint;
  std::shared_ptr<FakeWorker> first_worker = r.actors.last_worker;
  first->ended = true;
  ASSERT_TRUE(r.clock.WaitForTimers(1));
  r.clock.Advance(kStreamSupervisionTick);
  ASSERT_TRUE(Eventually([&] { return r.actors.endpoints.load() == 2; }));
  EXPECT_EQ(first->closes.load(), 1);
  EXPECT_EQ(first_worker->stops.load(), 1);
  EXPECT_EQ(r.actors.worker_starts, 2);
  EXPECT_EQ(r.sessionReaped, first_worker->id);
  EXPECT_NE(r.setup->endpoint(), first);
  EXPECT_TRUE(r.auth.Stops().empty());
}

TEST(StreamSetup, RetiringTheSameWorkerTwiceInOneScopeDoesNothingTheSecondTime) {
  Rig r;
  r.setup->reconcileAttendedStream(r.auth.snapshot);
  std::shared_ptr<FakeWorker> worker = r.actors.last_worker;
  std::shared_ptr<FakeEndpoint> endpoint = r.actors.last_endpoint;
  Context ctx = Context::Background(r.clock);
  EXPECT_FALSE(r.setup->retireStreamSessionWorker(ctx, Instance{worker->id.PID + 1, worker->id.Start}))
      << "not the running worker";
  EXPECT_EQ(endpoint->closes.load(), 0);
  ASSERT_TRUE(r.setup->retireStreamSessionWorker(ctx, worker->id));
  EXPECT_EQ(endpoint->closes.load(), 1);
  EXPECT_EQ(worker->stops.load(), 1);
  EXPECT_EQ(r.setup->worker(), nullptr);
  EXPECT_EQ(r.setup->endpoint(), nullptr);
  ASSERT_TRUE(r.setup->retireStreamSessionWorker(ctx, worker->id));
  EXPECT_EQ(worker->stops.load(), 1);
  // A disposal the authority refuses is tolerated while a transition cleans up this generation.
}

TEST(StreamSetup, DisposalToleratesTheRefusalOfACleanupInProgress) {
  for (bool pending : {false, true}) {
    SCOPED_TRACE(pending);
    Rig r;
    r.setup->reconcileAttendedStream(r.auth.snapshot);
    r.auth.retire_err = ErrBoom();
    r.auth.cleanup_pending = pending;
    Context ctx = Context::Background(r.clock);
    Status retired = r.setup->retireStreamSessionWorker(ctx, r.actors.last_worker->id);
    EXPECT_EQ(static_cast<bool>(retired), pending);
    EXPECT_EQ(r.sessionReaped == r.actors.last_worker->id, pending);
  }
}

}  // namespace
}  // namespace kiv::host::broker
