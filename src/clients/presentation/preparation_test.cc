// The preparation of a pinned frame: step geometry, receipt matching, reconciliation, the native
// cancellation of a preparation stopped half way, and each end of the run settling once.
#include "clients/presentation/preparation.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/native_stage_testing.h"

namespace kiv::clients::presentation {
namespace {

using kivsession::canvasFrameReference;

// A well-behaved native answer to a started step.
CanvasPreparationStepReceipt GoodReceipt(const CanvasPreparationStepRequest& r) {
  CanvasPreparationStepReceipt out;
  out.Request = r;
  out.State = 2;
  out.StepComplete = true;
  out.NextRow = r.FirstRow + r.RowCount;
  if (r.Kind == kStepFinal) {
    out.NextRow = r.FirstRow;
    out.PreparationComplete = out.PinReleased = out.PresentationSettled = true;
    out.HasPresentation = true;
    out.Presentation = {5, 6, 1, r.Stage.SourceRevision, 1, true};
  }
  return out;
}

struct cancelSurface : kivsession::CanvasNativeStageSurface {
  int cancels = 0;
  CanvasCompletionState cancel_state = 2;
  CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest& r) override {
    ++cancels;
    CanvasPreparationCancelReceipt out;
    out.Stage = r;
    out.SurfaceEpoch = 9;
    out.State = cancel_state;
    if (cancel_state == 3) out.Err = Error::New("cancel lost");
    out.PinReleased = out.PresentationSettled = out.Complete = true;
    return out;
  }
  CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest&) override { return {}; }
  CanvasPreparationStepReceipt PreparePinnedFrameStep(const CanvasPreparationStepRequest&) override { return {}; }
};

struct fakePreparationHost : NativePreparationHost {
  std::mutex placement;
  bool current = true;
  uint32_t not_current_at = 0;  // the ordinal before which the first join stops being current
  std::map<uint32_t, std::function<void(CanvasPreparationStepReceipt&, bool&)>> script;  // by ordinal
  std::vector<CanvasPreparationStepRequest> executed;
  int cleanups = 0;
  Result<CanvasFrameGeometry> geometry = CanvasFrameGeometry{0, 0, 400, 100, 1, 400, 100, 0, 0, false, false};
  int finishes = 0;
  CanvasCompletionState state = 255;
  std::optional<Error> err;
  std::optional<CanvasFrameGeometry> prepared;

  void WithPlacementLock(const std::function<void()>& fn) override {
    std::lock_guard l(placement);
    fn();
  }
  bool PreparationCurrentLocked(const nativeCanvasStageOperation&) override {
    return current && (not_current_at == 0 || executed.size() + 1 < not_current_at);
  }
  std::tuple<CanvasCompletionState, std::optional<Error>, CanvasPreparationStepReceipt> ExecuteStep(
      const std::shared_ptr<nativeCanvasPreparationStep>& step) override {
    executed.push_back(step->request);
    bool started = true;
    CanvasPreparationStepReceipt receipt = GoodReceipt(step->request);
    if (auto it = script.find(step->request.Ordinal); it != script.end()) it->second(receipt, started);
    step->started = started;
    return {receipt.State, receipt.Err, receipt};
  }
  Status Dispatch(const std::function<Status()>& fn) override { return fn(); }
  bool MarkCleanupComplete(nativeCanvasPreparationProgress& progress) override {
    std::lock_guard l(placement);
    ++cleanups;
    progress.cleanupRequired = false;
    progress.cleanupComplete = true;
    return true;
  }
  Result<CanvasFrameGeometry> PreparedGeometry() override { return geometry; }
  void Finish(CanvasCompletionState s, std::optional<Error> e) override {
    ++finishes;
    state = s;
    err = std::move(e);
  }
  void FinishWithGeometry(const CanvasFrameGeometry& g) override {
    ++finishes;
    state = 2;
    prepared = g;
  }
};

struct PreparationTest : ::testing::Test {
  CanvasSurfaceIdentity identity{"doc-1", 4, "s-1", 2, 11, 21};
  std::shared_ptr<cancelSurface> surface = std::make_shared<cancelSurface>();
  nullStageHost stage_host;
  nativeCanvasRegistration registration{identity, surface, std::make_shared<NativeStageMaps>(), stage_host};
  nativeCanvasStageOperation op;
  nativeCanvasPreparationProgress progress;
  fakePreparationHost host;

  void SetUp() override {
    op.request.Identity = identity;
    op.request.OperationID = 40;
    op.request.Kind = kStagePreparation;
    op.request.SourceRevision = 12;
    op.request.Frame.ref = std::make_shared<canvasFrameReference>();
    progress.shape = {400, 100, 9};
  }
  void Run() { runNativeCanvasPreparation(host, registration, op, progress); }
};

TEST_F(PreparationTest, StepsCoverTheFrameIn64RowsThenAFinalStep) {
  struct Case {
    uint32_t height;
    std::vector<std::array<uint32_t, 3>> steps;  // ordinal, first row, row count
  };
  const Case cases[] = {
      {100, {{1, 0, 64}, {2, 64, 36}, {3, 100, 0}}},
      {64, {{1, 0, 64}, {2, 64, 0}}},
      {1, {{1, 0, 1}, {2, 1, 0}}},
      {129, {{1, 0, 64}, {2, 64, 64}, {3, 128, 1}, {4, 129, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.height);
    nativeCanvasPreparationProgress p;
    p.shape = {400, c.height, 9};
    std::vector<std::array<uint32_t, 3>> got;
    while (auto step = p.nextStep(op.request)) {
      EXPECT_EQ(step->request.Kind, step->request.RowCount == 0 ? kStepFinal : kStepRows);
      EXPECT_EQ(p.nextStep(op.request), nullptr);  // one step in flight at a time
      got.push_back({step->request.Ordinal, step->request.FirstRow, step->request.RowCount});
      step->started = true;
      ASSERT_TRUE(p.reconcileStep(GoodReceipt(step->request)));
    }
    EXPECT_EQ(got, c.steps);
    EXPECT_TRUE(p.preparationComplete);
    EXPECT_TRUE(p.terminal);
    EXPECT_FALSE(p.cleanupRequired);
  }
}

TEST_F(PreparationTest, ReceiptsThatDoNotFitTheStepFailToMatch) {
  nativeCanvasPreparationProgress p;
  p.shape = {400, 100, 9};
  auto rows = p.nextStep(op.request)->request;
  CanvasPreparationStepRequest final_step = rows;
  final_step.Kind = kStepFinal;
  final_step.Ordinal = 3;
  final_step.FirstRow = 100;
  final_step.RowCount = 0;
  struct Case {
    const char* name;
    const CanvasPreparationStepRequest* step;
    bool started;
    std::function<void(CanvasPreparationStepReceipt&)> change;
    bool matches;
  };
  const Case cases[] = {
      {"good rows", &rows, true, nullptr, true},
      {"good final", &final_step, true, nullptr, true},
      {"rows next row off", &rows, true, [](CanvasPreparationStepReceipt& r) { r.NextRow = 63; }, false},
      {"rows with presentation", &rows, true, [](CanvasPreparationStepReceipt& r) { r.HasPresentation = true; }, false},
      {"final outcome 2 on success", &final_step, true, [](CanvasPreparationStepReceipt& r) { r.Presentation.Outcome = 2; },
       false},
      {"final of another publication", &final_step, true,
       [](CanvasPreparationStepReceipt& r) { r.Presentation.PublicationID = 13; }, false},
      {"final failed, presentation settled unpresented", &final_step, true,
       [](CanvasPreparationStepReceipt& r) {
         r.State = 6;
         r.PreparationComplete = false;
         r.Presentation.Presented = false;
         r.Presentation.Outcome = 3;
       },
       true},
      {"success from a step that never started", &rows, false, nullptr, false},
      {"refusal from a step that never started", &rows, false,
       [](CanvasPreparationStepReceipt& r) {
         r.State = 4;
         r.StepComplete = false;
       },
       true},
      {"state 3 without an error", &rows, true, [](CanvasPreparationStepReceipt& r) { r.State = 3; }, false},
      {"another step", &rows, true, [](CanvasPreparationStepReceipt& r) { r.Request.Ordinal = 2; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto receipt = GoodReceipt(*c.step);
    if (c.change) c.change(receipt);
    EXPECT_EQ(nativeCanvasPreparationStepReceiptMatches(400, 100, 9, c.started, receipt, *c.step), c.matches);
  }
  EXPECT_FALSE(nativeCanvasPreparationStepReceiptMatches(400, 100, 8, true, GoodReceipt(rows), rows));
  EXPECT_FALSE(nativeCanvasPreparationStepReceiptMatches(400, 16385, 9, true, GoodReceipt(rows), rows));
}

TEST_F(PreparationTest, ACompletePreparationEndsInItsGeometryOnce) {
  Run();
  EXPECT_EQ(host.executed.size(), 3u);
  EXPECT_EQ(host.finishes, 1);
  ASSERT_TRUE(host.prepared);
  EXPECT_EQ(host.prepared->Height, 100);
  EXPECT_EQ(surface->cancels, 0);
}

TEST_F(PreparationTest, EachFailureSettlesOnceWithItsStateAndCleansPreparedRowsUp) {
  struct Case {
    const char* name;
    std::function<void(PreparationTest&)> change;
    CanvasCompletionState state;
    int cancels;
    const Error* is;  // an error the settled one must carry
  };
  auto bad_next_row = [](CanvasPreparationStepReceipt& r, bool&) { r.NextRow += 1; };
  auto refused_unstarted = [](CanvasPreparationStepReceipt& r, bool& started) {
    started = false;
    r = {};
    r.State = 4;
  };
  const Case cases[] = {
      // A started step whose receipt does not fit may have touched rows: it is cancelled natively.
      {"rows receipt off on the first step",
       [&](PreparationTest& t) { t.host.script[1] = bad_next_row; }, 0, 1, &canvas::OutcomeUnknown()},
      {"rows receipt off on the second step, cancelled",
       [&](PreparationTest& t) { t.host.script[2] = bad_next_row; }, 0, 1, &canvas::OutcomeUnknown()},
      {"unstarted refusal before any row",
       [&](PreparationTest& t) {
         t.host.script[1] = [&](CanvasPreparationStepReceipt& r, bool& s) {
           refused_unstarted(r, s);
           r.Request = t.host.executed.back();
         };
       },
       4, 0, nullptr},
      {"unstarted refusal after rows",
       [&](PreparationTest& t) {
         t.host.script[2] = [&](CanvasPreparationStepReceipt& r, bool& s) {
           refused_unstarted(r, s);
           r.Request = t.host.executed.back();
         };
       },
       4, 1, nullptr},
      {"first join gone after rows", [](PreparationTest& t) { t.host.not_current_at = 2; }, 6, 1,
       &canvas::MutationNotAdmitted()},
      {"first join gone after rows, cancellation lost",
       [](PreparationTest& t) {
         t.host.not_current_at = 2;
         t.surface->cancel_state = 3;
       },
       0, 1, &canvas::MutationNotAdmitted()},
      {"first join gone before any row", [](PreparationTest& t) { t.host.current = false; }, 6, 0,
       &canvas::MutationNotAdmitted()},
      {"native step failed after rows",
       [](PreparationTest& t) {
         t.host.script[3] = [](CanvasPreparationStepReceipt& r, bool&) {
           r.State = 3;
           r.Err = Error::New("device lost");
           r.StepComplete = r.PreparationComplete = r.PinReleased = r.PresentationSettled = r.HasPresentation = false;
           r.Presentation = {};
           r.NextRow = 0;
         };
       },
       3, 1, nullptr},
      {"no prepared geometry", [](PreparationTest& t) { t.host.geometry = Fail(ErrWorkspaceOwnerJoinIncomplete()); }, 0,
       1, &ErrWorkspaceOwnerJoinIncomplete()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    progress = {};
    progress.shape = {400, 100, 9};
    host.script.clear();
    host.executed.clear();
    host.current = true;
    host.not_current_at = 0;
    host.finishes = 0;
    host.state = 255;
    host.err.reset();
    host.prepared.reset();
    host.geometry = CanvasFrameGeometry{0, 0, 400, 100, 1, 400, 100, 0, 0, false, false};
    surface->cancels = 0;
    surface->cancel_state = 2;
    c.change(*this);
    Run();
    EXPECT_EQ(host.finishes, 1);
    EXPECT_EQ(host.state, c.state);
    EXPECT_FALSE(host.prepared);
    EXPECT_EQ(surface->cancels, c.cancels);
    if (c.is) {
      ASSERT_TRUE(host.err);
      EXPECT_TRUE(Is(*host.err, *c.is)) << host.err->Text();
    }
    if (c.state == 0) {
      ASSERT_TRUE(host.err);
    }
  }
}

TEST_F(PreparationTest, ACleanCancellationRecordsTheCleanup) {
  host.not_current_at = 2;
  host.cleanups = 0;
  Run();
  EXPECT_EQ(host.cleanups, 1);
  EXPECT_TRUE(progress.cleanupComplete);
  EXPECT_FALSE(progress.cleanupRequired);
  EXPECT_TRUE(progress.cancelled);
}

TEST_F(PreparationTest, AnotherKindIsUnsupported) {
  op.request.Kind = kStageMapping;
  Run();
  EXPECT_EQ(host.finishes, 1);
  EXPECT_EQ(host.state, 4);
  EXPECT_EQ(host.err->Text(), "canvas owner outcome unsupported");
  EXPECT_TRUE(host.executed.empty());
}

}  // namespace
}  // namespace kiv::clients::presentation
