// Placement: request checks, the placement arithmetic, the owned effects a placement runs
// (geometry, frame, observer), the resize debounce and Apply itself.
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "clients/canvas/coordinator.h"
#include "clients/canvas/lines.h"

namespace kiv::clients::canvas {

namespace {

std::string Fixed(double v, const char* format) {
  char out[48];
  std::snprintf(out, sizeof out, format, v);
  return out;
}

}  // namespace
namespace {

constexpr double kMaxCss = 16384;
constexpr auto kResizeDelay = std::chrono::milliseconds(400);

bool finite(double v) { return std::isfinite(v); }

Status JoinStatus(const std::optional<Error>& a, const Status& b) {
  if (a && !b) return Fail(Error::Join({*a, b.error()}));
  if (a) return Fail(*a);
  return b;
}

CanvasNativeGeometry NativeRecord(const Result<canvasGeometry>& g) {
  CanvasNativeGeometry n;
  if (!g) {
    n.State = kStateFailed;
    n.Err = g.error();
    return n;
  }
  n.State = kStateSucceeded;
  n.ContentX = g->contentX;
  n.ContentY = g->contentY;
  n.ContentWidth = g->contentWidth;
  n.ContentHeight = g->contentHeight;
  n.WebX = g->webX;
  n.WebY = g->webY;
  n.WebWidth = g->webWidth;
  n.WebHeight = g->webHeight;
  n.BackingScale = g->backingScale;
  n.Visible = g->visible;
  n.Focused = g->focused;
  n.TopLeft = g->topLeft;
  return n;
}

}  // namespace

bool validCanvasRequest(const CanvasRectRequest& r) {
  if (!r.Rect || !r.DevicePixelRatio) return false;
  double ratio = *r.DevicePixelRatio;
  if (!finite(ratio) || ratio <= 0 || ratio > 8) return false;
  const CanvasRect& c = *r.Rect;
  if (!finite(c.Left) || !finite(c.Top) || !finite(c.Width) || !finite(c.Height)) return false;
  if (c.Left < -kMaxCss || c.Left > kMaxCss || c.Top < -kMaxCss || c.Top > kMaxCss) return false;
  return c.Width > 0 && c.Width <= kMaxCss && c.Height > 0 && c.Height <= kMaxCss;
}

CanvasFrame canvasPlacement(const canvasGeometry& g, const CanvasRect& r, double ratio) {
  if (!g.visible || !finite(g.backingScale) || g.backingScale <= 0 || !finite(ratio) || ratio <= 0) return {};
  double scale = ratio / g.backingScale;
  double x0 = g.webX + r.Left * scale, x1 = g.webX + (r.Left + r.Width) * scale;
  double y0, y1;
  if (g.topLeft) {
    y0 = g.webY + r.Top * scale;
    y1 = g.webY + (r.Top + r.Height) * scale;
  } else {
    y0 = g.webY + g.webHeight - (r.Top + r.Height) * scale;
    y1 = g.webY + g.webHeight - r.Top * scale;
  }
  auto clip = [&](double left, double top, double width, double height) {
    x0 = std::max(x0, left);
    y0 = std::max(y0, top);
    x1 = std::min(x1, left + width);
    y1 = std::min(y1, top + height);
  };
  clip(g.webX, g.webY, g.webWidth, g.webHeight);
  clip(g.contentX, g.contentY, g.contentWidth, g.contentHeight);
  if (g.regions) {
    if (!g.regions->known) return {};
    clip(g.regions->safe.left, g.regions->safe.top, g.regions->safe.width, g.regions->safe.height);
    for (const canvasPointRect& a : g.regions->avoid) {
      if (x0 < a.left + a.width && x1 > a.left && y0 < a.top + a.height && y1 > a.top) return {};
    }
  }
  if (!(x0 < x1 && y0 < y1)) return {};
  return {true, x0, y0, x1 - x0, y1 - y0};
}

canvasPixelSize canvasResizePixels(double width, double height, double scale) {
  for (double v : {width, height, scale}) {
    if (!finite(v) || v <= 0) return {};
  }
  double w = std::min(std::round(width * scale), kMaxCss);
  double h = std::min(std::round(height * scale), kMaxCss);
  uint32_t pw = static_cast<uint32_t>(w) & ~1u;
  uint32_t ph = static_cast<uint32_t>(h);
  if (pw < 200 || ph < 200) return {};
  return {pw, ph};
}

bool validNativeCanvasGeometry(const canvasGeometry& g) {
  for (double v : {g.contentX, g.contentY, g.contentWidth, g.contentHeight, g.webX, g.webY, g.webWidth, g.webHeight, g.backingScale}) {
    if (!finite(v)) return false;
  }
  return g.contentWidth > 0 && g.contentHeight > 0 && g.webWidth > 0 && g.webHeight > 0 && g.backingScale > 0;
}

canvasCoordinator::canvasCoordinator(std::shared_ptr<currentstate::Frontier> frontier, std::shared_ptr<canvasBackend> backend,
                                     std::shared_ptr<CanvasRuntime> runtime, Clock* clock)
    : mu_(std::move(frontier)), backend_(std::move(backend)), runtime_(std::move(runtime)), clock_(clock) {}

std::vector<std::string> canvasCoordinator::resize_lines() {
  mu_.ReadLock();
  std::vector<std::string> out = resize_lines_;
  mu_.ReadUnlock();
  return out;
}

// ---- resize debounce ----

void canvasCoordinator::queueResize(const std::shared_ptr<canvasEntry>& entry, bool visible, double width, double height, double scale) {
  if (!entry) return;
  canvasPixelSize size = canvasResizePixels(width, height, scale);
  std::lock_guard g(mu_);
  std::shared_ptr<canvasAllocation> a = entry->allocation.lock();
  QueueResizeLocked(entry, a.get(), visible, size);
}

void canvasCoordinator::QueueResizeLocked(const std::shared_ptr<canvasEntry>& entry, const canvasAllocation* a, bool visible,
                                          canvasPixelSize size, bool installed) {
  if (!entry) return;
  canvasResize& r = entry->resize;
  bool now_visible = visible && !(size == canvasPixelSize{});
  if (!(size == r.target) || now_visible != r.visible) {
    ++r.revision;
    r.target = size;
    r.visible = now_visible;
    // A pending timer that is still wanted stays and its deadline moves to a full delay from now:
    // when it falls due before that it arms itself again for the rest (no timer made per change).
    // An entry the caller has just installed as its document's needs no lookup to be found live.
    const bool live =
        installed ? !closed && a && !a->closeReturned && a->value.Role == kRoleActive : ResizeLiveLocked(entry, a);
    if (r.timer && clock_ && r.visible && !(r.target == r.attempted) && live) {
      r.due = clock_->Monotonic() + kResizeDelay;
    } else {
      if (r.timer) r.timer->Stop();
      r.timer.reset();
    }
  }
  armResizeLocked(entry);
}

bool canvasCoordinator::ResizeLiveLocked(const std::shared_ptr<canvasEntry>& entry) {
  std::shared_ptr<canvasAllocation> a = entry->allocation.lock();
  return ResizeLiveLocked(entry, a.get());
}

bool canvasCoordinator::ResizeLiveLocked(const std::shared_ptr<canvasEntry>& entry, const canvasAllocation* a) {
  if (closed) return false;
  if (!a || a->closeReturned || a->value.Role != kRoleActive) return false;
  if (auto it = entries.find(entry->document); it != entries.end() && it->second == entry) return true;
  if (!entry->workspaceOwned) return false;
  auto it = allocations.find(a->value.Identity.ResourceID);
  return it != allocations.end() && it->second.get() == a;
}

void canvasCoordinator::armResizeLocked(const std::shared_ptr<canvasEntry>& entry) {
  canvasResize& r = entry->resize;
  if (!clock_ || r.timer || !r.visible || r.target == r.attempted || !ResizeLiveLocked(entry)) return;
  r.due = clock_->Monotonic() + kResizeDelay;
  StartResizeTimerLocked(entry, kResizeDelay);
}

void canvasCoordinator::StartResizeTimerLocked(const std::shared_ptr<canvasEntry>& entry, Duration delay) {
  canvasResize& r = entry->resize;
  uint64_t armed = ++r.armed;
  std::weak_ptr<canvasEntry> weak = entry;
  r.timer = clock_->AfterFunc(delay, [this, weak, armed] {
    if (auto e = weak.lock()) resizeCanvas(e, armed);
  });
}

bool canvasCoordinator::ResizeDueLocked(const std::shared_ptr<canvasEntry>& entry, uint64_t armed) {
  canvasResize& r = entry->resize;
  if (r.armed != armed || !r.timer || !clock_) return false;
  MonoTime now = clock_->Monotonic();
  if (now < r.due) {
    StartResizeTimerLocked(entry, r.due - now);
    return false;
  }
  return true;
}

void canvasCoordinator::resizeCanvas(const std::shared_ptr<canvasEntry>& entry, uint64_t armed) {
  auto drop = [&] {
    std::lock_guard g(mu_);
    if (ResizeDueLocked(entry, armed)) entry->resize.timer.reset();
  };
  if (!runtime_) return drop();
  Result<std::shared_ptr<CanvasSessionHandle>> handle = runtime_->ownedCanvasHandle(entry->document, entry->sessionID, entry->generation, false);
  if (!handle || !*handle) return drop();
  std::shared_ptr<CanvasSessionHandle> h = *handle;
  bool ran = runtime_->WithGeneration(entry->document, entry->sessionID, entry->generation, [&] {
    std::lock_guard g(mu_);
    canvasResize& r = entry->resize;
    if (!ResizeDueLocked(entry, armed)) return;
    r.timer.reset();
    if (!ResizeLiveLocked(entry) || !r.visible || !h->CanResize()) return;
    if (r.target == r.attempted) return;
    r.attempted = r.target;
    Status s = h->Resize(r.target.width, r.target.height);
    resize_lines_.push_back("canvas.resize generation=" + std::to_string(entry->generation) + " width=" + std::to_string(r.target.width) +
                           " height=" + std::to_string(r.target.height) + " accepted=" + (s ? "true" : "false"));
    if (resize_lines_.size() > 64) resize_lines_.erase(resize_lines_.begin());
  });
  if (!ran) drop();
}

// ---- owned effects ----

Result<canvasGeometry> canvasCoordinator::ownedGeometry(const CanvasDocument& document) {
  if (!backend_ || !runtime_) return Fail(CanvasUnavailable());
  // The window is looked up before the gate: the gate's input lifetime holds locks that come
  // after the Runtime's.
  const uintptr_t window = runtime_->Window(document);
  Result<canvasGeometry> g = Fail(DocumentAuthorityRevoked());
  Status gated = runtime_->ExecuteCanvasEffect(document, [&]() -> Status {
    g = backend_->Geometry(window);
    return Ok();
  });
  if (!gated) g = Fail(gated.error());
  RecordGeometry(document, NativeRecord(g));
  return g;
}

Status canvasCoordinator::ownedFrame(const std::shared_ptr<canvasEntry>& entry, bool visible, bool focused, double x, double y, double w, double h,
                                     double scale) {
  Result<uint64_t> id;
  std::shared_ptr<canvasSurface> surface;
  {
    std::lock_guard g(mu_);
    // A canvas without an allocation, or one being retired, is no longer the document's to move.
    std::shared_ptr<canvasAllocation> a = entry ? entry->allocation.lock() : nullptr;
    if (!a || a->value.Role == kRoleRetiring) return Fail(DocumentAuthorityRevoked());
    id = BeginOwnedLocked(entry, kKindFrame);
    if (id) surface = entry->surface;
  }
  // A frame that cannot begin or is refused retires the canvas at once.
  if (!id) return JoinStatus(id.error(), containOwned(entry));
  Status s = !surface  ? Status(Fail(OutcomeUnknown()))
             : runtime_ ? runtime_->ExecuteCanvasEffect(entry->document, [&] { return surface->SetFrame(x, y, w, h, scale, visible, focused); })
                        : Status(Fail(DocumentAuthorityRevoked()));
  {
    std::lock_guard g(mu_);
    std::shared_ptr<canvasAllocation> a = entry->allocation.lock();
    FinishFrameLocked(a.get(), *id, s ? std::nullopt : std::optional<Error>(s.error()), {x, y, w, h, scale, 0, 0, 0, 0, visible, focused});
  }
  if (!s) return JoinStatus(s.error(), containOwned(entry));
  if (!visible) queueResize(entry, false, 0, 0, 1);
  return Ok();
}

Status canvasCoordinator::containOwned(const std::shared_ptr<canvasEntry>& entry) {
  if (!entry) return Ok();
  {
    std::lock_guard g(mu_);
    if (auto it = entries.find(entry->document); it != entries.end() && it->second == entry) entries.erase(it);
    if (auto a = entry->allocation.lock()) {
      a->value.Role = kRoleRetiring;
      OwnedAdvanceLocked(a.get());
    }
  }
  return cleanupOwned(entry);
}

void canvasCoordinator::FinishFrameLocked(canvasAllocation* a, uint64_t id, const std::optional<Error>& err,
                                          const kivsession::CanvasFrameGeometry& asked) {
  // A direct frame cannot confirm itself: only the surface's completion report makes it succeeded.
  FinishOwnedLocked(a, id, err ? kStateFailed : kStateUnsupported, err);
  if (!a) return;
  a->value.Outcome.Geometry = asked;
  a->value.Outcome.HasGeometry = !err;
}

Status canvasCoordinator::ownedObserve(const std::shared_ptr<canvasEntry>& entry) {
  Result<uint64_t> id = beginOwned(entry, kKindAttachObserver);
  if (!id) return Fail(id.error());
  uintptr_t window = runtime_ ? runtime_->Window(entry->document) : 0;
  std::weak_ptr<canvasEntry> weak = entry;
  CanvasDocument doc = entry->document;
  auto changed = [this, weak, doc] {
    if (auto e = weak.lock()) refresh(doc, e);
  };
  CanvasCompletionState state = kStateUnsupported;
  std::function<Status()> stop;
  std::optional<Error> err;
  if (auto* checked = dynamic_cast<CheckedObserverBackend*>(backend_.get())) {
    Result<std::function<Status()>> r = checked->ObserveChecked(window, changed);
    if (r) {
      stop = *r;
      state = kStateSucceeded;
    } else {
      err = r.error();
    }
  } else {
    Result<std::function<void()>> r = backend_->Observe(window, changed);
    if (r) {
      std::function<void()> plain = *r;
      stop = [plain] {
        if (plain) plain();
        return Ok();
      };
    } else {
      err = r.error();
    }
  }
  if (err) state = kStateFailed;
  if (stop) {
    std::lock_guard g(mu_);
    entry->stopObserveChecked = stop;
  }
  finishOwned(entry, *id, state, err);
  if (err) return Fail(*err);
  return Ok();
}

void canvasCoordinator::refresh(const CanvasDocument& document, const std::shared_ptr<canvasEntry>& expected) {
  Status s = dispatch([this, document, expected]() -> Status {
    std::shared_ptr<canvasEntry> e;
    bool hidden = false;
    CanvasRect rect;
    double dpr = 0, backing = 0;
    {
      std::lock_guard g(mu_);
      auto it = entries.find(document);
      e = it == entries.end() ? nullptr : it->second;
      if (expected && e != expected) return Ok();
      if (!e) return Ok();
      hidden = e->rendererHidden || e->regionRestoreRequired;
      rect = e->rect;
      dpr = e->dpr;
      backing = e->backingScale;
    }
    if (!runtime_ || !runtime_->rdpCanvasGenerationCurrent(document, e->sessionID, e->generation)) return Ok();
    if (hidden) {
      RevokeInput(e);
      return Ok();
    }
    Result<canvasGeometry> g = ownedGeometry(document);
    if (!g || !validNativeCanvasGeometry(*g)) {
      std::optional<Error> read_err = g ? std::optional<Error>() : std::optional<Error>(g.error());
      auto* regions = dynamic_cast<RegionConstraintBackend*>(backend_.get());
      if (!regions || !regions->HasRegionConstraints()) return Fail(read_err.value_or(OutcomeUnknown()));
      {
        std::lock_guard lk(mu_);
        e->regionRestoreRequired = true;
      }
      RevokeInput(e);
      return JoinStatus(read_err, ownedFrame(e, false, false, 0, 0, 1, 1, 1));
    }
    double ratio = backing > 0 ? dpr / backing * g->backingScale : dpr;
    CanvasFrame f = canvasPlacement(*g, rect, ratio);
    if (g->regions && g->regions->revision != e->appliedRegionRevision) f.visible = false;
    if (!f.visible) {
      if (g->regions) {
        std::lock_guard lk(mu_);
        e->regionRestoreRequired = true;
        e->invalidatedRegionRevision = g->regions->revision;
      }
      RevokeInput(e);
      return ownedFrame(e, false, false, 0, 0, 1, 1, g->backingScale);
    }
    if (!g->focused) RevokeInput(e);
    if (Status fs = ownedFrame(e, true, g->focused, f.x, f.y, f.width, f.height, g->backingScale); !fs) return fs;
    queueResize(e, true, f.width, f.height, g->backingScale);
    if (g->focused) grantInput(document, e);
    return Ok();
  });
  if (!s) recordCloseError(s.error());
}

// ---- input and display authorization of a new surface ----

Status canvasCoordinator::InstallInputAuthority(const std::shared_ptr<canvasEntry>& entry) {
  mu_.ReadLock();
  std::shared_ptr<canvasSurface> surface = entry->surface;
  mu_.ReadUnlock();
  if (!dynamic_cast<canvasInputSurface*>(surface.get())) return Ok();
  std::weak_ptr<CanvasRuntime> runtime = runtime_;
  CanvasDocument document = entry->document;
  auto authority = std::make_shared<ArbiterInputAuthority>(document.id, document.epoch, [runtime, document](const std::function<bool()>& action) {
    auto r = runtime.lock();
    return r && r->ExecutePresentationInput(document, action);
  });
  {
    std::lock_guard g(mu_);
    entry->input = authority;
    if (auto a = entry->allocation.lock()) OwnedAdvanceLocked(a.get());
  }
  std::weak_ptr<ArbiterInputAuthority> weak = authority;
  CanvasAuthorizer execute = [weak](const std::function<bool()>& action) {
    auto a = weak.lock();
    return a && a->execute(action);
  };
  if (auto* plain = dynamic_cast<InputAuthorizationSurface*>(surface.get())) plain->SetInputAuthorization(execute);
  if (auto* checked = dynamic_cast<CheckedInputAuthorizationSurface*>(surface.get())) {
    if (Status s = checked->SetInputAuthorizationChecked(execute); !s) return s;
    authority->MarkInstalled();
  }
  return Ok();
}

void canvasCoordinator::InstallDisplayAuthorization(const std::shared_ptr<canvasEntry>& entry) {
  mu_.ReadLock();
  std::shared_ptr<canvasSurface> surface = entry->surface;
  mu_.ReadUnlock();
  auto* display = dynamic_cast<DisplayAuthorizationSurface*>(surface.get());
  if (!display) return;
  std::weak_ptr<CanvasRuntime> weak = runtime_;
  CanvasDocument document = entry->document;
  std::string session = entry->sessionID;
  uint64_t generation = entry->generation;
  display->SetDisplayAuthorization([weak, document, session, generation](const std::function<bool()>& action) {
    auto r = weak.lock();
    if (!r || !action) return false;
    bool shown = false;
    bool ran = r->WithGeneration(document, session, generation, [&] {
      if (r->rdpCanvasGenerationCurrent(document, session, generation)) shown = action();
    });
    return ran && shown;
  });
}

// ---- Apply ----

Result<DesktopCanvasRectResult> canvasCoordinator::Apply(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request) {
  // The call's arguments travel as one pointer, so the dispatched function needs no allocation.
  // The trace steps are written only while a logger takes them.
  const bool traced = engine::ProcessSessionTraces().Writer().HasLogger();
  const engine::SessionDiagnostic trace =
      traced && runtime_ ? runtime_->SessionDiagnosticFor(document, request.SessionID) : engine::SessionDiagnostic{};
  const uint64_t trace_generation = request.Generation > 0 ? static_cast<uint64_t>(request.Generation) : 0;
  const uint64_t trace_layout = request.LayoutGeneration > 0 ? static_cast<uint64_t>(request.LayoutGeneration) : 0;
  struct Call {
    canvasCoordinator* self;
    const Context& ctx;
    const CanvasDocument& document;
    const CanvasRectRequest& request;
    const engine::SessionDiagnostic& trace;
    bool traced;
    uint64_t trace_generation;
    DesktopCanvasRectResult shared;
  } call{this, ctx, document, request, trace, traced, trace_generation, {}};
  if (traced)
    CanvasLine("coordinator.apply dispatch coordinator=%s document=%s session-set=%s generation=%d layout=%d "
               "visible=%s rect-present=%s dpr-present=%s owner=%s",
            [&] { return LineValues{LineAddress(this), LineAddress(&document), LineFlag(!request.SessionID.empty()), int64_t{request.Generation}, int64_t{request.LayoutGeneration},
             LineFlag(request.Visible), LineFlag(request.Rect.has_value()), LineFlag(request.DevicePixelRatio.has_value()),
             LineAddress(runtime_ ? runtime_->Window(document) : uintptr_t{0})}; });
  if (traced) trace.Event("canvas-dispatch", "enter", "none", "canvas", trace_generation, trace_layout);
  Status s = dispatch([c = &call]() -> Status {
    if (c->traced) c->trace.Event("canvas-dispatch", "observed", "none", "canvas", c->trace_generation, 2);
    Result<DesktopCanvasRectResult> r = c->self->apply(c->ctx, c->document, c->request);
    if (r) {
      c->shared = std::move(*r);
      return Ok();
    }
    c->shared = {c->request.SessionID, c->request.Generation, c->request.LayoutGeneration, false, false};
    return Fail(r.error());
  });
  if (traced) trace.Event("canvas-dispatch", s ? "ok" : "failed", s ? "none" : "unavailable", "canvas", trace_generation, trace_layout);
  if (traced)
    CanvasLine("coordinator.apply result coordinator=%s generation=%d layout=%d applied=%s visible=%s error=%s",
            [&] { return LineValues{LineAddress(this), int64_t{call.shared.Generation}, int64_t{call.shared.LayoutGeneration}, LineFlag(call.shared.Applied),
             LineFlag(call.shared.Visible), LineError(s ? std::nullopt : std::optional<Error>(s.error()))}; });
  if (!s) return Fail(s.error());
  return std::move(call.shared);
}

Result<DesktopCanvasRectResult> canvasCoordinator::apply(const Context& ctx, const CanvasDocument& document, const CanvasRectRequest& request) {
  DesktopCanvasRectResult result{request.SessionID, request.Generation, request.LayoutGeneration, false, false};
  // The lines of a successful move are built only while a logger takes them (looked up once).
  const bool logged = engine::ProcessSessionTraces().Writer().HasLogger();
  // A. Authority. A stopped context has its error set before it reads as done, so the stop flag
  // answers without taking the context's lock.
  if (!runtime_ || ctx.Done() || document.id.empty() || !runtime_->DocumentCurrent(document) ||
      request.ContextGeneration != static_cast<int64_t>(document.epoch) || request.SessionID.empty() || request.Generation <= 0 ||
      request.LayoutGeneration <= 0) {
    const bool current = runtime_ && !document.id.empty() && runtime_->DocumentCurrent(document);
    CanvasLine("coordinator.apply rejected coordinator=%s context-nil=%s context-error=%s document=%s current=%s context-generation=%d "
              "document-epoch=%d session-set=%s generation=%d layout=%d reason=authority",
              [&] { return LineValues{LineAddress(this), LineFlag(false), LineFlag(ctx.Err().has_value()), LineAddress(&document), LineFlag(current), int64_t{request.ContextGeneration},
               uint64_t{document.epoch}, LineFlag(!request.SessionID.empty()), int64_t{request.Generation}, int64_t{request.LayoutGeneration}}; });
    return Fail(DocumentAuthorityRevoked());
  }
  const std::string& session = request.SessionID;
  const uint64_t generation = static_cast<uint64_t>(request.Generation);
  const int64_t layout = request.LayoutGeneration;
  auto above = [&]() {
    auto it = highWater.find(document);
    return it == highWater.end() || layout > it->second;
  };
  auto same_session = [&](const std::shared_ptr<canvasEntry>& e) { return e && e->sessionID == session && e->generation == generation; };
  auto eligible = [&] { return runtime_->rdpCanvasGenerationCurrent(document, session, generation); };
  // B. Closed and stale requests.
  {
    ReadGuard g(mu_);
    if (closed) {
      CanvasLine("coordinator.apply rejected coordinator=%s reason=closed", [&] { return LineValues{LineAddress(this)}; });
      return Fail(CanvasUnavailable());
    }
    if (!above()) {
      if (auto it = entries.find(document); it != entries.end() && same_session(it->second)) result.Visible = it->second->visible;
      return result;
    }
  }
  // C. Eligibility.
  if (!eligible()) {
    CanvasLine("coordinator.apply no-op generation=%d layout=%d reason=session-not-eligible", [&] { return LineValues{generation, layout}; });
    return result;
  }

  if (!request.Visible) {
    // F. Hidden request.
    if (Status d = endDepartedRouteFocus(document); !d) return Fail(d.error());
    std::shared_ptr<canvasEntry> previous;
    {
      ReadGuard g(mu_);
      if (closed || !above()) return result;
      if (auto it = entries.find(document); it != entries.end()) previous = it->second;
    }
    if (same_session(previous)) {
      RevokeInput(previous);
      double scale = previous->backingScale > 0 ? previous->backingScale : 1;
      if (Status s = ownedFrame(previous, false, false, 0, 0, 1, 1, scale); !s) return Fail(s.error());
    }
    if (!eligible()) return result;
    std::lock_guard g(mu_);
    if (closed || !above()) return result;
    highWater[document] = layout;
    if (auto it = entries.find(document); it != entries.end() && it->second == previous && same_session(previous)) {
      previous->visible = false;
      previous->layout = static_cast<uint64_t>(layout);
      previous->rendererHidden = true;
    }
    result.Applied = true;
    return result;
  }

  // D. Visible request.
  if (!validCanvasRequest(request)) {
    CanvasLine("coordinator.apply rejected generation=%d layout=%d reason=invalid-visible-geometry", [&] { return LineValues{generation, layout}; });
    return Fail(DocumentAuthorityRevoked());
  }
  Result<std::shared_ptr<CanvasSessionHandle>> handle = runtime_->ownedCanvasHandle(document, session, generation, true);
  if (!handle) {
    CanvasLine("coordinator.apply failed generation=%d layout=%d stage=owned-handle error=%s", [&] { return LineValues{generation, layout, handle.error().Text()}; });
    return Fail(handle.error());
  }
  // The geometry read as ownedGeometry makes it. When the reading is usable and places a visible
  // frame, whether the record already holds it is checked in the same section that finds the
  // document's entry below; otherwise it is recorded at once.
  if (!backend_) return Fail(CanvasUnavailable());
  const uintptr_t window = runtime_->Window(document);
  // Filled by the effect; when the gate declines it, its error is taken instead.
  Result<canvasGeometry> geometry = canvasGeometry{};
  // The effects' state travels as one pointer, so the effect functions are stored without an
  // allocation.
  struct Reading {
    canvasBackend* backend;
    uintptr_t window;
    Result<canvasGeometry>* geometry;
  } reading{backend_.get(), window, &geometry};
  if (Status gated = runtime_->ExecuteCanvasEffect(document,
                                                   [r = &reading]() -> Status {
                                                     *r->geometry = r->backend->Geometry(r->window);
                                                     return Ok();
                                                   });
      !gated) {
    geometry = Fail(gated.error());
  }
  const CanvasNativeGeometry record = NativeRecord(geometry);
  const CanvasRect rect = *request.Rect;
  const double dpr = *request.DevicePixelRatio;
  const bool usable = geometry && validNativeCanvasGeometry(*geometry);
  CanvasFrame frame = usable ? canvasPlacement(*geometry, rect, dpr) : CanvasFrame{};
  if (!usable || !frame.visible) RecordGeometry(document, record);
  if (!usable) {
    const Error err = geometry ? OutcomeUnknown() : geometry.error();
    CanvasLine("coordinator.apply failed generation=%d layout=%d stage=geometry owner=%s error=%s",
              [&] { return LineValues{generation, layout, LineAddress(runtime_->Window(document)), err.Text()}; });
    return Fail(err);
  }
  const canvasGeometry& geo = *geometry;
  if (logged)
    CanvasLine("coordinator.apply placement generation=%d layout=%d native=%s,%s %sx%s visible=%s geometry-visible=%s "
               "focused=%s scale=%s",
            [&] { return LineValues{generation, layout, Fixed(frame.x, "%.2f"), Fixed(frame.y, "%.2f"), Fixed(frame.width, "%.2f"), Fixed(frame.height, "%.2f"),
             LineFlag(frame.visible), LineFlag(geo.visible), LineFlag(geo.focused), Fixed(geo.backingScale, "%.3f")}; });

  if (!frame.visible) {
    // E. The placement is not visible.
    if (!eligible()) return result;
    std::shared_ptr<canvasEntry> previous;
    {
      ReadGuard g(mu_);
      if (closed || !above()) return result;
      if (auto it = entries.find(document); it != entries.end()) previous = it->second;
    }
    if (previous) {
      RevokeInput(previous);
      if (Status s = ownedFrame(previous, false, false, 0, 0, 1, 1, geo.backingScale); !s) {
        recordCloseError(s.error());
        return Fail(s.error());
      }
    }
    if (!eligible()) return result;
    std::lock_guard g(mu_);
    if (closed || !above()) return result;
    highWater[document] = layout;
    if (auto it = entries.find(document); it != entries.end() && it->second == previous) {
      previous->visible = false;
      previous->layout = static_cast<uint64_t>(layout);
      if (same_session(previous)) {
        previous->rendererHidden = false;
        previous->rect = rect;
        previous->dpr = dpr;
        previous->backingScale = geo.backingScale;
      }
    }
    result.Applied = true;
    return result;
  }

  std::shared_ptr<canvasEntry> previous;
  bool stale = false;
  // The owned frame as ownedFrame runs it, except that a frame sent cleanly is finished in the
  // commit's change below (or in one of its own on every other way on). Begun under the writing
  // lock: a canvas without an allocation or being retired is not framed.
  Result<uint64_t> frame_op = uint64_t{0};
  std::shared_ptr<canvasSurface> frame_surface;
  bool frame_begun = false;
  auto begin_frame = [&](const std::shared_ptr<canvasEntry>& e) {
    std::shared_ptr<canvasAllocation> a = e->allocation.lock();
    if (!a || a->value.Role == kRoleRetiring) frame_op = Fail(DocumentAuthorityRevoked());
    else frame_op = BeginOwnedLocked(a.get(), kKindFrame);
    if (frame_op) frame_surface = e->surface;
    frame_begun = true;
  };
  if (geo.focused) {
    // Nothing comes between finding the installed canvas of this session and its frame (its
    // input stays), so both are one section, with the geometry record when it changed.
    std::lock_guard g(mu_);
    if (!GeometryRecordedLocked(document, record)) RecordChangedGeometryLocked(document, record);
    if (closed || !above()) {
      stale = true;
    } else if (auto it = entries.find(document); it != entries.end()) {
      previous = it->second;
      if (same_session(previous)) begin_frame(previous);
    }
  } else {
    bool recorded = false;
    {
      ReadGuard g(mu_);
      recorded = GeometryRecordedLocked(document, record);
      if (closed || !above()) {
        stale = true;
      } else if (auto it = entries.find(document); it != entries.end()) {
        previous = it->second;
      }
    }
    if (!recorded) RecordChangedGeometry(document, record);
  }
  if (stale) return result;
  bool same = same_session(previous);
  std::shared_ptr<canvasEntry> fresh;
  auto fail_fresh = [&](const Error& err) -> Result<DesktopCanvasRectResult> {
    Status c = cleanupOwned(fresh);
    Status j = JoinStatus(err, c);
    return Fail(j.error());
  };
  if (!same) {
    double pw = std::ceil(geo.backingScale * frame.width), ph = std::ceil(geo.backingScale * frame.height);
    if (pw > std::numeric_limits<int32_t>::max() || ph > std::numeric_limits<int32_t>::max()) return Fail(OutcomeUnknown());
    fresh = std::make_shared<canvasEntry>();
    fresh->document = document;
    fresh->sessionID = session;
    fresh->generation = generation;
    Result<std::shared_ptr<canvasAllocation>> enrolled = enrollCanvas(document, fresh, kRoleCandidate);
    if (!enrolled) return Fail(enrolled.error());
    Result<uint64_t> map = beginOwned(fresh, kKindMap);
    if (!map) return Fail(map.error());
    CanvasLine("coordinator.apply attach generation=%d layout=%d owner=%s handle=%s pixels=%dx%d old=%s",
              [&] { return LineValues{generation, layout, LineAddress(runtime_->Window(document)), LineAddress(handle->get()), static_cast<int64_t>(pw),
               static_cast<int64_t>(ph), LineAddress(previous.get())}; });
    Result<std::shared_ptr<canvasSurface>> surface =
        backend_->Attach(runtime_->Window(document), *handle, static_cast<int32_t>(pw), static_cast<int32_t>(ph));
    std::optional<Error> err;
    if (!surface) err = surface.error();
    else if (!*surface) err = OutcomeUnknown();
    else bindKeyboardRecovery(document, session, generation, *surface);
    {
      std::lock_guard g(mu_);
      if (surface) fresh->surface = *surface;
    }
    // The attach itself cannot confirm the map: only a completion report makes it succeeded.
    finishOwned(fresh, *map, err ? kStateFailed : kStateUnsupported, err);
    if (err) return fail_fresh(*err);
    if (Status i = InstallInputAuthority(fresh); !i) return fail_fresh(i.error());
    InstallDisplayAuthorization(fresh);
    if (Status o = ownedObserve(fresh); !o) return fail_fresh(o.error());
  }
  const std::shared_ptr<canvasEntry>& target = same ? previous : fresh;
  if (!geo.focused) RevokeInput(target);
  if (!frame_begun) {
    std::lock_guard g(mu_);
    begin_frame(target);
  }
  if (!frame_op) {
    if (fresh) return fail_fresh(frame_op.error());
    return Fail(frame_op.error());
  }
  const kivsession::CanvasFrameGeometry asked{frame.x, frame.y, frame.width, frame.height, geo.backingScale, 0, 0, 0, 0, true, geo.focused};
  struct Framing {
    canvasSurface* surface;
    const kivsession::CanvasFrameGeometry* asked;
  } framing{frame_surface.get(), &asked};
  auto set_frame = [a = &framing] {
    const kivsession::CanvasFrameGeometry& g = *a->asked;
    return a->surface->SetFrame(g.X, g.Y, g.Width, g.Height, g.BackingScale, true, g.Focused);
  };
  if (Status f = frame_surface ? runtime_->ExecuteCanvasEffect(document, set_frame) : Status(Fail(OutcomeUnknown()));
      !f) {
    CanvasLine("coordinator.apply failed generation=%d layout=%d stage=set-frame surface=%s error=%s",
              [&] { return LineValues{generation, layout, LineAddress(frame_surface.get()), f.error().Text()}; });
    {
      std::lock_guard g(mu_);
      std::shared_ptr<canvasAllocation> a = target->allocation.lock();
      FinishFrameLocked(a.get(), *frame_op, f.error(), asked);
    }
    if (fresh) return fail_fresh(f.error());
    return Fail(f.error());
  }
  bool frame_open = true;
  auto finish_frame = [&] {
    if (frame_open) {
      std::lock_guard g(mu_);
      std::shared_ptr<canvasAllocation> a = target->allocation.lock();
      FinishFrameLocked(a.get(), *frame_op, std::nullopt, asked);
    }
    frame_open = false;
  };
  if (geo.regions) {
    finish_frame();
    Result<canvasGeometry> again = ownedGeometry(document);
    if (!again || !again->regions || !again->regions->known || again->regions->revision != geo.regions->revision) {
      {
        std::lock_guard g(mu_);
        target->regionRestoreRequired = true;
      }
      RevokeInput(target);
      Status hide = ownedFrame(target, false, false, 0, 0, 1, 1, geo.backingScale);
      // A new surface hidden here was never installed: clean it up as a lost race does.
      if (fresh) {
        Status c = cleanupOwned(fresh);
        if (!c) recordCloseError(c.error());
      }
      std::optional<Error> read_err = again ? std::nullopt : std::optional<Error>(again.error());
      if (Status j = JoinStatus(read_err, hide); !j) return Fail(j.error());
      return result;
    }
  }
  auto lost_race = [&]() -> Result<DesktopCanvasRectResult> {
    finish_frame();
    if (fresh) {
      Status c = cleanupOwned(fresh);
      if (!c) recordCloseError(c.error());
    }
    return result;
  };
  if (!eligible()) return lost_race();
  bool committed = false;
  const canvasPixelSize resize = canvasResizePixels(frame.width, frame.height, geo.backingScale);
  {
    std::lock_guard g(mu_);
    // The entry's allocation, read once for the frame's finish, the role and the resize.
    std::shared_ptr<canvasAllocation> allocation = target->allocation.lock();
    if (frame_open) FinishFrameLocked(allocation.get(), *frame_op, std::nullopt, asked);
    frame_open = false;
    auto it = entries.find(document);
    const canvasEntry* now = it == entries.end() ? nullptr : it->second.get();
    auto mark = highWater.find(document);
    if (!closed && (mark == highWater.end() || layout > mark->second) && now == previous.get()) {
      committed = true;
      if (mark != highWater.end()) mark->second = layout;
      else highWater.emplace(document, layout);
      if (it == entries.end()) entries.emplace(document, target);
      else if (it->second != target) it->second = target;
      target->rendererHidden = false;
      target->regionRestoreRequired = false;
      if (geo.regions) target->appliedRegionRevision = geo.regions->revision;
      target->layout = static_cast<uint64_t>(layout);
      target->visible = true;
      target->rect = rect;
      target->dpr = dpr;
      target->backingScale = geo.backingScale;
      // The allocation turns active and the resize is queued in the same change.
      SetOwnedRoleLocked(allocation.get(), kRoleActive);
      QueueResizeLocked(target, allocation.get(), true, resize, true);
    }
  }
  if (!committed) return lost_race();
  if (geo.focused) grantInput(document, target);
  if (fresh && previous) {
    Status c = cleanupOwned(previous);
    if (!c) recordCloseError(c.error());
  }
  result.Applied = true;
  result.Visible = true;
  if (logged)
    CanvasLine("coordinator.apply success generation=%d layout=%d surface=%s applied=1 visible=1 focused=%s",
            [&] { return LineValues{generation, layout, LineAddress(target->surface.get()), LineFlag(geo.focused)}; });
  return result;
}

}  // namespace kiv::clients::canvas
