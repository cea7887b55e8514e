// The task-return overlay and the task answer's surface check: a task prompt prepared and
// acknowledged under the protected overlay, restored to the session surface and returned, over
// the real chrome lease, arbiter and document; the check with and without a chrome owner.
#include <gtest/gtest.h>

#include <thread>

#include "clients/presentation/presentation_testing.h"

namespace kiv::clients::presentation {
namespace {

struct TaskSurfaceTest : ::testing::Test {
  presentationFixture f;
  std::shared_ptr<fakeTaskRun> run = std::make_shared<fakeTaskRun>();
  uint64_t cycle = 0;

  void SetUp() override {
    f.neighbours->task = run;
    f.arbiter.ProtectedUI();  // the run paused for its prompt: protection held, depth 1
    cycle = f.arbiter.CustodySnapshotForDocument("doc-1", 4).ProtectionCycle;
  }

  OverlayManagerRequest Task(const std::string& operation, uint64_t sequence = 1) {
    auto r = f.Request(operation);
    r.Sequence = sequence;
    r.OwnerKind = "task";
    r.OwnerID = "run-1";
    r.TaskPromptID = "prompt-1";
    r.TaskSessionID = "s-1";
    r.TaskGeneration = 2;
    r.ProtectionCycle = cycle;
    r.RetiredThroughIntent = 3;
    r.ReceiptID = "withdrawal-1";
    r.Boundary = wv3::ProtectedChromeBoundary{"task:run-1:prompt-1", cycle, {100, 100, 200, 100}, {0, 0, 800, 600}};
    return r;
  }
  // Prepares and acknowledges the task's protected map.
  void Protect(uint64_t sequence = 1) {
    auto map = f.chrome->workspaceProtectedNative(Task("protected-prepare", sequence));
    ASSERT_TRUE(map.Ready) << f.neighbours->LastReason("protected-result");
    auto ack = Task("protected-ack", sequence);
    ack.ReceiptID = map.ReceiptID;
    ack.MapRevision = map.MapRevision;
    ack.ScreenCommitID = "screen-1";
    ASSERT_TRUE(f.chrome->workspaceProtectedNative(ack).Ready) << f.neighbours->LastReason("protected-result");
  }
  bool Held() {
    std::lock_guard l(run->automation->mu);
    return run->automation->held;
  }
  uint64_t Depth() { return f.arbiter.CustodySnapshot().ProtectionDepth; }
  // The session surface's canvas map, as the page commits it once the prompt is back on it.
  void CommitSessionMap() {
    auto [s, err] = f.lease.Sample();
    ASSERT_FALSE(err);
    app::EmbeddedChromeCommit c;
    c.OwnerEpoch = s.OwnerEpoch;
    c.DocumentEpoch = s.DocumentEpoch;
    c.GeometryEpoch = 1;
    c.ChromeRevision = f.lease.RevisionWatermark() + 1;
    c.Sample = s;
    c.Regions = {{"hud", "hud", "reserved", {0, 0, 100, 50}, app::ChromeRect{0, 0, 100, 50}}};
    // The session surface's turn, installed and acknowledged at the map's revision.
    const uint64_t turn = f.owners->begin(31, 9, 5, 0);
    ASSERT_NE(turn, 0u);
    auto [receipt, commit_err] = f.lease.WaitCommit(Context::Background(), c);
    ASSERT_FALSE(commit_err) << commit_err->Text();
    ASSERT_TRUE(f.owners->installed(turn, c.ChromeRevision));
    ASSERT_TRUE(f.owners->acknowledge(turn, c.ChromeRevision));
  }
  TaskAnswerFacts Facts() {
    TaskAnswerFacts facts;
    facts.execution = run.get();
    facts.automation = run->automation;
    facts.target_visible = true;
    facts.provider = "rdp";
    facts.canvas_owner = true;
    return facts;
  }
};

TEST_F(TaskSurfaceTest, RestoreHandsThePromptToTheSessionAndReturnTakesItBack) {
  Protect();
  // The prompt is still held protected: restore-state says no, an answer is refused.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Task("protected-task-restore-state")).empty());
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-1"));

  auto restored = f.chrome->workspaceProtectedNative(Task("protected-task-restore"));
  EXPECT_EQ(restored.Scope, "task-prompt-restore-v1");
  EXPECT_TRUE(restored.Ready);
  EXPECT_FALSE(Held());
  EXPECT_EQ(Depth(), 0u);
  EXPECT_FALSE(f.chrome->protected_mode.enabled);
  EXPECT_EQ(f.chrome->workspaceProtectedNative(Task("protected-task-restore-state")).Scope, "task-prompt-restore-v1");

  // On the ready session surface with its map current, the answer with the stored token passes.
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-1"));  // no session surface yet
  CommitSessionMap();
  EXPECT_TRUE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-1"));
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-2"));
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-"));
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-2", "token-1"));
  auto hidden = Facts();
  hidden.target_visible = false;
  EXPECT_FALSE(taskResponseSurfaceCurrent(hidden, f.chrome.get(), "prompt-1", "token-1"));
  // A busy run lock makes the check fail at once.
  {
    std::lock_guard busy(run->mu);
    std::thread answer([&] { EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-1")); });
    answer.join();
  }

  // Return puts the prompt back under protection and raises the depth once.
  auto returned = f.chrome->workspaceProtectedNative(Task("protected-task-return"));
  EXPECT_EQ(returned.Scope, "task-prompt-return-v1");
  EXPECT_TRUE(Held());
  EXPECT_EQ(Depth(), 1u);
  EXPECT_FALSE(taskResponseSurfaceCurrent(Facts(), f.chrome.get(), "prompt-1", "token-1"));
  // Again while held: success, no second level.
  EXPECT_EQ(f.chrome->workspaceProtectedNative(Task("protected-task-return")).Scope, "task-prompt-return-v1");
  EXPECT_EQ(Depth(), 1u);
}

TEST_F(TaskSurfaceTest, RestoreIsRefusedWithoutAnAdmissibleTaskSurface) {
  // No protected map of the task installed.
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Task("protected-task-restore")).empty());
  EXPECT_TRUE(Held());
  EXPECT_EQ(Depth(), 1u);

  Protect();
  // The prompt's protection mutex is busy (another return or restore): refused at once.
  {
    std::lock_guard busy(run->automation->protection);
    std::thread other([&] { EXPECT_TRUE(f.chrome->workspaceProtectedNative(Task("protected-task-restore")).empty()); });
    other.join();
  }
  EXPECT_TRUE(Held());
  // A run that left its prompt fails every check that goes through the pending gate.
  {
    std::lock_guard l(run->mu);
    run->awaiting = false;
  }
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Task("protected-task-restore")).empty());
  {
    std::lock_guard l(run->mu);
    run->awaiting = true;
  }
  // The presentation owners moved on to another turn: the task surface is no longer admissible.
  ASSERT_NE(f.owners->begin(31, 9, 5, 0), 0u);
  EXPECT_TRUE(f.chrome->workspaceProtectedNative(Task("protected-task-restore")).empty());
  EXPECT_TRUE(Held());
  EXPECT_EQ(Depth(), 1u);
}

TEST_F(TaskSurfaceTest, RequestsForAnotherOwnerOrControlAreRefused) {
  struct Case {
    const char* name;
    std::function<void(OverlayManagerRequest&)> change;
  };
  const Case cases[] = {
      {"pairing owner kind", [](auto& r) { r.OwnerKind = "pairing"; }},
      {"empty owner id", [](auto& r) { r.OwnerID.clear(); }},
      {"stale document", [](auto& r) { r.ContextGeneration = 3; }},
      {"control generation 0", [](auto& r) { r.ControlGeneration = 0; }},
      {"another run", [](auto& r) { r.OwnerID = "run-2"; }},
      {"another prompt", [](auto& r) { r.TaskPromptID = "prompt-2"; }},
  };
  for (const char* operation : {"protected-task-return", "protected-task-restore", "protected-task-restore-state"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(operation) + ": " + c.name);
      auto r = Task(operation);
      c.change(r);
      EXPECT_TRUE(f.chrome->workspaceTaskReturnNative(r).empty());
    }
  }
  EXPECT_EQ(Depth(), 1u);
}

TEST(TaskAnswerWithoutChromeTest, OnlyATargetWithoutATaskCanvasOwnerPasses) {
  auto automation = std::make_shared<fakeTaskAutomation>();
  TaskAnswerFacts facts;
  facts.automation = automation;
  facts.target_visible = true;
  facts.provider = "vnc";
  EXPECT_TRUE(taskResponseSurfaceCurrent(facts, nullptr, "p", "t"));
  facts.canvas_owner = true;
  EXPECT_FALSE(taskResponseSurfaceCurrent(facts, nullptr, "p", "t"));
  facts.canvas_owner = false;
  automation->is_current = false;
  EXPECT_FALSE(taskResponseSurfaceCurrent(facts, nullptr, "p", "t"));
  automation->is_current = true;
  facts.target_visible = false;
  EXPECT_FALSE(taskResponseSurfaceCurrent(facts, nullptr, "p", "t"));
  facts.target_visible = true;
  facts.automation = nullptr;
  EXPECT_FALSE(taskResponseSurfaceCurrent(facts, nullptr, "p", "t"));
}

}  // namespace
}  // namespace kiv::clients::presentation
