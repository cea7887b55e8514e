#include "host/streamworker/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/authority/authority.h"
#include "host/machineservice/ipcfailure.h"
#include "host/streamworker/service.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "p2p/streamhost/provider.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::streamworker {
namespace {

using namespace std::chrono_literals;
using machineservice::IPCCheckOf;
using p2p::streamcredentialv1::Code;
using p2p::streamcredentialv1::CodeError;

const std::vector<std::string> kStagesBeforeServing = {"handoff", "native-prepare", "prime", "commit",
                                                       "material", "native-start", "listener", "ready"};

// The worker's pieces, each answering what the test set, with the real retirement states.
class FakeParts final : public WorkerRuntimeParts {
 public:
  std::map<std::string, Error> failing;  // stage name -> its failure
  std::deque<Status> messages;           // the gate's answers; then the read waits for ctx
  bool security_current = true;
  std::atomic<bool> handoff_current{true};
  bool monitor_fails_closed = false;  // the monitor's first tick finds a library failure code
  std::optional<Error> join_failure;  // Stop's join, when the library is not destroyed
  workerRetirement retirement;
  std::atomic<bool> handoff_security_failed{false};
  std::atomic<bool> dead{false};
  std::atomic<bool> monitor_running{false};
  std::atomic<bool> monitor_ran{false};
  bool monitor_running_at_stop = true;

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Error> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  bool Called(const std::string& name) {
    const auto c = calls();
    return std::find(c.begin(), c.end(), name) != c.end();
  }
  // Waits (real time, bounded) until the loop reads a message with none left.
  bool WaitReading() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return reading_; });
  }

  Status WaitHandoff(const Context&) override { return Stage("handoff"); }
  Status OpenNative(const Context&) override { return Stage("native-prepare"); }
  void AbandonHandoff(Duration limit) override {
    EXPECT_EQ(limit, 3s);
    handoff_security_failed = true;
    Log("abandon-handoff");
  }
  Status Prime(const Context&) override { return Stage("prime"); }
  Status Commit(const Context&) override { return Stage("commit"); }
  Status OpenMaterial(const Context&) override { return Stage("material"); }
  Status StartMaterial() override { return Stage("native-start"); }
  Status CheckListener() override { return Stage("listener"); }
  Status Ready(const Context&) override { return Stage("ready"); }

  Status ServeConnectorMessage(const Context& ctx) override {
    std::unique_lock lock(mu_);
    calls_.push_back("message");
    if (!messages.empty()) {
      Status s = messages.front();
      messages.pop_front();
      return s;
    }
    reading_ = true;
    cv_.notify_all();
    // Like the worker pipe's read, only a fenced hand-off ends it, never the context.
    (void)ctx;
    if (!cv_.wait_for(lock, 10s, [&] { return !handoff_current; })) return Fail(Error::New("read never ended"));
    return Fail(Error::New("worker pipe closed"));
  }
  void RunMonitor(const Context& ctx) override {
    monitor_ran = true;
    monitor_running = true;
    if (monitor_fails_closed) {
      ASSERT_TRUE(WaitReading());
      FailClosed();
      monitor_running = false;
      return;
    }
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    (void)ctx.Wait(lock, cv, [] { return false; });
    monitor_running = false;
  }

  bool SecurityCurrent() override {
    return security_current && !dead && retirement.state() != RetirementState::kFailedClosed &&
           !handoff_security_failed;
  }
  bool SecurityFault() override {
    return retirement.state() == RetirementState::kFailedClosed || handoff_security_failed;
  }
  bool HandoffCurrent() override { return handoff_current; }
  bool HandoffSecurityFailed() override { return handoff_security_failed; }
  workerRetirement& Retirement() override { return retirement; }
  bool Retire(const Error&) override {
    Log("retire");
    auto pass = [] { return true; };
    return retirement.retire({pass, pass, pass, pass});
  }

  void FailClosed() override {
    retirement.Latch();
    dead = true;
    handoff_security_failed = true;
    Fence();
    Log("fail-closed");
  }
  void StopEffects() override {
    dead = true;
    Fence();
    Log("stop-effects");
  }
  Status Stop(const Context& ctx) override {
    monitor_running_at_stop = monitor_running;
    EXPECT_FALSE(ctx.Done());
    Log("stop");
    if (SecurityFault()) {
      FailClosed();
      return Fail(CodeError(Code::kCustody));
    }
    StopEffects();
    if (join_failure) return Fail(*join_failure);
    return Ok();
  }
  void CloseMaterial() override { Log("close-material"); }
  void CloseHandoff(Duration limit) override {
    EXPECT_EQ(limit, 3s);
    Log("close-handoff");
  }
  void ReportIPCFailure(const Error& err) override {
    std::lock_guard lock(mu_);
    reports_.push_back(err);
  }
  void WriteRuntimeEvent(const std::string& text) override {
    std::lock_guard lock(mu_);
    events_.push_back(text);
  }

 private:
  Status Stage(const std::string& name) {
    Log(name);
    if (auto it = failing.find(name); it != failing.end()) return Fail(it->second);
    return Ok();
  }
  void Fence() {
    std::lock_guard lock(mu_);
    handoff_current = false;
    cv_.notify_all();
  }
  void Log(const std::string& name) {
    std::lock_guard lock(mu_);
    calls_.push_back(name);
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool reading_ = false;
  std::vector<std::string> calls_;
  std::vector<std::string> events_;
  std::vector<Error> reports_;
};

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(WorkerRuntimeStages, EachFailingStageEndsWithItsCheckAndEvent) {
  struct Case {
    std::string stage;
    std::string check;
    // What runs after the failing stage.
    std::vector<std::string> after;
  };
  const std::vector<std::string> shutdown = {"stop", "stop-effects", "close-material", "close-handoff"};
  const std::vector<Case> cases = {
      {"handoff", "worker-handoff", {}},
      {"native-prepare", "worker-native-open", {"abandon-handoff"}},
      {"prime", "worker-prime", shutdown},
      {"commit", "worker-commit", shutdown},
      {"material", "worker-material", shutdown},
      {"native-start", "worker-native-start", shutdown},
      {"listener", "worker-listener", shutdown},
      {"ready", "worker-ready", shutdown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    FakeClock clock;
    FakeParts parts;
    parts.failing.emplace(c.stage, CodeError(Code::kNotReady));
    const Error result = RunWorkerStages(Context::Background(clock), parts);
    EXPECT_EQ(IPCCheckOf(result), c.check);
    const auto end = std::find(kStagesBeforeServing.begin(), kStagesBeforeServing.end(), c.stage) + 1;
    EXPECT_EQ(parts.calls(), Concat({kStagesBeforeServing.begin(), end}, c.after));
    ASSERT_EQ(parts.events().size(), 1u);
    EXPECT_EQ(parts.events()[0], "KIVHost Stream worker runtime refused: stage=" + c.stage + " ipc_check=" + c.check +
                                     " ipc_os=0");
    // A failed library open leaves the hand-off security-failed, and the result its own.
    EXPECT_FALSE(Is(result, CodeError(Code::kCustody)));
    EXPECT_TRUE(Is(result, CodeError(Code::kNotReady)));
    EXPECT_EQ(parts.handoff_security_failed.load(), c.stage == "native-prepare");
    EXPECT_FALSE(parts.monitor_ran.load());
  }
}

// A stage after the library's open that fails while custody is in doubt ends as custody, and a
// library not destroyed keeps its material and the broker's pipes held.
TEST(WorkerRuntimeStages, AStageFailureUnderACustodyDoubtKeepsMaterialAndPipes) {
  FakeClock clock;
  FakeParts parts;
  parts.failing.emplace("material", CodeError(Code::kNotReady));
  parts.handoff_security_failed = true;
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(Is(result, CodeError(Code::kCustody)));
  EXPECT_EQ(IPCCheckOf(result), "worker-material");
  EXPECT_FALSE(parts.Called("close-material"));
  EXPECT_FALSE(parts.Called("close-handoff"));
  EXPECT_EQ(parts.retirement.state(), RetirementState::kFailedClosed);
  EXPECT_EQ(parts.events().size(), 1u);
}

TEST(WorkerRuntimeStages, ALibraryNotDestroyedInTimeKeepsMaterialAndPipesAndTheResult) {
  FakeClock clock;
  FakeParts parts;
  parts.failing.emplace("listener", CodeError(Code::kNotReady));
  parts.join_failure = DeadlineExceeded();
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(Is(result, CodeError(Code::kNotReady)));
  EXPECT_EQ(IPCCheckOf(result), "worker-listener");
  EXPECT_TRUE(parts.Called("stop"));
  EXPECT_FALSE(parts.Called("close-material"));
  EXPECT_FALSE(parts.Called("close-handoff"));
}

// The broker has not made the worker pipe yet: no event, and the mark the service entry
// retries on survives the stage's check.
TEST(WorkerRuntimeStages, AMissingWorkerPipeWritesNoEvent) {
  FakeClock clock;
  FakeParts parts;
  parts.failing.emplace("handoff",
                        WorkerPipeMissing(platform::WinError("connect worker pipe", platform::kErrorFileNotFound)));
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(IsWorkerPipeMissing(result));
  EXPECT_EQ(IPCCheckOf(result), "worker-handoff");
  EXPECT_TRUE(parts.events().empty());
  // Any other error number is written.
  FakeParts denied;
  denied.failing.emplace("handoff", platform::WinError("connect worker pipe", platform::kErrorAccessDenied));
  (void)RunWorkerStages(Context::Background(clock), denied);
  ASSERT_EQ(denied.events().size(), 1u);
  EXPECT_EQ(denied.events()[0], "KIVHost Stream worker runtime refused: stage=handoff ipc_check=worker-handoff ipc_os=5");
}

TEST(WorkerRuntimeStages, AnOrderlyEndRetiresStopsTheLibraryAndClosesEverything) {
  FakeClock clock;
  FakeParts parts;
  parts.messages = {Ok(), Ok(), Fail(Error::Wrap("link: ", authority::ErrEndOfFile(), ""))};
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(Is(result, authority::ErrStreamSessionRetired()));
  EXPECT_EQ(parts.retirement.state(), RetirementState::kRetired);
  EXPECT_EQ(parts.calls(), Concat(kStagesBeforeServing, {"message", "message", "message", "retire", "stop-effects",
                                                          "stop", "stop-effects", "close-material", "close-handoff"}));
  EXPECT_TRUE(parts.monitor_ran.load());
  EXPECT_FALSE(parts.monitor_running_at_stop);
  EXPECT_TRUE(parts.events().empty());
  EXPECT_TRUE(parts.reports().empty());
}

// How the loop ends on the gate's answers.
TEST(WorkerRuntimeStages, ConnectorLoopEnds) {
  struct Case {
    std::string name;
    Status answer;
    bool handoff_current;
    bool fails_closed;
    std::string operation;  // the result's retirement operation; empty: none
    Code code;              // the result's code when it is not a retirement error
    bool reported;          // "stream-message-validation" reported
  };
  const std::vector<Case> cases = {
      {"credential denied latches the failed state", Fail(CodeError(Code::kDenied)), true, true, "", Code::kCustody, true},
      {"generation changed stops without a fault", Fail(CodeError(Code::kGenerationChanged)), true, false,
       "connector-retirement", Code::kGenerationChanged, false},
      {"not ready stops without a fault", Fail(CodeError(Code::kNotReady)), true, false, "connector-retirement",
       Code::kNotReady, false},
      {"a retirement error stops", Fail(p2p::streamhost::retirementError{"close", ID16{}, Canceled()}.AsError()), true,
       false, "connector-retirement", Code::kNotReady, false},
      {"a hand-off no longer current stops", Fail(Error::New("pipe broken")), false, true, "", Code::kCustody, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    FakeParts parts;
    parts.messages = {Ok(), c.answer};
    parts.handoff_current = c.handoff_current;
    const Error result = RunWorkerStages(Context::Background(clock), parts);
    EXPECT_EQ(parts.Called("fail-closed"), c.fails_closed);
    if (!c.operation.empty()) {
      const auto* retired = p2p::streamhost::AsRetirementError(result);
      ASSERT_NE(retired, nullptr);
      EXPECT_EQ(retired->operation, c.operation);
      EXPECT_EQ(parts.retirement.state(), RetirementState::kServing);
      EXPECT_TRUE(parts.Called("close-handoff"));
    } else {
      EXPECT_TRUE(Is(result, CodeError(c.code)));
      EXPECT_EQ(parts.retirement.state(), RetirementState::kFailedClosed);
      EXPECT_FALSE(parts.Called("close-material"));
      EXPECT_FALSE(parts.Called("close-handoff"));
    }
    ASSERT_EQ(parts.reports().size(), c.reported ? 1u : 0u);
    if (c.reported) {
      EXPECT_EQ(IPCCheckOf(parts.reports()[0]), "stream-message-validation");
    }
    ASSERT_EQ(parts.events().size(), 1u);
    EXPECT_EQ(parts.events()[0].rfind("KIVHost Stream worker runtime refused: stage=connector-message ", 0), 0u);
    EXPECT_FALSE(parts.monitor_running_at_stop);
  }
}

// The monitor fails the worker closed while the loop waits for a message: the read ends, the
// library is never destroyed and its material and the broker's pipes stay held.
TEST(WorkerRuntimeStages, AFailureTheMonitorSeesEndsServingInCustody) {
  FakeClock clock;
  FakeParts parts;
  parts.monitor_fails_closed = true;
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(Is(result, CodeError(Code::kCustody)));
  EXPECT_EQ(parts.retirement.state(), RetirementState::kFailedClosed);
  EXPECT_TRUE(parts.Called("stop"));
  EXPECT_FALSE(parts.Called("close-material"));
  EXPECT_FALSE(parts.Called("close-handoff"));
  ASSERT_EQ(parts.events().size(), 1u);
  EXPECT_EQ(parts.events()[0], "KIVHost Stream worker runtime refused: stage=connector-message ipc_check=unknown ipc_os=0");
}

TEST(WorkerRuntimeStages, AWorkerNoLongerSecurityCurrentEndsNotReady) {
  FakeClock clock;
  FakeParts parts;
  parts.security_current = false;
  const Error result = RunWorkerStages(Context::Background(clock), parts);
  EXPECT_TRUE(Is(result, CodeError(Code::kNotReady)));
  EXPECT_FALSE(parts.Called("message"));
  EXPECT_TRUE(parts.Called("close-handoff"));
  EXPECT_EQ(parts.events().size(), 1u);
}

// A service stop while serving: the effects stop at once, the read ends, the library is
// destroyed, material and hand-off closed, and no event is written.
TEST(WorkerRuntimeStages, AServiceStopWhileServingClosesEverythingWithoutEvent) {
  FakeClock clock;
  FakeParts parts;
  auto [ctx, cancel] = WithCancel(Context::Background(clock));
  std::optional<Error> result;
  std::thread runtime([&, c = ctx] { result = RunWorkerStages(c, parts); });
  ASSERT_TRUE(parts.WaitReading());
  EXPECT_FALSE(parts.Called("stop-effects"));
  cancel();
  runtime.join();
  ASSERT_TRUE(result.has_value());
  const auto* retired = p2p::streamhost::AsRetirementError(*result);
  ASSERT_NE(retired, nullptr) << result->Text();
  EXPECT_EQ(retired->operation, "connector-retirement");
  EXPECT_EQ(retired->cause.Text(), "worker pipe closed");
  EXPECT_TRUE(parts.dead.load());
  EXPECT_TRUE(parts.Called("close-material"));
  EXPECT_TRUE(parts.Called("close-handoff"));
  EXPECT_FALSE(parts.Called("fail-closed"));
  EXPECT_TRUE(parts.events().empty());
}

// ---- The stages under the service handler -----------------------------------------------------

class Package final : public StreamWorkerPackage {
 public:
  const std::string& Directory() const override { return dir_; }

 private:
  std::string dir_ = "/opt/kiv/package";
};

class StagesOnParts final : public StreamWorkerStages {
 public:
  explicit StagesOnParts(std::shared_ptr<FakeParts> parts) : parts_(std::move(parts)) {}
  std::vector<Error> failures;

  Status SafeDLLSearch() override { return Ok(); }
  Status VerifyStreamWorkerServiceToken() override { return Ok(); }
  Status ProtectStreamWorkerObjects() override { return Ok(); }
  Result<std::shared_ptr<StreamWorkerPackage>> OpenStreamWorkerPackage() override {
    return std::shared_ptr<StreamWorkerPackage>(std::make_shared<Package>());
  }
  Status RunWorkerRuntime(const Context& ctx, StreamWorkerPackage&) override {
    return Fail(RunWorkerStages(ctx, *parts_));
  }
  void ReportFailure(const Error& failure) override { failures.push_back(failure); }

 private:
  std::shared_ptr<FakeParts> parts_;
};

class NoStatus final : public WorkerStatusSink {
 public:
  void Report(const platform::ServiceStatusReport&) override {}
};

uint32_t RunHandler(const std::shared_ptr<StagesOnParts>& stages) {
  FakeClock clock;
  sync::BoundedQueue<platform::ServiceControlRequest> controls{1};
  NoStatus status;
  return RunStreamWorkerHandler({"KIVHostStreamWorker"}, controls, status, stages, clock);
}

TEST(WorkerRuntimeStages, UnderTheHandlerAnOrderlyEndExitsZeroAndAFailedStageTwo) {
  auto orderly = std::make_shared<FakeParts>();
  orderly->messages = {Ok(), Fail(authority::ErrEndOfFile())};
  auto stages = std::make_shared<StagesOnParts>(orderly);
  EXPECT_EQ(RunHandler(stages), kWorkerExitOrderly);
  EXPECT_EQ(orderly->retirement.state(), RetirementState::kRetired);
  EXPECT_TRUE(stages->failures.empty());
  EXPECT_TRUE(orderly->events().empty());

  auto failing = std::make_shared<FakeParts>();
  failing->failing.emplace("commit", Error::New("broker refused"));
  auto failed = std::make_shared<StagesOnParts>(failing);
  EXPECT_EQ(RunHandler(failed), kWorkerExitFailure);
  ASSERT_EQ(failed->failures.size(), 1u);
  EXPECT_EQ(IPCCheckOf(failed->failures[0]), "worker-commit");
  EXPECT_EQ(failing->events().size(), 1u);
}

}  // namespace
}  // namespace kiv::host::streamworker
