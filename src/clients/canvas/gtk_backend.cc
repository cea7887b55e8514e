#include "clients/canvas/gtk_backend.h"

#include <gtk/gtk.h>

#include <cmath>
#include <future>
#include <utility>

namespace kiv::clients::canvas {
namespace {

// How many calls known to run on the UI thread are under way on this thread. Inside one the
// thread still owns the main context, so a nested call need not ask the context again.
thread_local int ui_calls = 0;

bool OnUIThread() { return ui_calls > 0 || g_main_context_is_owner(g_main_context_default()); }

// Runs fn as a call on the UI thread; the caller is on it.
template <class F>
auto AsUICall(F&& fn) {
  struct Count {
    Count() { ++ui_calls; }
    ~Count() { --ui_calls; }
  } counted;
  return fn();
}

int Round(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// ---- the surface ----

GtkCanvasSurface::GtkCanvasSurface(std::shared_ptr<GtkCanvasBackend> backend, GtkWidget* overlay, int32_t width, int32_t height)
    : backend_(std::move(backend)), overlay_(overlay), area_(gtk_drawing_area_new()) {
  g_object_ref_sink(area_);
  int scale = std::max(1, gtk_widget_get_scale_factor(overlay));
  placed_ = {0, 0, std::max(1, width / scale), std::max(1, height / scale), false};
  gtk_widget_add_events(area_, GDK_BUTTON_PRESS_MASK);
  gtk_widget_set_no_show_all(area_, TRUE);
  g_signal_connect(area_, "button-press-event", G_CALLBACK(OnButton), this);
  g_signal_connect(area_, "realize", G_CALLBACK(OnRealize), this);
  g_signal_connect(area_, "unrealize", G_CALLBACK(OnUnrealize), this);
  g_signal_connect(area_, "draw", G_CALLBACK(OnDraw), this);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), area_);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay_), area_, FALSE);
}

GtkCanvasSurface::~GtkCanvasSurface() { (void)Close(); }

Status GtkCanvasSurface::Close() {
  {
    currentstate::Change change = currentstate::BeginChange(life_);
    std::lock_guard g(mu_);
    const bool was_closed = std::exchange(closed_, true);
    cv_.notify_all();
    change.End();
    if (was_closed) return Ok();
  }
  backend_->RunOnUI([this] {
    if (clock_ && paint_handler_) g_signal_handler_disconnect(clock_, paint_handler_);
    paint_handler_ = 0;
    backend_->surfaces_.erase(area_);
    g_signal_handlers_disconnect_by_data(area_, this);
    gtk_widget_destroy(area_);
    g_object_unref(area_);
  });
  return Ok();
}

bool GtkCanvasSurface::Place(double x, double y, double width, double height, bool visible) {
  Placed next{Round(x), Round(y), std::max(1, Round(width)), std::max(1, Round(height)), visible};
  bool changed;
  {
    std::lock_guard g(mu_);
    if (closed_) return false;
    changed = next.x != placed_.x || next.y != placed_.y || next.width != placed_.width || next.height != placed_.height ||
              next.visible != placed_.visible;
  }
  if (changed) {
    // Stamps of the placement taken before this point no longer hold.
    currentstate::Change change = currentstate::BeginChange(placement_);
    {
      std::lock_guard g(mu_);
      placed_ = next;
    }
    gtk_widget_set_visible(area_, visible);
    gtk_widget_queue_resize(area_);
    change.End();
  }
  gtk_widget_queue_draw(area_);
  // A hidden surface paints nothing itself: the window's frame still reports the change.
  gtk_widget_queue_draw(overlay_);
  return changed;
}

Status GtkCanvasSurface::SetFrame(double x, double y, double width, double height, double, bool visible, bool) {
  {
    std::lock_guard g(mu_);
    if (closed_) return Fail(OutcomeUnknown());
  }
  backend_->RunOnUI([&] { Place(x, y, width, height, visible); });
  return Ok();
}

void GtkCanvasSurface::ReleaseInput() {
  // Drawing areas hold no keys or buttons once the press was delivered; nothing stays pressed.
}

void GtkCanvasSurface::SetInputAuthorization(CanvasAuthorizer authorizer) {
  std::lock_guard g(mu_);
  authorizer_ = std::move(authorizer);
}

int GtkCanvasSurface::OnButton(GtkWidget*, void* event, void* self) {
  auto* s = static_cast<GtkCanvasSurface*>(self);
  auto* button = static_cast<GdkEventButton*>(event);
  if (button->type != GDK_BUTTON_PRESS) return TRUE;
  CanvasAuthorizer authorizer;
  {
    std::lock_guard g(s->mu_);
    authorizer = s->authorizer_;
  }
  double x = button->x, y = button->y;
  bool ran = authorizer && authorizer([s, x, y] {
    std::lock_guard g(s->mu_);
    s->clicks_.emplace_back(x, y);
    return true;
  });
  if (!ran) {
    std::lock_guard g(s->mu_);
    ++s->refused_;
  }
  return TRUE;
}

void GtkCanvasSurface::OnRealize(GtkWidget* widget, void* self) {
  auto* s = static_cast<GtkCanvasSurface*>(self);
  if (s->paint_handler_) return;
  s->clock_ = gtk_widget_get_frame_clock(widget);
  if (s->clock_) s->paint_handler_ = g_signal_connect(s->clock_, "after-paint", G_CALLBACK(OnAfterPaint), s);
}

void GtkCanvasSurface::OnUnrealize(GtkWidget*, void* self) {
  // The frame clock is the native window's: a window realized again has a new one, and the old
  // one goes with the old window. Leave it while it still exists; the next realize takes the new.
  auto* s = static_cast<GtkCanvasSurface*>(self);
  if (s->clock_ && s->paint_handler_) g_signal_handler_disconnect(s->clock_, s->paint_handler_);
  s->paint_handler_ = 0;
  s->clock_ = nullptr;
}

void GtkCanvasSurface::OnAfterPaint(GdkFrameClock*, void* self) { static_cast<GtkCanvasSurface*>(self)->AfterPaint(); }

int GtkCanvasSurface::OnDraw(GtkWidget* widget, void* cr, void*) {
  auto* c = static_cast<cairo_t*>(cr);
  cairo_set_source_rgb(c, 0.1, 0.3, 0.6);
  cairo_rectangle(c, 0, 0, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget));
  cairo_fill(c);
  return FALSE;
}

kivsession::CanvasFrameGeometry GtkCanvasSurface::GeometryLocked(double scale) const {
  kivsession::CanvasFrameGeometry g;
  g.X = placed_.x;
  g.Y = placed_.y;
  g.Width = placed_.width;
  g.Height = placed_.height;
  g.BackingScale = scale;
  g.BackingWidth = static_cast<int32_t>(std::lround(placed_.width * scale));
  g.BackingHeight = static_cast<int32_t>(std::lround(placed_.height * scale));
  g.Visible = placed_.visible;
  return g;
}

void GtkCanvasSurface::KeepReportLocked(uint64_t operation_id, const CanvasOperationSettlement& s) {
  done_[operation_id] = s;
  // Operation ids rise: the oldest reports go first.
  while (done_.size() > kKeptReports) done_.erase(done_.begin());
}

void GtkCanvasSurface::AfterPaint() {
  GtkAllocation a;
  gtk_widget_get_allocation(area_, &a);
  // The overlay puts each child in a window of its own: the position is that window's.
  gtk_widget_translate_coordinates(area_, overlay_, 0, 0, &a.x, &a.y);
  bool mapped = gtk_widget_get_mapped(area_);
  std::lock_guard g(mu_);
  if (mapped && placed_.visible) ++presented_;
  // A frame is complete once a paint has shown it where it was put (or hidden it).
  bool in_place = !placed_.visible || (mapped && a.x == placed_.x && a.y == placed_.y && a.width == placed_.width && a.height == placed_.height);
  if (!in_place) return;
  for (auto& [id, pending] : painting_) {
    CanvasOperationSettlement s = pending.first;
    s.Complete = true;
    s.Outcome.Geometry = GeometryLocked(pending.second);
    s.Outcome.HasGeometry = true;
    KeepReportLocked(id, s);
  }
  if (!painting_.empty()) cv_.notify_all();
  painting_.clear();
}

std::pair<std::vector<currentstate::Stamp>, bool> GtkCanvasSurface::CanvasCurrentnessStamps() {
  {
    std::lock_guard g(mu_);
    if (closed_) return {{}, false};
  }
  std::optional<currentstate::Stamp> placement = placement_->Capture();
  std::optional<currentstate::Stamp> life = life_->Capture();
  // A change in progress: none now, the capture takes them again.
  if (!placement || !life) return {{}, true};
  return {{*placement, *life}, true};
}

std::pair<CanvasOperationSettlement, bool> GtkCanvasSurface::CanvasOperation(uint64_t operation_id) {
  std::lock_guard g(mu_);
  auto it = done_.find(operation_id);
  if (it == done_.end()) return {{}, false};
  return {it->second, true};
}

CanvasOperationSettlement GtkCanvasSurface::CloseCompleted(uint64_t operation_id) {
  Status s = Close();
  CanvasOperationSettlement out{operation_id, kKindClose, {}, true};
  out.Outcome.Closed = {operation_id, s ? kStateSucceeded : kStateFailed, s ? std::nullopt : std::optional<Error>(s.error())};
  return out;
}

CanvasOperationSettlement GtkCanvasSurface::ReleaseHeldInputCompleted(uint64_t operation_id) {
  ReleaseInput();
  CanvasOperationSettlement out{operation_id, kKindReleaseInput, {}, true};
  out.Outcome.InputReleased = {operation_id, kStateSucceeded, std::nullopt};
  return out;
}

std::pair<CanvasOperationSettlement, std::optional<Error>> GtkCanvasSurface::SetFrameCompleted(uint64_t operation_id, double x, double y,
                                                                                              double width, double height, double scale,
                                                                                              bool visible, bool focused) {
  CanvasOperationSettlement s{operation_id, kKindFrame, {}, false};
  {
    std::lock_guard g(mu_);
    if (closed_) return {s, OutcomeUnknown()};
  }
  if (!visible) {
    // A hide where the surface stands (the protected chrome's): done once the widget is
    // unmapped, which happens on the UI thread before this returns. From then on no input reaches
    // it and it draws nothing, so the hide completes now rather than at the next paint.
    s.Kind = kKindHide;
    bool unmapped = false;
    bool closed = false;
    backend_->RunOnUI([&] {
      {
        // Closed since the check above: its widget may already be destroyed (the close's own
        // call runs on this thread), so nothing of it is touched and the hide is not done.
        std::lock_guard g(mu_);
        closed = closed_;
        if (closed) return;
      }
      Place(x, y, width, height, false);
      unmapped = !gtk_widget_get_mapped(area_);
      std::lock_guard g(mu_);
      s.Outcome.Geometry = GeometryLocked(scale);
      s.Outcome.HasGeometry = true;
    });
    if (closed) return {s, OutcomeUnknown()};
    if (!unmapped) {
      s.Outcome.Hidden = {operation_id, kStateUnknown, OutcomeUnknown()};
      return {s, std::nullopt};
    }
    s.Outcome.Hidden = {operation_id, kStateSucceeded, std::nullopt};
    s.Complete = true;
    std::lock_guard g(mu_);
    KeepReportLocked(operation_id, s);
    cv_.notify_all();
    return {s, std::nullopt};
  }
  s.Outcome.Frame = {operation_id, kStateSucceeded, std::nullopt};
  s.Outcome.Revealed = {operation_id, kStateSucceeded, std::nullopt};
  backend_->RunOnUI([&] {
    Place(x, y, width, height, visible);
    std::lock_guard g(mu_);
    painting_[operation_id] = {s, scale};
  });
  (void)focused;
  return {s, std::nullopt};
}

Status GtkCanvasSurface::WaitCanvasOperation(const Context& ctx, uint64_t operation_id) {
  std::unique_lock lock(mu_);
  // The report comes from the UI thread's own paint: waiting there would never see it.
  if (OnUIThread()) {
    if (done_.count(operation_id)) return Ok();
    return Fail(OutcomeUnknown());
  }
  std::condition_variable_any& cv = cv_;
  if (Status s = ctx.Wait(lock, cv, [&] { return closed_ || done_.count(operation_id) > 0; }); !s) return s;
  if (!done_.count(operation_id)) return Fail(OutcomeUnknown());
  return Ok();
}

std::pair<CanvasOperationSettlement, std::optional<Error>> GtkCanvasSurface::SetWorkspaceFrameCompleted(uint64_t operation_id,
                                                                                                       CanvasOperationKind kind, double x,
                                                                                                       double y, double width, double height,
                                                                                                       double scale) {
  CanvasOperationSettlement s{operation_id, kind, {}, true};
  if (kind != kKindFrame && kind != kKindHide) return {s, OutcomeUnsupported()};
  {
    std::lock_guard g(mu_);
    if (closed_) return {s, OutcomeUnknown()};
  }
  // A workspace pane is placed hidden; a stage turn reveals it.
  Placed keep = placed();
  if (kind == kKindFrame) keep = {Round(x), Round(y), std::max(1, Round(width)), std::max(1, Round(height)), false};
  backend_->RunOnUI([&] { Place(keep.x, keep.y, keep.width, keep.height, false); });
  std::lock_guard g(mu_);
  CanvasResourceOutcome& o = s.Outcome;
  o.Frame = {operation_id, kind == kKindFrame ? kStateSucceeded : kStateSkipped, std::nullopt};
  o.Hidden = {operation_id, kStateSucceeded, std::nullopt};
  o.Resized = {operation_id, kStateSkipped, std::nullopt};
  o.Revealed = {operation_id, kStateSkipped, std::nullopt};
  o.Mapped = {operation_id, kStateSkipped, std::nullopt};
  o.Geometry = GeometryLocked(scale);
  o.HasGeometry = true;
  KeepReportLocked(operation_id, s);
  return {s, std::nullopt};
}

kivsession::CanvasPreparationCancelReceipt GtkCanvasSurface::CancelPinnedFramePreparation(const kivsession::CanvasNativeStageRequest& request) {
  // Frames are pinned by a native engine; this surface pins none, so there is nothing to cancel.
  kivsession::CanvasPreparationCancelReceipt r;
  r.Stage = request;
  r.State = kStateUnsupported;
  r.Err = OutcomeUnsupported();
  r.Complete = true;
  return r;
}

kivsession::CanvasNativeStageReceipt GtkCanvasSurface::ExecuteNativeStage(const kivsession::CanvasNativeStageRequest& request) {
  kivsession::CanvasNativeStageReceipt r;
  r.Identity = request.Identity;
  r.OperationID = request.OperationID;
  r.Kind = request.Kind;
  r.SourceRevision = request.SourceRevision;
  r.ObservationRevision = request.ObservationRevision;
  r.Frame = request.Frame;
  {
    std::lock_guard g(mu_);
    if (closed_) {
      r.State = kStateUnknown;
      r.Err = OutcomeUnknown();
      return r;
    }
  }
  const kivsession::CanvasFrameGeometry& p = request.Placement;
  backend_->RunOnUI([&] { Place(p.X, p.Y, p.Width, p.Height, p.Visible); });
  std::lock_guard g(mu_);
  r.State = kStateSucceeded;
  r.Geometry = GeometryLocked(p.BackingScale);
  r.Geometry.Focused = p.Focused;
  r.HasGeometry = true;
  return r;
}

kivsession::CanvasPreparationStepReceipt GtkCanvasSurface::PreparePinnedFrameStep(const kivsession::CanvasPreparationStepRequest& request) {
  kivsession::CanvasPreparationStepReceipt r;
  r.Request = request;
  r.State = kStateUnsupported;
  r.Err = OutcomeUnsupported();
  return r;
}

kivsession::CanvasNativeFrameRequestResult GtkCanvasSurface::RequestPendingFrameStages() {
  // No engine frame waits for a stage here: the answer is an empty disposition.
  return {};
}

GtkCanvasSurface::Placed GtkCanvasSurface::placed() {
  std::lock_guard g(mu_);
  return placed_;
}

uint64_t GtkCanvasSurface::presented_frames() const {
  std::lock_guard g(mu_);
  return presented_;
}

std::vector<std::pair<double, double>> GtkCanvasSurface::clicks() {
  std::lock_guard g(mu_);
  return clicks_;
}

uint64_t GtkCanvasSurface::refused_clicks() const {
  std::lock_guard g(mu_);
  return refused_;
}

// ---- the backend ----

GtkCanvasBackend::GtkCanvasBackend(GtkOverlay* overlay, GtkWidget* web) : overlay_(overlay), web_(web) {
  RunOnUI([this] {
    position_handler_ = g_signal_connect(overlay_, "get-child-position", G_CALLBACK(OnChildPosition), this);
    allocate_handler_ = g_signal_connect(overlay_, "size-allocate", G_CALLBACK(OnAllocate), this);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(overlay_));
    if (GTK_IS_WINDOW(top)) active_handler_ = g_signal_connect(top, "notify::is-active", G_CALLBACK(OnActive), this);
    for (GtkWidget* w : {GTK_WIDGET(overlay_), web_}) {
      for (const char* moved : {"size-allocate", "hierarchy-changed", "notify::scale-factor"}) {
        reading_handlers_.emplace_back(w, g_signal_connect(w, moved, G_CALLBACK(OnReadingMoved), this));
      }
      for (const char* realized : {"realize", "unrealize"}) {
        reading_handlers_.emplace_back(w, g_signal_connect(w, realized, G_CALLBACK(OnRealizeChanged), this));
      }
    }
  });
}

GtkCanvasBackend::~GtkCanvasBackend() {
  RunOnUI([this] {
    g_signal_handler_disconnect(overlay_, position_handler_);
    g_signal_handler_disconnect(overlay_, allocate_handler_);
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(overlay_));
    if (active_handler_ && GTK_IS_WINDOW(top)) g_signal_handler_disconnect(top, active_handler_);
    for (const auto& [w, id] : reading_handlers_) g_signal_handler_disconnect(w, id);
  });
}

uintptr_t GtkCanvasBackend::window() const {
  uintptr_t w = 0;
  const_cast<GtkCanvasBackend*>(this)->RunOnUI([&] { w = reinterpret_cast<uintptr_t>(gtk_widget_get_toplevel(GTK_WIDGET(overlay_))); });
  return w;
}

void GtkCanvasBackend::RunOnUI(const std::function<void()>& fn) {
  if (OnUIThread()) return AsUICall(fn);
  (void)Dispatch([&] {
    fn();
    return Ok();
  });
}

Status GtkCanvasBackend::Dispatch(std::function<Status()> fn) {
  if (OnUIThread()) return AsUICall(fn);
  struct Call {
    std::function<Status()> fn;
    std::promise<Status> done;
  };
  auto* call = new Call{std::move(fn), {}};
  std::future<Status> result = call->done.get_future();
  g_main_context_invoke_full(
      g_main_context_default(), G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<Call*>(p);
        c->done.set_value(AsUICall(c->fn));
        return G_SOURCE_REMOVE;
      },
      call, [](gpointer p) { delete static_cast<Call*>(p); });
  return result.get();
}

Result<std::shared_ptr<canvasSurface>> GtkCanvasBackend::Attach(uintptr_t window, const std::shared_ptr<CanvasSessionHandle>&, int32_t width,
                                                                int32_t height) {
  if (window == 0 || window != this->window()) return Fail(CanvasUnavailable());
  std::shared_ptr<GtkCanvasSurface> surface;
  RunOnUI([&] {
    surface.reset(new GtkCanvasSurface(shared_from_this(), GTK_WIDGET(overlay_), width, height));
    surfaces_[surface->area_] = surface.get();
  });
  return std::shared_ptr<canvasSurface>(surface);
}

Result<canvasGeometry> GtkCanvasBackend::Geometry(uintptr_t window) {
  if (window == 0) return Fail(CanvasUnavailable());
  // The window is checked in the same call on the UI thread as the reading (two captures, so the
  // call is stored without an allocation).
  struct Reading {
    uintptr_t window;
    bool ours = false;
    canvasGeometry g;
  } r{window};
  RunOnUI([this, &r] {
    // The overlay is a widget by construction; the casts' type checks are left out of a reading
    // made at every placement. The toplevel is checked to be a window once.
    GtkWidget* overlay = reinterpret_cast<GtkWidget*>(overlay_);
    GtkWidget* top = gtk_widget_get_toplevel(overlay);
    r.ours = r.window == reinterpret_cast<uintptr_t>(top);
    if (!r.ours) return;
    canvasGeometry& g = r.g;
    GtkAllocation content, web;
    gtk_widget_get_allocation(overlay, &content);
    gtk_widget_get_allocation(web_, &web);
    // The page view's offset and the scale change only through the signals that forget the kept
    // reading; until both widgets are realized they are read every time.
    if (!reading_kept_) {
      web_x_ = web_y_ = 0;
      gtk_widget_translate_coordinates(web_, overlay, 0, 0, &web_x_, &web_y_);
      scale_ = gtk_widget_get_scale_factor(overlay);
      reading_kept_ = gtk_widget_get_realized(overlay) && gtk_widget_get_realized(web_);
    }
    const int wx = web_x_, wy = web_y_;
    g.contentX = 0;
    g.contentY = 0;
    g.contentWidth = content.width;
    g.contentHeight = content.height;
    g.webX = wx;
    g.webY = wy;
    g.webWidth = web.width;
    g.webHeight = web.height;
    g.backingScale = scale_;
    g.visible = gtk_widget_get_mapped(overlay);
    g.focused = GTK_IS_WINDOW(top) && gtk_window_is_active(reinterpret_cast<GtkWindow*>(top));
    g.topLeft = true;
  });
  if (!r.ours) return Fail(CanvasUnavailable());
  return std::move(r.g);
}

Result<std::function<void()>> GtkCanvasBackend::Observe(uintptr_t window, std::function<void()> changed) {
  if (window == 0 || window != this->window()) return Fail(CanvasUnavailable());
  uint64_t id = 0;
  RunOnUI([&] {
    id = ++next_observer_;
    observers_[id] = std::move(changed);
  });
  return std::function<void()>([this, id] { RunOnUI([&] { observers_.erase(id); }); });
}

int GtkCanvasBackend::OnChildPosition(GtkOverlay*, GtkWidget* child, void* allocation, void* self) {
  auto* b = static_cast<GtkCanvasBackend*>(self);
  auto it = b->surfaces_.find(child);
  if (it == b->surfaces_.end()) return FALSE;
  GtkCanvasSurface::Placed p = it->second->placed();
  auto* a = static_cast<GdkRectangle*>(allocation);
  *a = {p.x, p.y, p.width, p.height};
  return TRUE;
}

void GtkCanvasBackend::OnAllocate(GtkWidget*, void* allocation, void* self) {
  auto* b = static_cast<GtkCanvasBackend*>(self);
  auto* a = static_cast<GtkAllocation*>(allocation);
  // Before the observers hear of it: their refresh reads the geometry again.
  b->reading_kept_ = false;
  if (a->width == b->last_width_ && a->height == b->last_height_) return;
  b->last_width_ = a->width;
  b->last_height_ = a->height;
  b->Changed();
}

void GtkCanvasBackend::OnActive(void*, void*, void* self) { static_cast<GtkCanvasBackend*>(self)->Changed(); }

void GtkCanvasBackend::OnReadingMoved(void*, void*, void* self) {
  static_cast<GtkCanvasBackend*>(self)->reading_kept_ = false;
}

void GtkCanvasBackend::OnRealizeChanged(GtkWidget*, void* self) {
  static_cast<GtkCanvasBackend*>(self)->reading_kept_ = false;
}

void GtkCanvasBackend::Changed() {
  std::vector<std::function<void()>> list;
  for (const auto& [id, fn] : observers_) list.push_back(fn);
  for (const auto& fn : list) {
    if (fn) fn();
  }
}

}  // namespace kiv::clients::canvas
