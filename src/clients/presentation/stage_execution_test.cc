// One native stage through the processor's fence: request shapes, receipt checks, the stage's own
// rule on a succeeded receipt, and the refusal word of each admission check.
#include "clients/presentation/stage_execution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "clients/canvas/coordinator.h"
#include "clients/presentation/native_stage_testing.h"

namespace kiv::clients::presentation {
namespace {

using kivsession::canvasFrameReference;

struct scriptedSurface : kivsession::CanvasNativeStageSurface {
  int calls = 0;
  std::function<void(CanvasNativeStageReceipt&)> answer;
  kivsession::CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest&) override {
    return {};
  }
  CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest& r) override {
    ++calls;
    CanvasNativeStageReceipt out;
    out.Identity = r.Identity;
    out.OperationID = r.OperationID;
    out.Kind = r.Kind;
    out.SourceRevision = r.SourceRevision;
    out.ObservationRevision = r.ObservationRevision;
    out.Frame = r.Frame;
    out.State = 2;
    out.HasGeometry = true;
    out.Geometry = r.Placement;
    if (r.Kind == kStageMapping) out.Geometry = {10, 10, 400, 300, 1, 400, 300, 1280, 720, false, false};
    if (r.Kind == kStageReveal) out.Geometry = {10, 10, 400, 300, 1, 400, 300, 1280, 720, true, false};
    if (r.Kind == kStageGeometry) out.Geometry.Visible = out.Geometry.Focused = false;
    if (answer) answer(out);
    return out;
  }
  kivsession::CanvasPreparationStepReceipt PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest&) override {
    return {};
  }
};

const kivsession::CanvasFrameGeometry kRefresh{10, 20, 400, 300, 2, 800, 600, 1280, 720, true, true};

struct fakeExecutionHost : NativeStageExecutionHost {
  NativeStageAdmissionView view;
  bool parts = true;
  bool dispatch_runs = true;
  bool fence_admits = true;
  bool readers = true;
  int readers_taken = 0, readers_released = 0, marked = 0;
  Result<kivsession::CanvasFrameGeometry> refresh = kRefresh;

  bool TurnParts(const nativeCanvasStageTurn&) override { return parts; }
  Result<kivsession::CanvasFrameGeometry> RefreshPlacement(const nativeCanvasStageTurn&,
                                                          const nativeCanvasStageOperation&) override {
    return refresh;
  }
  Status Dispatch(const std::function<Status()>& fn) override {
    if (!dispatch_runs) return Fail(Error::New("backend closed"));
    return fn();
  }
  bool WithStageFence(const nativeCanvasStageTurn&, const nativeCanvasStageOperation&,
                      const std::function<bool(const NativeStageAdmissionView&)>& admit) override {
    if (!fence_admits) return false;
    return admit(view);
  }
  std::function<void()> TryDocumentReaders(const nativeCanvasStageTurn&) override {
    if (!readers) return nullptr;
    ++readers_taken;
    return [this] { ++readers_released; };
  }
  void MarkStartedLocked(const nativeCanvasStageTurn&, const nativeCanvasStageOperation&) override { ++marked; }
};

struct StageExecutionTest : ::testing::Test {
  CanvasSurfaceIdentity identity{"doc-1", 4, "s-1", 2, 11, 21};
  std::shared_ptr<scriptedSurface> surface = std::make_shared<scriptedSurface>();
  nullStageHost stage_host;
  nativeCanvasRegistration registration{identity, surface, std::make_shared<NativeStageMaps>(), stage_host};
  fakeExecutionHost host;
  nativeCanvasStageTurn turn;
  nativeCanvasStageOperation op;
  std::shared_ptr<canvasFrameReference> frame = std::make_shared<canvasFrameReference>();

  void SetUp() override {
    registration.state = 2;
    turn.basis = NativeStageBasis{true, this, "", 3, {5, 5, 9}, 7};
    host.view = {};
    NativeStageAdmissionView& v = host.view;
    v.mutation_active = true;
    v.record_gate_version = v.mutation_gate_version = 3;
    v.head = {5, 5, 9};
    v.renderer_intent_floor = 7;
    v.retired_through_intent = 6;
    v.blocked = true;
    v.registration_active = true;
    v.registration_identity = identity;
    v.registration_of_turn = v.document_current = v.native_document_current = v.presentation_current = true;
    v.execution_of_mutation = v.mutation_native_of_turn = v.execution_fence_current = true;
    v.execution_head = {5, 5, 9};
    v.execution_intent = 7;
    v.execution_gate_version = 3;
    Stage(kStageMapping);
  }
  void Stage(CanvasNativeStageKind kind) {
    op.request = {};
    op.request.Identity = identity;
    op.request.OperationID = 40;
    op.request.Kind = kind;
    if (kind == kStageGeometry) {
      op.request.ObservationRevision = 8;
      turn.geometryOnly = true;
    } else {
      op.request.SourceRevision = 12;
      op.request.Frame.ref = frame;
    }
    host.view.stage = NativeStageAdmissionView::Stage{true, false, false, identity, kind, op.request.SourceRevision,
                                                      op.request.Frame.ref.get()};
  }
  NativeStageResult Run() { return executeNativeCanvasStage(host, registration, turn, op); }
};

TEST_F(StageExecutionTest, AnAdmittedMappingRunsOnceWithTheReadHoldsTaken) {
  auto r = Run();
  EXPECT_EQ(r.state, 2);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(surface->calls, 1);
  EXPECT_TRUE(op.started);
  EXPECT_TRUE(turn.started);
  EXPECT_EQ(host.marked, 1);
  EXPECT_EQ(host.readers_taken, 1);
  EXPECT_EQ(host.readers_released, 1);
  // The operation has started: a second way to the admission is refused and runs nothing.
  host.view.stage->started = false;
  auto again = Run();
  EXPECT_EQ(again.state, 6);
  EXPECT_EQ(StageRefusalWord(*again.err), "document-reader");
  EXPECT_EQ(surface->calls, 1);
  EXPECT_EQ(host.readers_released, 2);
}

TEST_F(StageExecutionTest, APreparationIsAnsweredUnsupportedWithoutANativeCall) {
  Stage(kStagePreparation);
  auto r = Run();
  EXPECT_EQ(r.state, 4);
  EXPECT_EQ(r.err->Text(), "canvas owner outcome unsupported");
  EXPECT_EQ(r.receipt.OperationID, 40u);
  EXPECT_EQ(surface->calls, 0);
}

TEST_F(StageExecutionTest, SucceededReceiptsThatBreakTheStageRuleAreUnknown) {
  struct Case {
    const char* name;
    CanvasNativeStageKind kind;
    std::function<void(CanvasNativeStageReceipt&)> answer;
    CanvasCompletionState want;
  };
  const Case cases[] = {
      {"mapping reported visible", kStageMapping, [](CanvasNativeStageReceipt& r) { r.Geometry.Visible = true; }, 0},
      {"mapping without remote size", kStageMapping, [](CanvasNativeStageReceipt& r) { r.Geometry.RemoteWidth = 0; }, 0},
      {"mapping without geometry", kStageMapping, [](CanvasNativeStageReceipt& r) { r.HasGeometry = false; }, 0},
      {"reveal not visible", kStageReveal, [](CanvasNativeStageReceipt& r) { r.Geometry.Visible = false; }, 0},
      {"refresh kept visible", kStageGeometry, [](CanvasNativeStageReceipt& r) { r.Geometry.Visible = true; }, 0},
      {"refresh elsewhere", kStageGeometry, [](CanvasNativeStageReceipt& r) { r.Geometry.X = 11; }, 0},
      {"refresh as asked", kStageGeometry, nullptr, 2},
      {"another operation", kStageReveal, [](CanvasNativeStageReceipt& r) { r.OperationID = 41; }, 0},
      {"another source", kStageReveal, [](CanvasNativeStageReceipt& r) { r.SourceRevision = 13; }, 0},
      {"success with an error", kStageReveal, [](CanvasNativeStageReceipt& r) { r.Err = Error::New("x"); }, 0},
      {"state 3 without an error", kStageReveal, [](CanvasNativeStageReceipt& r) { r.State = 3; }, 0},
      {"state 5", kStageReveal, [](CanvasNativeStageReceipt& r) { r.State = 5; }, 0},
      {"state 3 with an error", kStageReveal,
       [](CanvasNativeStageReceipt& r) {
         r.State = 3;
         r.Err = Error::New("lost");
       },
       3},
      {"refused natively", kStageMapping, [](CanvasNativeStageReceipt& r) { r.State = 6; }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    op.started = false;
    Stage(c.kind);
    surface->answer = c.answer;
    auto r = Run();
    EXPECT_EQ(r.state, c.want);
    if (c.want == 0) {
      EXPECT_EQ(r.err->Text(), "canvas owner outcome unknown");
    }
  }
}

TEST_F(StageExecutionTest, ARefreshTakesItsPlacementAndChecksItFirst) {
  Stage(kStageGeometry);
  turn.basis.firstJoin = false;
  turn.basis.execution = nullptr;
  turn.basis.offer_id = "offer-1";
  host.view.joined_proof_matches = true;
  auto r = Run();
  ASSERT_EQ(r.state, 2) << (r.err ? r.err->Text() : "");
  EXPECT_EQ(r.receipt.Geometry.X, 10);

  op.started = false;
  host.refresh = Fail(ErrWorkspaceOwnerJoinIncomplete());
  r = Run();
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.err->Text(), "workspace owner join incomplete");
  EXPECT_EQ(surface->calls, 1);

  // A placement that is not a valid visible one is an ill-formed request.
  host.refresh = kivsession::CanvasFrameGeometry{10, 20, 400, 300, 2, 0, 600, 1280, 720, true, true};
  r = Run();
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.err->Text(), "canvas owner outcome unsupported");
  EXPECT_EQ(surface->calls, 1);
}

TEST_F(StageExecutionTest, EachRefusalNamesTheCheckThatFailed) {
  struct Case {
    const char* name;
    std::function<void(StageExecutionTest&)> change;
    const char* word;
  };
  const Case cases[] = {
      {"fence refused", [](StageExecutionTest& t) { t.host.fence_admits = false; }, "processor-fence"},
      {"not the active mutation", [](StageExecutionTest& t) { t.host.view.mutation_active = false; }, "execution-fence"},
      {"reservation", [](StageExecutionTest& t) { t.host.view.reservation = true; }, "execution-fence"},
      {"head moved", [](StageExecutionTest& t) { t.host.view.head.AuthorityRevision = 10; }, "execution-fence"},
      {"intent retired", [](StageExecutionTest& t) { t.host.view.retired_through_intent = 7; }, "execution-fence"},
      {"record not blocked", [](StageExecutionTest& t) { t.host.view.blocked = false; }, "execution-fence"},
      {"document not current", [](StageExecutionTest& t) { t.host.view.document_current = false; }, "execution-fence"},
      {"execution fence", [](StageExecutionTest& t) { t.host.view.execution_fence_current = false; }, "execution-fence"},
      {"stage already started", [](StageExecutionTest& t) { t.host.view.stage->started = true; }, "stage-prerequisite"},
      {"stage of another frame", [](StageExecutionTest& t) { t.host.view.stage->frame = &t; }, "stage-prerequisite"},
      {"first join, session ended", [](StageExecutionTest& t) { t.host.view.session_ended = true; }, "stage-prerequisite"},
      {"joined layout, session ended",
       [](StageExecutionTest& t) {
         t.turn.basis = NativeStageBasis{false, nullptr, "offer-1", 3, {5, 5, 9}, 7};
         t.host.view.joined_proof_matches = true;
         t.host.view.session_ended = true;
       },
       "execution-fence"},
      {"joined layout, proof replaced",
       [](StageExecutionTest& t) { t.turn.basis = NativeStageBasis{false, nullptr, "offer-1", 3, {5, 5, 9}, 7}; },
       "execution-fence"},
      {"read holds refused", [](StageExecutionTest& t) { t.host.readers = false; }, "document-reader"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    host.fence_admits = host.readers = true;
    c.change(*this);
    auto r = Run();
    EXPECT_EQ(r.state, 6);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(StageRefusalWord(*r.err), c.word);
    EXPECT_TRUE(Is(*r.err, canvas::MutationNotAdmitted()));
    EXPECT_FALSE(op.started);
    EXPECT_EQ(surface->calls, 0);
    EXPECT_EQ(host.readers_taken, host.readers_released);
  }
}

TEST_F(StageExecutionTest, ADispatchThatDidNotRunIsUnknownAndMissingPartsRevoke) {
  host.dispatch_runs = false;
  auto r = Run();
  EXPECT_EQ(r.state, 6);
  EXPECT_TRUE(Is(*r.err, canvas::OutcomeUnknown()));
  EXPECT_NE(r.err->Text().find("backend closed"), std::string::npos);
  EXPECT_EQ(surface->calls, 0);

  host.dispatch_runs = true;
  host.parts = false;
  r = Run();
  EXPECT_EQ(r.state, 0);
  EXPECT_EQ(r.err->Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST(StageRequestShapeTest, RequestsAndPlacementsOfEachKind) {
  CanvasSurfaceIdentity id{"doc-1", 4, "s-1", 2, 11, 21};
  auto frame = std::make_shared<canvasFrameReference>();
  CanvasNativeStageRequest reveal{id, 40, kStageReveal, 12, 0, {frame}, {}};
  EXPECT_TRUE(nativeCanvasRequestMatchesSurface(id, reveal));
  auto other = id;
  other.RegistrationID = 22;
  EXPECT_FALSE(nativeCanvasRequestMatchesSurface(other, reveal));
  auto with_placement = reveal;
  with_placement.Placement.X = 1;
  EXPECT_FALSE(nativeCanvasRequestMatchesSurface(id, with_placement));
  auto with_observation = reveal;
  with_observation.ObservationRevision = 1;
  EXPECT_FALSE(nativeCanvasRequestMatchesSurface(id, with_observation));
  CanvasNativeStageRequest refresh{id, 40, kStageGeometry, 0, 8, {}, kRefresh};
  EXPECT_TRUE(nativeCanvasRequestMatchesSurface(id, refresh));
  refresh.Frame.ref = frame;
  EXPECT_FALSE(nativeCanvasRequestMatchesSurface(id, refresh));
  CanvasNativeStageRequest unknown{id, 40, 9, 12, 0, {frame}, {}};
  EXPECT_FALSE(nativeCanvasRequestMatchesSurface(id, unknown));

  auto g = kRefresh;
  EXPECT_TRUE(validNativeCanvasPlacement(g));
  g.Visible = false;  // focused without visible
  EXPECT_FALSE(validNativeCanvasPlacement(g));
  g = kRefresh;
  g.RemoteHeight = 0;
  EXPECT_FALSE(validNativeCanvasPlacement(g));
  g = kRefresh;
  g.Y = std::nan("");
  EXPECT_FALSE(validNativeCanvasPlacement(g));

  kivsession::CanvasFrameGeometry hidden{std::nan(""), -5, 400, 300, 1, 400, 300, 0, 0, false, false};
  EXPECT_TRUE(validHiddenPreparedCanvasGeometry(hidden));
  hidden.RemoteWidth = 1;
  EXPECT_FALSE(validHiddenPreparedCanvasGeometry(hidden));
  hidden.RemoteWidth = 0;
  hidden.BackingScale = INFINITY;
  EXPECT_FALSE(validHiddenPreparedCanvasGeometry(hidden));
}

}  // namespace
}  // namespace kiv::clients::presentation
