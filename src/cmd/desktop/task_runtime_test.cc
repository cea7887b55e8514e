// The check of an answer to a task prompt as the desktop assembly wires it: a real task runtime
// whose run stops at a safety prompt answers through RespondTask, which asks the environment made
// by NewDesktopTaskEnvironment; that environment reads the run back from the Runtime's task runtime
// and answers with the presentation's check. The run's port and its viewer are the test's (the
// desktop has no VNC viewer presentation yet); the model is the fixture over HTTPS.
#include "cmd/desktop/task_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync/signal.h"
#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/png_testing.h"
#include "clients/aitasks/runtime_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/identity/permits_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace at = clients::aitasks;
namespace aiv3 = clients::contract::desktopconnectaiv3;
using clients::identity::permits_testing::FakeCoordinator;
using clients::identity::permits_testing::kObject;

constexpr char kTaskID[] = "1b7c2d4e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
constexpr char kSession[] = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";

// The session's viewer as the user sees it: visible or not.
struct Viewer final : at::taskPresentationOwner {
  std::atomic<bool> shown{true};
  bool current() override { return true; }
  void regrant() override {}
  std::shared_ptr<clients::focus::AutomationReservation> reserve() override { return nullptr; }
  bool visible() override { return shown.load(); }
};

// The run's automation port over grey frames, with its prompt side: current while the run's own
// check holds and the test has not revoked it.
class Port final : public at::taskAutomationPort, public at::TaskPromptAutomation {
 public:
  explicit Port(std::function<bool()> run_current) : run_current_(std::move(run_current)) {}
  Result<at::Frame> Screenshot(const Context&, uint64_t after) override {
    return at::testing::GreyFrame(after);
  }
  Status Chord(const Context&, const std::vector<at::model::Key>&, at::Generation) override { return Ok(); }
  Status DoubleClick(const Context&, int32_t, int32_t, at::Generation) override { return Ok(); }
  Status Drag(const Context&, const std::vector<at::model::Point>&, at::Generation) override { return Ok(); }
  Status Fence(const Context&) override { return Ok(); }
  Status Move(const Context&, int32_t, int32_t, at::Generation) override { return Ok(); }
  Status Pointer(const Context&, int32_t, int32_t, const std::string&, bool, at::Generation) override {
    ++presses;
    return Ok();
  }
  Status Release(const Context&) override { return Ok(); }
  void Revoke() override {}
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, at::Generation) override { return Ok(); }
  Status Text(const Context&, const std::string&, at::Generation) override { return Ok(); }
  Status pause(const Context&) override {
    covered = true;
    return Ok();
  }
  Status resume(const Context&) override {
    covered = false;
    return Ok();
  }
  void drain() override {}
  bool protectedNow() override { return covered.load(); }
  std::shared_ptr<at::TaskPromptAutomation> promptAutomation() override { return self.lock(); }

  bool current() override { return !revoked.load() && run_current_ && run_current_(); }
  bool protectionHeld() override { return covered.load(); }
  void SetProtectionHeld(bool held) override { covered = held; }

  std::weak_ptr<Port> self;
  std::atomic<bool> covered{false}, revoked{false};
  std::atomic<int> presses{0};

 private:
  const std::function<bool()> run_current_;
};

// The environment the task runtime is given: the desktop's own for the answer check, the task
// runtime's slot on the Runtime and the target's visibility; the document, the owned target and
// its input reservation are the test's.
class Desk final : public at::TaskEnvironment {
 public:
  Desk(std::shared_ptr<at::TaskEnvironment> product, std::shared_ptr<clients::desktopstate::Document> document)
      : product_(std::move(product)), document_(std::move(document)) {}
  std::vector<std::string> AutomationProtocols() override { return {"vnc"}; }
  Status EnableUUIDSessionIDs() override { return Ok(); }
  Result<std::shared_ptr<clients::desktopstate::Document>> document(const at::NativeRef&) override { return document_; }
  bool nativeCurrent(const at::NativeRef&) override { return true; }
  bool VaultOpen() override { return true; }
  Result<at::ownedTarget> OwnedAutomationTarget(const std::shared_ptr<clients::desktopstate::Document>& d,
                                                const std::string& session, uint64_t generation) override {
    if (session != kSession || generation != 1) return Fail(clients::desktopstate::ErrDocumentAuthorityRevoked());
    at::ownedTarget t;
    t.presentation = viewer;
    t.provider = "vnc";
    t.document = d;
    t.session = session;
    t.generation = generation;
    t.retirement.Done = std::make_shared<sync::Signal>();
    t.retirement.Terminate = [done = t.retirement.Done] {
      done->Fire();
      return Ok();
    };
    return t;
  }
  std::shared_ptr<clients::focus::AutomationReservation> reserveTaskInput(const at::ownedTarget& t) override {
    clients::focus::InputOwner scope;
    scope.Document = t.document->ID;
    scope.DocumentEpoch = t.document->Epoch;
    scope.Session = t.session;
    scope.Generation = t.generation;
    scope.Visible = [] { return true; };
    scope.InputTerminal = t.retirement.Done;
    return focus.ReserveAutomationOwned(scope);
  }
  Status BindTaskStart(const Context&, const std::string&, std::function<void()>, std::function<at::Event()>) override {
    return Ok();
  }
  bool taskResponseSurfaceCurrent(const std::string& run_id, const aiv3::TaskRequest& request) override {
    ++checks;
    return product_->taskResponseSurfaceCurrent(run_id, request);
  }
  void InstallTaskRuntime(const std::shared_ptr<clients::desktopstate::TaskRuntime>& tasks) override {
    product_->InstallTaskRuntime(tasks);
  }
  void clearTaskRuntime(const clients::desktopstate::TaskRuntime* tasks) override { product_->clearTaskRuntime(tasks); }
  bool automationTargetCurrentDiagnostic(const Context*, const at::ownedTarget&) override { return true; }
  bool automationTargetVisibleDiagnostic(const Context* ctx, const at::ownedTarget& t) override {
    return product_->automationTargetVisibleDiagnostic(ctx, t);
  }
  clients::focus::FocusArbiter* arbiter() override { return &focus; }

  std::shared_ptr<Viewer> viewer = std::make_shared<Viewer>();
  std::atomic<int> checks{0};  // answer checks the task runtime asked for
  clients::focus::FocusArbiter focus;

 private:
  const std::shared_ptr<at::TaskEnvironment> product_;
  const std::shared_ptr<clients::desktopstate::Document> document_;
};

// The model: one click behind a safety check, then a closing message the judge confirms.
at::testing::ModelFixture::Script Model(std::atomic<int>& computes) {
  return [&computes](const at::testing::RecordedRequest& r) {
    if (r.head.find("/aivision/responses-mini") != std::string::npos) {
      return at::testing::JSONReply(R"({"id":"j","status":"completed","output":[{"type":"output_text",)"
                                    R"("text":"{\"verdict\":\"complete\",\"reason\":\"ok\"}"}]})");
    }
    const std::string id = std::to_string(++computes);
    if (id != "1") {
      return at::testing::JSONReply(R"({"id":"resp_)" + id + R"(","status":"completed","output":[{"type":"message",)"
                                    R"("role":"assistant","content":[{"type":"output_text","text":"Clicked."}]}]})");
    }
    return at::testing::JSONReply(
        R"({"id":"resp_1","status":"completed","output":[{"type":"computer_call","call_id":"call_1",)"
        R"("pending_safety_checks":[{"id":"sc_1","code":"confirm","message":"Clicking in a window"}],)"
        R"("actions":[{"type":"click","x":10,"y":20,"button":"left"}]}]})");
  };
}

class DesktopTaskAnswers : public ::testing::Test {
 protected:
  DesktopTaskAnswers() {
    signin_->SignIn(kObject, std::chrono::hours(1));
    router_->store->tasks = {2, {clients::accountgraph::AITask{kTaskID, 2, "Click", "click it", "linux", false}}};
    fixture_.SetScript(Model(computes_));
    product_ = NewDesktopTaskEnvironment(runtime_, [] { return static_cast<clients::desktop::DomainHost*>(nullptr); });
    desk_ = std::make_shared<Desk>(product_, document_);
    at::TaskRuntimePorts ports;
    ports.transport = fixture_.Transport();
    ports.open = [this](const Context&, const std::shared_ptr<at::taskExecution>&, std::shared_ptr<const at::RunEffect>,
                        std::function<bool()> current, const at::ownedTarget&,
                        const aiv3::TaskRequest&) -> Result<std::shared_ptr<at::taskAutomationPort>> {
      auto port = std::make_shared<Port>(std::move(current));
      port->self = port;
      std::lock_guard hold(mu_);
      ports_.push_back(port);
      return std::shared_ptr<at::taskAutomationPort>(port);
    };
    ports.sleep = [](const Context& c, Duration) { return c.Check(); };
    auto made = at::TaskRuntime::NewTaskRuntime(std::make_shared<at::testing::SignIn>(signin_), desk_,
                                                fixture_.Origin(), clock_, std::move(ports), slot_);
    EXPECT_TRUE(made) << made.error().Text();
    if (made) tasks_ = *made;
    EXPECT_TRUE(tasks_ && tasks_->Bind([this](const at::NativeRef&, const at::TaskPublication& p) {
      std::lock_guard hold(mu_);
      published_.push_back(p.Data);
      cv_.notify_all();
      return Ok();
    }));
    auto permit = product_task_local_->PrepareTaskLocal(ctx_);
    EXPECT_TRUE(permit);
    if (permit) permit_ = *permit;
  }
  ~DesktopTaskAnswers() override {
    if (tasks_) tasks_->Close();
    runtime_.Close();
  }

  // Starts a run and waits (real time, bounded) for its safety prompt; the run id.
  std::string RunToPrompt() {
    aiv3::TaskRequest r;
    r.TaskID = kTaskID;
    r.TaskRevision = 2;
    r.SessionID = kSession;
    r.ConnectionGeneration = 1;
    auto reply = tasks_->ExecuteTask(ctx_, native_, permit_, r);
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply) return "";
    const std::string run = *reply->Find("runId")->if_string();
    EXPECT_TRUE(WaitFor(run, "\"kind\":\"safety\""));
    return run;
  }
  bool WaitFor(const std::string& run, const std::string& text) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const std::string& p : published_) {
        if (p.find(run) != std::string::npos && p.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  aiv3::TaskRequest Answer(const std::string& run, const std::string& decision) {
    std::optional<at::Event> prompted = tasks_->TaskRun(native_);
    aiv3::TaskRequest a;
    a.RunID = run;
    a.Decision = decision;
    if (prompted && prompted->Prompt) {
      a.PromptID = prompted->Prompt->ID;
      a.AckToken = prompted->Prompt->Token;
    } else {
      ADD_FAILURE() << "no prompt pending";
    }
    return a;
  }
  std::shared_ptr<Port> LastPort() {
    std::lock_guard hold(mu_);
    return ports_.empty() ? nullptr : ports_.back();
  }

  FakeClock clock_;
  Context ctx_ = Context::Background();
  at::ForegroundSlot slot_;
  clients::desktopstate::Runtime runtime_{clients::currentstate::NewFrontier(), clients::currentstate::NewFrontier()};
  std::shared_ptr<FakeCoordinator> signin_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<at::testing::Router> router_ = std::make_shared<at::testing::Router>();
  std::shared_ptr<at::TaskLocalProduct> product_task_local_ = std::make_shared<at::TaskLocalProduct>(
      std::make_shared<at::testing::Authorizer>(signin_), router_, clock_, slot_);
  at::NativeRef native_ = std::make_shared<int>(1);
  std::shared_ptr<clients::desktopstate::Document> document_ = clients::desktopstate::NewDocument("doc-1", 1, nullptr);
  std::atomic<int> computes_{0};  // before the fixture, whose script counts into it
  at::testing::ModelFixture fixture_;
  std::shared_ptr<at::TaskEnvironment> product_;
  std::shared_ptr<Desk> desk_;
  std::shared_ptr<at::TaskRuntime> tasks_;
  std::shared_ptr<at::TaskLocalPermit> permit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> published_;
  std::vector<std::shared_ptr<Port>> ports_;
};

// An approval passes only while the run's automation is current and its viewer visible: a revoked
// automation or a hidden viewer is refused with "task execution unavailable" and the prompt stays;
// once both hold the approval is taken and the run carries on to its end. A run that is no longer
// the current one is not current for the check either.
TEST_F(DesktopTaskAnswers, AnApprovalIsTakenOnlyWhileTheRunsSurfaceIsCurrent) {
  ASSERT_TRUE(tasks_);
  const std::string run = RunToPrompt();
  ASSERT_FALSE(run.empty());
  std::shared_ptr<Port> port = LastPort();
  ASSERT_TRUE(port);
  const aiv3::TaskRequest approve = Answer(run, "approve");
  ASSERT_FALSE(approve.PromptID.empty());

  struct Case {
    const char* name;
    bool revoked, shown;
  };
  for (const Case& c : {Case{"the automation revoked", true, true}, Case{"the viewer hidden", false, false},
                        Case{"both", true, false}}) {
    SCOPED_TRACE(c.name);
    port->revoked = c.revoked;
    desk_->viewer->shown = c.shown;
    const int asked = desk_->checks.load();
    Result<json::Value> refused = tasks_->RespondTask(ctx_, native_, approve);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Is(refused.error(), at::ErrExecutionUnavailable())) << refused.error().Text();
    EXPECT_EQ(desk_->checks.load(), asked + 1) << "the task runtime asked the desktop's check";
    std::optional<at::Event> still = tasks_->TaskRun(native_);
    ASSERT_TRUE(still && still->Prompt);
    EXPECT_EQ(still->State, "awaitingUser");
    EXPECT_EQ(still->Prompt->ID, approve.PromptID) << "the prompt stays pending";
  }
  EXPECT_EQ(port->presses.load(), 0) << "the click behind the safety check did not run";

  port->revoked = false;
  desk_->viewer->shown = true;
  Result<json::Value> accepted = tasks_->RespondTask(ctx_, native_, approve);
  ASSERT_TRUE(accepted) << accepted.error().Text();
  ASSERT_TRUE(WaitFor(run, "\"slotReleased\":true"));
  std::optional<at::Event> ended = tasks_->TaskRunFor(native_, run);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->State, "done") << ended->Reason;
  EXPECT_GT(port->presses.load(), 0) << "the approved click ran";

  // The ended run's surface is not current, nor is a run the task runtime does not have.
  EXPECT_FALSE(product_->taskResponseSurfaceCurrent(run, approve));
  EXPECT_FALSE(product_->taskResponseSurfaceCurrent("0b6f5c1e-8d2a-4c3b-9e4f-1a2b3c4d5e6f", approve));
}

// A rejection does not consult the check: it is taken with the viewer hidden and the automation
// revoked, and ends the run.
TEST_F(DesktopTaskAnswers, ARejectionIsNeverRefusedByTheCheck) {
  ASSERT_TRUE(tasks_);
  const std::string run = RunToPrompt();
  ASSERT_FALSE(run.empty());
  std::shared_ptr<Port> port = LastPort();
  ASSERT_TRUE(port);
  const aiv3::TaskRequest reject = Answer(run, "reject");
  port->revoked = true;
  desk_->viewer->shown = false;
  const int asked = desk_->checks.load();
  Result<json::Value> taken = tasks_->RespondTask(ctx_, native_, reject);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_EQ(desk_->checks.load(), asked);
  ASSERT_TRUE(WaitFor(run, "\"slotReleased\":true"));
  EXPECT_EQ(port->presses.load(), 0);
}

}  // namespace
}  // namespace kiv::cmd::desktop
