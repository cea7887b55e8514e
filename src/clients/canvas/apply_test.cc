#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/currentstate/frontier.h"
#include "clients/engine/diagnostic.h"

namespace kiv::clients::canvas {
namespace {

struct Frame {
  double x, y, w, h, scale;
  bool visible, focused;
};

struct FakeSurface final : canvasSurface {
  std::vector<Frame> frames;
  int closes = 0;
  std::optional<Error> close_error;
  // Runs inside each SetFrame, after the frame is taken.
  std::function<void()> on_frame;
  Status Close() override {
    ++closes;
    if (close_error) return Fail(*close_error);
    return Ok();
  }
  std::optional<Error> frame_error;
  Status SetFrame(double x, double y, double w, double h, double scale, bool visible, bool focused) override {
    frames.push_back({x, y, w, h, scale, visible, focused});
    if (on_frame) on_frame();
    if (frame_error) return Fail(*frame_error);
    return Ok();
  }
};

struct FakeBackend final : canvasBackend {
  canvasGeometry geometry;
  std::vector<std::shared_ptr<FakeSurface>> surfaces;
  std::vector<std::pair<int32_t, int32_t>> attach_sizes;
  std::vector<std::function<void()>> observers;
  int stops = 0;
  std::optional<Error> attach_error;
  // Given to every surface attached from now on.
  std::function<void()> on_frame;

  Result<std::shared_ptr<canvasSurface>> Attach(uintptr_t, const std::shared_ptr<CanvasSessionHandle>&, int32_t w, int32_t h) override {
    if (attach_error) return Fail(*attach_error);
    attach_sizes.emplace_back(w, h);
    surfaces.push_back(std::make_shared<FakeSurface>());
    surfaces.back()->on_frame = on_frame;
    return std::shared_ptr<canvasSurface>(surfaces.back());
  }
  Status Dispatch(std::function<Status()> fn) override { return fn(); }
  Result<canvasGeometry> Geometry(uintptr_t) override { return geometry; }
  Result<std::function<void()>> Observe(uintptr_t, std::function<void()> changed) override {
    observers.push_back(changed);
    return std::function<void()>([this] { ++stops; });
  }
};

struct FakeHandle final : CanvasSessionHandle {
  std::vector<std::pair<uint32_t, uint32_t>> resizes;
  bool CanResize() override { return true; }
  Status Resize(uint32_t w, uint32_t h) override {
    resizes.emplace_back(w, h);
    return Ok();
  }
};

struct FakeRuntime final : CanvasRuntime {
  bool current = true;
  // Eligible (session, generation) pairs.
  std::set<std::pair<std::string, uint64_t>> eligible;
  std::shared_ptr<FakeHandle> handle = std::make_shared<FakeHandle>();

  bool DocumentCurrent(const CanvasDocument&) override { return current; }
  bool rdpCanvasGenerationCurrent(const CanvasDocument&, const std::string& s, uint64_t g) override { return eligible.count({s, g}) > 0; }
  Result<std::shared_ptr<CanvasSessionHandle>> ownedCanvasHandle(const CanvasDocument&, const std::string&, uint64_t, bool) override {
    return std::shared_ptr<CanvasSessionHandle>(handle);
  }
  uintptr_t Window(const CanvasDocument&) override { return 0x1000; }
  // The session events handed to the task runtime, by session id.
  std::vector<std::string> task_events;
  void TaskSessionEvent(const sessions::Event& event) override { task_events.push_back(event.Snapshot.ID); }
  engine::SessionDiagnostic SessionDiagnosticFor(const CanvasDocument&, const std::string& session) override {
    if (session != "s1") return {};
    return {5, 3, 0};
  }
  bool WithGeneration(const CanvasDocument& d, const std::string& s, uint64_t g, const std::function<void()>& fn) override {
    if (!rdpCanvasGenerationCurrent(d, s, g)) return false;
    fn();
    return true;
  }
};

canvasGeometry Window800x600(double scale, bool top_left) {
  canvasGeometry g;
  g.contentWidth = g.webWidth = 800;
  g.contentHeight = g.webHeight = 600;
  g.backingScale = scale;
  g.visible = true;
  g.focused = true;
  g.topLeft = top_left;
  return g;
}

TEST(CanvasPlacement, Cases) {
  struct Case {
    const char* name;
    canvasGeometry geometry;
    CanvasRect rect;
    double ratio;
    CanvasFrame want;
  };
  canvasGeometry avoid = Window800x600(2, true);
  avoid.regions = canvasRegionConstraints{true, 4, {0, 0, 800, 600}, {{310, 0, 50, 50}}};
  canvasGeometry overlap = avoid;
  overlap.regions->avoid = {{309.5, 0, 50, 50}};
  canvasGeometry unknown = avoid;
  unknown.regions->known = false;
  canvasGeometry hidden = Window800x600(2, true);
  hidden.visible = false;
  const Case cases[] = {
      {"top-left origin", Window800x600(2, true), {10, 20, 300, 200}, 2, {true, 10, 20, 300, 200}},
      {"bottom-left origin", Window800x600(2, false), {10, 20, 300, 200}, 2, {true, 10, 380, 300, 200}},
      {"clipped to the web view", Window800x600(1, true), {700, 500, 300, 300}, 1, {true, 700, 500, 100, 100}},
      {"touching an avoided rectangle", avoid, {10, 20, 300, 200}, 2, {true, 10, 20, 300, 200}},
      {"overlapping an avoided rectangle", overlap, {10, 20, 300, 200}, 2, {}},
      {"unknown regions", unknown, {10, 20, 300, 200}, 2, {}},
      {"window not visible", hidden, {10, 20, 300, 200}, 2, {}},
      {"outside the view", Window800x600(1, true), {900, 0, 100, 100}, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CanvasFrame got = canvasPlacement(c.geometry, c.rect, c.ratio);
    EXPECT_EQ(got.visible, c.want.visible);
    EXPECT_DOUBLE_EQ(got.x, c.want.x);
    EXPECT_DOUBLE_EQ(got.y, c.want.y);
    EXPECT_DOUBLE_EQ(got.width, c.want.width);
    EXPECT_DOUBLE_EQ(got.height, c.want.height);
  }
}

TEST(CanvasPlacement, RequestValidation) {
  auto req = [](std::optional<CanvasRect> rect, std::optional<double> ratio) {
    CanvasRectRequest r;
    r.Rect = rect;
    r.DevicePixelRatio = ratio;
    return r;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    CanvasRectRequest request;
    bool valid;
  } cases[] = {
      {"ratio 8", req(CanvasRect{0, 0, 10, 10}, 8), true},
      {"ratio above 8", req(CanvasRect{0, 0, 10, 10}, 8.0001), false},
      {"ratio 0", req(CanvasRect{0, 0, 10, 10}, 0), false},
      {"no ratio", req(CanvasRect{0, 0, 10, 10}, std::nullopt), false},
      {"no rect", req(std::nullopt, 1), false},
      {"width 16384, left -16384", req(CanvasRect{-16384, 0, 16384, 10}, 1), true},
      {"width 0", req(CanvasRect{0, 0, 0, 10}, 1), false},
      {"left beyond", req(CanvasRect{-16384.5, 0, 10, 10}, 1), false},
      {"NaN top", req(CanvasRect{0, nan, 10, 10}, 1), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validCanvasRequest(c.request), c.valid) << c.name;
}

TEST(CanvasPlacement, ResizePixels) {
  EXPECT_EQ(canvasResizePixels(1280.5, 720.25, 1.5), (canvasPixelSize{1920, 1080}));
  EXPECT_EQ(canvasResizePixels(133, 900, 1.5), (canvasPixelSize{200, 1350}));
  EXPECT_EQ(canvasResizePixels(132, 900, 1.5), (canvasPixelSize{}));
  EXPECT_EQ(canvasResizePixels(20000, 900, 1), (canvasPixelSize{16384, 900}));
  EXPECT_EQ(canvasResizePixels(std::numeric_limits<double>::infinity(), 900, 1), (canvasPixelSize{}));
}

struct Placed {
  FakeClock clock;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>();
  canvasCoordinator coordinator{currentstate::NewFrontier(), backend, runtime, &clock};
  CanvasDocument document{"doc", 7};

  Placed() {
    backend->geometry = Window800x600(2, true);
    runtime->eligible.insert({"s1", 1});
  }
  CanvasRectRequest Request(int64_t layout, CanvasRect rect, bool visible = true, std::string session = "s1", int64_t generation = 1) {
    CanvasRectRequest r;
    r.ContextGeneration = 7;
    r.SessionID = session;
    r.Generation = generation;
    r.LayoutGeneration = layout;
    r.Visible = visible;
    r.Rect = rect;
    r.DevicePixelRatio = 2;
    return r;
  }
  Result<DesktopCanvasRectResult> Apply(const CanvasRectRequest& r) { return coordinator.Apply(Context::Background(clock), document, r); }
};

TEST(CanvasApply, AttachMoveHideAndStaleLayouts) {
  Placed p;
  Result<DesktopCanvasRectResult> r = p.Apply(p.Request(1, {10, 20, 300, 200}));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Applied);
  EXPECT_TRUE(r->Visible);
  ASSERT_EQ(p.backend->surfaces.size(), 1u);
  EXPECT_EQ(p.backend->attach_sizes[0], (std::pair<int32_t, int32_t>{600, 400}));
  auto& frames = p.backend->surfaces[0]->frames;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_DOUBLE_EQ(frames[0].x, 10);
  EXPECT_TRUE(frames[0].visible);

  // A move of the same session reuses the surface.
  ASSERT_TRUE(p.Apply(p.Request(2, {50, 60, 300, 200}))->Applied);
  EXPECT_EQ(p.backend->surfaces.size(), 1u);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_DOUBLE_EQ(frames[1].x, 50);

  // An older layout generation is never acted on.
  Result<DesktopCanvasRectResult> stale = p.Apply(p.Request(2, {0, 0, 100, 100}));
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->Applied);
  EXPECT_TRUE(stale->Visible);
  EXPECT_EQ(frames.size(), 2u);

  // The page hides it.
  ASSERT_TRUE(p.Apply(p.Request(3, {50, 60, 300, 200}, false))->Applied);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_FALSE(frames[2].visible);

  CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  EXPECT_EQ(snap.Allocations[0].Role, kRoleActive);
  // Direct frames and the attach cannot confirm themselves, so the canvas is not live.
  EXPECT_EQ(snap.Allocations[0].Outcome.Frame.State, kStateUnsupported);
  EXPECT_NE(snap.Allocations[0].Disposition, kDispositionLive);
}

// Each direct frame records the frame it asked for as the allocation's geometry; one the surface
// refused leaves the geometry unusable. The frame itself still never confirms.
TEST(CanvasApply, DirectFramesRecordTheGeometryAskedFor) {
  Placed p;
  auto geometry = [&] {
    CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
    EXPECT_EQ(snap.Allocations.size(), 1u);
    return snap.Allocations.empty() ? CanvasResourceOutcome{} : snap.Allocations[0].Outcome;
  };
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  const Frame sent = p.backend->surfaces[0]->frames.back();
  CanvasResourceOutcome o = geometry();
  EXPECT_TRUE(o.HasGeometry);
  EXPECT_EQ(o.Geometry, (kivsession::CanvasFrameGeometry{sent.x, sent.y, sent.w, sent.h, sent.scale, 0, 0, 0, 0, true, sent.focused}));
  EXPECT_EQ(o.Frame.State, kStateUnsupported);

  ASSERT_TRUE(p.Apply(p.Request(2, {10, 20, 300, 200}, false))->Applied);
  o = geometry();
  EXPECT_TRUE(o.HasGeometry);
  EXPECT_FALSE(o.Geometry.Visible);
  EXPECT_FALSE(o.Geometry.Focused);
  EXPECT_DOUBLE_EQ(o.Geometry.Width, 1);

  p.backend->surfaces[0]->frame_error = Error::New("frame refused");
  EXPECT_FALSE(p.Apply(p.Request(3, {50, 60, 300, 200})));
  o = geometry();
  EXPECT_FALSE(o.HasGeometry) << "a refused frame gives no usable geometry";
  EXPECT_DOUBLE_EQ(o.Geometry.X, 50);
  EXPECT_EQ(o.Frame.State, kStateFailed);
}

// Frames and geometry reads run only for a current document: a refresh of a document that is no
// longer current records its geometry as failed and sends no frame.
TEST(CanvasApply, EffectsWaitForACurrentDocument) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  const size_t frames = p.backend->surfaces[0]->frames.size();
  p.runtime->current = false;
  p.backend->observers[0]();
  EXPECT_EQ(p.backend->surfaces[0]->frames.size(), frames);
  CanvasNativeGeometry g = p.coordinator.OwnedSnapshot(p.document)->NativeGeometry;
  EXPECT_EQ(g.State, kStateFailed);
  ASSERT_TRUE(g.Err);
  EXPECT_EQ(g.Err->Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

// A frame the surface refuses retires the canvas at once: a refresh whose frame fails leaves the
// document without a canvas, the surface closed and the allocation retiring, and the failure is
// the coordinator's close error.
TEST(CanvasApply, AFailedFrameRetiresTheCanvas) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  ASSERT_EQ(p.backend->observers.size(), 1u);
  p.backend->surfaces[0]->frame_error = Error::New("frame refused");
  p.backend->observers[0]();
  EXPECT_EQ(p.coordinator.held().entries, 0u);
  EXPECT_EQ(p.backend->surfaces[0]->closes, 1);
  EXPECT_EQ(p.backend->stops, 1);
  CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  EXPECT_EQ(snap.Allocations[0].Role, kRoleRetiring);
  EXPECT_EQ(snap.Allocations[0].Outcome.Frame.State, kStateFailed);
  Status err = p.coordinator.CloseError();
  ASSERT_FALSE(err);
  EXPECT_NE(err.error().Text().find("frame refused"), std::string::npos) << err.error().Text();
}

// A canvas that is being retired, or was never enrolled, is no longer the document's to move: its
// frame is refused before anything is recorded or sent, and it is not cleaned up again for it.
// That holds for an Apply moving the installed canvas a cleanup has meanwhile begun to retire.
TEST(CanvasApply, ARetiringOrUnenrolledCanvasIsNotFramed) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  std::shared_ptr<canvasEntry> placed = p.coordinator.EntryFor(p.document);
  ASSERT_TRUE(placed);
  // Its close fails, so the canvas stays, retiring, with its surface.
  p.backend->surfaces[0]->close_error = Error::New("close failed");
  ASSERT_FALSE(p.coordinator.cleanupOwned(placed));
  auto operations = [&] {
    std::vector<std::tuple<uint64_t, CanvasCompletionState, uint64_t>> out;
    const CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
    for (const CanvasOwnedOperation& op : snap.Allocations.at(0).Operations) {
      out.emplace_back(op.ID, op.State, op.Attempts);
    }
    return out;
  };
  const auto before = operations();

  const size_t frames = p.backend->surfaces[0]->frames.size();
  Result<DesktopCanvasRectResult> moved = p.Apply(p.Request(2, {50, 60, 300, 200}));
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(p.backend->surfaces[0]->frames.size(), frames);

  auto unenrolled = std::make_shared<canvasEntry>();
  unenrolled->document = p.document;
  auto loose = std::make_shared<FakeSurface>();
  unenrolled->surface = loose;

  for (const auto& [name, entry, surface] :
       {std::tuple{"retiring", placed, p.backend->surfaces[0]}, std::tuple{"unenrolled", unenrolled, loose}}) {
    SCOPED_TRACE(name);
    const size_t frames = surface->frames.size();
    Status s = p.coordinator.ownedFrame(entry, true, true, 5, 5, 100, 100, 2);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
    EXPECT_EQ(surface->frames.size(), frames);
  }
  EXPECT_EQ(operations(), before) << "nothing begun, nothing cleaned up again";
  EXPECT_EQ(p.backend->surfaces[0]->closes, 1);
  EXPECT_FALSE(p.coordinator.ledger_unknown());
}

// Documents placing a canvas by Apply and revoked in turn over the life of the process: each
// revoke gives back the allocation whose cleanup returned cleanly (its attach and frames never
// confirmed themselves) and the document's geometry record, so the 257th and later canvases are
// still placed. One whose close failed stays, with its outcome.
TEST(CanvasApply, RevokedCanvasesGiveBackLedgerCapacity) {
  Placed p;
  for (uint64_t i = 1; i <= kMaxAllocations + 44; ++i) {
    CanvasDocument doc{"doc", 100 + i};
    CanvasRectRequest request = p.Request(1, {10, 20, 300, 200});
    request.ContextGeneration = static_cast<int64_t>(doc.epoch);
    Result<DesktopCanvasRectResult> r = p.coordinator.Apply(Context::Background(p.clock), doc, request);
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    ASSERT_TRUE(r->Applied) << i;
    ASSERT_EQ(p.coordinator.allocation_count(), 1u) << i;
    ASSERT_TRUE(p.coordinator.revoke(doc)) << i;
    ASSERT_EQ(p.coordinator.allocation_count(), 0u) << i;
    EXPECT_EQ(p.coordinator.OwnedSnapshot(doc)->NativeGeometry.State, 0) << i;
  }
  EXPECT_FALSE(p.coordinator.ledger_unknown());
  EXPECT_EQ(p.backend->surfaces.size(), kMaxAllocations + 44);

  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  p.backend->surfaces.back()->close_error = Error::New("close failed");
  EXPECT_FALSE(p.coordinator.revoke(p.document));
  ASSERT_EQ(p.coordinator.allocation_count(), 1u) << "a canvas whose close failed stays in the ledger";
  CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
  ASSERT_EQ(snap.Allocations.size(), 1u);
  EXPECT_EQ(snap.Allocations[0].Outcome.Closed.State, kStateFailed);
}

// Whatever becomes of a visible request once its frame was sent (committed, or lost to a session
// that stopped being eligible or to a newer layout applied meanwhile), the frame's operation is
// settled exactly once: none stays pending, the frame fact names one of them as unsupported (a
// direct frame never confirms itself) and the ledger stays known.
TEST(CanvasApply, EveryFrameSentIsSettledOnceWhateverBecomesOfTheRequest) {
  struct Case {
    const char* name;
    bool placed_before;  // a canvas of the session is placed at layout 1 first
    std::function<void(Placed&, std::function<void()>&)> during_frame;  // sets the hook of the measured frame
    bool applied;
    size_t entries;
  };
  auto lose_eligibility = [](Placed& p, std::function<void()>& hook) { hook = [&p] { p.runtime->eligible.clear(); }; };
  const Case cases[] = {
      {"a new canvas", false, nullptr, true, 1},
      {"a move of the same session", true, nullptr, true, 1},
      {"a new canvas whose session stops being eligible", false, lose_eligibility, false, 0},
      {"a move whose session stops being eligible", true, lose_eligibility, false, 1},
      {"a move overtaken by a newer layout",
       true,
       [](Placed& p, std::function<void()>& hook) {
         hook = [&p, &hook] {
           hook = nullptr;
           ASSERT_TRUE(p.Apply(p.Request(5, {70, 80, 300, 200}))->Applied);
         };
       },
       false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p;
    if (c.placed_before) {
      ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
    }
    std::function<void()>& hook = c.placed_before ? p.backend->surfaces[0]->on_frame : p.backend->on_frame;
    if (c.during_frame) c.during_frame(p, hook);
    Result<DesktopCanvasRectResult> r = p.Apply(p.Request(2, {50, 60, 300, 200}));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Applied, c.applied);
    EXPECT_EQ(p.coordinator.held().entries, c.entries);
    EXPECT_FALSE(p.coordinator.ledger_unknown());
    CanvasOwnedSnapshot snap = *p.coordinator.OwnedSnapshot(p.document);
    ASSERT_FALSE(snap.Allocations.empty());
    for (const CanvasOwnedAllocation& a : snap.Allocations) {
      std::set<uint64_t> frames;
      for (const CanvasOwnedOperation& op : a.Operations) {
        if (op.Kind != kKindFrame) continue;
        EXPECT_EQ(op.State, kStateUnsupported) << "operation " << op.ID;
        EXPECT_EQ(op.Attempts, 1u);
        frames.insert(op.ID);
      }
      // The fact is the frame finished last (with a newer layout applied inside the frame, the
      // outer one).
      EXPECT_EQ(frames.count(a.Outcome.Frame.OperationID), 1u);
      EXPECT_EQ(a.Outcome.Frame.State, kStateUnsupported);
    }
  }
}

// Each Apply records the window's geometry it read: the document's geometry revision moves when
// the reading differs from the record (a move, a hidden placement, an unusable reading) and stays
// while it does not.
TEST(CanvasApply, EachReadingIsRecordedAndTheRevisionMovesOnlyWhenItChanged) {
  Placed p;
  auto recorded = [&] { return *p.coordinator.OwnedSnapshot(p.document); };
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  const uint64_t first = recorded().GeometryRevision;
  EXPECT_NE(first, 0u);
  EXPECT_EQ(recorded().NativeGeometry.WebWidth, 800);
  ASSERT_TRUE(p.Apply(p.Request(2, {50, 60, 300, 200}))->Applied);
  EXPECT_EQ(recorded().GeometryRevision, first) << "the same reading";

  struct Step {
    const char* name;
    std::function<void(canvasGeometry&)> change;
    CanvasRect rect;
    bool visible_frame;
  };
  const Step steps[] = {
      {"the window loses focus", [](canvasGeometry& g) { g.focused = false; }, {50, 60, 300, 200}, true},
      {"the view narrows", [](canvasGeometry& g) { g.webWidth = 700; }, {10, 20, 300, 200}, true},
      {"the view narrows under a placement outside it", [](canvasGeometry& g) { g.webWidth = 600; }, {650, 20, 100, 100}, false},
      {"the backing scale is unusable", [](canvasGeometry& g) { g.backingScale = 0; }, {10, 20, 300, 200}, false},
  };
  uint64_t last = first;
  int64_t layout = 3;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change(p.backend->geometry);
    Result<DesktopCanvasRectResult> r = p.Apply(p.Request(layout++, step.rect));
    EXPECT_EQ(r && r->Visible, step.visible_frame);
    CanvasOwnedSnapshot snap = recorded();
    EXPECT_GT(snap.GeometryRevision, last);
    last = snap.GeometryRevision;
    EXPECT_EQ(snap.NativeGeometry.Focused, p.backend->geometry.focused);
    EXPECT_EQ(snap.NativeGeometry.WebWidth, p.backend->geometry.webWidth);
    EXPECT_EQ(snap.NativeGeometry.BackingScale, p.backend->geometry.backingScale);
    // The same reading again.
    (void)p.Apply(p.Request(layout++, step.rect));
    EXPECT_EQ(recorded().GeometryRevision, last);
  }
}

TEST(CanvasApply, NewGenerationReplacesAndCleansThePrevious) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  p.runtime->eligible = {{"s1", 2}};
  ASSERT_TRUE(p.Apply(p.Request(2, {10, 20, 300, 200}, true, "s1", 2))->Applied);
  ASSERT_EQ(p.backend->surfaces.size(), 2u);
  EXPECT_EQ(p.backend->surfaces[0]->closes, 1);
  EXPECT_EQ(p.backend->surfaces[1]->closes, 0);
  EXPECT_EQ(p.backend->stops, 1);
  ASSERT_TRUE(p.coordinator.revoke(p.document));
  EXPECT_EQ(p.backend->surfaces[1]->closes, 1);
  EXPECT_EQ(p.backend->stops, 2);
  canvasCoordinator::Held h = p.coordinator.held();
  EXPECT_EQ(h.entries + h.surfaces + h.observers + h.inputs, 0u);
}

// The window's region constraints change while the frame is sent: the canvas is hidden and
// marked for a region restore. A canvas attached by that apply was never installed, so it is
// cleaned up (surface closed, observer stopped, allocation released) instead of lingering as a
// candidate; an installed one stays the document's, hidden.
TEST(CanvasApply, ARegionChangeDuringTheFrameHidesTheCanvasAndCleansUpANewOne) {
  struct Case {
    const char* name;
    bool placed_before;
    size_t entries, closes, stops;
  };
  const Case cases[] = {
      {"a new canvas", false, 0, 1, 1},
      {"an installed canvas", true, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Placed p;
    p.backend->geometry.regions = canvasRegionConstraints{true, 4, {0, 0, 800, 600}, {{700, 500, 50, 50}}};
    if (c.placed_before) {
      ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
    }
    std::function<void()>& hook = c.placed_before ? p.backend->surfaces[0]->on_frame : p.backend->on_frame;
    hook = [&p, &hook] {
      hook = nullptr;
      p.backend->geometry.regions->revision = 5;
    };
    Result<DesktopCanvasRectResult> r = p.Apply(p.Request(2, {50, 60, 300, 200}));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(p.backend->surfaces.size(), 1u);
    const std::vector<Frame>& frames = p.backend->surfaces[0]->frames;
    ASSERT_GE(frames.size(), 2u);
    EXPECT_TRUE(frames[frames.size() - 2].visible);
    EXPECT_FALSE(frames.back().visible);
    EXPECT_DOUBLE_EQ(frames.back().w, 1);
    EXPECT_DOUBLE_EQ(frames.back().h, 1);
    canvasCoordinator::Held held = p.coordinator.held();
    EXPECT_EQ(held.entries, c.entries);
    EXPECT_EQ(held.surfaces, c.entries);
    EXPECT_EQ(held.observers, c.entries);
    EXPECT_EQ(p.backend->surfaces[0]->closes, static_cast<int>(c.closes));
    EXPECT_EQ(p.backend->stops, static_cast<int>(c.stops));
    EXPECT_FALSE(p.coordinator.ledger_unknown());
    Result<CanvasOwnedSnapshot> snap = p.coordinator.OwnedSnapshot(p.document);
    ASSERT_TRUE(snap);
    ASSERT_EQ(snap->Allocations.size(), 1u);
    for (const CanvasOwnedAllocation& a : snap->Allocations) {
      if (c.placed_before) {
        EXPECT_EQ(a.Role, kRoleActive);
      } else {
        EXPECT_NE(a.Role, kRoleCandidate) << "the new canvas lingers as a candidate";
        EXPECT_NE(a.Outcome.Closed.OperationID, 0u);
      }
    }
  }
}

// Apply reports each way through it on the session engine's diagnostic writer.
TEST(CanvasApply, DiagnosticLines) {
  std::mutex mu;
  std::vector<std::string> lines;
  engine::ProcessSessionTraces().SetLogger([&](std::string_view format, std::span<const engine::DiagnosticValue> values) {
    std::lock_guard g(mu);
    lines.push_back(engine::FormatDiagnostic(format, values));
  });
  auto take = [&] {
    EXPECT_TRUE(engine::ProcessSessionTraces().Writer().Flush(std::chrono::seconds(10)));
    std::lock_guard g(mu);
    return std::exchange(lines, {});
  };
  auto has = [](const std::vector<std::string>& got, const std::string& prefix) {
    for (const std::string& l : got) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  std::vector<std::string> got = take();
  EXPECT_TRUE(has(got, "coordinator.apply dispatch coordinator=0x")) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "coordinator.apply placement generation=1 layout=1 native=10.00,20.00 300.00x200.00 visible=true "
                       "geometry-visible=true focused=true scale=2.000"))
      << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "coordinator.apply attach generation=1 layout=1 owner=0x1000 handle=0x")) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "coordinator.apply success generation=1 layout=1 surface=0x")) << ::testing::PrintToString(got);
  EXPECT_TRUE(has(got, "coordinator.apply result coordinator=0x")) << ::testing::PrintToString(got);
  ASSERT_FALSE(got.empty());
  EXPECT_NE(got.back().find("applied=true visible=true error=nil"), std::string::npos) << got.back();
  // The session's trace steps: entered, observed on the UI thread (fact 2), and its outcome.
  std::vector<std::string> steps;
  for (const std::string& l : got) {
    if (l.rfind("session.trace ", 0) != 0) continue;
    EXPECT_NE(l.find(" session=5 profile-alias=3 generation=1 step=canvas-dispatch "), std::string::npos) << l;
    steps.push_back(l.substr(l.find("result=")));
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"result=enter reason=none initiator=canvas fact=1", "result=observed reason=none initiator=canvas fact=2",
                                             "result=ok reason=none initiator=canvas fact=1"}));

  p.runtime->eligible.clear();
  ASSERT_FALSE(p.Apply(p.Request(2, {10, 20, 300, 200}))->Applied);
  EXPECT_TRUE(has(take(), "coordinator.apply no-op generation=1 layout=2 reason=session-not-eligible"));

  CanvasRectRequest foreign = p.Request(3, {10, 20, 300, 200});
  foreign.ContextGeneration = 8;
  ASSERT_FALSE(p.Apply(foreign));
  got = take();
  EXPECT_TRUE(has(got, "coordinator.apply rejected coordinator=0x")) << ::testing::PrintToString(got);
  bool authority = false;
  for (const std::string& l : got) authority |= l.find("context-generation=8 document-epoch=7") != std::string::npos && l.find("reason=authority") != std::string::npos;
  EXPECT_TRUE(authority) << ::testing::PrintToString(got);
  EXPECT_NE(got.back().find("error=DOCUMENT_AUTHORITY_REVOKED"), std::string::npos) << got.back();
  bool failed = false;
  for (const std::string& l : got) failed |= l.rfind("session.trace ", 0) == 0 && l.find("result=failed reason=unavailable initiator=canvas fact=3") != std::string::npos;
  EXPECT_TRUE(failed) << "an apply error shows as a failed dispatch: " << ::testing::PrintToString(got);

  p.coordinator.Close();
  ASSERT_FALSE(p.Apply(p.Request(4, {10, 20, 300, 200})));
  got = take();
  bool closed = false;
  for (const std::string& l : got) closed |= l.find("coordinator.apply rejected coordinator=0x") == 0 && l.find("reason=closed") != std::string::npos;
  EXPECT_TRUE(closed) << ::testing::PrintToString(got);
  engine::ProcessSessionTraces().SetLogger(nullptr);
}

TEST(CanvasApply, SessionEventDropsOnlyCanvasesNoLongerEligible) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  auto event = [](std::string id) {
    sessions::Event e;
    e.Snapshot.ID = std::move(id);
    e.Snapshot.Generation = 1;
    return e;
  };
  EXPECT_TRUE(p.coordinator.applyEvent(event("s1")));
  EXPECT_EQ(p.coordinator.held().entries, 1u) << "still eligible";
  p.runtime->eligible.clear();
  EXPECT_TRUE(p.coordinator.applyEvent(event("other")));
  EXPECT_EQ(p.coordinator.held().entries, 1u) << "another session's event";
  EXPECT_TRUE(p.coordinator.applyEvent(event("s1")));
  EXPECT_EQ(p.coordinator.held().entries, 0u);
  EXPECT_EQ(p.backend->surfaces[0]->closes, 1);
  EXPECT_EQ(p.backend->stops, 1);
  // Every event reaches the task runtime, whether or not it drops a canvas.
  EXPECT_EQ(p.runtime->task_events, (std::vector<std::string>{"s1", "other", "s1"}));
}

TEST(CanvasApply, StreamRetirementAndReadiness) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  auto entry = p.coordinator.EntryFor(p.document);
  auto allocation = entry->allocation.lock();
  EXPECT_FALSE(p.coordinator.StreamSurfaceReady(p.document, "s1", 1)) << "direct frames never confirm a live canvas";

  // The surface's own reports make it live, revealed and visible; a presented frame makes it ready.
  {
    std::lock_guard g(p.coordinator.lock());
    CanvasResourceOutcome& o = allocation->value.Outcome;
    for (CanvasCompletionFact* f : {&o.Frame, &o.Mapped, &o.ObserverAttached, &o.Revealed}) f->State = kStateSucceeded;
    o.HasGeometry = true;
    o.Geometry.Visible = true;
    p.coordinator.recomputeOwnedLocked(allocation.get());
    allocation->registration = std::make_shared<NativeCanvasRegistration>();
    allocation->registration->state = 2;
  }
  EXPECT_FALSE(p.coordinator.StreamSurfaceReady(p.document, "s1", 1)) << "no frame presented yet";
  allocation->registration->presentedFrame = 1;
  EXPECT_TRUE(p.coordinator.StreamSurfaceReady(p.document, "s1", 1));
  EXPECT_FALSE(p.coordinator.StreamSurfaceReady(p.document, "s1", 2));

  EXPECT_TRUE(p.coordinator.RetireStream(p.document, "s1", 2));
  EXPECT_EQ(p.coordinator.held().entries, 1u) << "another generation";
  EXPECT_TRUE(p.coordinator.RetireStream(p.document, "s1", 1));
  EXPECT_EQ(p.coordinator.held().entries, 0u);
  EXPECT_EQ(p.backend->surfaces[0]->closes, 1);
  EXPECT_FALSE(p.coordinator.StreamSurfaceReady(p.document, "s1", 1));
  // The high-water mark stays: the same layout generation is not acted on again.
  EXPECT_FALSE(p.Apply(p.Request(1, {10, 20, 300, 200}))->Applied);
  EXPECT_TRUE(p.Apply(p.Request(2, {10, 20, 300, 200}))->Applied);
}

TEST(CanvasApply, RefusalsAndNoOps) {
  Placed p;
  // Not eligible: nothing happens.
  Result<DesktopCanvasRectResult> r = p.Apply(p.Request(1, {10, 20, 300, 200}, true, "other"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Applied);
  EXPECT_TRUE(p.backend->surfaces.empty());
  // A request of another document epoch.
  CanvasRectRequest wrong = p.Request(2, {10, 20, 300, 200});
  wrong.ContextGeneration = 6;
  EXPECT_EQ(p.Apply(wrong).error().Text(), DocumentAuthorityRevoked().Text());
  // A stopped context: refused before anything is attached.
  {
    auto [stopped, cancel] = WithCancel(Context::Background(p.clock));
    cancel();
    Result<DesktopCanvasRectResult> refused =
        p.coordinator.Apply(stopped, p.document, p.Request(2, {10, 20, 300, 200}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), DocumentAuthorityRevoked().Text());
    EXPECT_TRUE(p.backend->surfaces.empty());
  }
  // An invalid visible rectangle.
  CanvasRectRequest bad = p.Request(3, {10, 20, 300, 200});
  bad.DevicePixelRatio = 9;
  EXPECT_EQ(p.Apply(bad).error().Text(), DocumentAuthorityRevoked().Text());
  // A failed attach leaves nothing behind.
  p.backend->attach_error = Error::New("no window");
  Result<DesktopCanvasRectResult> failed = p.Apply(p.Request(4, {10, 20, 300, 200}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(p.coordinator.held().entries, 0u);
  // Native windows.
  EXPECT_EQ(p.coordinator.AdmitNativeWindow(0).error().Text(), CanvasUnavailable().Text());
  EXPECT_TRUE(p.coordinator.AdmitNativeWindow(0x1000));
  p.backend->geometry.backingScale = 0;
  EXPECT_EQ(p.coordinator.AdmitNativeWindow(0x1000).error().Text(), CanvasUnavailable().Text());
  p.backend->geometry.backingScale = 2;
  // After close.
  ASSERT_TRUE(p.coordinator.close());
  EXPECT_EQ(p.coordinator.AdmitNativeWindow(0x1000).error().Text(), CanvasUnavailable().Text());
  EXPECT_EQ(p.Apply(p.Request(5, {10, 20, 300, 200})).error().Text(), CanvasUnavailable().Text());
}

TEST(CanvasResize, DebouncedOnTheClock) {
  Placed p;
  ASSERT_TRUE(p.Apply(p.Request(1, {0, 0, 300, 200}))->Applied);
  auto entry = p.coordinator.EntryFor(p.document);
  ASSERT_TRUE(entry);
  // A burst of layouts: only the last size is sent, 400 ms after the last change.
  p.clock.Advance(std::chrono::milliseconds(300));
  p.coordinator.queueResize(entry, true, 400, 300, 2);
  p.clock.Advance(std::chrono::milliseconds(300));
  p.coordinator.queueResize(entry, true, 500, 300, 2);
  p.clock.Advance(std::chrono::milliseconds(399));
  EXPECT_TRUE(p.runtime->handle->resizes.empty());
  p.clock.Advance(std::chrono::milliseconds(1));
  ASSERT_EQ(p.runtime->handle->resizes.size(), 1u);
  EXPECT_EQ(p.runtime->handle->resizes[0], (std::pair<uint32_t, uint32_t>{1000, 600}));
  EXPECT_EQ(p.coordinator.resize_lines().back(), "canvas.resize generation=1 width=1000 height=600 accepted=true");

  // The same size again sends nothing.
  p.coordinator.queueResize(entry, true, 500, 300, 2);
  p.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(p.runtime->handle->resizes.size(), 1u);
  // A hidden canvas is not resized; the size is sent once it shows again.
  p.coordinator.queueResize(entry, false, 600, 300, 2);
  p.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(p.runtime->handle->resizes.size(), 1u);
  p.coordinator.queueResize(entry, true, 600, 300, 2);
  p.clock.Advance(std::chrono::milliseconds(400));
  ASSERT_EQ(p.runtime->handle->resizes.size(), 2u);
  EXPECT_EQ(p.runtime->handle->resizes[1], (std::pair<uint32_t, uint32_t>{1200, 600}));
  // Cleanup cancels a pending resize.
  p.coordinator.queueResize(entry, true, 700, 300, 2);
  ASSERT_TRUE(p.coordinator.revoke(p.document));
  p.clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(p.runtime->handle->resizes.size(), 2u);
  EXPECT_EQ(p.clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace kiv::clients::canvas
