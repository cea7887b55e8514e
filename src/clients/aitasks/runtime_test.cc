#include "clients/aitasks/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "clients/aitasks/model_fixture_testing.h"
#include "clients/aitasks/png_testing.h"
#include "clients/aitasks/runtime_testing.h"
#include "clients/desktopstate/runtime.h"
#include "clients/focus/arbiter_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/tasks.h"

namespace kiv::clients::aitasks {
namespace {

using testing::Authorizer;
using testing::MemoryStore;
using testing::Router;
using testing::SignIn;

using accountgraph::AITask;
using accountgraph::AITaskSnapshot;
using accountgraph::HistorySnapshot;
using identity::permits_testing::FakeCoordinator;
using identity::permits_testing::kObject;
using identity::permits_testing::kTenant;

constexpr char kTaskID[] = "1b7c2d4e-1f2a-4b3c-9d4e-5f6a7b8c9d0e";
constexpr char kSession[] = "2b7c2d4e-1f2a-4b3c-ad4e-5f6a7b8c9d0e";

// ---- the desktop side --------------------------------------------------------------------------

class Environment final : public TaskEnvironment {
 public:
  std::vector<std::string> AutomationProtocols() override { return {"vnc"}; }
  Status EnableUUIDSessionIDs() override { return Ok(); }
  Result<std::shared_ptr<desktopstate::Document>> document(const NativeRef& native) override {
    std::lock_guard hold(mu);
    auto it = documents.find(native.get());
    if (it == documents.end()) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    return it->second;
  }
  bool nativeCurrent(const NativeRef&) override { return true; }
  bool VaultOpen() override { return vault_open; }
  Result<ownedTarget> OwnedAutomationTarget(const std::shared_ptr<desktopstate::Document>& d, const std::string& session,
                                            uint64_t generation) override {
    if (session != kSession || generation != 1) return Fail(desktopstate::ErrDocumentAuthorityRevoked());
    ownedTarget t;
    t.provider = "vnc";
    t.document = d;
    t.session = session;
    t.generation = generation;
    if (!no_retirement) {
      t.retirement.Done = std::make_shared<sync::Signal>();
      t.retirement.Terminate = [done = t.retirement.Done, fires = !done_never_fires] {
        if (fires) done->Fire();
        return Ok();
      };
      std::lock_guard hold(mu);
      retirements.push_back(t.retirement.Done);
    }
    return t;
  }
  std::shared_ptr<focus::AutomationReservation> reserveTaskInput(const ownedTarget& t) override {
    focus::InputOwner scope;
    scope.Document = t.document->ID;
    scope.DocumentEpoch = t.document->Epoch;
    scope.Session = t.session;
    scope.Generation = t.generation;
    scope.Visible = [] { return true; };
    scope.InputTerminal = t.retirement.Done;
    if (stuck_terminal) {
      // The user's own input on the session was revoked and its release failed: that release
      // stays unsettled until the stuck input path ends.
      auto failing = std::make_shared<focus::ScriptedRelease>();
      failing->fail = true;
      focus::InputOwner user = focus::ScriptedOwner(scope.Document, scope.DocumentEpoch, scope.Session, 1, failing);
      user.InputTerminal = stuck_terminal;
      user.TerminateInput = [] { return Ok(); };
      std::optional<focus::InputLease> lease = focus.Grant(user);
      if (lease) lease->Revoke();
    }
    auto r = focus.ReserveAutomationOwned(scope);
    // Someone else ended the reservation: it can no longer be given back.
    if (r && end_reservation) (void)r->ReleaseJoined(Context::Background());
    return r;
  }
  Status BindTaskStart(const Context&, const std::string&, std::function<void()>, std::function<Event()>) override {
    return Ok();
  }
  bool taskResponseSurfaceCurrent(const std::string&, const aiv3::TaskRequest&) override { return true; }
  void InstallTaskRuntime(const std::shared_ptr<desktopstate::TaskRuntime>& t) override {
    std::lock_guard hold(mu);
    tasks = t;
  }
  void clearTaskRuntime(const desktopstate::TaskRuntime* t) override {
    std::lock_guard hold(mu);
    if (tasks.get() == t) tasks.reset();
  }
  bool automationTargetCurrentDiagnostic(const Context*, const ownedTarget&) override { return current; }
  bool automationTargetVisibleDiagnostic(const Context*, const ownedTarget&) override { return visible; }
  focus::FocusArbiter* arbiter() override { return &focus; }

  std::mutex mu;
  std::map<const void*, std::shared_ptr<desktopstate::Document>> documents;
  std::shared_ptr<desktopstate::TaskRuntime> tasks;  // guarded by mu
  std::atomic<bool> vault_open{true}, current{true}, visible{true}, end_reservation{false};
  // The session offers no input retirement.
  std::atomic<bool> no_retirement{false};
  // Closing the session's engine handle never brings its outcome: the retirement's Done stays.
  std::atomic<bool> done_never_fires{false};
  std::vector<std::shared_ptr<sync::Signal>> retirements;  // guarded by mu
  // When set before a run, the user's input release is unsettled on this input terminal.
  std::shared_ptr<sync::Signal> stuck_terminal;
  focus::FocusArbiter focus;
};

// A port over grey frames; its first capture can be held until the run's context ends.
class FakePort final : public taskAutomationPort {
 public:
  Result<Frame> Screenshot(const Context& ctx, uint64_t after) override {
    ++captures;
    if (hold_capture) {
      (void)ctx.Sleep(std::chrono::hours(1));
      return Fail(ErrFrameGenerationRetired());
    }
    return testing::GreyFrame(after);
  }
  Status Chord(const Context&, const std::vector<model::Key>&, Generation) override { return Ok(); }
  Status DoubleClick(const Context&, int32_t, int32_t, Generation) override { return Ok(); }
  Status Drag(const Context&, const std::vector<model::Point>&, Generation) override { return Ok(); }
  Status Fence(const Context&) override { return Ok(); }
  Status Move(const Context&, int32_t, int32_t, Generation) override { return Ok(); }
  Status Pointer(const Context&, int32_t, int32_t, const std::string&, bool, Generation) override { return Ok(); }
  Status Release(const Context&) override { return Ok(); }
  void Revoke() override { ++revokes; }
  Status Scroll(const Context&, int32_t, int32_t, int32_t, int32_t, Generation) override { return Ok(); }
  Status Text(const Context&, const std::string&, Generation) override { return Ok(); }
  Status pause(const Context&) override { return Ok(); }
  Status resume(const Context&) override { return Ok(); }
  void drain() override { ++drains; }
  bool protectedNow() override { return false; }
  std::atomic<int> captures{0}, revokes{0}, drains{0};
  std::atomic<bool> hold_capture{false};
};

struct Published {
  const void* native;
  std::string data;
};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    signin_->SignIn(kObject, std::chrono::hours(1));
    router_->store->tasks = {2, {AITask{kTaskID, 2, "Type", "type ab", "linux", false}}};
    env_->documents[native_.get()] = document_;
    fixture_.SetScript([this](const testing::RecordedRequest& r) {
      if (stall_model) return testing::FixtureReply{"", true};
      if (r.head.find("/aivision/responses-mini") != std::string::npos) {
        return testing::JSONReply(
            R"({"id":"j","status":"completed","output":[{"type":"output_text","text":"{\"verdict\":\"complete\",\"reason\":\"ok\"}"}]})");
      }
      return testing::JSONReply(
          R"({"id":"r1","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done."}]}]})");
    });
    TaskRuntimePorts ports;
    ports.transport = fixture_.Transport();
    ports.open = [this](const Context&, const std::shared_ptr<taskExecution>&, std::shared_ptr<const RunEffect>,
                        std::function<bool()>, const ownedTarget&,
                        const aiv3::TaskRequest&) -> Result<std::shared_ptr<taskAutomationPort>> { return port_; };
    ports.sleep = [](const Context& c, Duration) { return c.Check(); };
    auto made = TaskRuntime::NewTaskRuntime(std::make_shared<SignIn>(signin_), env_, fixture_.Origin(), clock_,
                                            std::move(ports), slot_);
    EXPECT_TRUE(made) << made.error().Text();
    runtime_ = *made;
    EXPECT_TRUE(runtime_->Bind([this](const NativeRef& n, const TaskPublication& p) {
      EXPECT_EQ(p.Topic, "tasks");
      EXPECT_EQ(p.Event, "tasks.changed");
      std::lock_guard hold(mu_);
      published_.push_back({n.get(), p.Data});
      cv_.notify_all();
      return Ok();
    }));
    auto permit = product_->PrepareTaskLocal(ctx_);
    EXPECT_TRUE(permit);
    permit_ = *permit;
  }
  ~RuntimeTest() override { runtime_->Close(); }

  aiv3::TaskRequest Request(uint64_t revision = 2) {
    aiv3::TaskRequest r;
    r.TaskID = kTaskID;
    r.TaskRevision = revision;
    r.SessionID = kSession;
    r.ConnectionGeneration = 1;
    return r;
  }
  std::string Execute() {
    auto reply = runtime_->ExecuteTask(ctx_, native_, permit_, Request());
    EXPECT_TRUE(reply) << reply.error().Text();
    if (!reply) return "";
    EXPECT_EQ(*reply->Find("state")->if_string(), "preparing");
    return *reply->Find("runId")->if_string();
  }
  // Waits (real time, bounded) until a published event of the run has the member text.
  bool WaitFor(const std::string& run, const std::string& text) {
    std::unique_lock hold(mu_);
    return cv_.wait_for(hold, std::chrono::seconds(30), [&] {
      for (const auto& p : published_) {
        if (p.data.find(run) != std::string::npos && p.data.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  std::vector<std::string> EventsOf(const std::string& run) {
    std::lock_guard hold(mu_);
    std::vector<std::string> out;
    for (const auto& p : published_) {
      if (p.data.find(run) != std::string::npos) out.push_back(p.data);
    }
    return out;
  }
  taskdata::HistoryRow Row(const std::string& run) {
    std::lock_guard hold(router_->store->mu);
    for (const auto& r : router_->store->history.Rows) {
      if (r.RunID == run) return r;
    }
    return {};
  }
  bool WaitReleased(const std::string& run) { return WaitFor(run, "\"slotReleased\":true"); }

  FakeClock clock_;
  Context ctx_ = Context::Background();
  ForegroundSlot slot_;
  std::shared_ptr<FakeCoordinator> signin_ = std::make_shared<FakeCoordinator>();
  std::shared_ptr<Router> router_ = std::make_shared<Router>();
  std::shared_ptr<TaskLocalProduct> product_ =
      std::make_shared<TaskLocalProduct>(std::make_shared<Authorizer>(signin_), router_, clock_, slot_);
  std::shared_ptr<Environment> env_ = std::make_shared<Environment>();
  std::shared_ptr<FakePort> port_ = std::make_shared<FakePort>();
  NativeRef native_ = std::make_shared<int>(1);
  std::shared_ptr<desktopstate::Document> document_ = desktopstate::NewDocument("doc-1", 1, nullptr);
  testing::ModelFixture fixture_;
  std::atomic<bool> stall_model{false};
  std::shared_ptr<TaskRuntime> runtime_;
  std::shared_ptr<TaskLocalPermit> permit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Published> published_;
};

TEST_F(RuntimeTest, TheDesktopRuntimeHoldsTheTaskRuntimeUntilItCloses) {
  {
    std::lock_guard hold(env_->mu);
    EXPECT_EQ(env_->tasks, runtime_);
  }
  runtime_->Close();
  std::lock_guard hold(env_->mu);
  EXPECT_EQ(env_->tasks, nullptr);
}

TEST_F(RuntimeTest, ARunEndsDoneReleasesAndWritesItsHistory) {
  std::string run = Execute();
  ASSERT_TRUE(IsUUIDv4(run));
  ASSERT_TRUE(WaitReleased(run));
  auto events = EventsOf(run);
  ASSERT_GE(events.size(), 3u);
  EXPECT_NE(events[events.size() - 3].find("\"state\":\"done\""), std::string::npos) << events[events.size() - 3];
  EXPECT_NE(events[events.size() - 2].find("\"inputReleased\":true"), std::string::npos);
  EXPECT_NE(events.back().find("\"slotReleased\":true"), std::string::npos);
  auto row = Row(run);
  EXPECT_EQ(row.Outcome, "done");
  EXPECT_EQ(row.TaskID, kTaskID);
  EXPECT_EQ(row.TaskRevision, 2u);
  EXPECT_EQ(row.Protocol, "vnc");
  EXPECT_GE(row.Turn, 1u);
  EXPECT_FALSE(slot_.held());
  auto seen = runtime_->TaskRunFor(native_, run);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->InputReleased && seen->SlotReleased);
  EXPECT_EQ(port_->drains, 1);
  // Released: a cancel is refused, and the next run is admitted.
  aiv3::TaskRequest cancel;
  cancel.RunID = run;
  EXPECT_FALSE(runtime_->CancelTask(ctx_, native_, cancel));
  std::string next = Execute();
  ASSERT_FALSE(next.empty());
  EXPECT_NE(next, run);
  ASSERT_TRUE(WaitReleased(next));
}

TEST_F(RuntimeTest, OneRunAtATimeAndTheUsersCancel) {
  stall_model = true;
  std::string run = Execute();
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  const size_t before = EventsOf("").size();
  auto second = runtime_->ExecuteTask(ctx_, native_, permit_, Request());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().SameAs(ErrExecutionUnavailable()));
  EXPECT_EQ(EventsOf("").size(), before) << "nothing is published for the refused run";

  aiv3::TaskRequest cancel;
  cancel.RunID = run;
  auto reply = runtime_->CancelTask(ctx_, native_, cancel);
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(*reply->Find("state")->if_string(), "cancelling");
  ASSERT_TRUE(WaitReleased(run));
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "cancelled");
  EXPECT_EQ(seen->Reason, "cancelled");
  EXPECT_EQ(Row(run).Outcome, "cancelled");
  EXPECT_EQ(Row(run).Reason, "cancelled");
}

TEST_F(RuntimeTest, AClockSetBackDuringARunStillRecordsItsOutcome) {
  stall_model = true;
  std::string run = Execute();
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  const uint64_t started = Row(run).StartedAt;
  ASSERT_GT(started, 0u);
  // The wall clock is set an hour back while the run waits for the model.
  clock_.SetWallTime(clock_.Now() - std::chrono::hours(1));
  aiv3::TaskRequest cancel;
  cancel.RunID = run;
  ASSERT_TRUE(runtime_->CancelTask(ctx_, native_, cancel));
  ASSERT_TRUE(WaitReleased(run));
  auto row = Row(run);
  EXPECT_EQ(row.Outcome, "cancelled") << "the finished row must not be refused for ending before it began";
  EXPECT_EQ(row.FinishedAt, started);
}

TEST_F(RuntimeTest, RefusalsBeforeTheSlot) {
  // Another revision of the task than the stored one.
  auto stale = runtime_->ExecuteTask(ctx_, native_, permit_, Request(1));
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().SameAs(accountgraph::ErrTaskRevisionConflict())) << stale.error().Text();
  // A session the document does not own: the runtime's own refusal, not the target's error.
  auto other = Request();
  other.ConnectionGeneration = 2;
  auto unowned = runtime_->ExecuteTask(ctx_, native_, permit_, other);
  ASSERT_FALSE(unowned);
  EXPECT_TRUE(unowned.error().SameAs(ErrExecutionUnavailable()));
  // An unknown document: the lookup's error.
  auto unknown = runtime_->ExecuteTask(ctx_, std::make_shared<int>(2), permit_, Request());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().SameAs(desktopstate::ErrDocumentAuthorityRevoked()));
  // A locked vault.
  env_->vault_open = false;
  EXPECT_FALSE(runtime_->ExecuteTask(ctx_, native_, permit_, Request()));
  env_->vault_open = true;
  // After Retire, the retired epoch admits nothing.
  runtime_->Retire();
  auto retired = runtime_->ExecuteTask(ctx_, native_, permit_, Request());
  ASSERT_FALSE(retired);
  EXPECT_TRUE(retired.error().SameAs(ErrExecutionUnavailable()));
  EXPECT_FALSE(slot_.held());
  EXPECT_TRUE(EventsOf("").empty());
}

// The engine stays "preparing" (its first capture never returns): 30 s after the dispatch the
// run publishes "cancelling" with "preparationTimeout" and ends "failed" with it.
TEST_F(RuntimeTest, PreparationDeadline) {
  port_->hold_capture = true;
  std::string run = Execute();
  for (int i = 0; i < 3000 && port_->captures == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(port_->captures, 1);
  ASSERT_TRUE(clock_.WaitForTimerDueIn(std::chrono::seconds(30)));
  clock_.Advance(std::chrono::seconds(30));
  ASSERT_TRUE(WaitFor(run, "\"reason\":\"preparationTimeout\""));
  ASSERT_TRUE(WaitReleased(run));
  auto events = EventsOf(run);
  bool cancelling = false;
  for (const auto& e : events) {
    if (e.find("\"state\":\"cancelling\"") != std::string::npos && e.find("preparationTimeout") != std::string::npos) {
      cancelling = true;
    }
  }
  EXPECT_TRUE(cancelling);
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "failed");
  EXPECT_EQ(seen->Reason, "preparationTimeout");
  EXPECT_EQ(Row(run).Outcome, "failed");
  EXPECT_EQ(Row(run).Reason, "preparationTimeout");
}

// The session's input reservation cannot be given back, even after its engine handle was
// closed: the run still records its end, frees the slot and completes, so Join returns.
TEST_F(RuntimeTest, AnInputReleaseThatFailsTwiceStillFreesTheSlot) {
  env_->end_reservation = true;
  std::string run = Execute();
  ASSERT_TRUE(WaitReleased(run));
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "failed");
  EXPECT_EQ(seen->Reason, "automationUnavailable");
  EXPECT_TRUE(seen->InputReleased);
  EXPECT_FALSE(slot_.held());
  EXPECT_EQ(Row(run).Outcome, "failed");
  runtime_->Join();
}

// The reservation cannot be given back and the session offers no input retirement to force it:
// the run still records its end, frees the slot and completes, so Join and Close return.
TEST_F(RuntimeTest, AnInputReleaseWithoutARetirementStillFreesTheSlot) {
  env_->end_reservation = true;
  env_->no_retirement = true;
  std::string run = Execute();
  ASSERT_FALSE(run.empty());
  ASSERT_TRUE(WaitReleased(run)) << "the run held its slot for good";
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "failed");
  EXPECT_EQ(seen->Reason, "automationUnavailable");
  EXPECT_TRUE(seen->InputReleased);
  EXPECT_FALSE(slot_.held());
  EXPECT_EQ(Row(run).Outcome, "failed");
  runtime_->Join();
}

// The engine handle's close never settles the session's input: the forced retirement waits for
// it at most 2 s of the runtime's clock, then the release has failed and the run still records its
// end, frees the slot and completes.
TEST_F(RuntimeTest, AForcedRetirementThatNeverSettlesEndsWithinItsBound) {
  struct Case {
    const char* name;
    bool done_never_fires;     // the retirement's own Done
    bool unsettled_user_input;  // a signal RetireUnsettled returns
  };
  const Case cases[] = {{"retirement Done never fires", true, false},
                        {"unsettled user input never settles", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->done_never_fires = c.done_never_fires;
    env_->end_reservation = c.done_never_fires;
    auto stuck = std::make_shared<sync::Signal>();
    env_->stuck_terminal = c.unsettled_user_input ? stuck : nullptr;
    // Whatever the outcome, the stuck signals fire before the fixture closes the runtime.
    struct Unstick {
      Environment* env;
      std::shared_ptr<sync::Signal> stuck;
      ~Unstick() {
        stuck->Fire();
        std::lock_guard hold(env->mu);
        for (const auto& d : env->retirements) d->Fire();
      }
    } unstick{env_.get(), stuck};
    std::string run = Execute();
    ASSERT_FALSE(run.empty());
    // The only wait that advancing the clock can end is the retirement's bound.
    bool released = false;
    for (int i = 0; i < 200 && !released; i++) {
      if (clock_.WaitForTimerDueIn(std::chrono::seconds(2), std::chrono::milliseconds(50))) {
        clock_.Advance(std::chrono::seconds(2));
      }
      std::unique_lock hold(mu_);
      released = cv_.wait_for(hold, std::chrono::milliseconds(10), [&] {
        for (const auto& p : published_) {
          if (p.data.find(run) != std::string::npos && p.data.find("\"slotReleased\":true") != std::string::npos) {
            return true;
          }
        }
        return false;
      });
    }
    EXPECT_TRUE(released) << "the run held its slot";
    if (!released) continue;
    EXPECT_FALSE(stuck->Fired());
    auto seen = runtime_->TaskRunFor(native_, run);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->State, "failed");
    EXPECT_EQ(seen->Reason, "automationUnavailable");
    EXPECT_TRUE(seen->InputReleased);
    EXPECT_TRUE(seen->SlotReleased);
    EXPECT_FALSE(slot_.held());
    EXPECT_EQ(Row(run).Outcome, "failed");
    EXPECT_EQ(Row(run).Reason, "automationUnavailable");
  }
  runtime_->Join();
}

TEST_F(RuntimeTest, TheRunsSessionTargetStoppingEndsTheRun) {
  stall_model = true;
  std::string run = Execute();
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  env_->current = false;
  ASSERT_TRUE(WaitReleased(run));
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "cancelled");
  EXPECT_EQ(seen->Reason, "interrupted");
  EXPECT_GE(port_->revokes, 1);
}

TEST_F(RuntimeTest, CancelDocumentAndBackground) {
  stall_model = true;
  std::string run = Execute();
  ASSERT_TRUE(fixture_.WaitForRequests(1));
  runtime_->Background();
  ASSERT_TRUE(WaitReleased(run));
  auto seen = runtime_->TaskRun(native_);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->State, "cancelled");
  EXPECT_EQ(seen->Reason, "interrupted");
  EXPECT_FALSE(runtime_->ExecuteTask(ctx_, native_, permit_, Request()));
  runtime_->Foreground();
  std::string next = Execute();
  ASSERT_TRUE(fixture_.WaitForRequests(2));
  runtime_->CancelDocument(*document_);
  runtime_->JoinDocument(*document_);
  auto after = runtime_->TaskRun(native_);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->RunID, next);
  EXPECT_EQ(after->State, "cancelled");
  EXPECT_EQ(after->Reason, "interrupted");
  EXPECT_TRUE(after->SlotReleased);
}

#if KIV_DEBUG_CHECKS
// The foreground slot's lock is a leaf: taken under the Runtime's source lock it passes the debug
// lock-order check, and the source lock taken under it aborts naming both.
TEST(ForegroundSlotLockOrderTest, TheSlotsLockIsALeaf) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ForegroundSlot slot;
  desktopstate::Runtime runtime(nullptr, nullptr);
  runtime.mu.Lock();
  EXPECT_TRUE(slot.WithLock([](bool held) -> Status { return held ? Fail(Error::New("held")) : Ok(); }));
  runtime.mu.Unlock();
  auto inverted = [&runtime](bool) -> Status {
    runtime.mu.ReadLock();
    runtime.mu.ReadUnlock();
    return Ok();
  };
  EXPECT_DEATH((void)slot.WithLock(inverted),
               "taking \"desktop.source\" \\(rank 30\\) while holding \"aitasks.foreground-slot\" \\(rank 2970\\)");
}
#endif

#if KIV_DEBUG_CHECKS
// An execution's lock ranks before the Runtime's source lock, the task runtime's lock and the
// sign-in's: the engine's start checks the run's target under it, which reads all three. Those
// orders pass the debug lock-order check; the execution's lock taken under any of them aborts
// naming both.
TEST(TaskExecutionLockOrderTest, TheExecutionsLockComesBeforeTheTargetChecksLocks) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  taskExecution run;
  desktopstate::Runtime runtime(nullptr, nullptr);
  sync::RankedMutex tasks(kTaskRuntimeLockRank, "aitasks.task-runtime");
  sync::RankedMutex signin(identity::kSessionLockRank, "identity.session");
  {
    std::lock_guard execution(run.mu);
    runtime.mu.ReadLock();
    runtime.mu.ReadUnlock();
    { std::lock_guard held(tasks); }
    std::lock_guard held(signin);
  }
  struct Case {
    const char* name;
    std::function<void()> inverted;
    const char* pattern;
  };
  const Case cases[] = {
      {"under the source lock",
       [&] {
         runtime.mu.ReadLock();
         run.mu.lock();
       },
       "taking \"aitasks.execution\" \\(rank 25\\) while holding \"desktop.source\" \\(rank 30\\)"},
      {"under the task runtime's lock",
       [&] {
         std::lock_guard held(tasks);
         run.mu.lock();
       },
       "taking \"aitasks.execution\" \\(rank 25\\) while holding \"aitasks.task-runtime\" \\(rank 1050\\)"},
      {"under the sign-in's session lock",
       [&] {
         std::lock_guard held(signin);
         run.mu.lock();
       },
       "taking \"aitasks.execution\" \\(rank 25\\) while holding \"identity.session\" \\(rank 1200\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.inverted(), c.pattern);
  }
}
#endif

}  // namespace
}  // namespace kiv::clients::aitasks
