#include "native/badgewindow/coverwatch.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/desktop/desktop.h"
#include "platform/topmost/cursor.h"

namespace kiv::native::badgewindow {

// ---- Stacking ----

std::vector<Stacking::Entry>::iterator Stacking::Find(unsigned long window) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.window == window; });
}

void Stacking::Created(const Entry& e) {
  if (Find(e.window) != entries_.end()) return;
  Entry added = e;
  added.mapped = false;
  entries_.push_back(added);
}

void Stacking::Destroyed(unsigned long window) {
  auto it = Find(window);
  if (it != entries_.end()) entries_.erase(it);
}

void Stacking::Mapped(unsigned long window, bool mapped) {
  auto it = Find(window);
  if (it != entries_.end()) it->mapped = mapped;
}

void Stacking::Configured(unsigned long window, int x, int y, int width, int height, int border,
                          unsigned long above) {
  auto it = Find(window);
  if (it == entries_.end()) return;
  Entry e = *it;
  e.x = x;
  e.y = y;
  e.width = width;
  e.height = height;
  e.border = border;
  entries_.erase(it);
  if (above == 0) {
    entries_.insert(entries_.begin(), e);
    return;
  }
  auto sibling = Find(above);
  // A sibling not known here (it should always be): the window is at least above it, so the top
  // is the safe place to assume.
  entries_.insert(sibling == entries_.end() ? entries_.end() : sibling + 1, e);
}

void Stacking::Circulated(unsigned long window, bool to_top) {
  auto it = Find(window);
  if (it == entries_.end()) return;
  Entry e = *it;
  entries_.erase(it);
  entries_.insert(to_top ? entries_.end() : entries_.begin(), e);
}

bool Stacking::Reparented(unsigned long window, int x, int y) {
  auto it = Find(window);
  if (it == entries_.end()) return false;
  Entry e = *it;
  e.x = x;
  e.y = y;
  e.mapped = false;
  entries_.erase(it);
  entries_.push_back(e);
  return true;
}

const Stacking::Entry* Stacking::Get(unsigned long window) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.window == window; });
  return it == entries_.end() ? nullptr : &*it;
}

bool Stacking::Covered(unsigned long window) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.window == window; });
  if (it == entries_.end()) return false;
  const long l = it->x, t = it->y;
  const long r = l + it->width + 2L * it->border, b = t + it->height + 2L * it->border;
  for (auto o = it + 1; o != entries_.end(); ++o) {
    if (!o->mapped) continue;
    const long ol = o->x, ot = o->y;
    const long orr = ol + o->width + 2L * o->border, ob = ot + o->height + 2L * o->border;
    if (ol < r && l < orr && ot < b && t < ob) return true;
  }
  return false;
}

bool Stacking::AnyMappedOver(int width, int height) const {
  for (const Entry& o : entries_) {
    if (!o.mapped) continue;
    const long orr = o.x + o.width + 2L * o.border, ob = o.y + o.height + 2L * o.border;
    if (o.x < width && orr > 0 && o.y < height && ob > 0) return true;
  }
  return false;
}

// ---- The watches' connections ----

namespace {

// Xlib ends the process when a connection is lost: its I/O error handler (the default one, or the
// toolkit's) exits. A lost connection of a watch is the watch's failure alone: the process-wide
// handler returns for a watch's display, whose exit handler then marks it lost, and leaves every
// other display to the handler it replaced.
std::mutex watched_mu;
std::set<Display*> watched;         // guarded by watched_mu
XIOErrorHandler replaced = nullptr;  // guarded by watched_mu

int OnIOError(Display* d) {
  XIOErrorHandler next = nullptr;
  {
    std::lock_guard lock(watched_mu);
    if (watched.count(d) != 0) return 0;
    next = replaced;
  }
  return next != nullptr ? next(d) : 0;
}

// Installs the process-wide handler (again, when a toolkit opened a display since and put its own
// in place, which the watch's handler then passes the other displays to) and registers `d`.
void WatchConnection(Display* d) {
  std::lock_guard lock(watched_mu);
  XIOErrorHandler before = XSetIOErrorHandler(OnIOError);
  if (before != OnIOError) replaced = before;
  watched.insert(d);
}

void UnwatchConnection(Display* d) {
  std::lock_guard lock(watched_mu);
  watched.erase(d);
}

}  // namespace

// ---- The watch thread's waits for a processor ----

Result<Duration> ThreadWaited(pid_t tid) {
  if (tid <= 0) return Fail(Error::New("badge: no thread to read the waits of"));
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/schedstat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::New("badge: " + path + " could not be opened"));
  char text[96] = {};
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return Fail(Error::New("badge: " + path + " could not be read"));
  char* end = nullptr;
  (void)std::strtoull(text, &end, 10);  // time on a processor
  if (end == text) return Fail(Error::New("badge: " + path + " holds no count"));
  char* after = nullptr;
  const unsigned long long waiting = std::strtoull(end, &after, 10);
  if (after == end) return Fail(Error::New("badge: " + path + " holds no wait"));
  return Duration(static_cast<Duration::rep>(waiting));
}

Duration WaitCount::Add(const Result<Duration>& reading) {
  std::lock_guard lock(mu_);
  if (!reading) {
    last_.reset();
    return count_;
  }
  // The kernel's count never goes back; a reading that did adds nothing.
  if (last_ && *reading > *last_) count_ += *reading - *last_;
  last_ = *reading;
  return count_;
}

// ---- CoverWatch ----

// Wakes the watch's thread from a sample's timer, on the clock's thread: the timer may fire after
// the watch has gone, when the descriptor is closed and nothing is written, or after the watch
// armed another one, when it does nothing. (Outside the unnamed namespace: the watch's state,
// which has external linkage, holds one.)
struct CoverWatchWaker {
  std::function<Duration()> waited;  // set before the first timer is armed
  std::atomic<pid_t> tid{0};         // the watch's thread, for the kernel's count of its waits
  WaitCount count;                   // the kernel's count as read, when waited is not given
  std::mutex mu;
  int fd = -1;  // guarded by mu
  uint64_t armed = 0;  // guarded by mu: the timer now armed
  // When the armed timer fired, and the watch thread's wait for a processor then (guarded by
  // mu; read by the watch's thread once due is set).
  MonoTime fired_at;
  Duration waited_then{0};
  std::atomic<bool> due{false};  // a sample is due
  void Fire(uint64_t timer, const Clock& clock) {
    std::lock_guard lock(mu);
    if (fd < 0 || timer != armed) return;
    fired_at = clock.Monotonic();
    waited_then = waited();
    due.store(true);
    const uint64_t one = 1;
    (void)::write(fd, &one, sizeof one);
  }
};

namespace {

// The pixels of a frame as the screen holds them, where its format is 0x00RRGGBB in 32-bit
// words of this machine's order (the 24-bit TrueColor visual); else the frame is compared after
// the screen's pixels are read back as 0xRRGGBB.
bool WordsAsFrame(Display* d) {
  const Visual* v = DefaultVisual(d, DefaultScreen(d));
  if (DefaultDepth(d, DefaultScreen(d)) != 24 || v->red_mask != 0xff0000 || v->green_mask != 0xff00 ||
      v->blue_mask != 0xff || ImageByteOrder(d) != (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? LSBFirst : MSBFirst)) {
    return false;
  }
  int n = 0;
  XPixmapFormatValues* formats = XListPixmapFormats(d, &n);
  bool words = false;
  for (int i = 0; i < n; ++i) {
    if (formats[i].depth == 24) words = formats[i].bits_per_pixel == 32 && formats[i].scanline_pad == 32;
  }
  if (formats != nullptr) XFree(formats);
  return words;
}

}  // namespace

struct CoverWatch::State {
  Clock* clock = nullptr;
  unsigned long badge = 0;
  bool keep_on_top = false;
  Probe probe;
  std::shared_ptr<CoverWatchWaker> waker = std::make_shared<CoverWatchWaker>();
  std::mt19937_64 jitter;  // the watch thread's only
  std::shared_ptr<Timer> sample_timer;  // the watch thread's only
  bool soon = false, soon_taken = false;  // a sample asked now; one taken since the last timed one
  bool words_as_frame = false;
  platform::desktop::XConnection connection;
  int wake = -1;  // eventfd: a catch-up asked, or the end
  int fd = -1;    // the connection's socket, open until the watch thread closes the connection
  std::thread thread;

  std::mutex close_mu;
  bool closing = false;  // guarded by close_mu: the thread closes the connection (fd goes)

  std::mutex mu;
  std::condition_variable cv;
  bool broken = false;
  std::atomic<bool> stopping{false};  // stop, read between two events without the lock
  std::atomic<bool> lost{false};      // the connection's I/O failed (set inside Xlib)
  uint64_t asked = 0, caught = 0;  // catch-ups asked for and done
  // The time a condition held, in spans that begin and end on event stamps.
  struct Span {
    bool on = false;
    MonoTime since;
    Duration total{0};  // completed spans
    // True when a span began.
    bool Set(bool now_on, MonoTime now) {
      if (now_on == on) return false;
      if (now_on) {
        since = now;
      } else {
        total += now - since;
      }
      on = now_on;
      return now_on;
    }
    Duration At(MonoTime now) const { return total + (on ? now - since : Duration(0)); }
  };
  using Totals = std::array<Duration, kUnseenCauses>;

  Stacking stacking;  // the watch thread's only
  Stacking inside;    // the badge's own children (the watch thread's only)
  Stacking::Entry placement;  // under mu: where the badge put itself
  int xfixes_event = -1;  // the XFixes event base; -1 without XFixes
  int shape_event = -1;   // the SHAPE event base; -1 without SHAPE
  int damage_event = -1;  // the DAMAGE event base; -1 without DAMAGE
  int saver_event = -1;   // the MIT-SCREEN-SAVER event base; -1 without it
  unsigned long damage = 0;  // the badge's damage object
  std::atomic<bool> own_paint{false};  // the badge is painting itself
  // Kinds of shape: bounding, clip, input; whether each leaves part of the badge out.
  static constexpr int kShapeKinds[3] = {ShapeBounding, ShapeClip, ShapeInput};
  std::array<bool, 3> shape_cut{};
  bool saver_on = false;  // the screen saver, as its events leave it
  // The badge's last two frames, newest first (under mu).
  std::array<std::shared_ptr<const platform::topmost::Image>, 2> frames;
  // The samples' counts, under mu: all, failed, finding the saver on, asked by damage, of
  // those the failed.
  struct Counts {
    uint64_t samples = 0, failed = 0, saver = 0, prompted = 0, prompted_failed = 0;
    Duration late{0};       // round trips beyond kSampleLag, added up
    Duration uncovered{0};  // time no sample covered, up to the last timed sample
  };
  Counts counts, caught_counts, interval_counts;
  // Under mu: of the armed timer's uncovered time, what catch-ups have counted before its
  // sample came (the sample counts no less).
  Duration uncovered_reported{0};
  uint64_t timers = 0;  // the watch thread's only: timers armed
  MonoTime interval_at;  // when the interval began
  std::optional<platform::topmost::CursorImage> cursor;  // a large current cursor image, or none
  int pointer_x = 0, pointer_y = 0;  // where the pointer was last seen
  std::chrono::steady_clock::time_point sampled;  // when the pointer's position was last asked
  std::array<Span, kUnseenCauses> causes;
  Span unseen;  // any of the causes
  uint64_t episodes = 0;
  MonoTime caught_at;
  Duration caught_unseen{0};
  Totals caught_causes{};
  bool caught_covered = false;
  Duration interval_unseen{0};  // the unseen time at the start of the interval
  Totals interval_causes{};
  uint64_t caught_episodes = 0;
  uint64_t interval_episodes = 0;  // the episodes at the start of the interval

  // Whether each cause holds, as the stacking order, the placement and the pointer stand.
  std::array<bool, kUnseenCauses> Causes() const {
    std::array<bool, kUnseenCauses> c{};
    const Stacking::Entry* e = stacking.Get(badge);
    c[kCovered] = stacking.Covered(badge) || (e != nullptr && inside.AnyMappedOver(e->width, e->height));
    c[kUnmapped] = e == nullptr || !e->mapped || shape_cut[0] || shape_cut[1];
    c[kInput] = shape_cut[2];
    c[kSaver] = saver_on;
    c[kMoved] = e != nullptr && (e->x != placement.x || e->y != placement.y || e->width != placement.width ||
                                 e->height != placement.height || e->border != placement.border);
    const Stacking::Entry& at = e != nullptr ? *e : placement;
    c[kPointer] = cursor.has_value() &&
                  cursor->Covers(pointer_x, pointer_y,
                                 {at.x, at.y, at.width + 2 * at.border, at.height + 2 * at.border});
    return c;
  }

  // After each replayed event or pointer sample, under mu; true when a window came over the badge.
  bool Recount(MonoTime now) {
    const std::array<bool, kUnseenCauses> c = Causes();
    bool any = false, window_came = false;
    for (int i = 0; i < kUnseenCauses; ++i) {
      const bool began = causes[static_cast<size_t>(i)].Set(c[static_cast<size_t>(i)], now);
      window_came = window_came || (i == kCovered && began);
      any = any || c[static_cast<size_t>(i)];
    }
    if (unseen.Set(any, now)) ++episodes;
    return window_came;
  }

  // An event as it was read from the connection, stamped then.
  struct Read {
    XEvent event;
    MonoTime at;
  };
  struct Size {
    int width = 0, height = 0, border = 0;
  };
  using Sizes = std::unordered_map<unsigned long, Size>;

  // Takes the events Xlib has read from the connection (kBatch at most), stamped now: the time
  // they were read, whatever the replay costs afterwards.
  static constexpr int kBatch = 512;
  std::vector<Read> Take(Display* d) {
    const MonoTime now = clock->Monotonic();
    std::vector<Read> batch(static_cast<size_t>(std::clamp(XQLength(d), 0, kBatch)));
    for (Read& r : batch) {
      XNextEvent(d, &r.event);
      r.at = now;
    }
    return batch;
  }

  // The windows the batch brings to parent (the root, or the badge) that are not known among
  // its children (of) when their event is replayed: their size is not in the event.
  static std::vector<unsigned long> NewTo(unsigned long parent, const Stacking& of, const std::vector<Read>& batch) {
    std::unordered_set<unsigned long> known;
    for (const Stacking::Entry& e : of.entries()) known.insert(e.window);
    std::vector<unsigned long> asked;
    for (const Read& r : batch) {
      const XEvent& ev = r.event;
      if (ev.type == CreateNotify && ev.xcreatewindow.parent == parent) {
        known.insert(ev.xcreatewindow.window);
      } else if (ev.type == DestroyNotify) {
        known.erase(ev.xdestroywindow.window);
      } else if (ev.type == ReparentNotify && ev.xreparent.parent != parent) {
        known.erase(ev.xreparent.window);
      } else if (ev.type == ReparentNotify && known.insert(ev.xreparent.window).second) {
        asked.push_back(ev.xreparent.window);
      }
    }
    return asked;
  }
  std::vector<unsigned long> NewToTheRootOrBadge(Display* d, const std::vector<Read>& batch) const {
    std::vector<unsigned long> asked = NewTo(DefaultRootWindow(d), stacking, batch);
    for (unsigned long w : NewTo(badge, inside, batch)) {
      if (std::find(asked.begin(), asked.end(), w) == asked.end()) asked.push_back(w);
    }
    return asked;
  }

  // The sizes of windows, in one round trip however many they are: every request goes out
  // before the first reply is read. A window gone by then has no size.
  Sizes AskSizes(Display* d, const std::vector<unsigned long>& windows) {
    Sizes sizes;
    if (windows.empty()) return sizes;
    if (probe.sizes_asked) probe.sizes_asked(windows);
    xcb_connection_t* c = XGetXCBConnection(d);
    std::vector<xcb_get_geometry_cookie_t> cookies;
    cookies.reserve(windows.size());
    for (unsigned long w : windows) cookies.push_back(xcb_get_geometry(c, static_cast<xcb_drawable_t>(w)));
    for (size_t i = 0; i < windows.size(); ++i) {
      xcb_generic_error_t* error = nullptr;
      xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(c, cookies[i], &error);
      if (reply != nullptr) sizes[windows[i]] = {reply->width, reply->height, reply->border_width};
      std::free(reply);
      std::free(error);
    }
    if (xcb_connection_has_error(c) != 0) lost.store(true);
    return sizes;
  }

  // The index in kShapeKinds of the badge's shape the event says changed, or -1.
  int BadgeShapeNotified(const XEvent& ev) const {
    if (shape_event < 0 || ev.type != shape_event + ShapeNotify) return -1;
    const auto& shape = reinterpret_cast<const XShapeEvent&>(ev);
    if (shape.window != badge) return -1;
    for (int i = 0; i < 3; ++i) {
      if (shape.kind == kShapeKinds[i]) return i;
    }
    return -1;
  }

  // Whether one of the badge's shapes leaves out part of its rectangle: the whole is one
  // rectangle over all of it, as the server gives for a window with no shape of that kind set.
  bool ShapeCut(Display* d, int kind) const {
    const Stacking::Entry* e = stacking.Get(badge);
    if (e == nullptr) return true;
    int count = 0, ordering = 0;
    XRectangle* r = XShapeGetRectangles(d, badge, kind, &count, &ordering);
    const bool whole = r != nullptr && count == 1 && r[0].x <= 0 && r[0].y <= 0 && r[0].x + r[0].width >= e->width &&
                       r[0].y + r[0].height >= e->height;
    if (r != nullptr) XFree(r);
    return !whole;
  }

  // The badge's shapes, each asked once for a batch that says it changed (as it stands after
  // the batch).
  std::array<std::optional<bool>, 3> AskShape(Display* d, const std::vector<Read>& batch) const {
    std::array<std::optional<bool>, 3> cut;
    for (const Read& r : batch) {
      const int i = BadgeShapeNotified(r.event);
      if (i >= 0 && !cut[static_cast<size_t>(i)]) cut[static_cast<size_t>(i)] = ShapeCut(d, kShapeKinds[i]);
    }
    return cut;
  }

  bool DamageNotified(const XEvent& ev) const { return damage_event >= 0 && ev.type == damage_event + XDamageNotify; }
  bool SaverNotified(const XEvent& ev) const {
    return saver_event >= 0 && ev.type == saver_event + ScreenSaverNotify;
  }

  // The saver's state now; off without the extension.
  bool SaverOnNow(Display* d) const {
    if (saver_event < 0) return false;
    XScreenSaverInfo info{};
    if (XScreenSaverQueryInfo(d, DefaultRootWindow(d), &info) == 0) return false;
    return info.state == ScreenSaverOn;
  }

  bool CursorNotified(const XEvent& ev) const {
    return xfixes_event >= 0 && ev.type == xfixes_event + XFixesCursorNotify;
  }

  // The cursor image, once for a batch that says it changed (the image of the last change, read
  // after the batch: the changes of one read share its stamp).
  std::optional<platform::topmost::CursorImage> AskCursor(Display* d, const std::vector<Read>& batch) {
    if (std::none_of(batch.begin(), batch.end(), [&](const Read& r) { return CursorNotified(r.event); })) {
      return std::nullopt;
    }
    Result<platform::topmost::CursorImage> image = platform::topmost::ReadCursor(d);
    if (!image) return std::nullopt;
    return std::move(*image);
  }

  // A cursor image read now: kept when it is a large one, with the pointer where it was read.
  void SetCursor(const platform::topmost::CursorImage& image) {
    cursor.reset();
    if (image.Large()) cursor = image;
    pointer_x = image.x;
    pointer_y = image.y;
  }

  // The watch thread's only (written there under mu).
  bool LargeCursor() const { return cursor.has_value(); }

  // Asks the pointer's position; true when it was read. The sample's schedule is on the real
  // clock, its stamp on the watch's.
  bool SamplePointer(Display* d) {
    Window root = 0, child = 0;
    int x = 0, y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    const bool here = XQueryPointer(d, DefaultRootWindow(d), &root, &child, &x, &y, &wx, &wy, &mask) != 0;
    const MonoTime now = clock->Monotonic();
    sampled = std::chrono::steady_clock::now();
    std::lock_guard lock(mu);
    if (!here) return false;  // on another screen: over no badge of this one
    pointer_x = x;
    pointer_y = y;
    (void)Recount(now);
    return true;
  }

  void Apply(Display* d, const XEvent& ev, const Sizes& sizes,
             const std::optional<platform::topmost::CursorImage>& image, const std::array<std::optional<bool>, 3>& cut) {
    const Window root = DefaultRootWindow(d);
    if (const int kind = BadgeShapeNotified(ev); kind >= 0) {
      if (cut[static_cast<size_t>(kind)]) shape_cut[static_cast<size_t>(kind)] = *cut[static_cast<size_t>(kind)];
      return;
    }
    if (DamageNotified(ev)) {
      // Drawn into by someone else than the badge's own paint: what it shows is read at once.
      if (!own_paint.load()) SampleSoon();
      return;
    }
    if (SaverNotified(ev)) {
      const auto& saver = reinterpret_cast<const XScreenSaverNotifyEvent&>(ev);
      saver_on = saver.state != ScreenSaverOff;
      SampleSoon();
      return;
    }
    if (ApplyInside(ev, sizes)) return;
    if (CursorNotified(ev)) {
      if (image) SetCursor(*image);
      return;
    }
    switch (ev.type) {
      case CreateNotify:
        if (ev.xcreatewindow.parent != root) return;
        stacking.Created({ev.xcreatewindow.window, ev.xcreatewindow.x, ev.xcreatewindow.y, ev.xcreatewindow.width,
                          ev.xcreatewindow.height, ev.xcreatewindow.border_width, false});
        return;
      case DestroyNotify:
        stacking.Destroyed(ev.xdestroywindow.window);
        return;
      case MapNotify:
        stacking.Mapped(ev.xmap.window, true);
        return;
      case UnmapNotify:
        stacking.Mapped(ev.xunmap.window, false);
        return;
      case ConfigureNotify:
        if (ev.xconfigure.event != root) return;
        stacking.Configured(ev.xconfigure.window, ev.xconfigure.x, ev.xconfigure.y, ev.xconfigure.width,
                            ev.xconfigure.height, ev.xconfigure.border_width, ev.xconfigure.above);
        return;
      case CirculateNotify:
        if (ev.xcirculate.event != root) return;
        stacking.Circulated(ev.xcirculate.window, ev.xcirculate.place == PlaceOnTop);
        return;
      case ReparentNotify: {
        if (ev.xreparent.parent != root) {
          stacking.Left(ev.xreparent.window);
          return;
        }
        // Reparented to the root: on top of its new siblings, mapped again by a MapNotify of
        // its own when it was mapped. Its size is not in the event: known already for a child
        // of the root reparented to it again (the size follows its ConfigureNotify events), it
        // was asked of the server with the batch for a window new here.
        if (stacking.Reparented(ev.xreparent.window, ev.xreparent.x, ev.xreparent.y)) return;
        Stacking::Entry e{ev.xreparent.window, ev.xreparent.x, ev.xreparent.y, 0, 0, 0, false};
        if (auto it = sizes.find(ev.xreparent.window); it != sizes.end()) {
          e.width = it->second.width;
          e.height = it->second.height;
          e.border = it->second.border;
        }
        stacking.Created(e);
        return;
      }
      default:
        return;
    }
  }

  // The badge's own children: true when the event was about one of them.
  bool ApplyInside(const XEvent& ev, const Sizes& sizes) {
    switch (ev.type) {
      case CreateNotify:
        if (ev.xcreatewindow.parent != badge) return false;
        inside.Created({ev.xcreatewindow.window, ev.xcreatewindow.x, ev.xcreatewindow.y, ev.xcreatewindow.width,
                        ev.xcreatewindow.height, ev.xcreatewindow.border_width, false});
        return true;
      case DestroyNotify:
        inside.Destroyed(ev.xdestroywindow.window);
        return false;  // the root's children too
      case MapNotify:
        inside.Mapped(ev.xmap.window, true);
        return false;
      case UnmapNotify:
        inside.Mapped(ev.xunmap.window, false);
        return false;
      case ConfigureNotify:
        if (ev.xconfigure.event != badge || ev.xconfigure.window == badge) return false;
        inside.Configured(ev.xconfigure.window, ev.xconfigure.x, ev.xconfigure.y, ev.xconfigure.width,
                          ev.xconfigure.height, ev.xconfigure.border_width, ev.xconfigure.above);
        return true;
      case CirculateNotify:
        if (ev.xcirculate.event != badge || ev.xcirculate.window == badge) return false;
        inside.Circulated(ev.xcirculate.window, ev.xcirculate.place == PlaceOnTop);
        return true;
      case ReparentNotify: {
        if (ev.xreparent.parent != badge) {
          inside.Left(ev.xreparent.window);
          return false;  // the root's children too
        }
        if (inside.Reparented(ev.xreparent.window, ev.xreparent.x, ev.xreparent.y)) return true;
        Stacking::Entry e{ev.xreparent.window, ev.xreparent.x, ev.xreparent.y, 0, 0, 0, false};
        if (auto it = sizes.find(ev.xreparent.window); it != sizes.end()) {
          e.width = it->second.width;
          e.height = it->second.height;
          e.border = it->second.border;
        }
        inside.Created(e);
        // Reported to the root too when it came from there: it left the root.
        stacking.Left(ev.xreparent.window);
        return true;
      }
      default:
        return false;
    }
  }

  // ---- Samples ----

  // Arms the next sample's timer, a wait drawn from the jitter source away.
  void Arm(Duration wait) {
    if (sample_timer) sample_timer->Stop();
    const uint64_t timer = ++timers;
    {
      std::lock_guard lock(waker->mu);
      waker->armed = timer;
    }
    {
      std::lock_guard lock(mu);
      uncovered_reported = Duration(0);
    }
    std::shared_ptr<CoverWatchWaker> w = waker;
    const Clock* c = clock;
    sample_timer = clock->AfterFunc(wait, [w, timer, c] { w->Fire(timer, *c); });
    if (probe.sample_armed) probe.sample_armed(wait);
  }
  void ArmSample() {
    std::exponential_distribution<double> pick(1.0 / static_cast<double>(kSampleEvery.count()));
    const double drawn = std::min(pick(jitter), static_cast<double>(kSampleMost.count()));
    Arm(std::clamp(Duration(static_cast<Duration::rep>(drawn)), kSampleLeast, kSampleMost));
  }
  // A sample now, besides the timed ones: one at most between two of them, so that a client
  // that keeps drawing does not have the watch read the screen without a pause.
  void SampleSoon() {
    if (soon_taken) return;
    soon_taken = true;
    soon = true;
  }

  // Whether the screen at rect shows one of the frames. Read straight into the frames' format
  // where the screen's is theirs (one request, no conversion), else read back as 0xRRGGBB.
  bool Shows(Display* d, const platform::topmost::Rect& rect,
             const std::array<std::shared_ptr<const platform::topmost::Image>, 2>& shown) {
    // pixels: rect's rows of 32-bit words, unaligned; mask: the bits a word holds of its colour.
    auto same = [&](const unsigned char* pixels, uint32_t mask) {
      const size_t row_bytes = static_cast<size_t>(rect.width) * 4;
      for (const auto& f : shown) {
        if (f == nullptr || f->width != rect.width || f->height != rect.height) continue;
        bool all = true;
        for (int y = 0; y < rect.height && all; ++y) {
          const unsigned char* row = pixels + static_cast<size_t>(y) * row_bytes;
          const uint32_t* want = f->pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(rect.width);
          if (std::memcmp(row, want, row_bytes) == 0) continue;  // the unused bits clear, as mostly
          for (int x = 0; x < rect.width && all; ++x) {
            uint32_t word = 0;
            std::memcpy(&word, row + static_cast<size_t>(x) * 4, 4);
            all = (word & mask) == want[x];
          }
        }
        if (all) return true;
      }
      return false;
    };
    if (!words_as_frame) {
      Result<platform::topmost::Image> seen = platform::topmost::ReadRoot(d, rect);
      return seen && same(reinterpret_cast<const unsigned char*>(seen->pixels.data()), 0xffffffffu);
    }
    const int screen = DefaultScreen(d);
    if (rect.width <= 0 || rect.height <= 0 || rect.x < 0 || rect.y < 0 ||
        rect.x + rect.width > DisplayWidth(d, screen) || rect.y + rect.height > DisplayHeight(d, screen)) {
      return false;
    }
    xcb_connection_t* c = XGetXCBConnection(d);
    const xcb_get_image_cookie_t cookie = xcb_get_image(
        c, XCB_IMAGE_FORMAT_Z_PIXMAP, static_cast<xcb_drawable_t>(DefaultRootWindow(d)), static_cast<int16_t>(rect.x),
        static_cast<int16_t>(rect.y), static_cast<uint16_t>(rect.width), static_cast<uint16_t>(rect.height), ~0u);
    xcb_generic_error_t* error = nullptr;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(c, cookie, &error);
    std::free(error);
    if (reply == nullptr) {
      if (xcb_connection_has_error(c) != 0) lost.store(true);
      return false;
    }
    const size_t bytes = static_cast<size_t>(xcb_get_image_data_length(reply));
    const bool shows = bytes >= static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height) * 4 &&
                       same(xcb_get_image_data(reply), 0xffffffu);
    std::free(reply);
    return shows;
  }

  // When a sample's timer fired, and how long the watch's thread had waited for a processor then.
  struct Fired {
    MonoTime at;
    Duration waited{0};
  };
  // The armed timer's firing, while its sample is not yet taken.
  std::optional<Fired> FiredNow() {
    std::lock_guard lock(waker->mu);
    if (!waker->due.load()) return std::nullopt;
    return Fired{waker->fired_at, waker->waited_then};
  }
  // Of the watch thread's wait for a processor between two of its counts, what is left out of
  // the span: kWaitExcused at most, none when the count went back.
  static Duration Excused(Duration waited_from, Duration waited_to) {
    return std::clamp(waited_to - waited_from, Duration(0), kWaitExcused);
  }
  // The time from a timer's firing to now that no sample covered: beyond kSampleGap, less the
  // time the watch's thread waited for a processor since (waited_now: its count now), as excused.
  static Duration Uncovered(const Fired& fired, MonoTime now, Duration waited_now) {
    const Duration beyond = (now - fired.at) - Excused(fired.waited, waited_now) - kSampleGap;
    return std::max(beyond, Duration(0));
  }

  // One sample: the saver asked, the screen over the badge's place read and compared with its
  // frames. Counted only once the badge has given its frames; timed, when its timer fired
  // (timed: that firing), else prompted by damage. Its round trip is timed on the watch's clock,
  // less the time the watch's thread meanwhile waited for a processor (as excused): the part
  // beyond kSampleLag is time unseen, whatever the reply shows (it was held back while the
  // screen may have shown anything).
  void Sample(Display* d, const Fired* timed) {
    const bool prompted = timed == nullptr;
    std::array<std::shared_ptr<const platform::topmost::Image>, 2> shown;
    platform::topmost::Rect rect;
    const MonoTime sent = clock->Monotonic();
    const Duration waited_sent = waker->waited();
    {
      std::lock_guard lock(mu);
      shown = frames;
      rect = {placement.x + placement.border, placement.y + placement.border, placement.width, placement.height};
      if (timed != nullptr) {
        // Taken late (the thread kept from it): the time since its timer fired, beyond the gap
        // allowed, no sample covered.
        counts.uncovered += std::max(Uncovered(*timed, sent, waited_sent), uncovered_reported);
      }
    }
    if (shown[0] != nullptr) {
      const bool saver = SaverOnNow(d);
      const bool seen = !saver && Shows(d, rect, shown);
      const Duration trip = (clock->Monotonic() - sent) - Excused(waited_sent, waker->waited());
      std::lock_guard lock(mu);
      ++counts.samples;
      if (!seen) ++counts.failed;
      if (saver) ++counts.saver;
      if (prompted) ++counts.prompted;
      if (prompted && !seen) ++counts.prompted_failed;
      if (trip > kSampleLag) counts.late += trip - kSampleLag;
    }
  }

  // A timed sample whose wait ran out: taken, and the next one armed. False when none was due.
  bool SampleIfDue(Display* d) {
    Fired fired;
    {
      std::lock_guard lock(waker->mu);
      if (!waker->due.exchange(false)) return false;
      fired = {waker->fired_at, waker->waited_then};
    }
    Sample(d, &fired);
    soon_taken = false;
    ArmSample();
    return true;
  }

  // Replays a batch of events, each on its stamp, after one query for the windows it brings to
  // the root (fewer when the watch ends).
  void Replay(Display* d, const std::vector<Read>& batch) {
    const Sizes sizes = AskSizes(d, NewToTheRootOrBadge(d, batch));
    const std::optional<platform::topmost::CursorImage> image = AskCursor(d, batch);
    const std::array<std::optional<bool>, 3> cut = AskShape(d, batch);
    // Damage taken in is reported again only once subtracted.
    if (std::any_of(batch.begin(), batch.end(), [&](const Read& r) { return DamageNotified(r.event); })) {
      XDamageSubtract(d, damage, 0L, 0L);
    }
    for (const Read& r : batch) {
      if (stopping.load() || lost.load()) return;
      bool began = false;
      {
        std::lock_guard lock(mu);
        Apply(d, r.event, sizes, image, cut);
        began = Recount(r.at);
      }
      if (began && keep_on_top) {
        XRaiseWindow(d, badge);
        XFlush(d);
      }
    }
  }

  // Replays the events that have come on the connection, until none is left or the watch ends
  // (a flood of events never holds it), kBatch at most at a time: a sample that came due is
  // taken between two batches, so that a flood does not hold the samples off either.
  void Drain(Display* d) {
    while (!stopping.load() && !lost.load() && XEventsQueued(d, QueuedAfterReading) > 0) {
      Replay(d, Take(d));
      if (!stopping.load() && !lost.load()) (void)SampleIfDue(d);
    }
  }

  // The watch is over: stopped, or its connection lost (reported).
  bool Over() {
    if (stopping.load()) return true;
    if (!lost.load()) return false;
    std::lock_guard lock(mu);
    broken = true;
    cv.notify_all();
    return true;
  }

  // The watch thread. Its connection is its own to the end: closed here, by the thread that saw
  // any I/O error on it (Xlib keeps a lost connection locked to that thread, so closing it from
  // another one would wait for good).
  void Main() {
    // A write on the shut-down socket fails with EPIPE; the signal it raises stays pending here
    // instead of ending the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    waker->tid.store(::gettid());
    Display* d = connection.get();
    {
      platform::desktop::XErrorTrap trap(d);  // a window gone between an event and a query is no fault
      Run(d);
      if (sample_timer) sample_timer->Stop();
      // Every round trip from here on (the trap's sync, the close's) would come after all the
      // events the server holds for this connection, however many a flooding client has it
      // send: the socket is shut down first, and they fail at once on the lost-connection path.
      {
        std::lock_guard lock(close_mu);
        closing = true;
      }
      ::shutdown(fd, SHUT_RDWR);
    }
    connection.Close();
    UnwatchConnection(d);
  }

  void Run(Display* d) {
    ArmSample();
    for (;;) {
      Drain(d);
      if (Over()) return;
      if (SampleIfDue(d)) {
        if (Over()) return;
        continue;
      }
      if (soon) {
        soon = false;
        Sample(d, /*timed=*/nullptr);
        if (Over()) return;
        continue;
      }
      bool catch_up = false;
      uint64_t target = 0;
      {
        std::lock_guard lock(mu);
        catch_up = asked > caught;
        target = asked;
      }
      if (catch_up) {
        // The reply to this round trip comes after every event the server had queued for this
        // connection when the catch-up was asked: those are queued once it is read, and only
        // they are replayed for it, however many come on behind them.
        XSync(d, False);
        for (int queued = XQLength(d); queued > 0 && !Over(); queued -= kBatch) Replay(d, Take(d));
        if (Over()) return;
        // A large pointer is read where it is now, not where it was at the last sample.
        if (LargeCursor()) (void)SamplePointer(d);
        const std::optional<Fired> fired = FiredNow();
        const Duration waited_now = waker->waited();
        std::lock_guard lock(mu);
        caught_at = clock->Monotonic();
        caught_unseen = unseen.At(caught_at);
        for (size_t i = 0; i < causes.size(); ++i) caught_causes[i] = causes[i].At(caught_at);
        caught_covered = causes[kCovered].on;
        caught_episodes = episodes;
        caught_counts = counts;
        if (fired) {
          // A timer fired whose sample is not taken yet: the time since beyond the gap is
          // uncovered so far. A timer not yet fired is the clock's delay: nothing.
          uncovered_reported = std::max(uncovered_reported, Uncovered(*fired, caught_at, waited_now));
          caught_counts.uncovered += uncovered_reported;
        }
        caught = target;
        cv.notify_all();
        continue;
      }
      // While the cursor image is a large one, the pointer's position is asked every sample's
      // time (the events the query's reply brings are replayed first, on the next turn).
      int timeout = -1;
      if (LargeCursor()) {
        const auto due = sampled + kPointerSample - std::chrono::steady_clock::now();
        if (due <= Duration(0)) {
          (void)SamplePointer(d);
          continue;
        }
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due).count());
      }
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0) continue;
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        lost.store(true);
        std::lock_guard lock(mu);
        broken = true;
        cv.notify_all();
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) {
        uint64_t n = 0;
        (void)::read(wake, &n, sizeof n);
      }
    }
  }
};

CoverWatch::CoverWatch(std::unique_ptr<State> state) : state_(std::move(state)) {}

Result<std::unique_ptr<CoverWatch>> CoverWatch::Start(const std::string& display, unsigned long badge, Clock& clock,
                                                     bool keep_on_top, Probe probe, Sampling sampling) {
  auto connection = platform::desktop::ConnectLocal(display);
  if (!connection) return Fail(connection.error());
  auto state = std::make_unique<State>();
  state->clock = &clock;
  state->badge = badge;
  state->keep_on_top = keep_on_top;
  state->probe = std::move(probe);
  state->jitter.seed(sampling.seed ? *sampling.seed : std::random_device{}());
  if (sampling.waited) {
    state->waker->waited = std::move(sampling.waited);
  } else {
    CoverWatchWaker* w = state->waker.get();  // the function lives in the waker
    state->waker->waited = [w] { return w->count.Add(ThreadWaited(w->tid.load())); };
  }
  state->connection = std::move(*connection);
  Display* d = state->connection.get();
  WatchConnection(d);
  XSetIOErrorExitHandler(
      d, [](Display*, void* p) { static_cast<State*>(p)->lost.store(true); }, state.get());
  const Window root = DefaultRootWindow(d);
  bool seeded = false;
  {
    platform::desktop::XErrorTrap trap(d);
    // Nothing changes between the selection and the seed: the events that follow are all
    // changes after it.
    XGrabServer(d);
    XSelectInput(d, root, SubstructureNotifyMask);
    // The badge's own children: a window mapped inside it.
    XSelectInput(d, badge, SubstructureNotifyMask);
    int xfixes_error = 0;
    if (XFixesQueryExtension(d, &state->xfixes_event, &xfixes_error) != 0) {
      XFixesSelectCursorInput(d, root, XFixesDisplayCursorNotifyMask);
    } else {
      state->xfixes_event = -1;
    }
    int shape_error = 0;
    if (XShapeQueryExtension(d, &state->shape_event, &shape_error) != 0) {
      XShapeSelectInput(d, badge, ShapeNotifyMask);
    } else {
      state->shape_event = -1;
    }
    int damage_error = 0;
    if (XDamageQueryExtension(d, &state->damage_event, &damage_error) != 0) {
      state->damage = XDamageCreate(d, badge, XDamageReportNonEmpty);
    } else {
      state->damage_event = -1;
    }
    int saver_error = 0;
    if (XScreenSaverQueryExtension(d, &state->saver_event, &saver_error) != 0) {
      XScreenSaverSelectInput(d, root, ScreenSaverNotifyMask);
    } else {
      state->saver_event = -1;
    }
    // The children of a window, bottom to top, as the server has them.
    auto children_of = [&](Window parent_window, std::vector<Stacking::Entry>& seed) {
      Window root_ret = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      const bool listed = XQueryTree(d, parent_window, &root_ret, &parent, &children, &n) != 0;
      for (unsigned int i = 0; listed && i < n; ++i) {
        XWindowAttributes a{};
        if (XGetWindowAttributes(d, children[i], &a) == 0) continue;
        seed.push_back({children[i], a.x, a.y, a.width, a.height, a.border_width, a.map_state != IsUnmapped});
      }
      if (children != nullptr) XFree(children);
      return listed;
    };
    std::vector<Stacking::Entry> seed, inside;
    const bool listed = children_of(root, seed) && children_of(badge, inside);
    XUngrabServer(d);
    seeded = trap.Sync() == 0 && listed && !state->lost.load();
    if (seeded) {
      state->stacking.Seed(std::move(seed));
      state->inside.Seed(std::move(inside));
    }
    // The shapes and the saver as they are once the selections hold: each change since comes as
    // an event.
    for (size_t i = 0; seeded && state->shape_event >= 0 && i < state->shape_cut.size(); ++i) {
      state->shape_cut[i] = state->ShapeCut(d, State::kShapeKinds[i]);
    }
    if (seeded) state->saver_on = state->SaverOnNow(d);
    state->words_as_frame = WordsAsFrame(d);
  }
  if (!seeded) {
    state->connection.Close();
    UnwatchConnection(d);
    return Fail(Error::New("badge: the stacking order could not be read"));
  }
  state->fd = ConnectionNumber(d);
  state->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake < 0) {
    state->connection.Close();
    UnwatchConnection(d);
    return Fail(Error::New("badge: no event descriptor for the stacking watch"));
  }
  state->waker->fd = state->wake;
  if (const Stacking::Entry* e = state->stacking.Get(badge)) state->placement = *e;
  // The image as it is once the selection holds: each change since comes as an event.
  if (state->xfixes_event >= 0) {
    if (Result<platform::topmost::CursorImage> image = platform::topmost::ReadCursor(d)) state->SetCursor(*image);
  }
  state->interval_at = clock.Monotonic();
  (void)state->Recount(clock.Monotonic());
  State* raw = state.get();
  state->thread = std::thread([raw] { raw->Main(); });
  return std::unique_ptr<CoverWatch>(new CoverWatch(std::move(state)));
}

CoverWatch::~CoverWatch() {
  state_->stopping.store(true);
  {
    // The thread may be inside a round trip whose reply waits behind a flood of events: the
    // shut-down socket ends it at once (unless the thread is already past its connection).
    std::lock_guard lock(state_->close_mu);
    if (!state_->closing) ::shutdown(state_->fd, SHUT_RDWR);
  }
  const uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  state_->thread.join();
  {
    // A sample's timer may still fire: it finds no descriptor.
    std::lock_guard lock(state_->waker->mu);
    state_->waker->fd = -1;
  }
  ::close(state_->wake);
}

Result<CoverWatch::Reading> CoverWatch::CatchUp() {
  std::unique_lock lock(state_->mu);
  if (state_->broken) return Fail(Error::New("badge: the stacking watch lost its connection"));
  const uint64_t ticket = ++state_->asked;
  const uint64_t one = 1;
  (void)::write(state_->wake, &one, sizeof one);
  // Bounded on the real clock: the watch's thread answers within a round trip to the server.
  if (!state_->cv.wait_for(lock, std::chrono::milliseconds(500),
                           [&] { return state_->caught >= ticket || state_->broken; }) ||
      state_->caught < ticket) {
    return Fail(Error::New("badge: the stacking watch did not catch up"));
  }
  Reading r;
  r.unseen = state_->caught_unseen - state_->interval_unseen;
  r.covered_now = state_->caught_covered;
  r.episodes = state_->caught_episodes - state_->interval_episodes;
  for (size_t i = 0; i < r.by_cause.size(); ++i) r.by_cause[i] = state_->caught_causes[i] - state_->interval_causes[i];
  r.interval = state_->caught_at - state_->interval_at;
  const State::Counts& now = state_->caught_counts;
  const State::Counts& then = state_->interval_counts;
  r.samples = now.samples - then.samples;
  r.failed = now.failed - then.failed;
  r.saver = now.saver - then.saver;
  r.prompted = now.prompted - then.prompted;
  r.prompted_failed = now.prompted_failed - then.prompted_failed;
  r.late = now.late - then.late;
  r.uncovered = now.uncovered - then.uncovered;
  return r;
}

void CoverWatch::NextInterval() {
  std::lock_guard lock(state_->mu);
  state_->interval_at = state_->caught_at;
  state_->interval_counts = state_->caught_counts;
  state_->interval_unseen = state_->caught_unseen;
  state_->interval_causes = state_->caught_causes;
  state_->interval_episodes = state_->caught_episodes;
}

void CoverWatch::Placed(int x, int y, int width, int height) {
  std::lock_guard lock(state_->mu);
  state_->placement.x = x;
  state_->placement.y = y;
  state_->placement.width = width;
  state_->placement.height = height;
}

void CoverWatch::Frame(const platform::topmost::Image& image) {
  auto frame = std::make_shared<const platform::topmost::Image>(image);
  std::lock_guard lock(state_->mu);
  state_->frames[1] = std::move(state_->frames[0]);
  state_->frames[0] = std::move(frame);
}

void CoverWatch::OwnPaint(bool painting) { state_->own_paint.store(painting); }

Duration CoverWatch::Reading::Sampled() const {
  const uint64_t timed = samples - prompted, timed_failed = failed - prompted_failed;
  Duration share(0);
  if (timed > 0) {
    share = Duration(static_cast<Duration::rep>(static_cast<double>(interval.count()) *
                                                static_cast<double>(timed_failed) / static_cast<double>(timed)));
  }
  return std::min(interval, share + late + uncovered);
}

CoverWatch::Unseen CoverWatch::Reading::Most() const {
  return static_cast<Unseen>(std::max_element(by_cause.begin(), by_cause.end()) - by_cause.begin());
}

}  // namespace kiv::native::badgewindow
