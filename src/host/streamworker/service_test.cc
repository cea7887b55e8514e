#include "host/streamworker/service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

using platform::ServiceState;
using State = WorkerServiceState;
using Event = WorkerServiceEvent;
using namespace std::chrono_literals;

constexpr Event kAllEvents[] = {Event::kStagesPassed,   Event::kStageFailed,    Event::kStop,
                                Event::kShutdown,       Event::kInterrogate,    Event::kOtherControl,
                                Event::kControlsClosed, Event::kRuntimeRetired, Event::kRuntimeFailed,
                                Event::kStopWaitOver};

// ---- The transition function ------------------------------------------------------------------

TEST(WorkerServiceTransition, Table) {
  struct Case {
    State from;
    Event event;
    State next;
    std::optional<ServiceState> report;
    bool cancel;
    bool event606;
    std::optional<uint32_t> exit;
  };
  const Case cases[] = {
      {State::kStartPending, Event::kStagesPassed, State::kRunning, ServiceState::kRunning, false, false, {}},
      {State::kStartPending, Event::kStageFailed, State::kStopped, {}, false, true, 2},
      {State::kStartPending, Event::kStop, State::kStartPending, {}, false, false, {}},
      {State::kStartPending, Event::kRuntimeRetired, State::kStartPending, {}, false, false, {}},
      {State::kRunning, Event::kStop, State::kStopPending, ServiceState::kStopPending, true, false, {}},
      {State::kRunning, Event::kShutdown, State::kStopPending, ServiceState::kStopPending, true, false, {}},
      {State::kRunning, Event::kInterrogate, State::kRunning, ServiceState::kRunning, false, false, {}},
      {State::kRunning, Event::kOtherControl, State::kRunning, {}, false, false, {}},
      {State::kRunning, Event::kControlsClosed, State::kStopped, {}, false, false, 2},
      {State::kRunning, Event::kRuntimeRetired, State::kStopped, {}, false, false, 0},
      {State::kRunning, Event::kRuntimeFailed, State::kStopped, {}, false, true, 2},
      {State::kRunning, Event::kStopWaitOver, State::kRunning, {}, false, false, {}},
      {State::kStopPending, Event::kRuntimeRetired, State::kStopped, {}, false, false, 0},
      {State::kStopPending, Event::kRuntimeFailed, State::kStopped, {}, false, false, 0},
      {State::kStopPending, Event::kStopWaitOver, State::kStopped, {}, false, false, 0},
      {State::kStopPending, Event::kInterrogate, State::kStopPending, {}, false, false, {}},
      {State::kStopPending, Event::kStop, State::kStopPending, {}, false, false, {}},
  };
  for (const Case& c : cases) {
    const WorkerServiceStep step = WorkerServiceTransition(c.from, c.event);
    SCOPED_TRACE(testing::Message() << int(c.from) << " on " << int(c.event));
    EXPECT_EQ(step.next, c.next);
    EXPECT_EQ(step.report.has_value(), c.report.has_value());
    if (step.report && c.report) {
      EXPECT_EQ(step.report->state, *c.report);
    }
    EXPECT_EQ(step.cancel_runtime, c.cancel);
    EXPECT_EQ(step.write_event, c.event606);
    EXPECT_EQ(step.exit_code, c.exit);
  }
  for (Event e : kAllEvents) {
    const WorkerServiceStep step = WorkerServiceTransition(State::kStopped, e);
    EXPECT_EQ(step.next, State::kStopped);
    EXPECT_FALSE(step.report || step.cancel_runtime || step.write_event || step.exit_code);
  }
}

TEST(WorkerServiceTransition, ReportsCarryTheirFields) {
  const auto start = WorkerStartPendingReport();
  EXPECT_EQ(start.state, ServiceState::kStartPending);
  EXPECT_EQ(start.controls_accepted, 0u);
  EXPECT_EQ(start.check_point, 1u);
  EXPECT_EQ(start.wait_hint_ms, 30'000u);
  const auto running = WorkerRunningReport();
  EXPECT_EQ(running.state, ServiceState::kRunning);
  EXPECT_EQ(running.controls_accepted, platform::kAcceptStop | platform::kAcceptShutdown);
  EXPECT_EQ(running.check_point, 0u);
  EXPECT_EQ(running.wait_hint_ms, 0u);
  const auto stopping = WorkerStopPendingReport();
  EXPECT_EQ(stopping.state, ServiceState::kStopPending);
  EXPECT_EQ(stopping.controls_accepted, 0u);
  EXPECT_EQ(stopping.check_point, 1u);
  EXPECT_EQ(stopping.wait_hint_ms, 3'000u);
}

// Random event sequences against the rules every run must keep: the exit code is given once,
// on entering kStopped; an orderly exit comes only from the session's end while running or
// from anything after a stop; event 606 only goes with exit 2; running is reported only on
// entering it or on interrogate; the runtime is cancelled only by a stop or shutdown.
TEST(WorkerServiceTransition, SeededRandomSequencesKeepTheRules) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 rng(seed);
    State state = State::kStartPending;
    int exits = 0;
    bool stop_asked = false;
    for (int i = 0; i < 40; ++i) {
      const Event e = kAllEvents[rng() % std::size(kAllEvents)];
      const State before = state;
      const WorkerServiceStep step = WorkerServiceTransition(state, e);
      state = step.next;
      SCOPED_TRACE(testing::Message() << "seed " << seed << " step " << i);
      if (step.exit_code) {
        ++exits;
        EXPECT_EQ(state, State::kStopped);
        EXPECT_NE(before, State::kStopped);
        if (*step.exit_code == kWorkerExitOrderly) {
          EXPECT_TRUE(before == State::kStopPending || (before == State::kRunning && e == Event::kRuntimeRetired));
          EXPECT_FALSE(step.write_event);
        } else {
          EXPECT_EQ(*step.exit_code, kWorkerExitFailure);
          EXPECT_FALSE(stop_asked);
        }
      } else {
        EXPECT_EQ(state == State::kStopped, before == State::kStopped);
      }
      if (step.write_event) {
        EXPECT_EQ(step.exit_code, std::optional<uint32_t>(kWorkerExitFailure));
      }
      if (step.report && step.report->state == ServiceState::kRunning) {
        EXPECT_TRUE(before == State::kStartPending || e == Event::kInterrogate);
      }
      if (step.cancel_runtime) {
        EXPECT_TRUE(e == Event::kStop || e == Event::kShutdown);
        EXPECT_EQ(before, State::kRunning);
        stop_asked = true;
      }
      if (state == State::kStopPending) {
        EXPECT_TRUE(stop_asked);
      }
    }
    EXPECT_LE(exits, 1);
  }
}

// ---- The handler ------------------------------------------------------------------------------

class FakePackage final : public StreamWorkerPackage {
 public:
  const std::string& Directory() const override { return dir_; }

 private:
  std::string dir_ = "/opt/kiv/package";
};

// Stages whose outcomes a test sets; the runtime runs `runtime` (by default until ctx ends).
class FakeStages final : public StreamWorkerStages {
 public:
  std::optional<Error> dll, token, objects, package;
  std::function<Status(const Context&, int attempt)> runtime = [](const Context& ctx, int) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    return ctx.Wait(lock, cv, [] { return false; });
  };
  std::atomic<int> attempts{0};
  std::mutex mu;
  std::vector<Error> failures;
  std::vector<std::string> calls;

  Status SafeDLLSearch() override { return Step("dll", dll); }
  Status VerifyStreamWorkerServiceToken() override { return Step("token", token); }
  Status ProtectStreamWorkerObjects() override { return Step("objects", objects); }
  Result<std::shared_ptr<StreamWorkerPackage>> OpenStreamWorkerPackage() override {
    if (Status s = Step("package", package); !s) return Fail(s.error());
    return std::shared_ptr<StreamWorkerPackage>(std::make_shared<FakePackage>());
  }
  Status RunWorkerRuntime(const Context& ctx, StreamWorkerPackage&) override { return runtime(ctx, ++attempts); }
  void ReportFailure(const Error& failure) override {
    std::lock_guard lock(mu);
    failures.push_back(failure);
  }

 private:
  Status Step(const char* name, const std::optional<Error>& err) {
    std::lock_guard lock(mu);
    calls.push_back(name);
    if (err) return Fail(*err);
    return Ok();
  }
};

class Sink final : public WorkerStatusSink {
 public:
  void Report(const platform::ServiceStatusReport& report) override {
    std::lock_guard lock(mu_);
    states_.push_back(report.state);
    cv_.notify_all();
  }
  std::vector<ServiceState> states() {
    std::lock_guard lock(mu_);
    return states_;
  }
  // Waits (real time, bounded) until n reports have come.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return states_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ServiceState> states_;
};

struct HandlerRun {
  FakeClock clock;
  std::shared_ptr<FakeStages> stages = std::make_shared<FakeStages>();
  sync::BoundedQueue<platform::ServiceControlRequest> controls{1};
  Sink sink;
  std::atomic<int64_t> exit{-1};  // -1 while the handler runs
  std::thread handler;

  // A runtime task the handler left behind holds the stages and a context on this clock: it
  // ends before the clock goes.
  ~HandlerRun() {
    for (int i = 0; i < 2000 && stages.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  }

  void Start(std::vector<std::string> args = {"KIVHostStreamWorker"}) {
    handler = std::thread([this, args] { exit = RunStreamWorkerHandler(args, controls, sink, stages, clock); });
  }
  uint32_t Finish() {
    handler.join();
    return static_cast<uint32_t>(exit.load());
  }
  void Control(uint32_t code) { ASSERT_TRUE(controls.Send(Context::Background(), {code, 0, 0})); }
};

TEST(StreamWorkerHandler, EachFailingStageWritesItsCheckAndExits2) {
  struct Case {
    const char* check;
    std::vector<std::string> args;
    std::optional<Error> FakeStages::* stage;  // null for the arguments stage
    std::vector<std::string> calls;            // the stages run, in order
  };
  const std::vector<std::string> one = {"KIVHostStreamWorker"};
  const Case cases[] = {
      {"worker-arguments", {"KIVHostStreamWorker", "extra"}, nullptr, {}},
      {"worker-arguments", {}, nullptr, {}},
      {"worker-dll-search", one, &FakeStages::dll, {"dll"}},
      {"worker-token", one, &FakeStages::token, {"dll", "token"}},
      {"worker-objects", one, &FakeStages::objects, {"dll", "token", "objects"}},
      {"worker-package", one, &FakeStages::package, {"dll", "token", "objects", "package"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.check);
    HandlerRun run;
    if (c.stage) (*run.stages).*(c.stage) = platform::WinError("stage", platform::kErrorAccessDenied);
    run.Start(c.args);
    EXPECT_EQ(run.Finish(), kWorkerExitFailure);
    EXPECT_EQ(run.sink.states(), std::vector<ServiceState>{ServiceState::kStartPending});
    EXPECT_EQ(run.stages->calls, c.calls);
    EXPECT_EQ(run.stages->attempts.load(), 0);
    ASSERT_EQ(run.stages->failures.size(), 1u);
    const Error& failure = run.stages->failures[0];
    EXPECT_EQ(machineservice::IPCCheckOf(failure), c.check);
    const std::string diag = machineservice::IPCDiagnostic(failure);
    EXPECT_NE(diag.find(std::string("ipc_check=") + c.check), std::string::npos) << diag;
    if (c.stage) {
      EXPECT_NE(diag.find("ipc_os=5"), std::string::npos) << diag;
    }
    if (!c.stage) {
      EXPECT_TRUE(Is(failure, machineservice::ErrAuthorityRefused()));
    }
  }
}

TEST(StreamWorkerHandler, OrderlySessionEndStopsWithZeroAndNoEvent) {
  HandlerRun run;
  run.stages->runtime = [](const Context&, int) -> Status {
    return Fail(Error::Wrap("serving: ", authority::ErrStreamSessionRetired(), ""));
  };
  run.Start();
  EXPECT_EQ(run.Finish(), kWorkerExitOrderly);
  EXPECT_EQ(run.sink.states(), (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning}));
  EXPECT_TRUE(run.stages->failures.empty());
}

TEST(StreamWorkerHandler, RuntimeFailureAndNoErrorAreWorkerRuntimeFailures) {
  const std::optional<Error> outcomes[] = {platform::WinError("pipe read", platform::kErrorBrokenPipe), std::nullopt};
  for (const std::optional<Error>& outcome : outcomes) {
    HandlerRun run;
    run.stages->runtime = [outcome](const Context&, int) -> Status {
      if (outcome) return Fail(*outcome);
      return Ok();
    };
    run.Start();
    EXPECT_EQ(run.Finish(), kWorkerExitFailure);
    ASSERT_EQ(run.stages->failures.size(), 1u);
    EXPECT_EQ(machineservice::IPCCheckOf(run.stages->failures[0]), "worker-runtime");
    if (outcome) {
      EXPECT_NE(machineservice::IPCDiagnostic(run.stages->failures[0]).find("ipc_os=109"), std::string::npos);
    }
  }
}

TEST(StreamWorkerHandler, InterrogateReportsRunningAgainThenStopEndsWithZero) {
  HandlerRun run;
  run.Start();
  ASSERT_TRUE(run.sink.WaitFor(2));
  run.Control(platform::kServiceControlInterrogate);
  ASSERT_TRUE(run.sink.WaitFor(3));
  run.Control(128);  // a control the worker does not take: nothing happens
  run.Control(platform::kServiceControlStop);
  EXPECT_EQ(run.Finish(), kWorkerExitOrderly);
  EXPECT_EQ(run.sink.states(), (std::vector<ServiceState>{ServiceState::kStartPending, ServiceState::kRunning,
                                                           ServiceState::kRunning, ServiceState::kStopPending}));
  EXPECT_TRUE(run.stages->failures.empty());
  EXPECT_EQ(run.stages->attempts.load(), 1);
}

// A runtime that ignores the stop is waited for 3 s of the clock, then abandoned: exit 0.
TEST(StreamWorkerHandler, StopAbandonsARuntimeThatDoesNotEndWithinThreeSeconds) {
  HandlerRun run;
  auto release = std::make_shared<std::atomic<bool>>(false);
  run.stages->runtime = [release](const Context&, int) -> Status {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    return Fail(machineservice::ErrAuthorityRefused());
  };
  run.Start();
  ASSERT_TRUE(run.sink.WaitFor(2));
  const size_t before = run.clock.PendingTimers();
  run.Control(platform::kServiceControlShutdown);
  ASSERT_TRUE(run.clock.WaitForTimers(before + 1));
  run.clock.Advance(2999ms);
  EXPECT_EQ(run.exit.load(), -1);
  run.clock.Advance(1ms);
  EXPECT_EQ(run.Finish(), kWorkerExitOrderly);
  EXPECT_TRUE(run.stages->failures.empty());
  // The abandoned task still holds the stages (and its context on this test's clock); let it
  // end before the clock goes.
  EXPECT_GT(run.stages.use_count(), 1);
  release->store(true);
  for (int i = 0; i < 2000 && run.stages.use_count() > 1; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(run.stages.use_count(), 1);
}

TEST(StreamWorkerHandler, ClosedControlQueueExits2) {
  HandlerRun run;
  run.Start();
  ASSERT_TRUE(run.sink.WaitFor(2));
  run.controls.Close();
  EXPECT_EQ(run.Finish(), kWorkerExitFailure);
  EXPECT_TRUE(run.stages->failures.empty());
}

// A missing worker pipe is retried every 100 ms of the clock without an event; an error 2 that
// is not the pipe's first connect ends the runtime with event 606.
TEST(StreamWorkerHandler, MissingWorkerPipeIsRetriedEvery100msWithoutEvent) {
  HandlerRun run;
  run.stages->runtime = [](const Context&, int attempt) -> Status {
    const Error not_found = platform::WinError("connect worker pipe", platform::kErrorFileNotFound);
    if (attempt <= 3) return Fail(WorkerPipeMissing(not_found));
    return Fail(platform::WinError("open generation folder", platform::kErrorFileNotFound));
  };
  run.Start();
  ASSERT_TRUE(run.sink.WaitFor(2));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    ASSERT_TRUE(run.clock.WaitForTimers(1));
    EXPECT_EQ(run.stages->attempts.load(), attempt);
    run.clock.Advance(99ms);
    EXPECT_EQ(run.stages->attempts.load(), attempt);
    run.clock.Advance(1ms);
  }
  EXPECT_EQ(run.Finish(), kWorkerExitFailure);
  EXPECT_EQ(run.stages->attempts.load(), 4);
  ASSERT_EQ(run.stages->failures.size(), 1u);
  EXPECT_EQ(machineservice::IPCCheckOf(run.stages->failures[0]), "worker-runtime");
  EXPECT_NE(machineservice::IPCDiagnostic(run.stages->failures[0]).find("ipc_os=2"), std::string::npos);
}

// A stop while the runtime waits to retry ends the retries and the service with exit 0.
TEST(StreamWorkerHandler, StopDuringThePipeRetryEndsWithZero) {
  HandlerRun run;
  run.stages->runtime = [](const Context&, int) -> Status {
    return Fail(WorkerPipeMissing(platform::WinError("connect worker pipe", platform::kErrorFileNotFound)));
  };
  run.Start();
  ASSERT_TRUE(run.sink.WaitFor(2));
  ASSERT_TRUE(run.clock.WaitForTimers(1));
  run.Control(platform::kServiceControlStop);
  EXPECT_EQ(run.Finish(), kWorkerExitOrderly);
  EXPECT_EQ(run.stages->attempts.load(), 1);
  EXPECT_TRUE(run.stages->failures.empty());
}

TEST(StreamWorkerHandler, OnlyTheMarkedFileNotFoundIsAMissingPipe) {
  EXPECT_TRUE(IsWorkerPipeMissing(WorkerPipeMissing(platform::WinError("c", platform::kErrorFileNotFound))));
  EXPECT_FALSE(IsWorkerPipeMissing(WorkerPipeMissing(platform::WinError("c", platform::kErrorAccessDenied))));
  EXPECT_FALSE(IsWorkerPipeMissing(platform::WinError("c", platform::kErrorFileNotFound)));
  EXPECT_FALSE(IsWorkerPipeMissing(
      Error::Wrap("later: ", platform::WinError("c", platform::kErrorFileNotFound), "")));
}

}  // namespace
}  // namespace kiv::host::streamworker
