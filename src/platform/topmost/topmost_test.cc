#include "platform/topmost/topmost.h"

#include "platform/topmost/cursor.h"

#include <gtest/gtest.h>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xvfb_testing.h"
#include "platform/desktop/xlib.h"

namespace kiv::platform::topmost {
namespace {

using desktop::testing::ReadScreenWithXwd;
using desktop::testing::RunTool;
using desktop::testing::Xvfb;

constexpr uint32_t kBannerColour = 0x141c24;

uint32_t Gradient(int x) {
  auto u = static_cast<uint32_t>(x);
  return ((u & 0xff) << 16) | (((u * 7) & 0xff) << 8) | ((u * 13) & 0xff);
}

class TopmostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ok()) << "Xvfb did not start";
    auto c = desktop::ConnectLocal(server_.display());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    connection_ = std::move(*c);
    auto o = desktop::ConnectLocal(server_.display());
    ASSERT_TRUE(o.has_value());
    other_ = std::move(*o);
  }
  // A plain top-level window of another client, mapped and drawn in white.
  Window OtherWindow(const Rect& r, long events = 0) {
    return desktop::testing::MapTestWindow(other_.get(), r.x, r.y, r.width, r.height, 0xffffff, events);
  }
  Xvfb server_;
  desktop::XConnection connection_, other_;
  const Rect rect_{312, 8, 320, 36};
};

TEST_F(TopmostTest, ABannerOnTopPassesBothProofsAsAnotherReaderSeesIt) {
  auto banner = Banner::Create(connection_.get(), rect_);
  ASSERT_TRUE(banner.has_value()) << banner.error().Text();
  // An image with a different pixel at each corner and a gradient between.
  Image image = Image::Solid(rect_.width, rect_.height, kBannerColour);
  for (int x = 0; x < rect_.width; ++x) image.pixels[static_cast<size_t>(17 * rect_.width + x)] = Gradient(x);
  image.pixels[0] = 0xff0000;
  image.pixels.back() = 0x00ff00;
  ASSERT_TRUE(banner->Show(image).has_value());

  auto corners = Corners(rect_, 8);
  EXPECT_TRUE(ProveOnTop(connection_.get(), banner->window(), corners).has_value());
  EXPECT_TRUE(ProvePixels(connection_.get(), rect_, image).has_value());
  for (const auto& p : corners) {
    Rect one{p.x, p.y, 1, 1};
    EXPECT_TRUE(ProvePixels(connection_.get(), one, Image::Solid(1, 1, kBannerColour)).has_value());
  }

  // xwd, reading the same screen on its own, sees the same pixels.
  auto shot = ReadScreenWithXwd(server_.display());
  ASSERT_TRUE(shot.ok);
  EXPECT_EQ(shot.At(rect_.x, rect_.y), 0xff0000u);
  EXPECT_EQ(shot.At(rect_.x + rect_.width - 1, rect_.y + rect_.height - 1), 0x00ff00u);
  EXPECT_EQ(shot.At(rect_.x + 100, rect_.y + 17), Gradient(100));
  EXPECT_EQ(shot.At(rect_.x + 300, rect_.y + 17), Gradient(300));
  EXPECT_EQ(shot.At(rect_.x + 8, rect_.y + 8), kBannerColour);

  // One pixel of the expectation changed is seen.
  Image wrong = image;
  wrong.pixels[static_cast<size_t>(20 * rect_.width + 200)] ^= 1;
  EXPECT_FALSE(ProvePixels(connection_.get(), rect_, wrong).has_value());
  // A rectangle past the screen's edge is refused, without an X error ending the process.
  EXPECT_FALSE(ReadRoot(connection_.get(), Rect{630, 0, 20, 10}).has_value());
}

// What the root shows is read back as the same 0xRRGGBB pixels on a 24-bit screen (32-bit image
// rows) and a 16-bit one (5, 6 and 5 bits a channel), as xwd reads them: colours each depth holds
// exactly, at every place of a row and in the last row.
TEST(TopmostReadRoot, ReadsTheScreensPixelsAtEachDepth) {
  for (int depth : {24, 16}) {
    SCOPED_TRACE(depth);
    desktop::testing::XvfbOptions options;
    options.depth = depth;
    Xvfb server(options);
    ASSERT_TRUE(server.ok()) << server.failure();
    auto c = desktop::ConnectLocal(server.display());
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    ASSERT_EQ(DefaultDepth(c->get(), DefaultScreen(c->get())), depth);
    const Rect rect{101, 37, 67, 5};
    auto banner = Banner::Create(c->get(), rect);
    ASSERT_TRUE(banner.has_value()) << banner.error().Text();
    const uint32_t colours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff, 0x000000, 0xff00ff, 0x00ffff};
    Image image = Image::Solid(rect.width, rect.height, 0xffff00);
    for (size_t i = 0; i < image.pixels.size(); ++i) image.pixels[i] = colours[(i * 5) % std::size(colours)];
    ASSERT_TRUE(banner->Show(image).has_value());

    auto seen = ReadRoot(c->get(), rect);
    ASSERT_TRUE(seen.has_value()) << seen.error().Text();
    EXPECT_EQ(seen->width, rect.width);
    EXPECT_EQ(seen->height, rect.height);
    EXPECT_EQ(seen->pixels, image.pixels);
    EXPECT_TRUE(ProvePixels(c->get(), rect, image).has_value());
    auto shot = ReadScreenWithXwd(server.display());
    ASSERT_TRUE(shot.ok);
    for (int y = 0; y < rect.height; ++y) {
      for (int x = 0; x < rect.width; ++x) {
        ASSERT_EQ(shot.At(rect.x + x, rect.y + y), seen->pixels[static_cast<size_t>(y * rect.width + x)]) << x << "," << y;
      }
    }
  }
}

TEST_F(TopmostTest, AWindowOverOneCornerFailsBothProofsUntilTheBannerIsRaised) {
  auto banner = Banner::Create(connection_.get(), rect_);
  ASSERT_TRUE(banner.has_value());
  Image image = Image::Solid(rect_.width, rect_.height, kBannerColour);
  ASSERT_TRUE(banner->Show(image).has_value());
  auto corners = Corners(rect_, 8);
  // Covers the lower-right corner point, 8 pixels in, and nothing else of the four.
  const auto& lr = corners[3];
  Window cover = OtherWindow(Rect{lr.x, lr.y, 20, 20});

  auto on_top = ProveOnTop(connection_.get(), banner->window(), corners);
  ASSERT_FALSE(on_top.has_value());
  EXPECT_NE(on_top.error().Text().find(std::to_string(cover)), std::string::npos) << on_top.error().Text();
  EXPECT_TRUE(ProveOnTop(connection_.get(), banner->window(), std::span(corners).first(3)).has_value());
  EXPECT_FALSE(ProvePixels(connection_.get(), rect_, image).has_value());
  EXPECT_FALSE(ProvePixels(connection_.get(), Rect{lr.x, lr.y, 1, 1}, Image::Solid(1, 1, kBannerColour)).has_value());

  ASSERT_TRUE(banner->Raise().has_value());
  EXPECT_TRUE(ProveOnTop(connection_.get(), banner->window(), corners).has_value());
  EXPECT_TRUE(ProvePixels(connection_.get(), rect_, image).has_value());

  // An unmapped window above counts for nothing; a destroyed banner is on top nowhere.
  XUnmapWindow(other_.get(), cover);
  XRaiseWindow(other_.get(), cover);
  XSync(other_.get(), 0);
  EXPECT_TRUE(ProveOnTop(connection_.get(), banner->window(), corners).has_value());
  Window gone = banner->window();
  *banner = std::move(*Banner::Create(connection_.get(), Rect{0, 0, 10, 10}));
  EXPECT_FALSE(ProveOnTop(connection_.get(), gone, corners).has_value());
}

TEST_F(TopmostTest, ClicksFallThroughAndTheBannerNeverTakesTheFocus) {
  // A window of another client beneath the banner, listening for clicks.
  Window below = OtherWindow(Rect{rect_.x - 10, 0, rect_.width + 20, 100}, ButtonPressMask | ButtonReleaseMask);
  XSetInputFocus(other_.get(), below, RevertToParent, CurrentTime);
  XSync(other_.get(), 0);
  auto banner = Banner::Create(connection_.get(), rect_);
  ASSERT_TRUE(banner.has_value());
  ASSERT_TRUE(banner->Show(Image::Solid(rect_.width, rect_.height, kBannerColour)).has_value());
  ASSERT_TRUE(ProveOnTop(connection_.get(), banner->window(), Corners(rect_, 8)).has_value());

  auto click = RunTool({"xdotool", "mousemove", std::to_string(rect_.x + 160), std::to_string(rect_.y + 18), "click", "1"},
                       server_.display());
  ASSERT_EQ(click.status, 0) << click.out;
  XSync(other_.get(), 0);
  XEvent event{};
  bool pressed = false;
  for (int i = 0; i < 200 && !pressed; ++i) {
    while (XPending(other_.get()) > 0) {
      XNextEvent(other_.get(), &event);
      if (event.type == ButtonPress && event.xbutton.window == below) pressed = true;
    }
    if (!pressed) XSync(other_.get(), 0);
  }
  EXPECT_TRUE(pressed) << "the click did not reach the window beneath";

  Window focus = 0;
  int revert = 0;
  XGetInputFocus(connection_.get(), &focus, &revert);
  EXPECT_NE(focus, banner->window());
  XWMHints* hints = XGetWMHints(connection_.get(), banner->window());
  ASSERT_NE(hints, nullptr);
  EXPECT_TRUE((hints->flags & InputHint) != 0 && hints->input == 0);
  XFree(hints);
  XWindowAttributes a{};
  XGetWindowAttributes(connection_.get(), banner->window(), &a);
  EXPECT_TRUE(a.override_redirect);
}

// Once a client that set the root cursor has gone (xsetroot sets it and ends), the server answers
// a connection opened before that no cursor image; the cursor is still read: the standard pointer
// it set covers nothing, and a 400 x 140 pointer over the rectangle still covers it.
TEST_F(TopmostTest, TheCursorIsReadAfterAClientThatSetTheRootCursorHasGone) {
  ASSERT_EQ(RunTool({"xsetroot", "-cursor_name", "left_ptr"}, server_.display()).status, 0);
  {
    desktop::testing::BigPointer pointer(other_.get(), 400, 140, rect_.x + 10, rect_.y + 10);
    ASSERT_TRUE(pointer.ok());
    Result<bool> covers = CursorCovers(connection_.get(), rect_);
    ASSERT_TRUE(covers.has_value()) << covers.error().Text();
    EXPECT_TRUE(*covers) << "the large pointer over the rectangle";
  }
  Result<CursorImage> image = ReadCursor(connection_.get());
  ASSERT_TRUE(image.has_value()) << image.error().Text();
  EXPECT_GT(image->width, 0);
  EXPECT_FALSE(image->Large()) << image->width << " x " << image->height;
  XWarpPointer(other_.get(), 0L, DefaultRootWindow(other_.get()), 0, 0, 0, 0, rect_.x + 10, rect_.y + 10);
  XSync(other_.get(), 0);
  Result<bool> covers = CursorCovers(connection_.get(), rect_);
  ASSERT_TRUE(covers.has_value()) << covers.error().Text();
  EXPECT_FALSE(*covers) << "the standard pointer over the rectangle";
}

// Only a large image's drawn pixels over the rectangle cover it, wherever its hot spot puts it.
TEST(CursorImage, OnlyALargeImagesDrawnPixelsOverTheRectangleCoverIt) {
  CursorImage big;
  big.width = 400;
  big.height = 140;
  big.xhot = 200;
  big.yhot = 70;
  big.drawn.assign(400 * 140, false);
  big.drawn[static_cast<size_t>(139 * 400 + 399)] = true;  // the last pixel only
  CursorImage standard = big;
  standard.width = standard.height = kStandardCursor;
  standard.drawn.assign(static_cast<size_t>(kStandardCursor * kStandardCursor), true);
  const Rect rect{20, 20, 360, 100};
  const struct {
    const char* name;
    const CursorImage& image;
    int x, y;
    bool covers;
  } rows[] = {
      {"its drawn pixel on the rectangle's last one", big, 379 - 199, 119 - 69, true},
      {"its drawn pixel one past the rectangle", big, 380 - 199, 119 - 69, false},
      {"undrawn pixels all over the rectangle", big, 200, 70, false},
      {"a standard image, drawn all over", standard, 250, 90, false},
  };
  for (const auto& row : rows) EXPECT_EQ(row.image.Covers(row.x, row.y, rect), row.covers) << row.name;
}

}  // namespace
}  // namespace kiv::platform::topmost
