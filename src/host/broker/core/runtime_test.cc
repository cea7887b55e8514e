#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <thread>

#include "host/broker/core/broker.h"
#include "host/broker/core/fakes_testing.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::broker {

using machineservice::ConsoleIdentity;
using machineservice::Instance;

namespace {

using platform::ServiceState;

class RuntimeTest : public testing::BrokerFixture {
 protected:
  void TearDown() override {
    if (b) b->close();
  }
  void SetStatus(ServiceState state, uint32_t pid) {
    std::lock_guard lock(sys->service->mu);
    sys->service->status.state = state;
    sys->service->status.pid = pid;
  }
};

TEST(RuntimeCommandLineTest, QuotesAnImagePathWithBlanks) {
  EXPECT_EQ(RuntimeCommandLine("/opt/kiv/bin/1.0"), "/opt/kiv/bin/1.0/kiv-ruri.exe service");
  EXPECT_EQ(RuntimeCommandLine("/opt/KIV Host/bin"), "\"/opt/KIV Host/bin/kiv-ruri.exe\" service");
}

TEST_F(RuntimeTest, StartsOnlyAnExactlyConfiguredStoppedService) {
  struct Case {
    std::string name;
    std::function<void(RuntimeServiceConfig&, RuntimeServiceStatus&)> change;
    bool ok;
    int starts;
  };
  const std::vector<Case> cases = {
      {"stopped", nullptr, true, 1},
      {"running", [](RuntimeServiceConfig&, RuntimeServiceStatus& s) { s.state = ServiceState::kRunning; }, true, 0},
      {"start pending", [](RuntimeServiceConfig&, RuntimeServiceStatus& s) { s.state = ServiceState::kStartPending; },
       true, 0},
      {"stopped with a process", [](RuntimeServiceConfig&, RuntimeServiceStatus& s) { s.pid = 7; }, false, 0},
      {"stop pending", [](RuntimeServiceConfig&, RuntimeServiceStatus& s) { s.state = ServiceState::kStopPending; },
       false, 0},
      {"other binary", [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.binary_path = "/tmp/kiv-ruri.exe service"; },
       false, 0},
      {"other account", [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.account = "LocalSystem"; }, false, 0},
      {"shared process", [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.service_type = 32; }, false, 0},
      {"restricted SID", [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.sid_type = 3; }, false, 0},
      {"extra dependency",
       [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.dependencies.push_back("Tcpip"); }, false, 0},
      {"no dependency", [](RuntimeServiceConfig& c, RuntimeServiceStatus&) { c.dependencies.clear(); }, false, 0},
  };
  const RuntimeServiceConfig good = sys->service->config;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(sys->service->mu);
      sys->service->config = good;
      sys->service->status = {};
      sys->service->starts = 0;
      if (c.change) c.change(sys->service->config, sys->service->status);
    }
    Status s = b->startRuntimeService(f->package->dir, [] { return true; });
    EXPECT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
    }
    EXPECT_EQ(sys->service->Starts(), c.starts);
    EXPECT_EQ(sys->service->opened_with.back(), 21u);
  }
  // Still-wanted is asked before every step; turning false at any of them starts nothing.
  {
    std::lock_guard lock(sys->service->mu);
    sys->service->config = good;
    sys->service->status = {};
    sys->service->starts = 0;
  }
  for (int turn = 1; turn <= 4; ++turn) {
    int asked = 0;
    Status s = b->startRuntimeService(f->package->dir, [&] { return ++asked < turn; });
    EXPECT_FALSE(s) << turn;
    EXPECT_EQ(asked, turn);
    EXPECT_EQ(sys->service->Starts(), 0) << turn;
  }
}

TEST_F(RuntimeTest, StopTable) {
  struct Case {
    std::string name;
    uint32_t pid;
    ServiceState state;
    uint32_t status_pid;
    std::optional<uint32_t> stop_error;
    ServiceState after_failed_stop;
    bool ok;
    int stops;
  };
  const std::vector<Case> cases = {
      {"never attached", 0, ServiceState::kRunning, 9, std::nullopt, ServiceState::kRunning, true, 0},
      {"stopped", 9, ServiceState::kStopped, 0, std::nullopt, ServiceState::kStopped, true, 0},
      {"another process", 9, ServiceState::kRunning, 10, std::nullopt, ServiceState::kRunning, false, 0},
      {"stop pending", 9, ServiceState::kStopPending, 9, std::nullopt, ServiceState::kStopPending, true, 0},
      {"running", 9, ServiceState::kRunning, 9, std::nullopt, ServiceState::kRunning, true, 1},
      {"not active and stopped", 9, ServiceState::kRunning, 9, platform::kErrorServiceNotActive, ServiceState::kStopped,
       true, 1},
      {"cannot accept while stopping", 9, ServiceState::kRunning, 9, platform::kErrorServiceCannotAcceptCtrl,
       ServiceState::kStopPending, true, 1},
      {"not active but running", 9, ServiceState::kRunning, 9, platform::kErrorServiceNotActive,
       ServiceState::kRunning, false, 1},
      {"cannot accept while running", 9, ServiceState::kRunning, 9, platform::kErrorServiceCannotAcceptCtrl,
       ServiceState::kRunning, false, 1},
      {"access denied", 9, ServiceState::kRunning, 9, platform::kErrorAccessDenied, ServiceState::kStopped, false, 1},
      {"start pending", 9, ServiceState::kStartPending, 9, std::nullopt, ServiceState::kStartPending, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(sys->service->mu);
      sys->service->status = {c.state, c.status_pid, 0, 0};
      sys->service->stops = 0;
      sys->service->stop_error.reset();
      if (c.stop_error) sys->service->stop_error = platform::WinError("control", *c.stop_error);
      sys->service->after_failed_stop = c.after_failed_stop;
    }
    Status s = b->stopRuntimeService(c.pid);
    EXPECT_EQ(s.has_value(), c.ok);
    EXPECT_EQ(sys->service->Stops(), c.stops);
    if (c.pid != 0) {
      EXPECT_EQ(sys->service->opened_with.back(), 36u);
    }
  }
}

// Observations handed out one per call; the last one repeats.
struct ObservationScript {
  std::deque<RuntimeObservation> steps;
  int calls = 0;
  Result<RuntimeObservation> Next() {
    ++calls;
    RuntimeObservation o = steps.front();
    if (steps.size() > 1) steps.pop_front();
    return o;
  }
};

RuntimeObservation Obs(ServiceState state, uint32_t pid, bool ended, uint32_t code = 0, uint32_t service_exit = 0) {
  RuntimeObservation o;
  o.status.state = state;
  o.status.pid = pid;
  o.status.service_exit_code = service_exit;
  o.ended = ended;
  o.exit_code = code;
  return o;
}

TEST(ReapStoppedRuntimeTest, Table) {
  struct Case {
    std::string name;
    std::vector<RuntimeObservation> steps;
    int empty_after;  // job checks until empty; -1 never
    bool ok;
    bool terminated;
  };
  const uint32_t pid = 77;
  const std::vector<Case> cases = {
      {"stops then ends",
       {Obs(ServiceState::kStopPending, pid, false), Obs(ServiceState::kStopped, 0, false),
        Obs(ServiceState::kStopped, 0, true)},
       2, true, true},
      {"another instance runs", {Obs(ServiceState::kRunning, pid + 1, false)}, 0, false, false},
      {"stopped under another pid", {Obs(ServiceState::kStopped, pid + 1, true)}, 0, false, false},
      {"non-zero exit", {Obs(ServiceState::kStopPending, pid, true, 71)}, 0, false, false},
      {"service-specific exit", {Obs(ServiceState::kStopped, 0, true, 0, 5)}, 0, false, false},
      {"never stops", {Obs(ServiceState::kRunning, pid, false)}, 0, false, false},
      {"job never empties", {Obs(ServiceState::kStopped, 0, true)}, -1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    ObservationScript script{std::deque<RuntimeObservation>(c.steps.begin(), c.steps.end())};
    bool terminated = false;
    int checks = 0;
    std::optional<Status> result;
    std::atomic<bool> finished{false};
    auto [deadline, cancel] = WithTimeout(Context::Background(clock), std::chrono::seconds(3));
    std::jthread reaper([&, &deadline = deadline] {
      result = reapStoppedRuntime(
          pid, deadline, [&] { return script.Next(); },
          [&] {
            terminated = true;
            return Status(Ok());
          },
          [&]() -> Result<bool> { return c.empty_after >= 0 && ++checks > c.empty_after; });
      finished = true;
    });
    for (int i = 0; i < 400 && !finished; ++i) {
      if (clock.WaitForTimers(2, std::chrono::milliseconds(200))) clock.Advance(std::chrono::milliseconds(10));
    }
    reaper.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->has_value(), c.ok);
    EXPECT_EQ(terminated, c.terminated);
  }
}

TEST_F(RuntimeTest, ReapWithoutAnAttachedRuntimeSucceedsAndWithoutAJobIsRefused) {
  Context ctx = Context::Background(f->clock);
  EXPECT_TRUE(b->reapRuntime(ctx));
  EXPECT_TRUE(sys->service->opened_with.empty());
  {
    std::lock_guard lock(b->mu);
    b->runtime.Instance = {5, 6};
    b->runtimeHandle = process;
  }
  EXPECT_FALSE(b->reapRuntime(ctx));
}

TEST_F(RuntimeTest, PrepareStartsTheServiceWhenOffAndProvesAnAttachedRuntime) {
  ASSERT_TRUE(b->initialize());
  RecoveryStep first = b->prepareRuntime();
  EXPECT_TRUE(first.pending);
  for (int i = 0; i < 6000 && sys->service->Starts() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(sys->service->Starts(), 1);

  // The attached runtime proves to be another instance than the one recorded: refused.
  Attach(Instance{4242, 99});
  sys->proved_start = 98;
  RecoveryStep other = b->prepareRuntime();
  EXPECT_FALSE(other.pending);
  EXPECT_FALSE(other.err);
  sys->proved_start = 99;
  RecoveryStep proved = b->prepareRuntime();
  EXPECT_FALSE(proved.pending);
  EXPECT_TRUE(proved.err);
  // An attached runtime that ended is left to the loop to detach.
  process->End(0, f->clock.Now());
  EXPECT_TRUE(b->prepareRuntime().pending);
}

TEST_F(RuntimeTest, PrepareIsRefusedWhileServing) {
  ASSERT_TRUE(b->initialize());
  const ConsoleIdentity owner{f->policy.OwnerSID, "S-1-5-5-0-77", 1, 77};
  machineservice::ConsoleFacts facts;
  facts.Identity = owner;
  facts.Usable = true;
  facts.Certain = true;
  b->authority->ReconcileObserved(std::nullopt, facts);
  ASSERT_TRUE(b->authority->Attach(Instance{4242, 99}));
  ASSERT_TRUE(b->authority->Start(Context::Background(f->clock), authority::kModeNativeRDP, false, owner));
  ASSERT_TRUE(b->authority->GetSnapshot().Serving);
  RecoveryStep step = b->prepareRuntime();
  EXPECT_FALSE(step.pending);
  ASSERT_FALSE(step.err);
  EXPECT_TRUE(Is(step.err.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_EQ(sys->service->Starts(), 0);
}

}  // namespace
}  // namespace kiv::host::broker
