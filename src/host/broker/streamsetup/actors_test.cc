// The stream modules joined for the set-up: the agent's console over the broker's console
// tracker, and the endpoint's view of a stream agent launched for real (the scripted fake agent).
#include "host/broker/streamsetup/actors.h"

#include <future>
#include <utility>

#include <gtest/gtest.h>

#include "host/broker/streamagent/agent_testing.h"
#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/grants.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Frame;
using streamtypes::StreamConsoleSnapshot;

namespace {

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::IPCCheckOf;
using namespace std::chrono_literals;

// The tracker is only ever given samples here, so its console readings are never asked.
class noReadings final : public streamConsoleSystem {
 public:
  uint32_t OSMajorVersion() const override { return 10; }
  Result<uint32_t> ActiveConsoleSessionId() const override { return Fail(ErrAuthorityRefused()); }
  Result<Bytes> QueryWTS(uint32_t, uint32_t) const override { return Fail(ErrAuthorityRefused()); }
};

// The serving sample of the fake agent's session (the facts of testing::ServingSnapshot).
streamServingSample Served() {
  const StreamConsoleSnapshot s = testing::ServingSnapshot();
  return {s.facts, s.desktop, s.sensor, std::nullopt};
}

// The desktop observer of the fake agent's session: the class and sensor of testing::ServingSnapshot.
streamDesktopReading ServedDesktop(uint32_t) {
  const StreamConsoleSnapshot s = testing::ServingSnapshot();
  return {s.desktop, s.sensor, std::nullopt};
}

streamConsoleRefresh Refresh(StreamConsoleTracker& tracker, streamServingSample sample) {
  return tracker.refreshValidatedWithin([&](const std::function<void(Time)>&) { return sample; }, nullptr,
                                        StreamConsoleTracker::kWindow);
}

TEST(TrackerAgentConsole, AnswersWithTheTrackersFreshServingSelection) {
  struct Case {
    const char* name;
    std::function<void(FakeClock&, StreamConsoleTracker&)> after;  // after one served refresh
    bool selection_of_another_generation;                          // ask about generation + 1
    bool latest;                                                   // LatestServing succeeds
    bool current;  // the selection is current (currentServingSelectionWithin and matchesWithin)
  };
  const Case cases[] = {
      {"just observed", [](FakeClock&, StreamConsoleTracker&) {}, false, true, true},
      {"9.999 s later", [](FakeClock& c, StreamConsoleTracker&) { c.Advance(9999ms); }, false, true, true},
      {"10 s later", [](FakeClock& c, StreamConsoleTracker&) { c.Advance(10s); }, false, false, false},
      {"invalidated", [](FakeClock&, StreamConsoleTracker& t) { t.Invalidate(); }, false, false, false},
      {"another generation asked for", [](FakeClock&, StreamConsoleTracker&) {}, true, true, false},
      {"the console changed since",
       [](FakeClock& c, StreamConsoleTracker& t) {
         c.Advance(1s);
         streamServingSample locked = Served();
         locked.facts.state = st::kConsoleStateLocked;
         ASSERT_FALSE(Refresh(t, locked).err);
       },
       false, true, false},
      {"a clock set back before the observation",
       [](FakeClock& c, StreamConsoleTracker&) { c.SetWallTime(c.Now() - 1s); }, false, false, false},
      {"an absent console is served but is no selection",
       [](FakeClock& c, StreamConsoleTracker& t) {
         c.Advance(1s);
         ASSERT_FALSE(Refresh(t, {st::AbsentConsoleFacts(), DesktopClass::Unknown, {}, std::nullopt}).err);
       },
       false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    noReadings readings;
    auto tracker = std::make_shared<StreamConsoleTracker>(clock, readings);
    streamConsoleRefresh first = Refresh(*tracker, Served());
    ASSERT_FALSE(first.err);
    c.after(clock, *tracker);
    StreamConsoleSnapshot selection = first.snapshot;
    if (c.selection_of_another_generation) ++selection.generation;

    TrackerAgentConsole console(tracker, ServedDesktop);
    Result<StreamConsoleSnapshot> latest = console.LatestServing();
    EXPECT_EQ(latest.has_value(), c.latest);
    if (latest) {
      EXPECT_EQ(latest->generation, tracker->generation());
    } else {
      EXPECT_TRUE(Is(latest.error(), ErrAuthorityRefused())) << latest.error().Text();
    }
    Result<StreamConsoleSnapshot> current = console.currentServingSelectionWithin(10s, selection);
    EXPECT_EQ(current.has_value(), c.current);
    if (current) {
      EXPECT_TRUE(*current == first.snapshot);
    }
    EXPECT_EQ(console.matchesWithin(10s, selection), c.current);
  }
}

TEST(TrackerAgentConsole, AShorterWindowIsHeldToItsOwnAge) {
  FakeClock clock;
  noReadings readings;
  auto tracker = std::make_shared<StreamConsoleTracker>(clock, readings);
  const StreamConsoleSnapshot s = Refresh(*tracker, Served()).snapshot;
  TrackerAgentConsole console(tracker, ServedDesktop);
  clock.Advance(2s);
  EXPECT_TRUE(console.matchesWithin(3s, s));
  EXPECT_FALSE(console.matchesWithin(2s, s));
  EXPECT_FALSE(console.currentServingSelectionWithin(1s, s).has_value());
}

// ---- The endpoint's view of a launched agent ----

// A fake agent launched over the broker's tracker (through TrackerAgentConsole), with its
// standby grant and one attended connection.
struct ViewedAgent {
  testing::AgentWorld world;
  noReadings readings;
  std::shared_ptr<StreamConsoleTracker> tracker = std::make_shared<StreamConsoleTracker>(SystemClock(), readings);
  std::shared_ptr<StreamAgent> agent;
  std::shared_ptr<StreamAgentPort> port;
  std::shared_ptr<AgentEndpointView> view;
  Frame binding;
  const ConnectionID standby = testing::kStandby;
  const ConnectionID granted = testing::Request(3).Native;
  const ConnectionID unknown = testing::Request(9).Native;

  Result<std::shared_ptr<StreamAgent>> Launch() {
    world.Script("ready 64 32\n");
    return launchStreamAgent(Context::Background(), world.env(),
                             std::make_shared<TrackerAgentConsole>(tracker, ServedDesktop), world.request());
  }
  void Start() {
    ASSERT_FALSE(Refresh(*tracker, Served()).err);
    Result<std::shared_ptr<StreamAgent>> launched = Launch();
    ASSERT_TRUE(launched) << launched.error().Text() << " " << IPCCheckOf(launched.error());
    agent = *launched;
    port = std::make_shared<StreamAgentPort>(agent, [] { return Ok(); });
    view = std::make_shared<AgentEndpointView>(port);
    binding = testing::BindingOf(agent->base);
    testing::FakeGrantAuthority grants;
    const Context ctx = Context::Background();
    ASSERT_TRUE(GrantStreamStandby(*port, ctx, grants, testing::kRuntime, false, binding, standby));
    GrantAttendedResult attended =
        GrantAttendedConnection(*port, ctx, &grants, testing::kRuntime, false, binding, testing::Request(3));
    ASSERT_TRUE(attended.granted) << attended.error->Text();
  }
  ~ViewedAgent() {
    if (!agent) return;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    (void)agent->Stop(ctx);
  }
};

TEST(TrackerAgentConsole, ALaunchTakesTheTrackersServingSnapshotAsItsSelection) {
  ViewedAgent v;
  // Nothing observed yet: the launch has no console to serve and is refused.
  Result<std::shared_ptr<StreamAgent>> refused = v.Launch();
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(v.world.Members().empty()) << "no agent process is left behind";
  v.Start();
  ASSERT_TRUE(v.agent);
  EXPECT_TRUE(v.agent->selection == v.tracker->LatestServing().snapshot);
}

// The launch's first step takes the tracker and the desktop observer together: a console missing
// either is refused there, before anything is made, even over a fresh serving snapshot, and
// answers no question about the console.
TEST(TrackerAgentConsole, ALaunchWithoutTheTrackerOrTheDesktopObserverIsRefusedAtItsArguments) {
  struct Case {
    const char* name;
    bool tracker;
    bool observer;
  };
  const Case cases[] = {
      {"the desktop observer missing", true, false},
      {"the tracker missing", false, true},
      {"both", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewedAgent v;
    ASSERT_FALSE(Refresh(*v.tracker, Served()).err);
    auto console = std::make_shared<TrackerAgentConsole>(c.tracker ? v.tracker : nullptr,
                                                         c.observer ? StreamDesktopObserver(ServedDesktop) : nullptr);
    EXPECT_EQ(console->HasTrackerAndObserver(), c.tracker && c.observer);
    v.world.Script("ready 64 32\n");
    Result<std::shared_ptr<StreamAgent>> launched =
        launchStreamAgent(Context::Background(), v.world.env(), console, v.world.request());
    if (c.tracker && c.observer) {
      ASSERT_TRUE(launched.has_value()) << launched.error().Text();
      v.agent = *launched;
      EXPECT_TRUE(console->LatestServing().has_value());
      continue;
    }
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(IPCCheckOf(launched.error()), "stream-agent-launch-arguments");
    EXPECT_TRUE(v.world.Members().empty()) << "no agent process was started";
    const StreamConsoleSnapshot served = v.tracker->LatestServing().snapshot;
    EXPECT_FALSE(console->LatestServing().has_value());
    EXPECT_FALSE(console->currentServingSelectionWithin(10s, served).has_value());
    EXPECT_FALSE(console->matchesWithin(10s, served));
  }
}

TEST(AgentEndpointView, RelaysEachCallToTheAgentsPort) {
  ViewedAgent v;
  v.Start();
  ASSERT_TRUE(v.view);
  Frame other = v.binding;
  other.Generation += 1;
  const Context ctx = Context::Background();
  struct Case {
    const char* name;
    std::function<bool()> call;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"the binding of the agent", [&] { return bool(v.view->retirementBinding(v.binding)); }, true},
      {"another generation's binding", [&] { return bool(v.view->retirementBinding(other)); }, false},
      {"pixels checked for the binding", [&] { return bool(v.view->checkWorkerPixelsObservation(v.binding)); }, true},
      {"pixels checked for another binding", [&] { return bool(v.view->checkWorkerPixelsObservation(other)); }, false},
      {"the granted connection's view",
       [&] { return bool(v.view->viewConnectionWithBindingObservation(v.binding, v.granted)); }, true},
      {"the view-only standby connection is no connection's view",
       [&] { return bool(v.view->viewConnectionWithBindingObservation(v.binding, v.standby)); }, false},
      {"a connection never granted",
       [&] { return bool(v.view->viewConnectionWithBindingObservation(v.binding, v.unknown)); }, false},
      {"the granted connection's view under another binding",
       [&] { return bool(v.view->viewConnectionWithBindingObservation(other, v.granted)); }, false},
      {"input of the granted connection",
       [&] { return bool(v.view->InputConnection(ctx, v.granted, st::kAgentInputPointerMove, {10, 20, 0})); }, true},
      {"input of a connection never granted",
       [&] { return bool(v.view->InputConnection(ctx, v.unknown, st::kAgentInputPointerMove, {10, 20, 0})); }, false},
      {"no security failure", [&] { return !v.view->SecurityFailed(); }, true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.ok) << c.name;
  EXPECT_TRUE(v.agent->Check()) << "the agent accepted every record";

  // Retiring the connection ends its view; retiring the session's peers keeps the standby lease.
  ASSERT_TRUE(v.view->RetireConnection(ctx, v.granted));
  EXPECT_FALSE(v.view->viewConnectionWithBindingObservation(v.binding, v.granted));
  ASSERT_TRUE(v.view->retireSessionPeers(ctx, v.binding));
  {
    std::lock_guard lock(v.agent->mu);
    EXPECT_EQ(v.agent->leases.size(), 1u);
    EXPECT_TRUE(v.agent->leases.count(v.standby));
  }
  EXPECT_FALSE(v.view->retireSessionPeers(ctx, other));
  EXPECT_FALSE(v.agent->IsFenced());
}

// Retiring the session's peers waits for the agent's policy lock (held here as a grant would
// hold it) only as long as its caller's context and its own 3 s limit allow: whichever ends
// first refuses the retirement, which sends nothing and leaves the leases and the agent alone.
TEST(AgentEndpointView, RetiringTheSessionsPeersEndsWithItsCallersContextOrItsOwnLimit) {
  struct Case {
    const char* name;
    Duration caller_deadline;  // zero: the caller's context has none
    bool cancel;               // the caller cancels its context
    Duration advance;          // then the fake clock moves on by this much
  };
  const Case cases[] = {
      {"the caller cancels", Duration::zero(), true, Duration::zero()},
      {"the caller's 1 s deadline passes", 1s, false, 1s},
      {"the retirement's own 3 s limit, for a caller without a deadline", Duration::zero(), false, kRetireLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewedAgent v;
    v.Start();
    ASSERT_TRUE(v.view);
    const uint64_t sent = [&] {
      std::lock_guard lock(v.agent->mu);
      return v.agent->sequence;
    }();
    FakeClock clock;
    std::pair<Context, Canceler> caller = c.caller_deadline == Duration::zero()
                                              ? WithCancel(Context::Background(clock))
                                              : WithTimeout(Context::Background(clock), c.caller_deadline);
    const size_t callers_timers = clock.PendingTimers();
    v.port->LockPolicy();
    auto done = std::async(std::launch::async,
                           [&v, ctx = caller.first] { return v.view->retireSessionPeers(ctx, v.binding); });
    // The retirement is under way once it armed a timer of its own (its limit or its poll's wait).
    const bool started = clock.WaitForTimers(callers_timers + 1);
    if (c.cancel) caller.second();
    clock.Advance(c.advance);
    const bool ended = done.wait_for(10s) == std::future_status::ready;
    if (!ended) {  // lets a retirement that missed its end finish, by either end
      caller.second();
      clock.Advance(kRetireLimit);
    }
    const Status s = done.get();
    v.port->UnlockPolicy();
    EXPECT_TRUE(started);
    EXPECT_TRUE(ended) << "the retirement kept waiting for the lock";
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
    EXPECT_FALSE(v.agent->IsFenced());
    {
      std::lock_guard lock(v.agent->mu);
      EXPECT_EQ(v.agent->sequence, sent) << "nothing was sent to the agent";
      EXPECT_EQ(v.agent->leases.size(), 2u);
      EXPECT_TRUE(v.agent->leases.count(v.granted));
    }
    // Nothing is stuck: with the lock free, the same retirement goes through.
    ASSERT_TRUE(v.view->retireSessionPeers(Context::Background(), v.binding));
    std::lock_guard lock(v.agent->mu);
    EXPECT_EQ(v.agent->leases.size(), 1u);
    EXPECT_TRUE(v.agent->leases.count(v.standby));
  }
}

TEST(AgentEndpointView, SecurityFailuresAndTheFenceAreTheAgents) {
  struct Case {
    const char* name;
    std::function<void(ViewedAgent&)> act;
    bool security_failed;
    bool fenced;
  };
  const Case cases[] = {
      {"nothing happened", [](ViewedAgent&) {}, false, false},
      {"a native protocol violation", [](ViewedAgent& v) { v.port->SetNativeProtocolFailed(); }, true, false},
      {"the view fenced the agent", [](ViewedAgent& v) { v.view->Fence(); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewedAgent v;
    v.Start();
    ASSERT_TRUE(v.view);
    c.act(v);
    EXPECT_EQ(v.view->SecurityFailed(), c.security_failed);
    EXPECT_EQ(v.agent->IsFenced(), c.fenced);
    if (c.fenced) {
      EXPECT_FALSE(v.view->InputConnection(Context::Background(), v.granted, st::kAgentInputPointerMove, {1, 2, 0}));
    }
  }
}

}  // namespace
}  // namespace kiv::host::broker
