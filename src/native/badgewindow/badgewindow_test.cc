#include "native/badgewindow/badgewindow.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/shape.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "native/badgewindow/coverwatch.h"
#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"

// GTK, its fonts and its bus keep caches for the life of the process, which the leak checker
// would report at exit; leaks of this project's own code are still reported.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
         "leak:libdbus-1.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libcairo.so\n"
         "leak:libatk\nleak:libX11.so\n";
}

namespace kiv::native::badgewindow {
namespace {

using platform::desktop::testing::BigPointer;
using platform::desktop::testing::ReadScreenWithXwd;
using platform::desktop::testing::RunningTool;
using platform::desktop::testing::RunTool;
using platform::desktop::testing::Xvfb;

// GTK opens one display per process: every test shares this server.
Xvfb& Server() {
  static Xvfb* server = new Xvfb();
  return *server;
}

class BadgeWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Server().ok()) << "Xvfb did not start";
    auto o = platform::desktop::ConnectLocal(Server().display());
    ASSERT_TRUE(o.has_value());
    other_ = std::move(*o);
    auto b = BadgeWindow::Create(Server().display(), "KIV Host \u2014 sharing enabled\nSharing started\nStop sharing", 7);
    ASSERT_TRUE(b.has_value()) << b.error().Text();
    badge_ = std::move(*b);
    badge_->OnStop([this] { ++stops_; });
  }
  void TearDown() override {
    badge_.reset();
    (void)RunTool({"xprop", "-root", "-remove", "_NET_WORKAREA"}, Server().display());
  }
  std::string Id() const { return std::to_string(badge_->xid()); }
  // Runs the badge's events until cond holds or a second has gone.
  template <class F>
  bool PumpUntil(F cond) {
    for (int i = 0; i < 1000 && !cond(); ++i) {
      BadgeWindow::Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return cond();
  }
  // Runs the badge's events for a while, as its program's loop does between checks: what the
  // server exposes of it is drawn again.
  void PumpFor(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
      BadgeWindow::Pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  platform::desktop::XConnection other_;
  std::unique_ptr<BadgeWindow> badge_;
  int stops_ = 0;
};

std::string Words(const std::optional<Failure>& f) {
  return f ? f->predicate + "," + f->expected + "," + f->actual : "pass";
}

// A watch's sampling for a fake clock: the watch's thread never waits for a processor (the
// kernel's count of its waits moves on the real clock, which the fake one does not follow).
CoverWatch::Sampling NeverWaited() {
  CoverWatch::Sampling sampling;
  sampling.waited = [] { return Duration(0); };
  return sampling;
}

TEST_F(BadgeWindowTest, AShownBadgePassesAndAnotherReaderSeesItsImageAtItsPlace) {
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
  EXPECT_EQ(badge_->painted(), 7u);
  auto pid = WindowPid(other_.get(), badge_->xid());
  ASSERT_TRUE(pid.has_value());
  EXPECT_EQ(*pid, static_cast<long>(getpid()));

  const auto shot = ReadScreenWithXwd(Server().display());
  ASSERT_TRUE(shot.ok);
  const auto& image = badge_->image();
  int dark = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const uint32_t want = image.pixels[static_cast<size_t>(y) * kWidth + x];
      ASSERT_EQ(shot.At(kLeft + x, kTop + y), want) << "at " << x << "," << y;
      dark += want != 0xffffff ? 1 : 0;
    }
  EXPECT_GT(dark, 100) << "the text was not drawn";

  // xprop reads it as override-redirect with no opacity.
  const auto props = RunTool({"xprop", "-id", Id()}, Server().display());
  EXPECT_EQ(props.out.find("_NET_WM_WINDOW_OPACITY"), std::string::npos) << props.out;
}

TEST_F(BadgeWindowTest, ABadgeForAnotherDisplayThanTheOneOpenIsRefused) {
  auto b = BadgeWindow::Create(":999", "x", 1);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "badge: another display is open");
  EXPECT_FALSE(BadgeWindow::Create("localhost:0", "x", 1).has_value()) << "a TCP display is refused";
}

TEST_F(BadgeWindowTest, AnUnmappedBadgeIsNotVisible) {
  ASSERT_EQ(RunTool({"xdotool", "windowunmap", "--sync", Id()}, Server().display()).status, 0);
  EXPECT_EQ(Words(badge_->CheckOnce(0)), "visible,yes,no");
}

TEST_F(BadgeWindowTest, AWindowRaisedOverItIsOutRaisedAndThePixelsThenProveIt) {
  const Window cover =
      platform::desktop::testing::MapTestWindow(other_.get(), 10, 10, 200, 60, 0x00ff00);
  XRaiseWindow(other_.get(), cover);
  XSync(other_.get(), False);
  const unsigned long badge = badge_->xid();
  EXPECT_FALSE(platform::topmost::ProvePixels(other_.get(), {kLeft, kTop, kWidth, kHeight}, badge_->image()).has_value());
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
  std::vector<platform::topmost::Point> corners = platform::topmost::Corners({kLeft, kTop, kWidth, kHeight}, 1);
  EXPECT_TRUE(platform::topmost::ProveOnTop(other_.get(), badge, corners).has_value());
  XDestroyWindow(other_.get(), cover);
  XSync(other_.get(), False);
}

// An iconic WM_STATE, or an input shape that takes clicks away from part or all of the badge, set
// by another client, each fails its own step; taken back, the badge passes again.
TEST_F(BadgeWindowTest, AnIconicStateOrAnInputShapeOfLessThanTheWholeBadgeFails) {
  Display* d = other_.get();
  const Window w = badge_->xid();
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  long iconic[2] = {IconicState, 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(iconic), 2);
  XSync(d, False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "iconic,no,yes");
  long normal[2] = {NormalState, 0};
  XChangeProperty(d, w, wm_state, wm_state, 32, PropModeReplace, reinterpret_cast<unsigned char*>(normal), 2);
  XSync(d, False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");

  XRectangle half{0, 0, static_cast<unsigned short>(kWidth / 2), static_cast<unsigned short>(kHeight)};
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, &half, 1, ShapeSet, Unsorted);
  XSync(d, False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "extended-style,approved-extended,unexpected") << "half the badge";
  XShapeCombineRectangles(d, w, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(d, False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "extended-style,approved-extended,unexpected") << "no input at all";
  XShapeCombineMask(d, w, ShapeInput, 0, 0, None, ShapeSet);
  XSync(d, False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
}

TEST_F(BadgeWindowTest, HalfOpacityUnderACompositorFailsAndTheUntouchedBadgePasses) {
  RunningTool compositor({"xcompmgr"}, Server().display());
  ASSERT_TRUE(compositor.ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // xcompmgr redirects and paints
  bool passed = false;
  for (int attempt = 0; attempt < 4 && !passed; ++attempt) {
    passed = !badge_->CheckOnce(3).has_value();
    if (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(passed) << Words(badge_->CheckOnce(3)) << "\n" << compositor.Output();

  ASSERT_EQ(RunTool({"xprop", "-id", Id(), "-f", "_NET_WM_WINDOW_OPACITY", "32c", "-set", "_NET_WM_WINDOW_OPACITY",
                     "0x7fffffff"},
                    Server().display())
                .status,
            0);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "extended-style,approved-extended,unexpected");
}

TEST_F(BadgeWindowTest, HiddenByAManualRedirectCompositorThePixelsFailUnavailableThenCloaked) {
  // Another client redirects every top-level window off screen and paints nothing back: each
  // other step still passes, only the screen does not show the badge.
  XCompositeRedirectSubwindows(other_.get(), DefaultRootWindow(other_.get()), CompositeRedirectManual);
  XSync(other_.get(), False);
  for (int attempt = 0; attempt < 3; ++attempt)
    EXPECT_EQ(Words(badge_->CheckOnce(attempt)), "cloaked,no,unavailable") << attempt;
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "cloaked,no,yes");
  XCompositeUnredirectSubwindows(other_.get(), DefaultRootWindow(other_.get()), CompositeRedirectManual);
  XSync(other_.get(), False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "once the redirect ends the badge is shown again";
}

// Without a window manager's _NET_WORKAREA the badge's monitor is its work area: the whole
// screen, then a smaller monitor declared over the badge's centre.
TEST_F(BadgeWindowTest, WithoutAWorkAreaPropertyTheMonitorServes) {
  auto area = WorkArea(other_.get(), {kLeft, kTop, kWidth, kHeight});
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->x, 0);
  EXPECT_EQ(area->y, 0);
  EXPECT_EQ(area->width, 640);
  EXPECT_EQ(area->height, 480);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");

  ASSERT_EQ(RunTool({"xrandr", "--setmonitor", "kiv-small", "300/80x240/60+0+0", "none"}, Server().display()).status,
            0);
  struct Removed {
    const std::string& display;
    ~Removed() { (void)RunTool({"xrandr", "--delmonitor", "kiv-small"}, display); }
  } removed{Server().display()};
  area = WorkArea(other_.get(), {kLeft, kTop, kWidth, kHeight});
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->width, 300);
  EXPECT_EQ(area->height, 240);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "work-bounds,fits,too-small");
}

TEST_F(BadgeWindowTest, OutsideTheWorkAreaTheBadgeMovesToItsCorner) {
  ASSERT_EQ(RunTool({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "100, 50, 540, 430"},
                    Server().display())
                .status,
            0);
  auto area = WorkArea(other_.get(), {kLeft, kTop, kWidth, kHeight});
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->x, 100);
  EXPECT_EQ(area->y, 50);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
  XWindowAttributes a{};
  ASSERT_NE(XGetWindowAttributes(other_.get(), badge_->xid(), &a), 0);
  EXPECT_EQ(a.x, 100);
  EXPECT_EQ(a.y, 50);

  ASSERT_EQ(RunTool({"xprop", "-root", "-f", "_NET_WORKAREA", "32c", "-set", "_NET_WORKAREA", "0, 0, 300, 480"},
                    Server().display())
                .status,
            0);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "work-bounds,fits,too-small");
}

TEST_F(BadgeWindowTest, AClickAndADeleteRequestFromAnyClientEachAskToStop) {
  ASSERT_EQ(RunTool({"xdotool", "mousemove", "--sync", "100", "60", "click", "1"}, Server().display()).status, 0);
  EXPECT_TRUE(PumpUntil([&] { return stops_ == 1; }));

  Display* d = other_.get();
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = badge_->xid();
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, badge_->xid(), False, NoEventMask, &ev);
  XSync(d, False);
  EXPECT_TRUE(PumpUntil([&] { return stops_ == 2; }));
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "the window stays until the stop path closes it";
}

// Another client's override-redirect window (green, with a red border of border pixels) on a
// connection of its own. With reraise, it goes back over everything 3 ms after each restack of
// any other top-level window, as a program hiding the badge between two checks would.
class Cover {
 public:
  Cover(const std::string& display, int x, int y, int w, int h, int border, bool reraise) {
    auto c = platform::desktop::ConnectLocal(display);
    if (!c) return;
    connection_ = std::move(*c);
    Display* d = connection_.get();
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = 0x00ff00;
    a.border_pixel = 0xff0000;
    window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h),
                            static_cast<unsigned>(border), CopyFromParent, InputOutput, nullptr,
                            CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XMapRaised(d, window_);
    XSync(d, False);
    if (reraise) thread_ = std::thread([this] { Run(); });
  }
  ~Cover() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (window_ != 0) {
      XDestroyWindow(connection_.get(), window_);
      XSync(connection_.get(), False);
    }
  }
  bool ok() const { return window_ != 0; }
  Display* display() const { return connection_.get(); }
  Window window() const { return window_; }
  int raises() const { return raises_.load(); }

 private:
  void Run() {
    Display* d = connection_.get();
    while (!stop_) {
      bool restacked = false;
      while (XPending(d) > 0) {
        XEvent ev{};
        XNextEvent(d, &ev);
        if (ev.type == ConfigureNotify && ev.xconfigure.window != window_) restacked = true;
      }
      if (restacked) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // the cover's own delay
        XRaiseWindow(d, window_);
        XSync(d, False);
        ++raises_;
        continue;
      }
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      (void)::poll(&p, 1, 20);
    }
  }
  platform::desktop::XConnection connection_;
  Window window_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> raises_{0};
};

// Each case runs on the bare server and under xcompmgr.
class BadgeCoverTest : public BadgeWindowTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    BadgeWindowTest::SetUp();
    if (HasFatalFailure()) return;
    if (GetParam()) {
      compositor_ = std::make_unique<RunningTool>(std::vector<std::string>{"xcompmgr"}, Server().display());
      ASSERT_TRUE(compositor_->ok());
      // The badge passes once xcompmgr has redirected the windows and painted them.
      ASSERT_TRUE(PassesOnceRepainted()) << Words(badge_->CheckOnce(3)) << "\n" << compositor_->Output();
    }
  }
  // Whether the badge passes once the screen has been repainted: under a compositor the area a
  // window left is painted again some time after the window went, later on a loaded machine.
  bool PassesOnceRepainted() {
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (!badge_->CheckOnce(3).has_value()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void TearDown() override {
    compositor_.reset();
    BadgeWindowTest::TearDown();
  }
  std::unique_ptr<RunningTool> compositor_;
};

INSTANTIATE_TEST_SUITE_P(Compositing, BadgeCoverTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "xcompmgr" : "bare"; });

// A window that comes back over the badge 3 ms after each of its raises is over it nearly all
// of a renewal's 750 ms: the check after one renewal fails, though at its own raise the badge
// is on top. Its border counts as much as its inside: a 1x1 window whose 400-pixel border lies
// over the badge covers it too. A window stacked above the badge beside it hides nothing: it
// passes renewal after renewal (250 ms apart, longer than the cover allowed).
TEST_P(BadgeCoverTest, WindowsOverTheBadgeBetweenChecksFailTheNextCheck) {
  const struct {
    const char* name;
    int x, y, w, h, border;
    bool hides;
  } rows[] = {
      {"a window over part of the badge", 10, 10, 200, 60, 0, true},
      {"a 1x1 window whose border lies over the badge", 0, 0, 1, 1, 400, true},
      {"a window above the badge, beside it", 500, 300, 100, 100, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(PassesOnceRepainted()) << "before the cover: " << Words(badge_->CheckOnce(3));
    Cover cover(Server().display(), row.x, row.y, row.w, row.h, row.border, /*reraise=*/true);
    ASSERT_TRUE(cover.ok());
    if (row.hides) {
      // The first check may land right after the cover came; the one a renewal later fails.
      (void)badge_->CheckOnce(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(750));  // one renewal's interval
      EXPECT_EQ(Words(badge_->CheckOnce(3)), "topmost,yes,no");
      EXPECT_GT(cover.raises(), 0) << "the cover never went back over the badge";
    } else {
      for (int renewal = 0; renewal < 20; ++renewal) {
        ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass") << "renewal " << renewal;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
      EXPECT_GE(cover.raises(), 20) << "the window did not stay above the badge";
    }
  }
}

// The watch counts cover time on its clock: a window left over the badge for 150 ms of a fake
// clock reads 150 ms; a raise and a lower sent in one burst is one cover, of no time on that
// clock. After NextInterval the count starts again. The watch, not keeping it on top, is over
// another window than the badge, which its own watch keeps on top.
TEST_F(BadgeWindowTest, TheWatchCountsCoverTimeOnItsClockAndEveryRestackOfABurst) {
  FakeClock clock;
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, {}, NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  auto first = (*watch)->CatchUp();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->covered_now);
  EXPECT_EQ(first->unseen, Duration(0));

  Cover cover(Server().display(), 420, 320, 50, 50, 0, /*reraise=*/false);
  ASSERT_TRUE(cover.ok());
  auto over = (*watch)->CatchUp();
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->covered_now);
  EXPECT_EQ(over->episodes, first->episodes + 1);
  clock.Advance(std::chrono::milliseconds(150));
  XLowerWindow(cover.display(), cover.window());
  XSync(cover.display(), False);
  auto lowered = (*watch)->CatchUp();
  ASSERT_TRUE(lowered.has_value());
  EXPECT_FALSE(lowered->covered_now);
  EXPECT_EQ(lowered->unseen, std::chrono::milliseconds(150));

  (*watch)->NextInterval();
  XRaiseWindow(cover.display(), cover.window());
  XLowerWindow(cover.display(), cover.window());
  XSync(cover.display(), False);
  auto burst = (*watch)->CatchUp();
  ASSERT_TRUE(burst.has_value());
  EXPECT_EQ(burst->episodes, 1u) << "the raise in the burst was not seen";
  EXPECT_FALSE(burst->covered_now);
  EXPECT_EQ(burst->unseen, Duration(0));
}

// The waits a watch arms between its samples, as its probe reports them.
class ArmedWaits {
 public:
  CoverWatch::Probe Probe() {
    CoverWatch::Probe probe;
    probe.sample_armed = [this](Duration wait) {
      std::lock_guard lock(mu_);
      waits_.push_back(wait);
      cv_.notify_all();
    };
    return probe;
  }
  // Waits until n waits were armed (false after 5 s).
  bool Armed(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return waits_.size() >= n; });
  }
  std::vector<Duration> All() {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Moves clock by each wait armed, n times: one sample each, the next wait armed after it.
  void Sample(FakeClock& clock, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(Armed(1));
      const std::vector<Duration> armed = All();
      clock.Advance(armed.back());
      ASSERT_TRUE(Armed(armed.size() + 1)) << "no sample after the wait";
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Duration> waits_;
};

// The watch reads the screen over the badge at waits drawn from its seed, on timers of its clock
// (the same seed, the same waits; each between kSampleLeast and kSampleMost, not all the same), and only once it
// has the badge's frames. Samples showing a frame pass, and so do ones showing the frame before
// (a compositor's lag after a text change); drawing into the window (damage not the badge's own
// paint) has the screen read at once, with no clock moved, and that sample fails; the failed
// share times the interval is the time the samples say it went unseen. The saver forced on is
// taken in from its notify, a cause of its own, and read by the next sample.
TEST_F(BadgeWindowTest, TheWatchSamplesTheScreenAtSeededWaitsOnItsClockAndAtOnceOnDamage) {
  FakeClock clock;
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  ArmedWaits waits;
  CoverWatch::Sampling sampling = NeverWaited();
  sampling.seed = 85;
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, waits.Probe(), sampling);
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  auto sample = [&](size_t n) { waits.Sample(clock, n); };
  ASSERT_NO_FATAL_FAILURE(sample(3));
  auto frameless = (*watch)->CatchUp();
  ASSERT_TRUE(frameless.has_value());
  EXPECT_EQ(frameless->samples, 0u) << "sampled before the badge gave its frames";
  (*watch)->NextInterval();

  const platform::topmost::Image green = platform::topmost::Image::Solid(100, 100, 0x00ff00);
  (*watch)->Frame(green);
  (*watch)->Frame(platform::topmost::Image::Solid(100, 100, 0x123456));  // the screen still shows the one before
  ASSERT_NO_FATAL_FAILURE(sample(10));
  auto shown = (*watch)->CatchUp();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->samples, 10u);
  EXPECT_EQ(shown->failed, 0u);
  EXPECT_EQ(shown->Sampled(), Duration(0));
  {
    const std::vector<Duration> all = waits.All();
    std::set<int64_t> distinct;
    for (Duration w : all) {
      EXPECT_GE(w, kSampleLeast);
      EXPECT_LE(w, kSampleMost);
      distinct.insert(w.count());
    }
    EXPECT_GT(distinct.size(), all.size() / 2) << "the waits are not drawn";
  }
  (*watch)->NextInterval();

  // Drawn into: read at once.
  const Window w = watched.window();
  Display* d = watched.display();
  GC gc = XCreateGC(d, w, 0, nullptr);
  XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
  XFillRectangle(d, w, gc, 0, 0, 100, 100);
  XFreeGC(d, gc);
  XSync(d, False);
  Result<CoverWatch::Reading> drawn = Fail(Error::New("not read"));
  for (int i = 0; i < 500; ++i) {
    drawn = (*watch)->CatchUp();
    if (!drawn || drawn->samples > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(drawn.has_value()) << drawn.error().Text();
  EXPECT_EQ(drawn->samples, 1u) << "the damage did not have the screen read";
  EXPECT_EQ(drawn->failed, 1u);
  clock.Advance(std::chrono::milliseconds(1));
  ASSERT_NO_FATAL_FAILURE(sample(3));
  auto black = (*watch)->CatchUp();
  ASSERT_TRUE(black.has_value());
  EXPECT_EQ(black->failed, black->samples);
  EXPECT_EQ(black->Sampled(), black->interval);
  EXPECT_EQ(black->saver, 0u);
  EXPECT_EQ(black->unseen, Duration(0)) << "no event says it was drawn over";
  (*watch)->NextInterval();

  XClearArea(d, w, 0, 0, 0, 0, False);  // green again
  XForceScreenSaver(d, ScreenSaverActive);
  XSync(d, False);
  ASSERT_NO_FATAL_FAILURE(sample(2));
  clock.Advance(std::chrono::milliseconds(30));
  auto saver = (*watch)->CatchUp();
  XForceScreenSaver(d, ScreenSaverReset);
  XSync(d, False);
  ASSERT_TRUE(saver.has_value());
  EXPECT_GT(saver->samples, 0u);
  EXPECT_EQ(saver->saver, saver->samples) << "a sample found the saver off";
  EXPECT_GE(saver->by_cause[CoverWatch::kSaver], std::chrono::milliseconds(30)) << "the saver's notify not taken in";
  EXPECT_EQ(saver->Most(), CoverWatch::kSaver);
  std::vector<Duration> first_waits = waits.All();
  first_waits.resize(3);
  watch->reset();

  // The same seed, the same waits.
  ArmedWaits again;
  FakeClock other_clock;
  auto second = CoverWatch::Start(Server().display(), watched.window(), other_clock, false, again.Probe(), sampling);
  ASSERT_TRUE(second.has_value());
  ASSERT_NO_FATAL_FAILURE(again.Sample(other_clock, 2));
  std::vector<Duration> seen = again.All();
  seen.resize(3);
  EXPECT_EQ(seen, first_waits);
}

// A window reparented to the root again (a child of it already) is on top of its siblings where
// the reparent put it, with the size it had.
TEST_F(BadgeWindowTest, AWindowReparentedToTheRootAgainIsOnTopWhereItWasPut) {
  FakeClock clock;
  Cover under(Server().display(), 420, 320, 50, 50, 0, /*reraise=*/false);
  ASSERT_TRUE(under.ok());
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, {}, NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  auto first = (*watch)->CatchUp();
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->covered_now) << "the other window is below";
  struct Case {
    int x, y;
    bool covered;
  };
  for (const Case& c : {Case{0, 0, false}, Case{420, 320, true}}) {
    SCOPED_TRACE(testing::Message() << "reparented at " << c.x << "," << c.y);
    Display* d = under.display();
    XReparentWindow(d, under.window(), DefaultRootWindow(d), c.x, c.y);
    XSync(d, False);
    auto reading = (*watch)->CatchUp();
    ASSERT_TRUE(reading.has_value());
    EXPECT_EQ(reading->covered_now, c.covered);
  }
}

// Events are stamped as they are read from the connection, and the windows a read brings to the
// root are asked about in one query. While the watch is held in its query about one window
// reparented to the root, another client raises a window over the badge, brings five more windows
// to the root and lowers the first again; every query costs a second of the fake clock. The raise
// and the lower were read together: one cover of no time, and one query for the five. A window
// brought to the root over the badge then covers it with the size that query gave.
TEST_F(BadgeWindowTest, EventsAreStampedWhenReadAndWindowsNewToTheRootAreAskedAboutTogether) {
  FakeClock clock;
  Cover over(Server().display(), 420, 320, 50, 50, 0, /*reraise=*/false);
  ASSERT_TRUE(over.ok());
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  Display* d = over.display();
  const Window root = DefaultRootWindow(d);
  const Window parking = XCreateSimpleWindow(d, root, 700, 0, 200, 200, 0, 0, 0);
  std::vector<Window> comers;
  for (int i = 0; i < 7; ++i) {
    comers.push_back(XCreateSimpleWindow(d, parking, 0, 0, 50, 50, 0, 0, 0));
    XMapWindow(d, comers.back());
  }
  XSync(d, False);

  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  std::vector<size_t> asked;
  CoverWatch::Probe probe;
  probe.sizes_asked = [&](const std::vector<unsigned long>& windows) {
    std::unique_lock lock(mu);
    asked.push_back(windows.size());
    if (asked.size() == 1) {
      held = true;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    clock.Advance(std::chrono::seconds(1));
  };
  auto watch =
      CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, probe, NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  auto first = (*watch)->CatchUp();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->covered_now);

  XReparentWindow(d, comers[0], root, 0, 0);
  XSync(d, False);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; })) << "no query for the window";
  }
  XRaiseWindow(d, over.window());
  for (int i = 1; i <= 5; ++i) XReparentWindow(d, comers[static_cast<size_t>(i)], root, 60 * i, 0);
  XLowerWindow(d, over.window());
  XSync(d, False);
  XSync(d, False);  // the server has written every event of the burst to the watch
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  auto burst = (*watch)->CatchUp();
  ASSERT_TRUE(burst.has_value()) << burst.error().Text();
  EXPECT_EQ(burst->episodes, first->episodes + 1) << "the raise was not seen";
  EXPECT_FALSE(burst->covered_now);
  EXPECT_EQ(burst->unseen, Duration(0)) << "stamped after the work that followed the read";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<size_t>{1, 5}));
  }

  XReparentWindow(d, comers[6], root, 380, 280);
  XSync(d, False);
  auto comer = (*watch)->CatchUp();
  ASSERT_TRUE(comer.has_value()) << comer.error().Text();
  EXPECT_TRUE(comer->covered_now) << "the window's size was not known";
  watch->reset();
  for (Window w : comers) XDestroyWindow(d, w);
  XDestroyWindow(d, parking);
  XSync(d, False);
}

// Under a flood of events the watch still ends at once: another client moves its window into a
// child of the root and back over and over, each read of them costing the watch a round trip (it
// asks the size of the windows new to the root), so the events keep coming while it replays.
TEST_F(BadgeWindowTest, AWatchUnderAFloodOfEventsEndsAtOnce) {
  FakeClock clock;
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, {}, NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  std::atomic<bool> flooding{true};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    auto c = platform::desktop::ConnectLocal(Server().display());
    if (!c) return;
    Display* d = c->get();
    const Window root = DefaultRootWindow(d);
    const Window w = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
    const Window elsewhere = XCreateSimpleWindow(d, root, 600, 0, 20, 20, 0, 0, 0);
    XMapWindow(d, w);
    // In rounds the server answers, so that it keeps up with them (the watch does not).
    while (flooding.load()) {
      for (int i = 0; i < 10; ++i) {
        XReparentWindow(d, w, elsewhere, 0, 0);
        XReparentWindow(d, w, root, 0, 0);
      }
      XSync(d, False);
      sent.fetch_add(20);
    }
    XDestroyWindow(d, w);
    XDestroyWindow(d, elsewhere);
    XSync(d, False);
  });
  for (int i = 0; i < 20'000 && sent.load() < 5'000; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_GE(sent.load(), 5'000u) << "the flood did not get going";
  auto ended = std::async(std::launch::async, [&] { watch->reset(); });
  // Only a guard: a watch held by the flood ends once the flood does.
  const bool prompt = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  flooding.store(false);
  flood.join();
  ended.get();
  EXPECT_TRUE(prompt) << "the watch's end waited for the flood to stop";
}

// A watch whose server goes away reports that it cannot watch any more; the process lives on,
// and the watch ends like any other.
TEST(CoverWatchConnection, AWatchWhoseServerIsKilledReportsItAndTheProcessLives) {
  Xvfb own;
  ASSERT_TRUE(own.ok()) << own.failure();
  Window window = 0;
  {
    auto c = platform::desktop::ConnectLocal(own.display());
    ASSERT_TRUE(c.has_value());
    Display* d = c->get();
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 50, 50, 0, 0, 0);
    XMapWindow(d, window);
    XSetCloseDownMode(d, RetainPermanent);  // the window outlives this connection
    XSync(d, False);
  }
  FakeClock clock;
  auto watch = CoverWatch::Start(own.display(), window, clock, /*keep_on_top=*/false, {}, NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  ASSERT_TRUE((*watch)->CatchUp().has_value());
  ASSERT_EQ(::kill(own.pid(), SIGKILL), 0);
  bool reported = false;
  for (int i = 0; i < 100 && !reported; ++i) reported = !(*watch)->CatchUp().has_value();
  EXPECT_TRUE(reported) << "the watch went on reading as if its server were there";
  watch->reset();
}

// A watch whose server stops answering (stopped, hung) ends at once all the same: idle, or with
// its thread inside a catch-up's round trip that the server will not answer.
TEST(CoverWatchConnection, AWatchWhoseServerStopsAnsweringEndsAtOnce) {
  Xvfb own;
  ASSERT_TRUE(own.ok()) << own.failure();
  Window window = 0;
  {
    auto c = platform::desktop::ConnectLocal(own.display());
    ASSERT_TRUE(c.has_value());
    Display* d = c->get();
    window = XCreateSimpleWindow(d, DefaultRootWindow(d), 10, 10, 50, 50, 0, 0, 0);
    XMapWindow(d, window);
    XSetCloseDownMode(d, RetainPermanent);
    XSync(d, False);
  }
  for (const bool catching_up : {false, true}) {
    SCOPED_TRACE(catching_up ? "inside a catch-up" : "idle");
    FakeClock clock;
    auto watch = CoverWatch::Start(own.display(), window, clock, /*keep_on_top=*/false, {}, NeverWaited());
    ASSERT_TRUE(watch.has_value()) << watch.error().Text();
    ASSERT_TRUE((*watch)->CatchUp().has_value());
    ASSERT_EQ(::kill(own.pid(), SIGSTOP), 0);
    struct Resume {
      pid_t pid;
      ~Resume() { ::kill(pid, SIGCONT); }
    } resume{own.pid()};
    if (catching_up) {
      EXPECT_FALSE((*watch)->CatchUp().has_value()) << "a stopped server answered";
    }
    auto ended = std::async(std::launch::async, [&] { watch->reset(); });
    // Only a guard: a watch held by its server ends once the server goes on.
    const bool prompt = ended.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    ::kill(own.pid(), SIGCONT);
    ended.get();
    EXPECT_TRUE(prompt) << "the watch's end waited for its server";
  }
}

// The stacking order as the events leave it: a configure places a window right above the sibling
// it names (at the bottom for none), a circulate at either end; only mapped windows above that
// overlap (borders included) cover.
TEST(Stacking, EventsReplayIntoTheServersOrder) {
  Stacking s;
  s.Seed({{1, 0, 0, 100, 100, 0, true}, {2, 200, 0, 10, 10, 0, true}, {3, 50, 50, 10, 10, 0, false}});
  EXPECT_FALSE(s.Covered(1)) << "2 is beside it, 3 unmapped";
  s.Mapped(3, true);
  EXPECT_TRUE(s.Covered(1));
  s.Configured(3, 50, 50, 10, 10, 0, 0);  // lowered to the bottom
  EXPECT_FALSE(s.Covered(1));
  s.Configured(2, 80, 0, 10, 10, 30, 1);  // right above 1: inside at x 110, its border over 1
  EXPECT_TRUE(s.Covered(1));
  s.Circulated(1, /*to_top=*/true);
  EXPECT_FALSE(s.Covered(1));
  s.Created({4, 10, 10, 5, 5, 0, true});
  EXPECT_FALSE(s.Covered(1)) << "a new window is unmapped until mapped";
  s.Mapped(4, true);
  EXPECT_TRUE(s.Covered(1));
  s.Left(4);
  EXPECT_FALSE(s.Covered(1));
  std::vector<unsigned long> order;
  for (const auto& e : s.entries()) order.push_back(e.window);
  EXPECT_EQ(order, (std::vector<unsigned long>{3, 2, 1}));
  s.Destroyed(1);
  EXPECT_FALSE(s.Covered(1)) << "not a child";
}

// Screen reads leave the pointer out: a pointer image larger than the standard 64 x 64 whose
// drawn pixels lie over the badge hides it and fails the check; a standard pointer over it, or
// the large one away from it, does not.
TEST_F(BadgeWindowTest, ALargePointerOverTheBadgeFailsAndAStandardOneDoesNot) {
  const struct {
    const char* name;
    int w, h, x, y;
    const char* words;
  } rows[] = {
      {"400 x 140 over the badge", 400, 140, 30, 30, "cloaked,no,yes"},
      {"32 x 32 over the badge", 32, 32, 100, 60, "pass"},
      {"400 x 140 below the badge", 400, 140, 0, 300, "pass"},
  };
  for (const auto& row : rows) {
    {
      BigPointer pointer(other_.get(), row.w, row.h, row.x, row.y);
      ASSERT_TRUE(pointer.ok()) << row.name;
      EXPECT_EQ(Words(badge_->CheckOnce(3)), row.words) << row.name;
    }
    // The time the pointer lay over the badge after the check is the next interval's: judged
    // by a check of its own, so that each row starts afresh.
    (void)badge_->CheckOnce(3);
  }
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "with the pointer given back";
}

// Once a client that set the root cursor has gone (xsetroot sets it and ends), the check still
// reads the pointer: the standard one it left passes, away from the badge and over it; a
// 400 x 140 one over the badge still fails.
TEST_F(BadgeWindowTest, AfterAClientThatSetTheRootCursorHasGoneTheCheckStillReadsThePointer) {
  ASSERT_EQ(RunTool({"xsetroot", "-cursor_name", "left_ptr"}, Server().display()).status, 0);
  XWarpPointer(other_.get(), 0L, DefaultRootWindow(other_.get()), 0, 0, 0, 0, 600, 400);
  XSync(other_.get(), False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "the standard pointer away from the badge";
  XWarpPointer(other_.get(), 0L, DefaultRootWindow(other_.get()), 0, 0, 0, 0, 100, 60);
  XSync(other_.get(), False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "the standard pointer over the badge";
  BigPointer pointer(other_.get(), 400, 140, 30, 30);
  ASSERT_TRUE(pointer.ok());
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "cloaked,no,yes");
}

// Another client cuts the badge's bounding shape to nothing between two checks and gives it its
// whole shape back before the next one: the screen shows what lies beneath it meanwhile, and the
// time it was cut is the interval's.
TEST_F(BadgeWindowTest, ABadgeShapedAwayBetweenChecksFailsTheNextCheck) {
  const Window w = badge_->xid();
  (void)badge_->CheckOnce(3);
  ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass");
  XShapeCombineRectangles(other_.get(), w, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
  XSync(other_.get(), False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto shot = ReadScreenWithXwd(Server().display());
  ASSERT_TRUE(shot.ok);
  const auto& image = badge_->image();
  int shown = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) shown += shot.At(kLeft + x, kTop + y) == image.pixels[static_cast<size_t>(y) * kWidth + x];
  EXPECT_LT(shown, kWidth * kHeight / 10) << "the screen still shows the badge";
  XShapeCombineMask(other_.get(), w, ShapeBounding, 0, 0, 0L, ShapeSet);
  XSync(other_.get(), False);
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "visible,yes,no");
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass") << "the next interval, with its whole shape";
}

// Another client hides the badge between two checks, timed by the repaints each check makes,
// and gives it back before the next one: moved off the screen and back to its corner, unmapped
// and mapped again, or a 400 x 140 pointer warped over it and away (the image kept, so that no
// cursor change marks the warps). Every check still finds the badge shown where it belongs; the
// time it was not is the interval's, and the check after one hiding fails by what hid it. A
// 64 x 64 pointer warped over it in the same way hides nothing: check after check passes.
TEST_F(BadgeWindowTest, ABadgeHiddenBetweenChecksByAClientTimedToItsRepaintsFailsTheNextCheck) {
  using Hider = platform::desktop::testing::RepaintTimedHider;
  const struct {
    const char* name;
    Hider::Mode mode;
    int w, h;
    const char* words;
  } rows[] = {
      {"moved off the screen", Hider::kMove, 0, 0, "work-bounds,inside,outside"},
      {"unmapped", Hider::kUnmap, 0, 0, "visible,yes,no"},
      {"a 400 x 140 pointer over it", Hider::kPointer, 400, 140, "cloaked,no,yes"},
      {"a 64 x 64 pointer over it", Hider::kPointer, 64, 64, "pass"},
      {"an opaque child mapped inside it", Hider::kChild, 0, 0, "topmost,yes,no"},
      {"redirected off the screen", Hider::kRedirect, 0, 0, "cloaked,no,yes"},
      {"drawn over, then cleared", Hider::kDraw, 0, 0, "cloaked,no,yes"},
      {"an empty clip shape", Hider::kClip, 0, 0, "visible,yes,no"},
      {"the screen saver forced on", Hider::kSaver, 0, 0, "input-desktop,default,other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)badge_->CheckOnce(3);  // the last row's hiding judged
    ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass") << "before the hiding";
    Hider hider(Server().display(), badge_->xid(), row.mode, row.w, row.h);
    ASSERT_TRUE(hider.ok());
    // Each check's repaints start a hiding, given back before the next check. The pointer's
    // second hiding changes no cursor image: only the watch's samples of the pointer see it.
    for (int check = 1; check <= 3; ++check) {
      if (check > 1) {
        ASSERT_TRUE(hider.WaitGivenBack(check - 1)) << "the hider did not hide after check " << check - 1;
      }
      const std::string words = Words(badge_->CheckOnce(3));
      const std::string expected = check == 1 ? "pass" : row.words;
      EXPECT_EQ(words, expected) << "check " << check;
      if (words != expected) break;
    }
  }
}

// Another client that, 60 ms after each of the badge's repaints (seen through DAMAGE), hides it for
// 450 ms and gives it back, in ways the screen samples could once not see: holding the server
// (XGrabServer) meanwhile, so that every other client's read is answered only after the give-back,
// with the badge redirected off the screen or drawn black and its saved pixels put back; or
// redirected while it moves a window of its own far from the badge in a tight loop, a flood of
// events for the watch to replay.
class ServerHider {
 public:
  enum Mode { kGrabRedirect, kGrabDrawRestore, kFloodRedirect };
  ServerHider(const std::string& display, Window badge, Mode mode) : badge_(badge), mode_(mode) {
    auto c = platform::desktop::ConnectLocal(display);
    if (!c) return;
    connection_ = std::move(*c);
    Display* d = connection_.get();
    int error = 0;
    if (XDamageQueryExtension(d, &damage_event_, &error) == 0) return;
    XDamageCreate(d, badge, XDamageReportRawRectangles);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    far_ = XCreateWindow(d, DefaultRootWindow(d), 600, 400, 10, 10, 0, CopyFromParent, InputOutput, nullptr,
                         CWOverrideRedirect, &a);
    XSync(d, False);
    thread_ = std::thread([this] { Run(); });
  }
  ~ServerHider() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (far_ != 0) {
      XDestroyWindow(connection_.get(), far_);
      XSync(connection_.get(), False);
    }
  }
  bool ok() const { return thread_.joinable(); }
  int hides() const { return hides_.load(); }

 private:
  void Hide(Display* d) {
    if (mode_ != kFloodRedirect) XGrabServer(d);
    if (mode_ == kGrabDrawRestore) {
      saved_ = XGetImage(d, badge_, 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
      GC gc = XCreateGC(d, badge_, 0, nullptr);
      XSetForeground(d, gc, BlackPixel(d, DefaultScreen(d)));
      XFillRectangle(d, badge_, gc, 0, 0, kWidth, kHeight);
      XFreeGC(d, gc);
    } else {
      XCompositeRedirectWindow(d, badge_, CompositeRedirectManual);
    }
    XSync(d, False);
  }
  void GiveBack(Display* d) {
    if (mode_ == kGrabDrawRestore) {
      GC gc = XCreateGC(d, badge_, 0, nullptr);
      if (saved_ != nullptr) XPutImage(d, badge_, gc, saved_, 0, 0, 0, 0, kWidth, kHeight);
      XFreeGC(d, gc);
      if (saved_ != nullptr) XDestroyImage(saved_);
      saved_ = nullptr;
    } else {
      XCompositeUnredirectWindow(d, badge_, CompositeRedirectManual);
    }
    if (mode_ != kFloodRedirect) XUngrabServer(d);
    XSync(d, False);
  }
  // Reads what came; true when a repaint of the badge did.
  bool Damaged(Display* d) {
    bool damaged = false;
    while (XPending(d) > 0) {
      XEvent ev{};
      XNextEvent(d, &ev);
      damaged = damaged || ev.type == damage_event_ + XDamageNotify;
    }
    return damaged;
  }
  void Run() {
    using Steady = std::chrono::steady_clock;
    Display* d = connection_.get();
    std::optional<Steady::time_point> repainted;
    while (!stop_) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (XPending(d) == 0) (void)::poll(&p, 1, 5);
      if (Damaged(d)) repainted = Steady::now();
      if (!repainted || Steady::now() < *repainted + std::chrono::milliseconds(60)) continue;
      repainted.reset();
      Hide(d);
      const auto until = Steady::now() + std::chrono::milliseconds(450);
      for (int n = 0; Steady::now() < until;) {
        if (mode_ == kFloodRedirect) {
          XMoveWindow(d, far_, 600 + (n & 1), 400);
          if ((++n & 255) == 0) XFlush(d);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
      }
      GiveBack(d);
      ++hides_;
      // The give-back's own repaint starts no hiding.
      const auto settle = Steady::now() + std::chrono::milliseconds(120);
      while (Steady::now() < settle) {
        (void)Damaged(d);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  }

  platform::desktop::XConnection connection_;
  Window badge_;
  Mode mode_;
  int damage_event_ = 0;
  Window far_ = 0;
  XImage* saved_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hides_{0};
};

// Hidden that way most of each interval, the badge fails every check during the hiding: a sample
// answered late counts its delay as unseen, and a flood of events does not hold the samples off.
TEST_F(BadgeWindowTest, ABadgeHiddenUnderAServerGrabOrInAFloodOfEventsFailsEveryCheckDuringIt) {
  const struct {
    const char* name;
    ServerHider::Mode mode;
  } rows[] = {
      {"redirected under a server grab", ServerHider::kGrabRedirect},
      {"drawn black under a server grab, its pixels then put back", ServerHider::kGrabDrawRestore},
      {"redirected in a flood of configure events", ServerHider::kFloodRedirect},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    (void)badge_->CheckOnce(3);  // the last row's hiding judged
    PumpFor(std::chrono::milliseconds(750));
    ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass") << "before the hiding";
    ServerHider hider(Server().display(), badge_->xid(), row.mode);
    ASSERT_TRUE(hider.ok());
    // The first check's repaints start the first hiding; each check after judges an interval
    // hidden 450 ms of 750.
    (void)badge_->CheckOnce(3);
    // Failed by the samples, or by the watch kept past its catch-up by the grab.
    for (int check = 1; check <= 6; ++check) {
      PumpFor(std::chrono::milliseconds(750));
      const std::string words = Words(badge_->CheckOnce(3));
      EXPECT_TRUE(words == "cloaked,no,yes" || words == "topmost,yes,unavailable") << "check " << check << ": " << words;
    }
    EXPECT_GE(hider.hides(), 5);
  }
}

// A client that floods the watch with events (its own small window moved far from the badge, in
// a tight loop) does not stop the samples: they are taken between batches of the replay, and a
// badge redirected off the screen inside the flood is sampled unseen.
TEST_F(BadgeWindowTest, AFloodOfEventsDoesNotStopTheSamples) {
  Cover shown(Server().display(), 300, 200, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(shown.ok());
  Display* d = shown.display();
  XSetWindowAttributes a{};
  a.override_redirect = True;
  const Window far = XCreateWindow(d, DefaultRootWindow(d), 600, 400, 10, 10, 0, CopyFromParent, InputOutput, nullptr,
                                   CWOverrideRedirect, &a);
  XSync(d, False);
  auto watch = CoverWatch::Start(Server().display(), shown.window(), SystemClock(), /*keep_on_top=*/false);
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  (*watch)->Placed(300, 200, 100, 100);
  (*watch)->Frame(platform::topmost::Image::Solid(100, 100, 0x00ff00));
  std::this_thread::sleep_for(std::chrono::milliseconds(750));
  auto quiet = (*watch)->CatchUp();
  ASSERT_TRUE(quiet.has_value()) << quiet.error().Text();
  EXPECT_LT(quiet->Sampled(), kMostCover) << "unhidden";
  (*watch)->NextInterval();
  // Redirected 50 ms after the flood starts, given back 50 ms before it ends.
  using Steady = std::chrono::steady_clock;
  const auto start = Steady::now(), end = start + std::chrono::milliseconds(700);
  bool hidden = false, given_back = false;
  for (int n = 0; Steady::now() < end;) {
    XMoveWindow(d, far, 600 + (n & 1), 400);
    if ((++n & 255) != 0) continue;
    XFlush(d);
    const auto now = Steady::now();
    if (!hidden && now > start + std::chrono::milliseconds(50)) {
      XCompositeRedirectWindow(d, shown.window(), CompositeRedirectManual);
      hidden = true;
    }
    if (hidden && !given_back && now > end - std::chrono::milliseconds(50)) {
      XCompositeUnredirectWindow(d, shown.window(), CompositeRedirectManual);
      given_back = true;
    }
  }
  if (!given_back) XCompositeUnredirectWindow(d, shown.window(), CompositeRedirectManual);
  XDestroyWindow(d, far);
  XSync(d, False);
  auto flooded = (*watch)->CatchUp();
  ASSERT_TRUE(flooded.has_value()) << flooded.error().Text();
  EXPECT_GE(flooded->samples - flooded->prompted, 5u) << "the flood held the samples off";
  EXPECT_GT(flooded->Sampled(), kMostCover) << "redirected for 600 ms of the interval";
}

// The watch thread's count of its waits for a processor, as the test sets it: from a given
// instant of the clock on, the thread waits as long as the clock moves, up to a given time; and
// how many times the watch's own thread asked (not the clock's, which is the test's when a fake
// clock fires).
class OwnWaits {
 public:
  explicit OwnWaits(const Clock& clock) : clock_(clock) {}
  std::function<Duration()> Source() {
    return [this] {
      std::lock_guard lock(mu_);
      if (std::this_thread::get_id() != test_) {
        ++asked_;
        cv_.notify_all();
      }
      return before_ + std::clamp(clock_.Monotonic() - from_, Duration(0), upto_);
    };
  }
  int asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  // Waits until the watch's thread asked more than n times (false after 5 s).
  bool AskedMoreThan(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return asked_ > n; });
  }
  // From `from` on, the thread waits as long as the clock moves, up to `upto` (what it waited
  // before, as the clock stands now, stays).
  void WaitFrom(MonoTime from, Duration upto) {
    std::lock_guard lock(mu_);
    before_ += std::clamp(clock_.Monotonic() - from_, Duration(0), upto_);
    from_ = from;
    upto_ = upto;
  }

 private:
  const Clock& clock_;
  const std::thread::id test_ = std::this_thread::get_id();
  std::mutex mu_;
  Duration before_{0}, upto_{0};  // guarded by mu_
  MonoTime from_;                 // guarded by mu_
  std::condition_variable cv_;
  int asked_ = 0;
};

// On the watch's clock: a sample whose wait ran out long before the watch took it, and an
// interval with no sample at all, count the time beyond the wait and kSampleGap as unseen, less
// the watch thread's wait for a processor meanwhile, of which no more than kWaitExcused; a sample
// whose reply is held back (another client holds the server) counts its round trip beyond
// kSampleLag as unseen, though the screen then shows the badge.
TEST_F(BadgeWindowTest, TimeNoSampleCoversAndASampleAnsweredLateCountAsUnseen) {
  FakeClock clock;
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  ArmedWaits waits;
  CoverWatch::Probe probe = waits.Probe();
  std::atomic<int> queries{0};
  probe.sizes_asked = [&](const std::vector<unsigned long>&) { ++queries; };
  OwnWaits own(clock);  // never ready without a processor, unless a row says so
  CoverWatch::Sampling sampling;
  sampling.waited = own.Source();
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, probe, sampling);
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  (*watch)->Frame(platform::topmost::Image::Solid(100, 100, 0x00ff00));
  // A sample the window's first paint asks for is over before the clock moves: its round trip
  // would span the move.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_NO_FATAL_FAILURE(waits.Sample(clock, 3));
  auto shown = (*watch)->CatchUp();
  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->Sampled(), Duration(0));
  EXPECT_EQ(shown->late, Duration(0));
  EXPECT_EQ(shown->uncovered, Duration(0));
  (*watch)->NextInterval();

  // No sample for a second: the last wait armed, and the gap allowed, cover the start of it, and
  // so does the watch thread's wait for a processor in the rest of it, up to kWaitExcused. The
  // watch's thread is held meanwhile: its query of a window reparented to the root waits behind a
  // server grab while the timer fires and the clock moves on.
  Display* d = watched.display();
  const Window root = DefaultRootWindow(d);
  const struct {
    const char* name;
    Duration waited;
    Duration excused;
  } rows[] = {
      {"never ready without a processor", Duration(0), Duration(0)},
      {"ready without a processor all the rest of the second", std::chrono::seconds(1), kWaitExcused},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Window parent = XCreateSimpleWindow(d, root, 700, 500, 10, 10, 0, 0, 0);
    const Window child = XCreateSimpleWindow(d, parent, 0, 0, 5, 5, 0, 0, 0);
    XSync(d, False);
    const size_t armed = waits.All().size();
    const int asked = queries.load();
    const Duration wait = waits.All().back();
    own.WaitFrom(clock.Monotonic() + wait, row.waited);
    XReparentWindow(d, child, root, 700, 500);
    XGrabServer(d);
    XSync(d, False);
    for (int i = 0; i < 5000 && queries.load() == asked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GT(queries.load(), asked) << "the watch did not ask about the reparented window";
    clock.Advance(std::chrono::seconds(1));
    XUngrabServer(d);
    XDestroyWindow(d, child);
    XDestroyWindow(d, parent);
    XSync(d, False);
    auto empty = (*watch)->CatchUp();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->uncovered, std::chrono::seconds(1) - wait - row.excused - kSampleGap);
    EXPECT_EQ(empty->Sampled(), empty->uncovered);
    ASSERT_TRUE(waits.Armed(armed + 1));  // the late sample taken, the next wait armed
    (*watch)->NextInterval();
    auto next = (*watch)->CatchUp();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->uncovered, Duration(0)) << "counted twice";
    (*watch)->NextInterval();
  }
  own.WaitFrom(clock.Monotonic(), Duration(0));

  // Held back 300 ms on the clock by a server grab.
  XGrabServer(d);
  XSync(d, False);
  const size_t armed = waits.All().size();
  clock.Advance(waits.All().back());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the sample's request waits
  clock.Advance(std::chrono::milliseconds(300));
  XUngrabServer(d);
  XSync(d, False);
  ASSERT_TRUE(waits.Armed(armed + 1));
  auto held = (*watch)->CatchUp();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->failed, 0u) << "the screen showed the badge once answered";
  EXPECT_EQ(held->late, std::chrono::milliseconds(300) - kSampleLag);
  EXPECT_GE(held->Sampled(), held->late);
}

// The time a sample's reply took that the watch's own thread spent waiting for a processor (a
// loaded machine: the reply was there, the thread not yet run) is none of the screen's: only the
// rest of the round trip beyond kSampleLag counts as unseen, and no wait leaves out more than
// kWaitExcused of one round trip. Each reply is held by a server grab for the row's time on the
// clock; the thread's count of its waits grows by the row's wait meanwhile.
TEST_F(BadgeWindowTest, TheWatchThreadsOwnWaitForAProcessorIsNoPartOfARoundTrip) {
  FakeClock clock;
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  ArmedWaits waits;
  OwnWaits own(clock);
  CoverWatch::Sampling sampling;
  sampling.waited = own.Source();
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, waits.Probe(),
                                 sampling);
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  (*watch)->Frame(platform::topmost::Image::Solid(100, 100, 0x00ff00));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first paint's sample over
  ASSERT_NO_FATAL_FAILURE(waits.Sample(clock, 2));
  ASSERT_TRUE((*watch)->CatchUp().has_value());
  (*watch)->NextInterval();
  using std::chrono::milliseconds;
  const struct {
    const char* name;
    Duration held;
    Duration waited;
    Duration late;
  } rows[] = {
      {"never ready without a processor", milliseconds(300), Duration(0), milliseconds(280)},
      {"ready without a processor 100 ms of it", milliseconds(300), milliseconds(100), milliseconds(180)},
      {"a loaded machine's reply, 139 ms of 154 ready without a processor", milliseconds(154), milliseconds(139),
       Duration(0)},
      {"ready without a processor all of it, no more than is excused", milliseconds(150), milliseconds(150),
       Duration(0)},
      {"ready without a processor 250 ms of it, more than is excused", milliseconds(300), milliseconds(250),
       milliseconds(300) - kWaitExcused - kSampleLag},
      {"ready without a processor all of it, more than is excused", milliseconds(300), milliseconds(300),
       milliseconds(300) - kWaitExcused - kSampleLag},
  };
  Display* d = watched.display();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    XGrabServer(d);
    XSync(d, False);
    const size_t armed = waits.All().size();
    const int asked = own.asked();
    const MonoTime due = clock.Monotonic() + waits.All().back();
    own.WaitFrom(due, row.waited);
    clock.Advance(waits.All().back());
    ASSERT_TRUE(own.AskedMoreThan(asked)) << "the sample was not begun";  // its request now waits
    clock.Advance(row.held);
    XUngrabServer(d);
    XSync(d, False);
    ASSERT_TRUE(waits.Armed(armed + 1));
    auto held = (*watch)->CatchUp();
    ASSERT_TRUE(held.has_value());
    (*watch)->NextInterval();
    EXPECT_EQ(held->samples, 1u);
    EXPECT_EQ(held->failed, 0u);
    EXPECT_EQ(held->late, row.late);
    EXPECT_EQ(held->uncovered, Duration(0));
    EXPECT_EQ(held->Sampled(), row.late);
  }
}

// The kernel's count of a thread's waits for a processor, as read: a thread that stays ready to
// run, on the one processor it shares with three busy threads, runs a quarter of the time or less,
// and its count grows by its wall time less its time on the processor. Once the thread has ended,
// and for no thread at all, there is nothing to read.
TEST(ThreadWaited, GrowsByTheTimeAThreadReadyToRunWaitedForItsProcessor) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &allowed)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  auto pin = [&] { return ::sched_setaffinity(0, sizeof one, &one) == 0; };
  std::atomic<bool> spinning{true};
  std::atomic<int> pinned{0};
  std::vector<std::thread> busy;
  for (int i = 0; i < 3; ++i) {
    busy.emplace_back([&] {
      if (pin()) ++pinned;
      while (spinning.load(std::memory_order_relaxed)) {
      }
    });
  }
  auto cpu_time = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  bool measured_pinned = false;
  pid_t tid = 0;
  Result<Duration> before = Fail(Error::New("not read")), after = Fail(Error::New("not read"));
  Duration on_cpu{0}, wall{0};
  std::thread measured([&] {
    measured_pinned = pin();
    while (pinned.load() < 3) {
    }
    tid = ::gettid();
    const auto cpu0 = cpu_time();
    const auto wall0 = std::chrono::steady_clock::now();
    before = ThreadWaited(tid);
    while (std::chrono::steady_clock::now() - wall0 < std::chrono::milliseconds(400)) {
    }
    after = ThreadWaited(tid);
    on_cpu = cpu_time() - cpu0;
    wall = std::chrono::steady_clock::now() - wall0;
  });
  measured.join();
  spinning.store(false);
  for (std::thread& t : busy) t.join();
  ASSERT_TRUE(measured_pinned);
  ASSERT_TRUE(before.has_value()) << before.error().Text();
  ASSERT_TRUE(after.has_value()) << after.error().Text();
  const Duration kept = wall - on_cpu;  // ready to run all along, and not running
  ASSERT_GE(kept, wall / 2) << "the busy threads did not share the thread's processor";
  const Duration grew = *after - *before;
  auto ms = [](Duration t) { return std::chrono::duration<double, std::milli>(t).count(); };
  EXPECT_NEAR(ms(grew), ms(kept), 10.0 + 0.1 * ms(wall))
      << "on the processor " << ms(on_cpu) << " ms of " << ms(wall) << " ms";
  EXPECT_FALSE(ThreadWaited(tid).has_value()) << "a thread that has ended";
  EXPECT_FALSE(ThreadWaited(0).has_value()) << "no thread";
}

// The count grows by what two good readings in a row show: a reading that fails (no descriptor
// free) adds nothing, and neither does the good one right after it, which would otherwise pass
// for the thread's whole life of waits.
TEST(WaitCount, GrowsOnlyBetweenTwoGoodReadingsInARow) {
  using std::chrono::milliseconds;
  const Result<Duration> failed = Fail(Error::New("out of descriptors"));
  const struct {
    Result<Duration> reading;
    Duration count;
  } steps[] = {
      {milliseconds(5000), Duration(0)},  // the first: where the count starts from
      {milliseconds(5010), milliseconds(10)},
      {failed, milliseconds(10)},
      {milliseconds(9000), milliseconds(10)},
      {milliseconds(9020), milliseconds(30)},
      {failed, milliseconds(30)},
      {failed, milliseconds(30)},
      {milliseconds(9500), milliseconds(30)},
      {milliseconds(9400), milliseconds(30)},  // gone back: nothing
      {milliseconds(9405), milliseconds(35)},
  };
  WaitCount count;
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(testing::Message() << "reading " << n++);
    EXPECT_EQ(count.Add(step.reading), step.count);
  }
}

// The clock as a loaded machine's may run its timers: each one late by a set time.
class LateTimers final : public Clock {
 public:
  explicit LateTimers(Duration late) : late_(late) {}
  Time Now() const override { return fake.Now(); }
  MonoTime Monotonic() const override { return fake.Monotonic(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return fake.AfterFunc(d + late_, std::move(fn));
  }
  FakeClock fake;

 private:
  Duration late_;
};

// A sample's timer that fires late (its clock kept from it) is no time the screen went unsampled:
// the gap allowed is counted from its firing. Before it fires, a catch-up 300 ms past the wait
// finds nothing uncovered; the sample taken as it fires, 400 ms past the wait, neither.
TEST_F(BadgeWindowTest, ASampleTimerThatFiresLateLeavesNoTimeUncovered) {
  LateTimers clock(std::chrono::milliseconds(400));
  Cover watched(Server().display(), 400, 300, 100, 100, 0, /*reraise=*/false);
  ASSERT_TRUE(watched.ok());
  ArmedWaits waits;
  auto watch = CoverWatch::Start(Server().display(), watched.window(), clock, /*keep_on_top=*/false, waits.Probe(),
                                 NeverWaited());
  ASSERT_TRUE(watch.has_value()) << watch.error().Text();
  (*watch)->Frame(platform::topmost::Image::Solid(100, 100, 0x00ff00));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the first paint's sample over
  ASSERT_TRUE(waits.Armed(1));
  const Duration wait = waits.All().back();
  clock.fake.Advance(wait + std::chrono::milliseconds(300));
  auto before = (*watch)->CatchUp();
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->uncovered, Duration(0)) << "the clock's delay counted";
  EXPECT_EQ(waits.All().size(), 1u) << "the timer fired early";
  clock.fake.Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(waits.Armed(2)) << "no sample when the timer fired";
  auto fired = (*watch)->CatchUp();
  ASSERT_TRUE(fired.has_value());
  EXPECT_EQ(fired->uncovered, Duration(0)) << "the clock's delay counted";
  EXPECT_EQ(fired->Sampled(), Duration(0));
}

// The same text set again pushes no second frame: the one before a change stays one the screen
// may show (a compositor's lag), so that a screen still showing it passes.
TEST_F(BadgeWindowTest, TheSameTextSetAgainKeepsTheFrameBeforeItsChangeAllowed) {
  const platform::topmost::Image before = badge_->image();
  badge_->SetText("KIV Host \u2014 sharing enabled\nSharing changed\nStop sharing");
  badge_->SetText("KIV Host \u2014 sharing enabled\nSharing changed\nStop sharing");
  PumpFor(std::chrono::milliseconds(100));
  ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass");
  // The screen shows the frame before the change until the next check (no expose: the badge does
  // not draw it over).
  Display* d = other_.get();
  std::vector<uint32_t> pixels = before.pixels;
  XImage* image = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0,
                               reinterpret_cast<char*>(pixels.data()), kWidth, kHeight, 32, 0);
  ASSERT_NE(image, nullptr);
  GC gc = XCreateGC(d, badge_->xid(), 0, nullptr);
  XPutImage(d, badge_->xid(), gc, image, 0, 0, 0, 0, kWidth, kHeight);
  XFreeGC(d, gc);
  image->data = nullptr;  // the vector's
  XDestroyImage(image);
  XSync(d, False);
  ASSERT_TRUE(platform::topmost::ReadRoot(d, {kLeft, kTop, kWidth, kHeight}).value().pixels == before.pixels);
  PumpFor(std::chrono::milliseconds(750));
  EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
}

// A window that opens over the badge once (a dialog, a program's new window) is pushed under it
// at once, as beneath a topmost window: it costs the badge no check, a renewal later either, with
// the screen sampled meanwhile. So does a transparent one (input only: it draws nothing).
TEST_F(BadgeWindowTest, AWindowOpenedOverTheBadgeGoesUnderItAtOnce) {
  for (const bool transparent : {false, true}) {
    SCOPED_TRACE(transparent ? "a transparent window" : "an opaque window");
    (void)badge_->CheckOnce(3);
    ASSERT_EQ(Words(badge_->CheckOnce(3)), "pass");
    std::optional<Cover> cover;
    Window opened = 0;
    if (transparent) {
      Display* d = other_.get();
      XSetWindowAttributes a{};
      a.override_redirect = True;
      opened = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 300, 200, 0, 0, InputOnly, CopyFromParent,
                             CWOverrideRedirect, &a);
      XMapRaised(d, opened);
      XSync(d, False);
    } else {
      cover.emplace(Server().display(), 0, 0, 300, 200, 0, /*reraise=*/false);
      ASSERT_TRUE(cover->ok());
      opened = cover->window();
    }
    auto badge_on_top = [&] {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int n = 0;
      if (XQueryTree(other_.get(), DefaultRootWindow(other_.get()), &root, &parent, &children, &n) == 0) return false;
      int badge_at = -1, opened_at = -1;
      for (unsigned int i = 0; i < n; ++i) {
        if (children[i] == badge_->xid()) badge_at = static_cast<int>(i);
        if (children[i] == opened) opened_at = static_cast<int>(i);
      }
      if (children != nullptr) XFree(children);
      return badge_at > opened_at && opened_at >= 0;
    };
    bool on_top = false;
    for (int i = 0; i < 500 && !on_top; ++i) {
      on_top = badge_on_top();
      if (!on_top) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(on_top) << "the badge stayed under the new window";
    PumpFor(std::chrono::milliseconds(750));  // one renewal's interval
    EXPECT_EQ(Words(badge_->CheckOnce(3)), "pass");
    if (transparent) {
      XDestroyWindow(other_.get(), opened);
      XSync(other_.get(), False);
    }
  }
}

}  // namespace
}  // namespace kiv::native::badgewindow
