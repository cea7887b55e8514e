#include "clients/kivsession/canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clients/automation/automation.h"
#include "clients/kivsession/diagnostics_testing.h"
#include "clients/kivsession/measurement.h"

namespace kiv::clients::kivsession {
namespace {

struct CanvasDispatch : ::testing::Test {
  int dispatched = 0;
  void SetUp() override { ResetCanvasDispatcherForTesting(); }
  void TearDown() override { ResetCanvasDispatcherForTesting(); }
  CanvasDispatcher Inline() {
    return [this](CanvasTask task) {
      ++dispatched;
      return task();
    };
  }
};

TEST_F(CanvasDispatch, RegistersOnceForTheProcess) {
  int ran = 0;
  auto task = [&] {
    ++ran;
    return Status(Fail(Error::New("task's own")));
  };
  EXPECT_TRUE(Is(RunCanvasOnMain(task).error(), automation::ErrUnavailable()));
  EXPECT_TRUE(Is(registerCanvasDispatcher(nullptr, nullptr).error(), automation::ErrUnavailable()));
  ASSERT_TRUE(RegisterCanvasDispatcherWithPresentation(Inline(), nullptr));
  EXPECT_TRUE(Is(registerCanvasDispatcher(Inline(), nullptr).error(), automation::ErrUnavailable()));
  EXPECT_EQ(RunCanvasOnMain(task).error().Text(), "task's own");
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(Is(RunCanvasOnMain(nullptr).error(), automation::ErrActionInvalid()));
  UnregisterCanvasDispatcher();
  EXPECT_TRUE(Is(RunCanvasOnMain(task).error(), automation::ErrUnavailable()));
  EXPECT_TRUE(Is(registerCanvasDispatcher(Inline(), nullptr).error(), automation::ErrUnavailable()));
  EXPECT_EQ(ran, 1);
}

TEST_F(CanvasDispatch, ATaskQueuedBeforeAnUnregistrationNeverRuns) {
  bool ran = false;
  ASSERT_TRUE(registerCanvasDispatcher(
      [](CanvasTask task) {
        UnregisterCanvasDispatcher();  // between the queueing and the UI thread's turn
        return task();
      },
      nullptr));
  auto result = RunCanvasOnMain([&] {
    ran = true;
    return Status(Ok());
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(Is(result.error(), automation::ErrUnavailable()));
}

TEST_F(CanvasDispatch, ContextRuns) {
  bool ran = false;
  auto task = [&] {
    ran = true;
    return Status(Ok());
  };
  ASSERT_TRUE(registerCanvasDispatcher(Inline(), nullptr));
  auto ctx = Context::Background();
  EXPECT_TRUE(Is(runCanvasOnMain(&ctx, task).error(), automation::ErrUnavailable()));
  EXPECT_FALSE(ran);
  ResetCanvasDispatcherForTesting();
  int with_context = 0;
  ASSERT_TRUE(registerCanvasDispatcher(Inline(), [&](const Context&, CanvasTask t) {
    ++with_context;
    return t();
  }));
  auto [ended, cancel] = WithCancel(Context::Background());
  cancel();
  auto result = runCanvasOnMain(&ended, task);
  EXPECT_FALSE(ran);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), ended.Err()->Text());
  EXPECT_TRUE(runCanvasOnMain(&ctx, task));
  EXPECT_TRUE(ran);
  EXPECT_EQ(with_context, 2);
  EXPECT_EQ(dispatched, 0);
}

TEST_F(CanvasDispatch, GlobalInitRunsOnTheUIThreadAndFindsNoEngine) {
  EXPECT_TRUE(Is(GlobalInit().error(), automation::ErrUnavailable()));
  EXPECT_EQ(dispatched, 0);
  ASSERT_TRUE(registerCanvasDispatcher(Inline(), nullptr));
  EXPECT_TRUE(Is(GlobalInit().error(), automation::ErrUnavailable()));
  EXPECT_EQ(dispatched, 1);
  EXPECT_TRUE(GlobalShutdown());
  EXPECT_EQ(dispatched, 2);
}

TEST(CanvasOwner, ObservationCallsObserversStillEnrolled) {
  std::vector<int> called;
  EnrollCanvasOwnerObserverForTesting(1, 0xA0, [&] { called.push_back(1); });
  EnrollCanvasOwnerObserverForTesting(2, 0xA0, [&] { called.push_back(2); });
  EnrollCanvasOwnerObserverForTesting(3, 0xB0, [&] { called.push_back(3); });
  auto observe = WindowsCanvasOwnerObservation(0xA0);
  RemoveCanvasOwnerObserverForTesting(2);
  EnrollCanvasOwnerObserverForTesting(4, 0xA0, [&] { called.push_back(4); });  // after the copy
  observe();
  EXPECT_EQ(called, std::vector<int>{1});
  WindowsCanvasOwnerObservation(0xC0)();  // no observer: nothing runs
  EXPECT_EQ(called, std::vector<int>{1});
  EXPECT_FALSE(WindowsCanvasOwnerMoved(0xA0));
  for (uint64_t id : {1, 3, 4}) RemoveCanvasOwnerObserverForTesting(id);
}

TEST(CanvasOwner, QueuedUsabilityWritesTwoRecoveryLines) {
  ResetMeasurementDiagnosticsForTesting();
  CapturedDiagnostics captured;
  QueueWindowsCanvasOwnerUsable(0xA0, {736, 5});
  QueueWindowsCanvasOwnerUsable(0xA0, {});
  auto lines = captured.Lines("KIV_MANAGER_RECOVERY");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find(" source=message stage=message-observed reason=none message=2e0 original-current=false"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(" source=message stage=original-lookup reason=not-enrolled message=2e0 "), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(" stage=original-lookup reason=not-enrolled message=0 "), std::string::npos) << lines[3];
}

TEST(CanvasContract, RecordValidity) {
  struct {
    CanvasRequestDisposition d;
    bool valid;
  } dispositions[] = {{{0, 0}, true}, {{0, 1}, false}, {{1, 1}, true}, {{2, 9}, true}, {{2, 0}, false}, {{3, 1}, false}};
  for (const auto& c : dispositions) EXPECT_EQ(c.d.valid(), c.valid) << int(c.d.State) << "/" << c.d.OperationID;
  struct {
    CanvasPreparationShape s;
    bool valid;
  } shapes[] = {{{16384, 16384, 1}, true}, {{16385, 1, 1}, false}, {{1, 16385, 1}, false}, {{1, 1, 0}, false}, {{0, 1, 1}, false}};
  for (const auto& c : shapes) EXPECT_EQ(c.s.valid(), c.valid) << c.s.Width << "x" << c.s.Height << "@" << c.s.SurfaceEpoch;
  CanvasSurfaceIdentity id{"doc", 1, "sess", 2, 3, 4};
  EXPECT_TRUE(id.valid());
  for (auto spoil : std::vector<std::function<void(CanvasSurfaceIdentity&)>>{
           [](auto& i) { i.DocumentID.clear(); }, [](auto& i) { i.SessionID.clear(); }, [](auto& i) { i.DocumentEpoch = 0; },
           [](auto& i) { i.SessionGeneration = 0; }, [](auto& i) { i.ResourceID = 0; }, [](auto& i) { i.RegistrationID = 0; }}) {
    auto copy = id;
    spoil(copy);
    EXPECT_FALSE(copy.valid());
  }
}

struct Surface : CanvasNativeStageSurface {
  int value = 1;
  CanvasPreparationCancelReceipt CancelPinnedFramePreparation(const CanvasNativeStageRequest&) override { return {}; }
  CanvasNativeStageReceipt ExecuteNativeStage(const CanvasNativeStageRequest&) override { return {}; }
  CanvasPreparationStepReceipt PreparePinnedFrameStep(const CanvasPreparationStepRequest&) override { return {}; }
};

PinnedCanvasFrameReference Pin(std::shared_ptr<CanvasNativeStageSurface> owner, CanvasSurfaceIdentity id, nativeFrame frame, uint64_t epoch) {
  auto ref = std::make_shared<canvasFrameReference>();
  ref->owner = std::move(owner);
  ref->identity = std::move(id);
  ref->frame = frame;
  ref->surfaceEpoch = epoch;
  return {ref};
}

TEST(CanvasContract, FrameReferenceChecks) {
  auto surface = std::make_shared<Surface>();
  auto twin = std::make_shared<Surface>();  // an equal value, another object
  CanvasSurfaceIdentity id{"doc", 1, "sess", 2, 3, 4};
  auto pin = Pin(surface, id, {7, 640, 480}, 5);
  EXPECT_TRUE(pin.validFor(id, 7));
  EXPECT_FALSE(pin.validFor(id, 8));
  EXPECT_TRUE(pin.validForSurface(surface, 7, id));
  EXPECT_FALSE(pin.validForSurface(twin, 7, id));
  EXPECT_FALSE(sameCanvasNativeStageSurface(surface, twin));
  EXPECT_FALSE(sameCanvasNativeStageSurface(nullptr, nullptr));
  EXPECT_TRUE(pin.ValidForLiveSurface(surface, id));
  auto other_id = id;
  other_id.ResourceID = 9;
  EXPECT_FALSE(pin.validFor(other_id, 7));
  // A frame id of 0 never passes, even when the reference's own id is 0.
  auto zero = Pin(surface, id, {0, 640, 480}, 5);
  EXPECT_FALSE(zero.validFor(id, 0));
  EXPECT_FALSE(zero.ValidForLiveSurface(surface, id));
  EXPECT_FALSE(Pin(nullptr, id, {7, 640, 480}, 5).validFor(id, 7));
  EXPECT_FALSE(Pin(surface, id, {7, 0, 480}, 5).validFor(id, 7));
  EXPECT_FALSE(Pin(surface, id, {7, 640, 480}, 0).validFor(id, 7));
  PinnedCanvasFrameReference empty;
  EXPECT_FALSE(empty.validFor(id, 7));
  EXPECT_EQ(empty.SurfaceEpoch(), 0u);
  EXPECT_EQ(pin.SurfaceEpoch(), 5u);
  // Shapes.
  auto [shape, ok] = pin.PreparationShape(surface, 7, id);
  EXPECT_TRUE(ok);
  EXPECT_EQ(shape, (CanvasPreparationShape{640, 480, 5}));
  auto wide = Pin(surface, id, {7, 16385, 480}, 5);
  auto [wide_shape, wide_ok] = wide.PreparationShape(surface, 7, id);
  EXPECT_FALSE(wide_ok);
  EXPECT_EQ(wide_shape.Width, 16385u);
  auto [none, none_ok] = pin.PreparationShape(twin, 7, id);
  EXPECT_FALSE(none_ok);
  EXPECT_EQ(none, CanvasPreparationShape{});
  // Replays: the same frame re-pinned at a newer epoch.
  auto newer = Pin(surface, id, {7, 640, 480}, 6);
  EXPECT_TRUE(newer.ReplaysAtNewerEpoch(pin));
  EXPECT_FALSE(pin.ReplaysAtNewerEpoch(newer));
  EXPECT_FALSE(pin.ReplaysAtNewerEpoch(pin));
  EXPECT_FALSE(Pin(surface, id, {7, 640, 481}, 6).ReplaysAtNewerEpoch(pin));
  EXPECT_FALSE(Pin(twin, id, {7, 640, 480}, 6).ReplaysAtNewerEpoch(pin));
  EXPECT_FALSE(newer.ReplaysAtNewerEpoch(empty));
  // The engine's bound identity is replaced whole.
  EXPECT_EQ(pin.ref->BoundNative(), nullptr);
  pin.ref->BindNative(std::make_shared<canvasNativeFrameIdentity>(canvasNativeFrameIdentity{1, 2, 3, 4}));
  EXPECT_EQ(pin.ref->BoundNative()->publicationID, 4u);
}

TEST(CanvasPlacement, CssToDevicePixels) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
  struct Case {
    double x, y, w, h, r;
    bool ok;
    int32_t ox, oy, bw, bh;
  } cases[] = {
      {10.2, 20.5, 100.4, 50.5, 1.5, true, 15, 31, 151, 76},
      {0, 0, 0.2, 0.2, 1, true, 0, 0, 1, 1},
      {-2.5, 2.5, 10, 10, 1, true, -3, 3, 10, 10},  // halves away from zero
      {-100, 0, 10, 10, 2, true, -200, 0, 20, 20},
      {0, 0, 21845, 10, 1.5, true, 0, 0, 32768, 15},
      {0, 0, 21846, 10, 1.5, false, 0, 0, 0, 0},  // 32,769 wide
      {0, 0, 10, 10, nan, false, 0, 0, 0, 0},
      {0, 0, 0, 10, 1, false, 0, 0, 0, 0},
      {0, 0, 10, -1, 1, false, 0, 0, 0, 0},
      {inf, 0, 10, 10, 1, false, 0, 0, 0, 0},
      {0, nan, 10, 10, 1, false, 0, 0, 0, 0},
      {0, 0, 10, 10, inf, false, 0, 0, 0, 0},
      {2147483647.4, 0, 10, 10, 1, true, 2147483647, 0, 10, 10},
      {2147483648, 0, 10, 10, 1, false, 0, 0, 0, 0},
      {-2147483648.4, 0, 10, 10, 1, true, -2147483648, 0, 10, 10},
      {1e308, 0, 10, 10, 10, false, 0, 0, 0, 0},  // the origin overflows to infinity
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " @" << c.r);
    auto placed = CanvasWorkspacePlacement(c.x, c.y, c.w, c.h, c.r);
    ASSERT_EQ(placed.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(Is(placed.error(), automation::ErrActionInvalid()));
      continue;
    }
    EXPECT_EQ(placed->origin_x, c.ox);
    EXPECT_EQ(placed->origin_y, c.oy);
    EXPECT_EQ(placed->Geometry.BackingWidth, c.bw);
    EXPECT_EQ(placed->Geometry.BackingHeight, c.bh);
    EXPECT_EQ(placed->Geometry.X, c.x);
    EXPECT_EQ(placed->Geometry.Width, c.w);
    EXPECT_EQ(placed->Geometry.BackingScale, c.r);
    EXPECT_FALSE(placed->Geometry.Visible);
    EXPECT_EQ(placed->Geometry.RemoteWidth, 0u);
  }
}

TEST(CanvasQualified, RowsAreBudgetedPerStageBucket) {
  CapturedDiagnostics captured;
  CanvasQualifiedDiagnostics diagnostics;
  CanvasQualifiedReceipt late{"publication", "late", ""};
  diagnostics.Emit(late);  // outside the vocabulary: dropped, no budget spent
  for (int i = 0; i < 9; ++i) diagnostics.Emit({"publication", "none", "", static_cast<uint64_t>(i)});
  for (int i = 0; i < 5; ++i) diagnostics.Emit({"live-present", "epoch", "reserved"});
  for (int i = 0; i < 5; ++i) diagnostics.Emit({"renderer-accepted", "epoch", "composited"});
  diagnostics.Emit({"attach-result", "none", "hidden"});  // unknown chrome mode
  diagnostics.Emit({"unknown-stage", "none", ""});
  auto lines = captured.Lines("canvas.qualified");
  ASSERT_EQ(lines.size(), 16u);  // 8 publications, 8 of the shared live bucket
  EXPECT_EQ(lines[0],
            "canvas.qualified stage=publication reason=none publication=0 active=0 pending=0 operation=0 state=0 surface-epoch=0 "
            "admission-floor=0 pin-released=false presentation-settled=false chrome-mode=unknown");
  EXPECT_NE(lines[7].find("publication=7 "), std::string::npos);
  EXPECT_NE(lines[12].find("stage=live-present"), std::string::npos);
  EXPECT_NE(lines[13].find("stage=renderer-accepted reason=epoch"), std::string::npos);
  // Another registration has its own budget.
  CanvasQualifiedDiagnostics fresh;
  fresh.Emit({"publication", "none", ""});
  EXPECT_EQ(captured.Lines("canvas.qualified").size(), 17u);
}

}  // namespace
}  // namespace kiv::clients::kivsession
