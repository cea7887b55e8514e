#include "native/badgewindow/badgewindow.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "native/badgewindow/coverwatch.h"
#include "platform/desktop/desktop.h"
#include "platform/topmost/cursor.h"

namespace kiv::native::badgewindow {

namespace topmost = platform::topmost;

struct BadgeWindow::Gtk {
  GtkWidget* window = nullptr;
  cairo_surface_t* surface = nullptr;
};

namespace {

unsigned long SelfThread() { return static_cast<unsigned long>(pthread_self()); }

Failure Step(std::string p, std::string e, std::string a) { return Failure{std::move(p), std::move(e), std::move(a)}; }

// The failure of an interval in which the badge was not seen long enough, by what hid it most:
// the step that finds that cause at the moment of a check.
// The screen saver on blanks the console as a desktop that is not the input one does.
Failure SaverOn() { return Step("input-desktop", "default", "other"); }

// Whether the screen saver is on now (MIT-SCREEN-SAVER); off without the extension.
bool SaverOnNow(Display* d) {
  int event = 0, error = 0;
  if (XScreenSaverQueryExtension(d, &event, &error) == 0) return false;
  XScreenSaverInfo info{};
  return XScreenSaverQueryInfo(d, DefaultRootWindow(d), &info) != 0 && info.state == ScreenSaverOn;
}

Failure Unseen(CoverWatch::Unseen most) {
  switch (most) {
    case CoverWatch::kUnmapped:
      return Step("visible", "yes", "no");
    case CoverWatch::kMoved:
      return Step("work-bounds", "inside", "outside");
    case CoverWatch::kPointer:
      return Step("cloaked", "no", "yes");
    case CoverWatch::kInput:
      return Step("extended-style", "approved-extended", "unexpected");
    case CoverWatch::kSaver:
      return SaverOn();
    default:
      return Step("topmost", "yes", "no");
  }
}

}  // namespace

Result<std::unique_ptr<BadgeWindow>> BadgeWindow::Create(const std::string& display, std::string text,
                                                         uint64_t generation, Clock& clock,
                                                         std::optional<uint64_t> sample_seed) {
  if (!platform::desktop::ValidLocalDisplay(display)) return kiv::Fail(Error::New("badge: not a local display"));
  // GTK opens its own connection: the same local-user admission as every other, no authority
  // file read.
  setenv("XAUTHORITY", "/dev/null", 1);
  gdk_set_allowed_backends("x11");
  GdkDisplay* gdisplay = gdk_display_get_default();
  if (gdisplay == nullptr) {
    setenv("DISPLAY", display.c_str(), 1);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return kiv::Fail(Error::New("badge: display unavailable"));
    gdisplay = gdk_display_get_default();
  }
  if (gdisplay == nullptr) return kiv::Fail(Error::New("badge: display unavailable"));
  // GTK keeps the one display it opened first; a badge for another would land on the wrong one.
  if (display != gdk_display_get_name(gdisplay)) return kiv::Fail(Error::New("badge: another display is open"));

  std::unique_ptr<BadgeWindow> badge(new BadgeWindow());
  badge->gtk_ = std::make_unique<Gtk>();
  badge->text_ = std::move(text);
  badge->generation_ = generation;
  badge->creator_thread_ = SelfThread();
  badge->Render();

  GtkWidget* w = gtk_window_new(GTK_WINDOW_POPUP);
  badge->gtk_->window = w;
  gtk_window_set_screen(GTK_WINDOW(w), gdk_display_get_default_screen(gdisplay));
  gtk_widget_set_app_paintable(w, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(w), kWidth, kHeight);
  gtk_widget_set_size_request(w, kWidth, kHeight);
  gtk_window_set_resizable(GTK_WINDOW(w), FALSE);
  gtk_window_set_accept_focus(GTK_WINDOW(w), FALSE);
  gtk_window_move(GTK_WINDOW(w), kLeft, kTop);
  gtk_widget_add_events(w, GDK_BUTTON_RELEASE_MASK | GDK_BUTTON_PRESS_MASK);
  g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget* wd, cairo_t* cr, gpointer self) -> gboolean {
                     return Draw(wd, cr, self);
                   }), badge.get());
  g_signal_connect(w, "button-release-event", G_CALLBACK(+[](GtkWidget* wd, GdkEvent* ev, gpointer self) -> gboolean {
                     return Button(wd, ev, self);
                   }), badge.get());
  g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget* wd, GdkEvent* ev, gpointer self) -> gboolean {
                     return Delete(wd, ev, self);
                   }), badge.get());
  gtk_widget_realize(w);
  // WM_DELETE_WINDOW reaches a popup too when it names the protocol.
  GdkWindow* gw = gtk_widget_get_window(w);
  Display* xd = GDK_DISPLAY_XDISPLAY(gdisplay);
  Atom del = XInternAtom(xd, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(xd, GDK_WINDOW_XID(gw), &del, 1);
  XSync(xd, False);
  // Watched from before it is shown, so that every cover of it is counted.
  CoverWatch::Sampling sampling;
  sampling.seed = sample_seed;
  auto watch = CoverWatch::Start(display, GDK_WINDOW_XID(gw), clock, /*keep_on_top=*/true, {}, sampling);
  if (!watch) return kiv::Fail(watch.error());
  badge->watch_ = std::move(*watch);
  badge->watch_->Placed(kLeft, kTop, kWidth, kHeight);
  badge->watch_->Frame(badge->image_);
  gtk_widget_show(w);
  if (!badge->Repaint()) return kiv::Fail(Error::New("badge: the first paint did not happen"));
  // The first interval begins shown: the time before the map is no one's hiding.
  Result<CoverWatch::Reading> shown = badge->watch_->CatchUp();
  if (!shown) return kiv::Fail(shown.error());
  badge->watch_->NextInterval();
  return badge;
}

BadgeWindow::~BadgeWindow() {
  watch_.reset();
  if (gtk_ == nullptr) return;
  if (gtk_->window != nullptr) gtk_widget_destroy(gtk_->window);
  if (gtk_->surface != nullptr) cairo_surface_destroy(gtk_->surface);
  if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
}

void BadgeWindow::Render() {
  if (gtk_->surface != nullptr) cairo_surface_destroy(gtk_->surface);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, kWidth, kHeight);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  pango_layout_set_text(layout, text_.c_str(), -1);
  pango_layout_set_width(layout, kWidth * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  cairo_set_source_rgb(cr, 0, 0, 0);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  gtk_->surface = s;
  const std::vector<uint32_t> before = std::move(image_.pixels);
  image_.width = kWidth;
  image_.height = kHeight;
  image_.pixels.resize(static_cast<size_t>(kWidth) * kHeight);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < kHeight; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
    for (int x = 0; x < kWidth; ++x) image_.pixels[static_cast<size_t>(y) * kWidth + x] = row[x] & 0xffffffu;
  }
  // The same picture again is no new frame: the one before a change stays one the screen may
  // still show.
  if (watch_ != nullptr && image_.pixels != before) watch_->Frame(image_);
}

int BadgeWindow::Draw(void*, void* context, void* opaque) {
  auto* self = static_cast<BadgeWindow*>(opaque);
  auto* cr = static_cast<cairo_t*>(context);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, self->gtk_->surface, 0, 0);
  cairo_paint(cr);
  if (cairo_status(cr) == CAIRO_STATUS_SUCCESS) self->painted_ = self->generation_;
  return TRUE;
}

int BadgeWindow::Button(void*, void* event, void* opaque) {
  auto* self = static_cast<BadgeWindow*>(opaque);
  if (static_cast<GdkEvent*>(event)->type == GDK_BUTTON_RELEASE && self->stop_) self->stop_();
  return TRUE;
}

int BadgeWindow::Delete(void*, void*, void* opaque) {
  auto* self = static_cast<BadgeWindow*>(opaque);
  if (self->stop_) self->stop_();
  return TRUE;  // the stop path closes the window, not this
}

void BadgeWindow::SetText(std::string text) {
  text_ = std::move(text);
  Render();
  (void)Repaint();
}

void BadgeWindow::Pump() {
  while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
  }
}

bool BadgeWindow::Repaint() {
  watch_->OwnPaint(true);
  const bool painted = PaintNow();
  watch_->OwnPaint(false);
  return painted;
}

bool BadgeWindow::PaintNow() {
  painted_ = 0;
  GdkWindow* gw = gtk_widget_get_window(gtk_->window);
  if (gw == nullptr || !gtk_widget_get_mapped(gtk_->window)) {
    // Not mapped: nothing can draw until it is; let the map (if any) arrive first.
    Pump();
    gw = gtk_widget_get_window(gtk_->window);
    if (gw == nullptr || !gtk_widget_get_mapped(gtk_->window)) return false;
  }
  gdk_window_invalidate_rect(gw, nullptr, TRUE);
  // Draw now rather than on the frame clock's next frame (up to a frame's time away): the check
  // runs this twice per renewal. The frame clock's draw, if this one does not happen, is waited
  // for below, bounded.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_process_updates(gw, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The frame clock draws on its next frame; wait for it, bounded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  while (painted_ != generation_ && std::chrono::steady_clock::now() < deadline) {
    if (g_main_context_iteration(nullptr, FALSE) == FALSE) g_usleep(1000);
  }
  XSync(xdisplay(), False);
  return painted_ == generation_;
}

unsigned long BadgeWindow::xid() const {
  GdkWindow* gw = gtk_widget_get_window(gtk_->window);
  return gw == nullptr ? 0 : GDK_WINDOW_XID(gw);
}

_XDisplay* BadgeWindow::xdisplay() const { return GDK_DISPLAY_XDISPLAY(gdk_display_get_default()); }

std::optional<long> WindowPid(_XDisplay* display, unsigned long window) {
  int ev = 0, er = 0;
  if (XResQueryExtension(display, &ev, &er) == False) return std::nullopt;
  XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
  long count = 0;
  XResClientIdValue* values = nullptr;
  if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
  std::optional<long> pid;
  for (long i = 0; i < count; ++i) {
    pid_t p = XResGetClientPid(&values[i]);
    if (p > 0) pid = p;
  }
  XResClientIdsDestroy(count, values);
  return pid;
}

std::optional<topmost::Rect> WorkArea(_XDisplay* display, const topmost::Rect& rect) {
  Window root = DefaultRootWindow(display);
  int n = 0;
  XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &n);
  if (monitors == nullptr || n <= 0) {
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    return std::nullopt;
  }
  const int cx = rect.x + rect.width / 2, cy = rect.y + rect.height / 2;
  topmost::Rect monitor{monitors[0].x, monitors[0].y, monitors[0].width, monitors[0].height};
  for (int i = 0; i < n; ++i) {
    topmost::Rect m{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height};
    if (m.Contains(cx, cy)) {
      monitor = m;
      break;
    }
  }
  XRRFreeMonitors(monitors);

  Atom workarea = XInternAtom(display, "_NET_WORKAREA", True);
  if (workarea == None) return monitor;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, root, workarea, 0, 4, False, XA_CARDINAL, &type, &format, &items, &after, &data) !=
          Success ||
      type != XA_CARDINAL || format != 32 || items < 4) {
    if (data != nullptr) XFree(data);
    return monitor;
  }
  const auto* v = reinterpret_cast<const long*>(data);
  const long l = std::max<long>(v[0], monitor.x), t = std::max<long>(v[1], monitor.y);
  const long r = std::min<long>(v[0] + v[2], monitor.x + monitor.width);
  const long b = std::min<long>(v[1] + v[3], monitor.y + monitor.height);
  XFree(data);
  if (r <= l || b <= t) return topmost::Rect{monitor.x, monitor.y, 0, 0};
  return topmost::Rect{static_cast<int>(l), static_cast<int>(t), static_cast<int>(r - l), static_cast<int>(b - t)};
}

namespace {

bool Inside(const topmost::Rect& r, const topmost::Rect& area) {
  return r.x >= area.x && r.y >= area.y && r.x + r.width <= area.x + area.width && r.y + r.height <= area.y + area.height;
}

// WM_STATE's state word, or -1 when the window has none.
long WmState(Display* d, Window w) {
  Atom wm_state = XInternAtom(d, "WM_STATE", True);
  if (wm_state == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  long state = -1;
  if (XGetWindowProperty(d, w, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data) == Success &&
      format == 32 && items >= 1)
    state = reinterpret_cast<const long*>(data)[0];
  if (data != nullptr) XFree(data);
  return state;
}

bool HasProperty(Display* d, Window w, const char* name) {
  Atom a = XInternAtom(d, name, True);
  if (a == None) return false;
  int n = 0;
  Atom* props = XListProperties(d, w, &n);
  bool found = false;
  for (int i = 0; i < n; ++i) found = found || props[i] == a;
  if (props != nullptr) XFree(props);
  return found;
}

}  // namespace

std::optional<Failure> BadgeWindow::CheckOnce(int attempt) {
  const Window w = xid();
  if (w == 0) return Step("hwnd", "yes", "no");
  Display* d = xdisplay();
  platform::desktop::XErrorTrap trap(d);

  // Owner: this process, on this thread.
  std::optional<long> pid = WindowPid(d, w);
  if (!pid) return Step("pid-owner", "self", "unavailable");
  if (*pid != static_cast<long>(getpid())) return Step("pid-owner", "self", "other");
  if (SelfThread() != creator_thread_) return Step("thread-owner", "self", "other");

  // Paint proof.
  Pump();
  XWindowAttributes attrs{};
  if (XGetWindowAttributes(d, w, &attrs) == 0 || trap.Sync() != 0) return Step("visible", "yes", "unavailable");
  if (attrs.map_state == IsViewable) {
    if (!Repaint()) return Step("paint-current", "yes", "no");
  }
  if (attrs.map_state != IsViewable) return Step("visible", "yes", "no");
  if (WmState(d, w) == IconicState) return Step("iconic", "no", "yes");
  if (SaverOnNow(d)) return SaverOn();

  // Styles: override-redirect, an input shape that takes no clicks away from the badge (none
  // set, or the whole window), no opacity.
  if (attrs.override_redirect == False) return Step("style", "popup-visible-clipped", "unexpected");
  if (HasProperty(d, w, "_NET_WM_WINDOW_OPACITY")) return Step("extended-style", "approved-extended", "unexpected");
  int count = 0, ordering = 0;
  XRectangle* shape = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  bool whole = count == 1 && shape[0].x == 0 && shape[0].y == 0 && shape[0].width == kWidth && shape[0].height == kHeight;
  if (shape != nullptr) XFree(shape);
  if (!whole) return Step("extended-style", "approved-extended", "unexpected");

  // Topmost: raise, then nothing mapped over it.
  XRaiseWindow(d, w);
  if (trap.Sync() != 0) return Step("topmost", "yes", "unavailable");
  {
    // Between the checks: the watch has replayed every restack up to the raise.
    Result<CoverWatch::Reading> reading = watch_->CatchUp();
    if (!reading) return Step("topmost", "yes", "unavailable");
    // This interval is judged now; the next one begins at this raise.
    watch_->NextInterval();
    if (reading->unseen > kMostCover || reading->episodes > kMostCovers) return Unseen(reading->Most());
    // The screen read between checks: what the events did not say. Mostly the saver, or else
    // the screen not showing the badge's image.
    if (reading->Sampled() > kMostCover) {
      return reading->saver * 2 > reading->failed ? SaverOn() : Step("cloaked", "no", "yes");
    }
    if (reading->covered_now) return Step("topmost", "yes", "unavailable");
  }
  {
    Window root_ret = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &n) == 0)
      return Step("topmost", "yes", "unavailable");
    bool seen = false, covered = false;
    // Outer rectangles: a border is drawn over what lies beneath as much as the inside is.
    auto outer = [](const XWindowAttributes& a) {
      return topmost::Rect{a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width};
    };
    const topmost::Rect mine = outer(attrs);
    for (unsigned int i = 0; i < n; ++i) {
      if (children[i] == w) {
        seen = true;
        continue;
      }
      if (!seen) continue;
      XWindowAttributes oa{};
      if (XGetWindowAttributes(d, children[i], &oa) == 0 || oa.map_state != IsViewable) continue;
      const topmost::Rect o = outer(oa);
      if (o.x < mine.x + mine.width && mine.x < o.x + o.width && o.y < mine.y + mine.height && mine.y < o.y + o.height)
        covered = true;
    }
    if (children != nullptr) XFree(children);
    (void)trap.Sync();
    if (!seen || covered) return Step("topmost", "yes", "unavailable");
  }
  // What the raise uncovered is drawn before the pixels are read.
  if (!Repaint()) return Step("paint-current", "yes", "no");

  // Rectangle and work area.
  auto geometry = [&]() -> std::optional<topmost::Rect> {
    Window root = 0;
    int x = 0, y = 0;
    unsigned int gw = 0, gh = 0, border = 0, depth = 0;
    if (XGetGeometry(d, w, &root, &x, &y, &gw, &gh, &border, &depth) == 0 || trap.Sync() != 0) return std::nullopt;
    return topmost::Rect{x, y, static_cast<int>(gw), static_cast<int>(gh)};
  };
  std::optional<topmost::Rect> rect = geometry();
  if (!rect) return Step("rectangle", "yes", "unavailable");
  if (rect->width != kWidth || rect->height != kHeight) return Step("size", "exact", "different");
  std::optional<topmost::Rect> area = WorkArea(d, *rect);
  if (!area) return Step("monitor", "yes", "no");
  if (!Inside(*rect, *area)) {
    if (area->width < kWidth || area->height < kHeight) return Step("work-bounds", "fits", "too-small");
    // The badge's own move: its new place is no one's hiding it.
    watch_->Placed(area->x, area->y, kWidth, kHeight);
    gtk_window_move(GTK_WINDOW(gtk_->window), area->x, area->y);
    XMoveWindow(d, w, area->x, area->y);
    XRaiseWindow(d, w);
    if (trap.Sync() != 0) return Step("reposition", "yes", "unavailable");
    if (!Repaint()) return Step("paint-current", "yes", "unavailable");
    rect = geometry();
    if (!rect || !Inside(*rect, *area)) return Step("work-bounds", "inside", "outside");
  }

  // What the console shows there is the badge's image.
  if (!topmost::ProvePixels(d, *rect, image_).has_value()) return Step("cloaked", "no", attempt < 3 ? "unavailable" : "yes");
  // The read leaves the pointer out; a pointer image beyond the standard size over the badge
  // hides it as much as a window would.
  Result<bool> pointer = topmost::CursorCovers(d, *rect);
  if (!pointer) return Step("cloaked", "no", "unavailable");
  if (*pointer) return Step("cloaked", "no", attempt < 3 ? "unavailable" : "yes");
  return std::nullopt;
}

}  // namespace kiv::native::badgewindow
