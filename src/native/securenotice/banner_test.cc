#include "native/securenotice/banner.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::native::securenotice {
namespace {

using platform::desktop::testing::BigPointer;
using platform::desktop::testing::ReadScreenWithXwd;
using platform::desktop::testing::RunningTool;
using platform::desktop::testing::RunTool;
using platform::desktop::testing::Xvfb;

struct Display2 {
  explicit Display2(int width = 640, int height = 480) : server({.width = width, .height = height}) {
    if (!server.ok()) return;
    auto c = platform::desktop::ConnectLocal(server.display());
    auto o = platform::desktop::ConnectLocal(server.display());
    if (c && o) {
      notice = std::move(*c);
      other = std::move(*o);
    }
  }
  bool ok() const { return notice.valid() && other.valid(); }
  Window Cover(int x, int y, int w, int h, long events = 0) {
    return platform::desktop::testing::MapTestWindow(other.get(), x, y, w, h, 0xffffff, events);
  }
  Xvfb server;
  platform::desktop::XConnection notice, other;
};

TEST(NoticeBanner, APaintedBannerPassesItsCheckAndShowsItsText) {
  Display2 d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  auto banner = NoticeBanner::Open(d.notice.get());
  ASSERT_TRUE(banner.has_value()) << banner.error().Text();
  EXPECT_FALSE(banner->Check().has_value()) << "not painted yet";
  banner->Paint(3, 777);
  EXPECT_EQ(banner->paint_tick(), 777u);
  auto checked = banner->Check();
  EXPECT_TRUE(checked.has_value()) << checked.error().Text();

  // xwd sees the banner colour at its corners and white text pixels inside it, which differ
  // from the image for another device count.
  auto shot = ReadScreenWithXwd(d.server.display());
  ASSERT_TRUE(shot.ok);
  const auto& p = banner->place();
  EXPECT_EQ(p.x, 312);
  EXPECT_EQ(shot.At(p.x, p.y), kBannerColour);
  EXPECT_EQ(shot.At(p.x + p.width - 1, p.y + p.height - 1), kBannerColour);
  int white = 0;
  for (int y = p.y; y < p.y + p.height; ++y) {
    for (int x = p.x; x < p.x + p.width; ++x) white += shot.At(x, y) == 0xffffff ? 1 : 0;
  }
  EXPECT_GT(white, 50);
  auto three = RenderBanner(d.notice.get(), p.width, p.height, 3);
  auto four = RenderBanner(d.notice.get(), p.width, p.height, 4);
  ASSERT_TRUE(three.has_value() && four.has_value());
  EXPECT_NE(three->pixels, four->pixels);
  banner->Paint(4, 778);
  EXPECT_TRUE(banner->Check().has_value());
  EXPECT_TRUE(platform::topmost::ProvePixels(d.notice.get(), {p.x, p.y, p.width, p.height}, *four).has_value());
}

TEST(NoticeBanner, AScreenUnder640WideGetsNoBanner) {
  Display2 d(639, 480);
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  EXPECT_FALSE(NoticeBanner::Open(d.notice.get()).has_value());
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  XQueryTree(d.notice.get(), DefaultRootWindow(d.notice.get()), &root, &parent, &children, &count);
  if (children != nullptr) XFree(children);
  EXPECT_EQ(count, 0u) << "a window was made";
}

TEST(NoticeBanner, AWindowOverTheLowerRightCornerFailsTheCheck) {
  Display2 d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  auto banner = NoticeBanner::Open(d.notice.get());
  ASSERT_TRUE(banner.has_value());
  banner->Paint(1, 5);
  ASSERT_TRUE(banner->Check().has_value());
  const auto& p = banner->place();
  // Covers only the point 8 pixels inside the lower-right corner.
  d.Cover(p.x + p.width - 8, p.y + p.height - 8, 8, 8);
  EXPECT_FALSE(banner->Check().has_value());
}

TEST(NoticeBanner, AnyCoverOfThePixelsFailsTheCheckToo) {
  Display2 d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  auto banner = NoticeBanner::Open(d.notice.get());
  ASSERT_TRUE(banner.has_value());
  banner->Paint(2, 5);
  const auto& p = banner->place();
  // A 4 × 4 window in the middle, away from the four points.
  d.Cover(p.x + 150, p.y + 16, 4, 4);
  EXPECT_FALSE(banner->Check().has_value());
}

TEST(NoticeBanner, ClicksFallThroughAndTheBannerNeverHasTheFocus) {
  Display2 d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  Window below = d.Cover(300, 0, 340, 100, ButtonPressMask);
  auto banner = NoticeBanner::Open(d.notice.get());
  ASSERT_TRUE(banner.has_value());
  banner->Paint(1, 5);
  ASSERT_TRUE(banner->Check().has_value());
  const auto& p = banner->place();
  auto click = RunTool({"xdotool", "mousemove", std::to_string(p.x + 100), std::to_string(p.y + 10), "click", "1"},
                       d.server.display());
  ASSERT_EQ(click.status, 0) << click.out;
  bool pressed = false;
  for (int i = 0; i < 200 && !pressed; ++i) {
    XSync(d.other.get(), 0);
    while (XPending(d.other.get()) > 0) {
      XEvent e;
      XNextEvent(d.other.get(), &e);
      if (e.type == ButtonPress && e.xbutton.window == below) pressed = true;
    }
    if (!pressed) std::this_thread::sleep_for(std::chrono::milliseconds(5));  // bound for the server
  }
  EXPECT_TRUE(pressed);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d.notice.get(), &focus, &revert);
  EXPECT_NE(focus, banner->window());
}

// Screen reads leave the pointer out: a pointer image larger than the standard 64 x 64 whose
// drawn pixels lie over the banner fails its check; a standard pointer over it does not. The same
// once a client that set the root cursor has gone (xsetroot sets it and ends), when the server
// answers a connection opened before that no cursor image.
TEST(NoticeBanner, ALargePointerOverTheBannerFailsTheCheckAndAStandardOneDoesNot) {
  Display2 d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  auto banner = NoticeBanner::Open(d.notice.get());
  ASSERT_TRUE(banner.has_value());
  banner->Paint(1, 5);
  const auto& p = banner->place();
  const struct {
    const char* name;
    int w, h, x, y;
    bool passes;
  } rows[] = {
      {"400 x 140 over the banner", 400, 140, p.x + 10, p.y + 5, false},
      {"32 x 32 over the banner", 32, 32, p.x + 10, p.y + 5, true},
      {"400 x 140 below the banner", 400, 140, 0, p.y + p.height + 50, true},
  };
  for (const bool root_cursor_set : {false, true}) {
    SCOPED_TRACE(root_cursor_set ? "after xsetroot" : "before xsetroot");
    if (root_cursor_set) {
      ASSERT_EQ(RunTool({"xsetroot", "-cursor_name", "left_ptr"}, d.server.display()).status, 0);
    }
    for (const auto& row : rows) {
      BigPointer pointer(d.other.get(), row.w, row.h, row.x, row.y);
      ASSERT_TRUE(pointer.ok()) << row.name;
      auto checked = banner->Check();
      EXPECT_EQ(checked.has_value(), row.passes) << row.name << ": " << (checked ? "" : checked.error().Text());
    }
    auto given_back = banner->Check();
    EXPECT_TRUE(given_back.has_value()) << "with the pointer given back: "
                                        << (given_back ? "" : given_back.error().Text());
  }
}

}  // namespace
}  // namespace kiv::native::securenotice
