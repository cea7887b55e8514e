#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/sync/signal.h"
#include "host/broker/core/broker.h"
#include "host/broker/core/fakes_testing.h"

namespace kiv::host::broker {

using machineservice::Instance;

namespace {

using testing::FakeJob;
using testing::FakeParts;
using testing::FakeProcess;
using testing::FakeSystem;
using testing::InstallFixture;
using testing::StatusRecorder;

const std::vector<std::string> kNormalStart = {
    "safe-dll-search", "launch-privileges", "service-token", "identity-queries", "open-package",
    "update-entry",    "own-process",       "is-fresh",      "lifetime-shared",  "policy-store",
    "maintenance",     "restore-unattended", "restore-native-rdp", "update-fenced", "runtime-account"};

class Harness {
 public:
  explicit Harness(std::string scope = std::string(authority::kScopeFreshDevNativeRDP), bool provision = true) {
    f = InstallFixture::Make(scope);
    if (!f) return;
    if (provision && !f->Provision()) return;
    sys = std::make_unique<FakeSystem>(*f);
    ready = true;
  }
  ~Harness() {
    if (handler.joinable()) {
      // A closed control channel drains as a stop does; the drain runs on the fake clock.
      controls.Close();
      if (!RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(20))) ADD_FAILURE() << "handler hung";
      handler.join();
    }
    if (b) b->close();
  }

  broker& Make() {
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = parts.All();
    b = std::make_unique<broker>(o);
    return *b;
  }

  void Start(std::vector<std::string> args = {"KIVHostBroker"}) {
    if (!b) Make();
    handler = std::jthread([this, args] {
      exit = b->Execute(args, controls, status);
      done.Fire();
      { std::lock_guard lock(status.mu); }
      status.cv.notify_all();  // a waiter for a report learns the handler returned
    });
  }

  // Advances the fake clock in steps until the handler returned, at most `limit` of fake time.
  std::optional<ServiceExit> RunUntilExit(Duration step, Duration limit) {
    for (Duration spent{0}; spent <= limit; spent += step) {
      if (WaitDone(std::chrono::milliseconds(20))) return exit;
      f->clock.Advance(step);
    }
    if (WaitDone(std::chrono::milliseconds(2000))) return exit;
    return std::nullopt;
  }

  bool WaitDone(std::chrono::milliseconds real) {
    Context ctx = Context::Background();
    auto [limited, cancel] = WithTimeout(ctx, real);
    return done.Wait(limited).has_value();
  }

  // Waits (real time) until the handler reported running.
  bool WaitRunning() {
    return status.WaitState(ReportedState::kRunning, [&] { return done.Fired(); });
  }

  void Send(uint32_t control, uint32_t type = 0) { ASSERT_TRUE(controls.TrySend(ServiceControlRequest{control, type})); }

  // Attaches a runtime instance with a held process and job.
  void AttachRuntime(uint32_t pid = 4242, uint64_t start = 99) {
    std::lock_guard lock(b->mu);
    b->runtime.Instance = {pid, start};
    b->runtimeHandle = process;
    b->runtimeJob = job;
  }

  bool ready = false;
  std::unique_ptr<InstallFixture> f;
  std::unique_ptr<FakeSystem> sys;
  FakeParts parts;
  std::unique_ptr<broker> b;
  sync::BoundedQueue<ServiceControlRequest> controls{8};
  StatusRecorder status;
  std::optional<ServiceExit> exit;
  sync::Signal done;
  std::jthread handler;
  std::shared_ptr<FakeProcess> process = std::make_shared<FakeProcess>();
  std::shared_ptr<FakeJob> job = std::make_shared<FakeJob>();
};

std::vector<std::string> Prefix(const std::vector<std::string>& all, const std::string& last) {
  std::vector<std::string> out;
  for (const std::string& s : all) {
    out.push_back(s);
    if (s == last) break;
  }
  return out;
}

const std::string kNative(authority::kScopeFreshDevNativeRDP);

struct StartCase {
  std::string name;
  std::string scope;
  bool provision = true;
  std::function<void(Harness&)> setup;
  std::vector<std::string> calls;  // what ran, in order
  std::optional<std::pair<int, std::string>> event604;
};

TEST(BrokerStartTest, EachInitialisationFailureEndsTheStartWithCodeTwo) {
  auto fail = [](std::string step) { return [step](Harness& h) { h.sys->fail = step; }; };
  // A stored maintenance state of the installation, with its version and release floor.
  auto maintenance = [](uint32_t version, uint64_t minimum_release) {
    return [version, minimum_release](Harness& h) {
      custody::MaintenanceState m;
      m.Version = version;
      m.InstallationID[0] = 1;
      m.MinimumSchema = 1;
      m.MinimumRelease = minimum_release;
      h.sys->maintenance = m;
    };
  };
  const std::vector<StartCase> cases = {
      {"dll search", kNative, true, fail("safe-dll-search"), Prefix(kNormalStart, "safe-dll-search")},
      {"launch privileges", kNative, true, fail("launch-privileges"), Prefix(kNormalStart, "launch-privileges")},
      {"own token", kNative, true, fail("service-token"), Prefix(kNormalStart, "service-token")},
      {"identity queries", kNative, true, fail("identity-queries"), Prefix(kNormalStart, "identity-queries")},
      {"missing package", kNative, true,
       [](Harness& h) { std::filesystem::remove(h.f->package->install + "/installed.json"); },
       Prefix(kNormalStart, "open-package")},
      {"interrupted update", kNative, true, fail("update-entry"), Prefix(kNormalStart, "update-entry")},
      {"own process proof", kNative, true, fail("own-process"), Prefix(kNormalStart, "own-process")},
      {"wrong account", kNative, true, [](Harness& h) { h.sys->own_is_system = false; },
       Prefix(kNormalStart, "own-process")},
      {"fresh query", kNative, true, fail("is-fresh"), Prefix(kNormalStart, "is-fresh")},
      {"fresh stream installation", std::string(authority::kScopeUnattendedStream), false,
       [](Harness& h) { h.sys->fresh = true; }, Prefix(kNormalStart, "is-fresh")},
      {"bootstrap", kNative, true,
       [](Harness& h) {
         h.sys->fresh = true;
         h.sys->fail = "bootstrap";
       },
       {"safe-dll-search", "launch-privileges", "service-token", "identity-queries", "open-package", "update-entry",
        "own-process", "is-fresh", "lifetime-exclusive", "bootstrap"}},
      {"shared lifetime", kNative, true, fail("lifetime-shared"), Prefix(kNormalStart, "lifetime-shared")},
      {"no policy", kNative, false, nullptr, Prefix(kNormalStart, "policy-store")},
      {"bad floor", kNative, true, [](Harness& h) { h.f->policy.MinimumSecurityRelease = 20261102; },
       Prefix(kNormalStart, "policy-store")},
      {"other installation", kNative, true, [](Harness& h) { h.f->policy.InstallationID[0] ^= 0xFF; },
       Prefix(kNormalStart, "policy-store")},
      {"maintenance version", kNative, true, maintenance(2, 1), Prefix(kNormalStart, "maintenance")},
      {"maintenance floor above the package", kNative, true, maintenance(1, 20261102),
       Prefix(kNormalStart, "maintenance")},
      {"authority refuses the policy", kNative, true, [](Harness& h) { h.sys->restore_invalid = true; },
       Prefix(kNormalStart, "restore-native-rdp")},
      {"update fence query", kNative, true, fail("update-fenced"), Prefix(kNormalStart, "update-fenced")},
      {"runtime account lookup", kNative, true, fail("runtime-account"), kNormalStart},
      {"runtime account SID", kNative, true, [](Harness& h) { h.sys->runtime_sid = "S-1-5-80-1-2-3-4-5"; }, kNormalStart,
       std::pair<int, std::string>{5, "process-account"}},
      {"pipe name taken", kNative, true,
       [](Harness& h) { h.sys->fail_pipe = "\\\\.\\pipe\\KIVHost.Service.Admission.v1"; }, kNormalStart,
       std::pair<int, std::string>{7, "pipe-create"}},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.scope, false);
    ASSERT_TRUE(h.ready);
    if (c.setup) c.setup(h);
    if (c.provision) {
      ASSERT_TRUE(h.f->Provision());
    }
    h.Start();
    std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(5));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (ServiceExit{true, 2}));
    EXPECT_EQ(h.sys->Calls(), c.calls);
    ASSERT_EQ(h.sys->off_events.size(), 1u);
    EXPECT_EQ(h.sys->off_events[0].path, "broker-exit");
    EXPECT_EQ(h.sys->off_events[0].exit, 2u);
    if (c.event604) {
      ASSERT_EQ(h.sys->ipc_events.size(), 1u);
      EXPECT_EQ(h.sys->ipc_events[0].endpoint, c.event604->first);
      EXPECT_EQ(h.sys->ipc_events[0].check, c.event604->second);
    } else {
      EXPECT_TRUE(h.sys->ipc_events.empty());
    }
    for (const ServiceStatusReport& r : h.status.Reports()) EXPECT_NE(r.state, ReportedState::kRunning);
  }
}

TEST(BrokerStartTest, ExtraStartArgumentsEndAtOnce) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.Start({"KIVHostBroker", "extra"});
  std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(1));
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{true, 2}));
  EXPECT_TRUE(h.sys->Calls().empty());
  ASSERT_EQ(h.sys->off_events.size(), 1u);
  EXPECT_EQ(h.sys->off_events[0].exit, 2u);
}

TEST(BrokerStartTest, CleanStartReportsCheckPointsThenServesEveryFixedPipe) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.sys->init_delay = std::chrono::milliseconds(3500);
  h.Start();
  // The start-pending timer and the slow step's sleep.
  for (int second = 0; second < 3; ++second) {
    ASSERT_TRUE(h.f->clock.WaitForTimers(2));
    h.f->clock.Advance(std::chrono::seconds(1));
    // The report of this second arrives before the next timer is armed.
    h.status.WaitCount(static_cast<size_t>(second + 2));
  }
  h.f->clock.Advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(h.WaitRunning());
  std::vector<ServiceStatusReport> reports = h.status.Reports();
  ASSERT_EQ(reports.size(), 5u);
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(reports[i], (ServiceStatusReport{ReportedState::kStartPending, 0, i + 1, 30000})) << i;
  }
  EXPECT_EQ(reports[4], (ServiceStatusReport{ReportedState::kRunning, 0x1c5, 0, 0}));
  EXPECT_EQ(h.sys->Calls(), kNormalStart);

  ASSERT_EQ(h.sys->pipe_tables.size(), 7u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"Status.v1", 4}, {"Control.v1", 1}, {"Stop.v1", 1},        {"Admin.v1", 1},
      {"Ruri.v1", 1},   {"Ruri.Management.v1", 2}, {"Admission.v1", 1}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(h.sys->pipe_tables[i].name, "\\\\.\\pipe\\KIVHost.Service." + expected[i].first);
    EXPECT_EQ(h.sys->pipe_tables[i].count, expected[i].second);
    EXPECT_EQ(h.sys->pipe_tables[i].owner, "S-1-5-18");
  }
  EXPECT_EQ(h.sys->pipe_tables[1].allowed,
            (std::vector<std::string>{h.f->policy.OwnerSID, h.f->policy.OperatorGroupSID, "S-1-5-32-544"}));
  EXPECT_EQ(h.sys->pipe_tables[4].allowed, std::vector<std::string>{machineservice::serviceSID("RUZOzar")});
  EXPECT_EQ(h.parts.Seen("update-schedule"), 1);
  EXPECT_EQ(h.parts.Seen("stream-observer"), 1);
  EXPECT_EQ(h.parts.Seen("observe"), 1);
  EXPECT_EQ(h.parts.Seen("gate"), 1);
}

TEST(BrokerLoopTest, TicksEveryQuarterSecondOnTheClock) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.Start();
  ASSERT_TRUE(h.WaitRunning());
  int before = h.parts.Seen("observe");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(h.f->clock.WaitForTimers(1));
    // The loop's timer is armed (waited above) and runs only inside an Advance: short of its
    // quarter second, nothing has ticked when the Advance returns.
    h.f->clock.Advance(std::chrono::milliseconds(249));
    EXPECT_EQ(h.parts.Seen("observe"), before + i);
    h.f->clock.Advance(std::chrono::milliseconds(1));
    h.parts.WaitSeen("observe", before + i + 1);
    EXPECT_EQ(h.parts.Seen("observe"), before + i + 1);
  }
}

TEST(BrokerLoopTest, ControlTable) {
  struct Case {
    std::string name;
    uint32_t control;
    uint32_t type;
    uint32_t power_state;
    int observations;  // reconcile passes
    int fences;
    int wakes;
    bool running_report;
  };
  const std::vector<Case> cases = {
      {"interrogate", kControlInterrogate, 0, 0, 0, 0, 0, true},
      // A stop that leaves the authority not serving fences the stream agent.
      {"suspend", kControlPowerEvent, 4, 4, 0, 1, 0, false},
      {"resume automatic", kControlPowerEvent, 18, 18, 1, 0, 1, false},
      {"resume suspend", kControlPowerEvent, 7, 7, 1, 0, 1, false},
      {"other power event", kControlPowerEvent, 10, 0, 0, 0, 0, false},
      {"session change", kControlSessionChange, 5, 0, 1, 1, 1, false},
      {"unknown control", 0x80, 0, 0, 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.ready);
    h.Start();
    ASSERT_TRUE(h.WaitRunning());
    size_t reports = h.status.Count();
    int observed = h.parts.Seen("observe");
    h.Send(c.control, c.type);
    // An interrogate marks the end of the control's work: controls run one at a time.
    h.Send(kControlInterrogate);
    h.status.WaitCount(reports + (c.running_report ? 2 : 1));
    EXPECT_EQ(h.status.Count(), reports + (c.running_report ? 2 : 1));
    EXPECT_EQ(h.b->powerState, c.power_state);
    EXPECT_EQ(h.parts.Seen("observe") - observed, c.observations);
    EXPECT_EQ(h.parts.Seen("fence"), c.fences);
    EXPECT_EQ(h.parts.Seen("wake-observer"), c.wakes);
    EXPECT_EQ(h.parts.Seen("drop-observation"), c.wakes);
    EXPECT_FALSE(h.done.Fired());
  }
}

TEST(BrokerDrainTest, StopWithoutARuntimeDrainsWithZero) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.Start();
  ASSERT_TRUE(h.WaitRunning());
  size_t before = h.status.Count();
  h.Send(kControlStop);
  std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(10));
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{false, 0}));
  std::vector<ServiceStatusReport> reports = h.status.Reports();
  ASSERT_GT(reports.size(), before);
  for (size_t i = before; i < reports.size(); ++i) {
    EXPECT_EQ(reports[i], (ServiceStatusReport{ReportedState::kStopPending, 0, static_cast<uint32_t>(i - before + 1),
                                               10000}));
  }
  ASSERT_EQ(h.sys->off_events.back().path, "broker-exit");
  EXPECT_EQ(h.sys->off_events.back().exit, 0u);
  // No runtime attached: the service manager is never asked to stop one.
  EXPECT_EQ(h.sys->service->Stops(), 0);
}

TEST(BrokerDrainTest, RuntimeStopThatNeverAnswersTimesOutWithThreeAfterTenSeconds) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.Start();
  ASSERT_TRUE(h.WaitRunning());
  h.AttachRuntime();
  {
    std::lock_guard lock(h.sys->service->mu);
    h.sys->service->status = {platform::ServiceState::kRunning, 4242, 0, 0};
    h.sys->service->hold_stop = true;
  }
  size_t before = h.status.Count();
  h.Send(kControlShutdown);
  std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(9));
  EXPECT_FALSE(exit);
  exit = h.RunUntilExit(std::chrono::milliseconds(100), std::chrono::seconds(2));
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{true, 3}));
  EXPECT_EQ(h.sys->service->Stops(), 1);
  // One stop pending report per 100 ms pass.
  EXPECT_GE(h.status.Count() - before, 99u);
  EXPECT_LE(h.status.Count() - before, 101u);
  {
    std::lock_guard lock(h.sys->service->mu);
    h.sys->service->hold_stop = false;
  }
  h.sys->service->cv.notify_all();
}

TEST(BrokerDrainTest, ReapOutcomeDecidesTheExitCode) {
  struct Case {
    std::string name;
    uint32_t service_exit;
    uint32_t runtime_exit;
    ServiceExit expected;
  };
  for (const Case& c : {Case{"clean", 0, 0, {false, 0}}, Case{"service-specific exit", 5, 0, {true, 3}},
                        Case{"runtime exit code", 0, 1, {true, 3}}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.ready);
    h.Start();
    ASSERT_TRUE(h.WaitRunning());
    h.AttachRuntime();
    {
      std::lock_guard lock(h.sys->service->mu);
      h.sys->service->status = {platform::ServiceState::kStopped, 0, 0, c.service_exit};
    }
    h.process->End(c.runtime_exit, h.f->clock.Now());
    h.job->active = 2;
    h.Send(kControlStop);
    std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(10), std::chrono::seconds(10));
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, c.expected);
    if (c.expected.code == 0) {
      EXPECT_EQ(h.job->terminated_with, 0u);
    }
  }
}

TEST(BrokerDrainTest, UpdateFencedStopOnlyReapsHelpers) {
  Harness h;
  ASSERT_TRUE(h.ready);
  h.sys->fenced = true;
  h.Start();
  ASSERT_TRUE(h.WaitRunning());
  size_t before = h.status.Count();
  h.Send(kControlPreShutdown);
  std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(10), std::chrono::seconds(5));
  ASSERT_TRUE(exit);
  EXPECT_EQ(*exit, (ServiceExit{false, 0}));
  std::vector<ServiceStatusReport> reports = h.status.Reports();
  ASSERT_EQ(reports.size(), before + 1);
  EXPECT_EQ(reports.back(), (ServiceStatusReport{ReportedState::kStopPending, 0, 1, 30000}));
  EXPECT_EQ(h.parts.Seen("reap-worker"), 1);
  // While fenced no reconcile pass runs.
  EXPECT_EQ(h.parts.Seen("observe"), 1);
}

TEST(BrokerLoopTest, RuntimeExitIsDetachedAndRecordedAsACrashUnlessClean) {
  struct Case {
    std::string name;
    uint32_t code;
    bool record_fails;
    int crashes;
    std::optional<ServiceExit> exit;
  };
  for (const Case& c : {Case{"clean exit while off", 0, false, 0, std::nullopt},
                        Case{"non-zero exit", 1, false, 1, std::nullopt},
                        Case{"crash that cannot be recorded", 1, true, 1, ServiceExit{true, 3}}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.ready);
    if (c.record_fails) h.sys->crash_error = Error::New("disk full");
    h.Start();
    ASSERT_TRUE(h.WaitRunning());
    h.AttachRuntime();
    h.process->End(c.code, h.f->clock.Now());
    std::optional<ServiceExit> exit = h.RunUntilExit(std::chrono::milliseconds(250), std::chrono::milliseconds(500));
    EXPECT_EQ(exit, c.exit);
    EXPECT_EQ(h.sys->crashes, c.crashes);
    if (!c.exit) {
      std::lock_guard lock(h.b->mu);
      EXPECT_FALSE(h.b->runtimeHandle);
      EXPECT_EQ(h.b->runtime.Instance, Instance{});
      EXPECT_EQ(h.b->recovery.Failures(), 1u);
    }
  }
}

TEST(BrokerLoopTest, TickRetiresAnExpiredTicketOnlyWhenTheGateIsFree) {
  struct Case {
    std::string name;
    Duration deadline_in;
    bool gate_busy;
    bool retired;
  };
  for (const Case& c : {Case{"expired, gate free", std::chrono::milliseconds(250), false, true},
                        Case{"expired, gate held", std::chrono::milliseconds(250), true, false},
                        Case{"not yet due", std::chrono::seconds(600), false, false}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    ASSERT_TRUE(h.ready);
    h.Start();
    ASSERT_TRUE(h.WaitRunning());
    {
      std::lock_guard lock(h.b->mu);
      h.b->ticket = std::make_shared<authority::MigrationTicket>();
      h.b->ticket->Deadline = h.f->clock.Now() + c.deadline_in;
    }
    h.parts.gate_busy = c.gate_busy;
    int before = h.parts.Seen("observe");
    ASSERT_TRUE(h.f->clock.WaitForTimers(1));
    h.f->clock.Advance(std::chrono::milliseconds(250));
    h.parts.WaitSeen("observe", before + 1);
    // The tick's reconcile pass ran; its ticket step follows it on the same task.
    size_t reports = h.status.Count();
    h.Send(kControlInterrogate);
    h.status.WaitCount(reports + 1);
    EXPECT_EQ(h.parts.Seen("retire-ticket") > 0, c.retired);
    h.parts.gate_busy = false;
  }
}

class ScriptedDispatcher final : public ServiceDispatcher {
 public:
  explicit ScriptedDispatcher(FakeClock& clock) : clock_(clock) {}
  Status Dispatch(std::string_view name, const Handler& handler) override {
    names.push_back(std::string(name));
    sync::BoundedQueue<ServiceControlRequest> controls{4};
    StatusRecorder status;
    std::optional<ServiceExit> exit;
    std::atomic<bool> returned{false};
    std::jthread run([&] {
      exit = handler({std::string(name)}, controls, status);
      {
        std::lock_guard lock(status.mu);
        returned = true;
      }
      status.cv.notify_all();
    });
    // Stop once running; the drain runs on the fake clock.
    status.WaitState(ReportedState::kRunning, [&] { return returned.load(); });
    controls.TrySend(ServiceControlRequest{kControlStop, 0});
    for (int i = 0; i < 200 && !returned; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock_.Advance(std::chrono::milliseconds(100));
    }
    run.join();
    stopped_with = exit;
    return Ok();
  }
  std::vector<std::string> names;
  std::optional<ServiceExit> stopped_with;

 private:
  FakeClock& clock_;
};

TEST(BrokerRunTest, RefusedOutsideTheServiceManagerElseRunsTheHandlerAndCloses) {
  Harness h;
  ASSERT_TRUE(h.ready);
  ScriptedDispatcher dispatcher(h.f->clock);
  BrokerOptions o;
  o.clock = &h.f->clock;
  o.system = h.sys.get();
  o.parts = h.parts.All();
  h.sys->started = false;
  Result<ServiceExit> refused = kiv::host::broker::Run(o, dispatcher);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_TRUE(dispatcher.names.empty());

  h.sys->started = true;
  Result<ServiceExit> ran = kiv::host::broker::Run(o, dispatcher);
  ASSERT_TRUE(ran);
  EXPECT_EQ(*ran, (ServiceExit{false, 0}));
  EXPECT_EQ(dispatcher.names, std::vector<std::string>{"KIVHostBroker"});
  EXPECT_EQ(dispatcher.stopped_with, *ran);
  EXPECT_EQ(h.parts.Seen("close-desktops"), 1);
}

}  // namespace
}  // namespace kiv::host::broker
