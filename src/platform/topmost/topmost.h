// A topmost banner on an X display, and the proofs that it is what the console shows.
//
// The banner is an override-redirect window (no window manager frames, moves or focuses it),
// with an empty input shape, so every click goes to whatever lies beneath it, and an input hint
// of false: it never takes the keyboard focus. It shows a caller's image.
//
// The proofs read the server, not the banner's own state:
//   - ProveOnTop: at each point, the topmost viewable child of the root window (XQueryTree's
//     stacking order) whose rectangle holds the point is the banner;
//   - ProvePixels: the root window's pixels over a rectangle (XGetImage, which reads what the
//     screen shows, whatever window drew it) equal an expected image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error/error.h"

struct _XDisplay;

namespace kiv::platform::topmost {

struct Rect {
  int x = 0, y = 0;
  int width = 0, height = 0;
  bool Contains(int px, int py) const { return px >= x && py >= y && px < x + width && py < y + height; }
};

struct Point {
  int x = 0, y = 0;
};

// The four points inset pixels inside each corner of rect: top-left, top-right, bottom-left,
// bottom-right (the last pixel column and row being right - 1 and bottom - 1).
std::vector<Point> Corners(const Rect& rect, int inset);

// An image of width × height pixels, 0x00RRGGBB, rows top to bottom.
struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  static Image Solid(int width, int height, uint32_t rgb);
};

class Banner {
 public:
  // Creates, maps and raises the banner at rect on the display's default screen. The display
  // must outlive the banner.
  static Result<Banner> Create(_XDisplay* display, const Rect& rect);

  Banner(Banner&& other) noexcept;
  Banner& operator=(Banner&& other) noexcept;
  Banner(const Banner&) = delete;
  Banner& operator=(const Banner&) = delete;
  ~Banner();

  // Shows image (the banner's size) and waits until the server has drawn it.
  Status Show(const Image& image);
  // Raises the banner above every other top-level window.
  Status Raise();

  unsigned long window() const { return window_; }
  const Rect& rect() const { return rect_; }

 private:
  Banner(_XDisplay* display, unsigned long window, const Rect& rect) : display_(display), window_(window), rect_(rect) {}
  void Destroy();
  _XDisplay* display_ = nullptr;
  unsigned long window_ = 0;
  Rect rect_;
  unsigned long pixmap_ = 0;
};

// Fails, naming the point and the window found there, unless window is on top at every point.
Status ProveOnTop(_XDisplay* display, unsigned long window, std::span<const Point> points);

// Fails, naming the first pixel that differs, unless the root window's pixels at rect (placed
// at rect's x and y, the image's size) equal expected.
Status ProvePixels(_XDisplay* display, const Rect& rect, const Image& expected);

// The root window's pixels at rect.
Result<Image> ReadRoot(_XDisplay* display, const Rect& rect);
// A pixmap's pixels (of the default screen's depth and visual), width × height from (0, 0).
Result<Image> ReadPixmap(_XDisplay* display, unsigned long pixmap, int width, int height);

}  // namespace kiv::platform::topmost
