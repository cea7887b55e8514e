// The GTK canvas backend on a real X display: surfaces placed over a WebKitGTK page, moved and
// resized by Apply and by a two-pane workspace batch, and xdotool clicks reaching the surface
// under the pointer (through the canvas's input authority and the focus arbiter).
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include "base/clock/clock.h"
#include "clients/canvas/coordinator.h"
#include "clients/canvas/gtk_backend.h"
#include "clients/canvas/gtk_testing.h"
#include "clients/currentstate/frontier.h"

namespace kiv::clients::canvas {
namespace {

// From gdk/gdkx.h, which is not included: Xlib's macros (Status, None) clash with this tree's names.
extern "C" void gdk_x11_display_set_window_scale(GdkDisplay* display, gint scale);

constexpr const char* kPage = "<!doctype html><html><body style='margin:0;background:#fff'><p>page</p></body></html>";

struct Mutation final : placementMutation {
  bool BelongsTo(const CanvasDocument&) override { return true; }
  bool registerWorkspaceBatchOperation(const Context&, uint64_t, CanvasOperationKind) override { return true; }
  bool beginWorkspaceBatchEffect(const Context&, uint64_t) override { return true; }
  bool settleWorkspaceBatchOperation(const Context&, uint64_t, CanvasCompletionState, const std::optional<Error>&) override { return true; }
};

class GtkCanvas : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window_ = new testing::GtkCanvasWindow();
    std::string failed = window_->Start(800, 600, kPage);
    ASSERT_EQ(failed, "");
  }
  static void TearDownTestSuite() {
    delete window_;
    window_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(window_ && window_->backend);
    runtime = std::make_shared<testing::EligibleRuntime>(window_->backend->window(), &arbiter);
    coordinator = std::make_unique<canvasCoordinator>(currentstate::NewFrontier(), window_->backend, runtime, &clock);
  }
  void TearDown() override {
    if (coordinator) coordinator->Close();
    coordinator.reset();
    EXPECT_EQ(OverlayChildren(), 1u) << "only the page view is left in the overlay";
  }

  static size_t OverlayChildren() {
    size_t n = 0;
    window_->Run([&] {
      GList* children = gtk_container_get_children(GTK_CONTAINER(OverlayWidget()));
      n = g_list_length(children);
      g_list_free(children);
    });
    return n;
  }
  static GtkWidget* OverlayWidget() {
    GtkWidget* top = reinterpret_cast<GtkWidget*>(window_->backend->window());
    return gtk_bin_get_child(GTK_BIN(top));
  }

  CanvasRectRequest Request(int64_t layout, bool visible, CanvasRect rect) {
    CanvasRectRequest r;
    r.ContextGeneration = static_cast<int64_t>(doc.epoch);
    r.SessionID = "s1";
    r.Generation = 1;
    r.LayoutGeneration = layout;
    r.Visible = visible;
    r.Rect = rect;
    r.DevicePixelRatio = 1;
    return r;
  }
  // Waits until the widget is mapped at exactly this allocation and has presented a frame.
  bool Shown(GtkCanvasSurface* s, GdkRectangle want) {
    GtkAllocation a{};
    bool mapped = false;
    bool shown = window_->WaitFor([&] {
      gtk_widget_get_allocation(s->widget(), &a);
      // The overlay gives each child a window of its own: the position is that window's.
      gtk_widget_translate_coordinates(s->widget(), OverlayWidget(), 0, 0, &a.x, &a.y);
      mapped = gtk_widget_get_mapped(s->widget());
      return mapped && a.x == want.x && a.y == want.y && a.width == want.width && a.height == want.height && s->presented_frames() > 0;
    });
    EXPECT_TRUE(shown) << "mapped " << mapped << " at " << a.x << "," << a.y << " " << a.width << "x" << a.height << ", presented "
                       << s->presented_frames();
    return shown;
  }
  // Lets session s1 in and places its pane at {10, 20, 300, 200}: `*out` is the pane's surface.
  void PlaceSurface(std::shared_ptr<GtkCanvasSurface>* out) {
    runtime->Allow("s1", 1);
    Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
    ASSERT_TRUE(r) << r.error().Text();
    auto entry = coordinator->EntryFor(doc);
    ASSERT_TRUE(entry);
    *out = std::dynamic_pointer_cast<GtkCanvasSurface>(entry->surface);
    ASSERT_TRUE(*out);
  }
  void Click(GtkWidget* relative_to, int x, int y) {
    auto [ox, oy] = window_->RootOrigin(relative_to);
    ASSERT_EQ(window_->XDoTool({"mousemove", std::to_string(ox + x), std::to_string(oy + y), "click", "1"}), 0);
  }

  static testing::GtkCanvasWindow* window_;
  FakeClock clock;
  focus::FocusArbiter arbiter{clock};
  std::shared_ptr<testing::EligibleRuntime> runtime;
  std::unique_ptr<canvasCoordinator> coordinator;
  CanvasDocument doc{"doc", 4};
};

testing::GtkCanvasWindow* GtkCanvas::window_ = nullptr;

TEST_F(GtkCanvas, ApplyPlacesMovesAndRoutesClicks) {
  runtime->Allow("s1", 1);
  Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Applied && r->Visible);
  auto entry = coordinator->EntryFor(doc);
  ASSERT_TRUE(entry);
  auto surface = std::dynamic_pointer_cast<GtkCanvasSurface>(entry->surface);
  ASSERT_TRUE(surface);
  ASSERT_TRUE(Shown(surface.get(), {10, 20, 300, 200}));

  // Moved and resized: the same surface.
  r = coordinator->Apply(Context::Background(), doc, Request(2, true, {200, 150, 320, 240}));
  ASSERT_TRUE(r && r->Applied);
  EXPECT_EQ(coordinator->EntryFor(doc)->surface, entry->surface);
  ASSERT_TRUE(Shown(surface.get(), {200, 150, 320, 240}));

  // A click on the surface reaches it through its input authority; one on the page does not.
  ASSERT_TRUE(std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input));
  EXPECT_TRUE(window_->WaitFor([&] { return std::dynamic_pointer_cast<ArbiterInputAuthority>(entry->input)->current(); }));
  Click(surface->widget(), 50, 40);
  ASSERT_TRUE(window_->WaitFor([&] { return surface->clicks().size() == 1; }));
  EXPECT_EQ(surface->clicks()[0], (std::pair<double, double>{50, 40}));
  EXPECT_EQ(runtime->presentation_inputs(), 1);
  Click(OverlayWidget(), 100, 100);
  // The page's click and the surface's click go through the same X server in order: once a later
  // click on the surface has arrived, the page click has been delivered elsewhere.
  Click(surface->widget(), 10, 10);
  ASSERT_TRUE(window_->WaitFor([&] { return surface->clicks().size() == 2; }));
  EXPECT_EQ(surface->clicks()[1], (std::pair<double, double>{10, 10}));
  EXPECT_EQ(surface->refused_clicks(), 0u);

  // Hidden by the page: unmapped, clicks at its place go to the page.
  r = coordinator->Apply(Context::Background(), doc, Request(3, false, {200, 150, 320, 240}));
  ASSERT_TRUE(r && r->Applied);
  ASSERT_TRUE(window_->WaitFor([&] { return !gtk_widget_get_mapped(surface->widget()); }));

  // Revoked: the surface leaves the overlay; no observer or input authority stays.
  coordinator->Revoke(doc.id, doc.epoch);
  canvasCoordinator::Held held = coordinator->held();
  EXPECT_EQ(held.entries + held.surfaces + held.observers + held.inputs, 0u);
  EXPECT_EQ(OverlayChildren(), 1u);
}

// The protected hide of a placed surface is an operation of its own that completes at once: the
// widget is unmapped when the hide returns, and the allocation's Hidden fact has succeeded.
TEST_F(GtkCanvas, TheProtectedHideCompletesOnceTheSurfaceIsUnmapped) {
  runtime->Allow("s1", 1);
  Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->Applied);
  auto entry = coordinator->EntryFor(doc);
  ASSERT_TRUE(entry);
  auto surface = std::dynamic_pointer_cast<GtkCanvasSurface>(entry->surface);
  ASSERT_TRUE(surface);
  ASSERT_TRUE(Shown(surface.get(), {10, 20, 300, 200}));

  Status hidden = coordinator->hideProtectedChrome(doc);
  ASSERT_TRUE(hidden) << hidden.error().Text();
  bool mapped = true;
  window_->Run([&] { mapped = gtk_widget_get_mapped(surface->widget()); });
  EXPECT_FALSE(mapped) << "unmapped before the hide returned";
  EXPECT_FALSE(surface->placed().visible);
  Result<CanvasOwnedSnapshot> snap = coordinator->OwnedSnapshot(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Allocations.size(), 1u);
  const CanvasOwnedAllocation& a = snap->Allocations[0];
  EXPECT_NE(a.Outcome.Hidden.OperationID, 0u);
  EXPECT_EQ(a.Outcome.Hidden.State, kStateSucceeded);
  EXPECT_FALSE(a.Outcome.Hidden.Err);
  int hides = 0;
  for (const CanvasOwnedOperation& op : a.Operations) {
    if (op.Kind != kKindHide) continue;
    ++hides;
    EXPECT_EQ(op.State, kStateSucceeded);
    EXPECT_EQ(op.ID, a.Outcome.Hidden.OperationID);
  }
  EXPECT_EQ(hides, 1);
}

// The page view's offset in the overlay is kept between readings: moving the page view (its
// margins here) must move the next placement, and the recorded geometry, with it.
TEST_F(GtkCanvas, APlacementFollowsThePageViewWhenItMoves) {
  runtime->Allow("s1", 1);
  Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r && r->Applied) << (r ? "" : r.error().Text());
  auto surface = std::dynamic_pointer_cast<GtkCanvasSurface>(coordinator->EntryFor(doc)->surface);
  ASSERT_TRUE(surface);
  ASSERT_TRUE(Shown(surface.get(), {10, 20, 300, 200}));

  GtkWidget* web = nullptr;
  auto offset = [&](int x, int y) {
    window_->Run([&] {
      web = gtk_bin_get_child(GTK_BIN(OverlayWidget()));
      gtk_widget_set_margin_start(web, x);
      gtk_widget_set_margin_top(web, y);
    });
    return window_->WaitFor([&] {
      int wx = -1, wy = -1;
      gtk_widget_translate_coordinates(web, OverlayWidget(), 0, 0, &wx, &wy);
      return wx == x && wy == y;
    });
  };
  struct Restore {
    std::function<bool(int, int)> offset;
    ~Restore() { EXPECT_TRUE(offset(0, 0)); }
  } restore{offset};
  ASSERT_TRUE(offset(40, 30));
  r = coordinator->Apply(Context::Background(), doc, Request(2, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r && r->Applied);
  ASSERT_TRUE(Shown(surface.get(), {50, 50, 300, 200}));
  Result<CanvasOwnedSnapshot> snap = coordinator->OwnedSnapshot(doc);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->NativeGeometry.WebX, 40);
  EXPECT_EQ(snap->NativeGeometry.WebY, 30);
  EXPECT_EQ(snap->NativeGeometry.WebWidth, 760);
  EXPECT_EQ(snap->NativeGeometry.ContentWidth, 800);
  coordinator->Revoke(doc.id, doc.epoch);
}

// The page view's offset and width in the overlay and the overlay's scale factor.
struct WebReading {
  int web_x = -1, web_y = -1, web_width = -1, scale = -1;
  bool operator==(const WebReading&) const = default;
};
void PrintTo(const WebReading& f, std::ostream* os) {
  *os << "web at " << f.web_x << "," << f.web_y << " width " << f.web_width << " scale " << f.scale;
}

// A change of the window's scale (a move to a monitor of another scale) leaves every logical size
// as it was: the kept reading of the scale must still follow it, into the geometry and the next
// placement.
TEST_F(GtkCanvas, TheGeometryFollowsTheWindowsScale) {
  auto fresh = [&] {
    WebReading f;
    window_->Run([&] {
      GtkWidget* web = gtk_bin_get_child(GTK_BIN(OverlayWidget()));
      gtk_widget_translate_coordinates(web, OverlayWidget(), 0, 0, &f.web_x, &f.web_y);
      f.web_width = gtk_widget_get_allocated_width(web);
      f.scale = gtk_widget_get_scale_factor(OverlayWidget());
    });
    return f;
  };
  auto kept = [&] {
    Result<canvasGeometry> g = window_->backend->Geometry(window_->backend->window());
    EXPECT_TRUE(g);
    if (!g) return WebReading{};
    return WebReading{static_cast<int>(g->webX), static_cast<int>(g->webY), static_cast<int>(g->webWidth), static_cast<int>(g->backingScale)};
  };
  auto rescale = [&](int scale) {
    window_->Run([&] { gdk_x11_display_set_window_scale(gdk_display_get_default(), scale); });
    // The widgets hear of it from the configure event that follows the window's own change.
    return window_->WaitFor([&] { return gtk_widget_get_scale_factor(OverlayWidget()) == scale; }) &&
           window_->WaitFor([&] { return kept() == fresh(); });
  };
  struct Restore {
    std::function<bool(int)> rescale;
    ~Restore() { EXPECT_TRUE(rescale(1)); }
  } restore{rescale};

  runtime->Allow("s1", 1);
  Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r && r->Applied) << (r ? "" : r.error().Text());
  ASSERT_EQ(kept(), (WebReading{0, 0, 800, 1}));
  EXPECT_TRUE(rescale(2)) << "kept " << ::testing::PrintToString(kept()) << ", GTK " << ::testing::PrintToString(fresh());
  EXPECT_EQ(kept(), (WebReading{0, 0, 800, 2}));
  r = coordinator->Apply(Context::Background(), doc, Request(2, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r && r->Applied);
  Result<CanvasOwnedSnapshot> snap = coordinator->OwnedSnapshot(doc);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->NativeGeometry.BackingScale, 2);
  coordinator->Revoke(doc.id, doc.epoch);
}

// The window realized again (a new native window, so a new frame clock) while a surface is
// attached: the surface's paints must still be reported from the new clock, and its close must
// not reach the old one.
TEST_F(GtkCanvas, ASurfaceStillReportsPaintsAfterItsWindowIsRealizedAgain) {
  runtime->Allow("s1", 1);
  Result<DesktopCanvasRectResult> r = coordinator->Apply(Context::Background(), doc, Request(1, true, {10, 20, 300, 200}));
  ASSERT_TRUE(r && r->Applied) << (r ? "" : r.error().Text());
  auto surface = std::dynamic_pointer_cast<GtkCanvasSurface>(coordinator->EntryFor(doc)->surface);
  ASSERT_TRUE(surface);
  ASSERT_TRUE(Shown(surface.get(), {10, 20, 300, 200}));
  GdkFrameClock* before = nullptr;
  GdkFrameClock* after = nullptr;
  window_->Run([&] {
    GtkWidget* top = reinterpret_cast<GtkWidget*>(window_->backend->window());
    before = gtk_widget_get_frame_clock(top);
    gtk_widget_hide(top);
    gtk_widget_unrealize(top);
    gtk_widget_show(top);
    gtk_window_present(GTK_WINDOW(top));
    after = gtk_widget_get_frame_clock(top);
  });
  ASSERT_TRUE(window_->WaitFor([&] {
    GtkWidget* top = reinterpret_cast<GtkWidget*>(window_->backend->window());
    return gtk_widget_get_mapped(surface->widget()) && gtk_window_is_active(GTK_WINDOW(top));
  }));
  EXPECT_NE(before, after);
  const uint64_t presented = surface->presented_frames();
  r = coordinator->Apply(Context::Background(), doc, Request(2, true, {40, 60, 300, 200}));
  ASSERT_TRUE(r && r->Applied);
  EXPECT_TRUE(window_->WaitFor([&] { return surface->presented_frames() > presented; }))
      << "no paint reported after the window was realized again";
  coordinator->Revoke(doc.id, doc.epoch);
}

// A hide that finds the surface open but reaches the UI thread only after the surface was closed
// there does not touch the closed surface's widget, and does not report the hide complete: the
// surface is gone, so the hide's outcome is unknown. The UI thread is held while the hide queues
// its call, and the surface is closed on it before the hide's call runs.
TEST_F(GtkCanvas, AHideThatReachesTheUIThreadAfterTheCloseIsNotComplete) {
  std::shared_ptr<GtkCanvasSurface> surface;
  ASSERT_NO_FATAL_FAILURE(PlaceSurface(&surface));
  ASSERT_TRUE(Shown(surface.get(), {10, 20, 300, 200}));

  std::promise<void> holding, hide_started;
  std::future<void> held = holding.get_future();
  std::shared_future<void> started = hide_started.get_future().share();
  std::thread holder([&] {
    window_->Run([&] {
      holding.set_value();
      started.wait();
      // The hide has passed its own check of the surface and is queued behind this call.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      (void)surface->Close();
    });
  });
  held.wait();
  std::pair<CanvasOperationSettlement, std::optional<Error>> hidden;
  std::thread hider([&] {
    hide_started.set_value();
    hidden = surface->SetFrameCompleted(9001, 10, 20, 300, 200, 1, false, false);
  });
  hider.join();
  holder.join();

  EXPECT_FALSE(hidden.first.Complete) << "a closed surface's hide is not complete";
  EXPECT_NE(hidden.first.Outcome.Hidden.State, kStateSucceeded);
  std::pair<CanvasOperationSettlement, bool> recorded = surface->CanvasOperation(9001);
  EXPECT_FALSE(recorded.second) << "no settlement recorded for the closed surface";
  coordinator->Revoke(doc.id, doc.epoch);
}

// A surface keeps the reports of its newest operations only: many hides over its life leave the
// oldest reports dropped, the newest still read back.
TEST_F(GtkCanvas, ASurfaceKeepsOnlyItsNewestOperationReports) {
  std::shared_ptr<GtkCanvasSurface> surface;
  ASSERT_NO_FATAL_FAILURE(PlaceSurface(&surface));
  constexpr uint64_t kFirst = 50001, kHides = 600;
  for (uint64_t id = kFirst; id < kFirst + kHides; ++id) {
    std::pair<CanvasOperationSettlement, std::optional<Error>> hidden = surface->SetFrameCompleted(id, 10, 20, 300, 200, 1, false, false);
    ASSERT_TRUE(hidden.first.Complete) << id;
  }
  const uint64_t last = kFirst + kHides - 1;
  EXPECT_TRUE(surface->CanvasOperation(last).second);
  EXPECT_EQ(surface->CanvasOperation(last).first.Outcome.Hidden.OperationID, last);
  EXPECT_TRUE(surface->CanvasOperation(last - 200).second) << "a recent report is kept";
  EXPECT_FALSE(surface->CanvasOperation(kFirst).second) << "the oldest report is dropped";
  EXPECT_FALSE(surface->CanvasOperation(kFirst + 300).second);
  coordinator->Revoke(doc.id, doc.epoch);
}

TEST_F(GtkCanvas, WorkspaceBatchPlacesTwoPanesAndClicksFindThem) {
  ASSERT_TRUE(coordinator->ownedGeometry(doc));
  uint64_t revision = coordinator->OwnedSnapshot(doc)->GeometryRevision;
  std::vector<std::shared_ptr<GtkCanvasSurface>> panes;
  std::vector<std::shared_ptr<canvasEntry>> entries;
  for (int i = 0; i < 2; ++i) {
    Result<std::shared_ptr<canvasSurface>> s = window_->backend->Attach(window_->backend->window(), nullptr, 100, 100);
    ASSERT_TRUE(s);
    auto e = std::make_shared<canvasEntry>();
    e->sessionID = "pane" + std::to_string(i);
    e->generation = 1;
    e->qualified = true;
    e->surface = *s;
    runtime->Allow(e->sessionID, 1);
    Result<std::shared_ptr<canvasAllocation>> a = coordinator->enrollCanvas(doc, e, kRoleActive);
    ASSERT_TRUE(a);
    {
      // A live native registration and the pane's input authority, which the batch revokes.
      std::lock_guard g(coordinator->lock());
      (*a)->registration = std::make_shared<NativeCanvasRegistration>();
      (*a)->registration->state = 2;
      e->input = std::make_shared<ArbiterInputAuthority>(doc.id, doc.epoch, nullptr);
    }
    panes.push_back(std::dynamic_pointer_cast<GtkCanvasSurface>(*s));
    entries.push_back(e);
    // The workspace's own input route admits every action here.
    panes.back()->SetInputAuthorization([](const std::function<bool()>& action) { return action(); });
  }
  auto placement = [&](int i, CanvasRect rect) {
    return canvasWorkspacePanePlacement{entries[i]->allocation.lock()->value.Identity, rect, 1};
  };
  auto mutation = std::make_shared<Mutation>();
  Context ctx = WithCanvasPlacementTicket(Context::Background(clock), mutation);
  auto [result, err] = coordinator->applyWorkspaceBatch(&ctx, doc, mutation, revision, 1, {placement(0, {0, 0, 400, 600}), placement(1, {400, 0, 400, 600})});
  ASSERT_TRUE(err) << err.error().Text();
  ASSERT_TRUE(result.Applied);
  // Committed live on the panes' own answers: each frame's receipt complete with the geometry the
  // surface applied, the frame fact succeeded (a direct frame would have left it unsupported).
  ASSERT_EQ(result.Receipts.size(), 2u);
  for (const workspaceCanvasPaneReceipt& receipt : result.Receipts) {
    EXPECT_TRUE(receipt.complete());
    ASSERT_TRUE(receipt.HasGeometry);
    EXPECT_FALSE(receipt.Geometry.Visible);
  }
  EXPECT_EQ(std::make_tuple(result.Receipts[1].Geometry.X, result.Receipts[1].Geometry.Width), std::make_tuple(400.0, 400.0));
  Result<CanvasOwnedSnapshot> committed = coordinator->OwnedSnapshot(doc);
  ASSERT_TRUE(committed) << committed.error().Text();
  ASSERT_EQ(committed->Allocations.size(), 2u);
  for (const CanvasOwnedAllocation& a : committed->Allocations) {
    EXPECT_EQ(a.Disposition, kDispositionLive) << "resource " << a.Identity.ResourceID;
    EXPECT_EQ(a.Outcome.Frame.State, kStateSucceeded) << "resource " << a.Identity.ResourceID;
  }
  // Placed hidden until a stage turn reveals them.
  EXPECT_FALSE(panes[0]->placed().visible);
  EXPECT_EQ(panes[1]->placed().x, 400);
  auto reveal = [&](int i) {
    kivsession::CanvasNativeStageRequest stage;
    GtkCanvasSurface::Placed p = panes[i]->placed();
    stage.OperationID = 1000 + i;
    stage.Placement = {static_cast<double>(p.x), static_cast<double>(p.y), static_cast<double>(p.width), static_cast<double>(p.height), 1, 0, 0, 0, 0, true, false};
    kivsession::CanvasNativeStageReceipt receipt = panes[i]->ExecuteNativeStage(stage);
    EXPECT_EQ(receipt.State, kStateSucceeded);
    EXPECT_TRUE(receipt.Geometry.Visible);
  };
  reveal(0);
  reveal(1);
  ASSERT_TRUE(Shown(panes[0].get(), {0, 0, 400, 600}));
  ASSERT_TRUE(Shown(panes[1].get(), {400, 0, 400, 600}));
  Click(OverlayWidget(), 200, 300);
  ASSERT_TRUE(window_->WaitFor([&] { return panes[0]->clicks().size() == 1; }));
  Click(OverlayWidget(), 600, 300);
  ASSERT_TRUE(window_->WaitFor([&] { return panes[1]->clicks().size() == 1; }));
  EXPECT_EQ(panes[0]->clicks().size(), 1u);
  EXPECT_EQ(panes[1]->clicks()[0], (std::pair<double, double>{200, 300}));

  // A second batch swaps them and resizes both: the first pane moves right and widens, the
  // second narrows at the left.
  revision = coordinator->OwnedSnapshot(doc)->GeometryRevision;
  auto [again, err2] = coordinator->applyWorkspaceBatch(&ctx, doc, mutation, revision, 2, {placement(0, {300, 0, 500, 600}), placement(1, {0, 0, 300, 600})});
  ASSERT_TRUE(err2) << err2.error().Text();
  ASSERT_TRUE(again.Applied);
  reveal(0);
  reveal(1);
  ASSERT_TRUE(Shown(panes[0].get(), {300, 0, 500, 600}));
  ASSERT_TRUE(Shown(panes[1].get(), {0, 0, 300, 600}));
  // Either side of the new border (at 300): the click lands on the pane now there, in its own units.
  Click(OverlayWidget(), 320, 300);
  ASSERT_TRUE(window_->WaitFor([&] { return panes[0]->clicks().size() == 2; }));
  EXPECT_EQ(panes[0]->clicks()[1], (std::pair<double, double>{20, 300}));
  Click(OverlayWidget(), 280, 300);
  ASSERT_TRUE(window_->WaitFor([&] { return panes[1]->clicks().size() == 2; }));
  EXPECT_EQ(panes[1]->clicks()[1], (std::pair<double, double>{280, 300}));
  EXPECT_EQ(panes[0]->clicks().size(), 2u);

  coordinator->Revoke(doc.id, doc.epoch);
  entries.clear();
  panes.clear();
}

// A surface's two currentness stamps hold while nothing of it moved: a frame that places it
// elsewhere, or its close, ends them; a frame at the same place does not.
TEST_F(GtkCanvas, ASurfacesStampsHoldUntilItIsPlacedElsewhereOrClosed) {
  Result<std::shared_ptr<canvasSurface>> attached = window_->backend->Attach(window_->backend->window(), nullptr, 100, 100);
  ASSERT_TRUE(attached);
  auto surface = std::dynamic_pointer_cast<GtkCanvasSurface>(*attached);
  ASSERT_TRUE(surface);
  auto stamps = [&] {
    auto [s, reported] = surface->CanvasCurrentnessStamps();
    EXPECT_TRUE(reported);
    EXPECT_EQ(s.size(), 2u);
    return s;
  };
  auto holds = [](const std::vector<currentstate::Stamp>& s) { return currentstate::TryHold(s).has_value(); };
  auto place = [&](uint64_t op, double x) {
    auto [settled, err] = surface->SetWorkspaceFrameCompleted(op, kKindFrame, x, 10, 200, 100, 1);
    EXPECT_FALSE(err);
  };
  std::vector<currentstate::Stamp> first = stamps();
  ASSERT_EQ(first.size(), 2u);
  for (const currentstate::Stamp& s : first) EXPECT_TRUE(s.Valid());
  EXPECT_TRUE(holds(first));
  place(1, 10);
  EXPECT_FALSE(holds(first)) << "placed elsewhere";
  std::vector<currentstate::Stamp> placed = stamps();
  EXPECT_TRUE(holds(placed));
  place(2, 10);
  EXPECT_TRUE(holds(placed)) << "the same place again changes nothing";
  place(3, 50);
  EXPECT_FALSE(holds(placed));
  std::vector<currentstate::Stamp> last = stamps();
  ASSERT_TRUE(surface->Close());
  EXPECT_FALSE(holds(last)) << "closed";
  auto [after, reported] = surface->CanvasCurrentnessStamps();
  EXPECT_FALSE(reported) << "a closed surface reports none";
  EXPECT_TRUE(after.empty());
}

}  // namespace
}  // namespace kiv::clients::canvas

// WebKit's process-wide objects are ended by exit handlers, which must run on the thread that
// started them: the UI thread, which has ended by then. The program ends without them.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}
