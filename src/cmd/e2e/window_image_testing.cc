#include "cmd/e2e/window_image_testing.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdlib>

#include "platform/desktop/xvfb_testing.h"

namespace kiv::cmd::testing {

namespace {

using host::shadow::testing::WindowImage;

// The pixels of `source` from (x, y) on, width by height, read with XGetImage; `what` names
// them when there are none.
WindowImage Read(::Display* d, ::Window source, int x, int y, int width, int height, const std::string& what) {
  WindowImage img;
  XImage* image = XGetImage(d, source, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (image == nullptr) {
    img.error = "XGetImage read nothing of " + what;
    return img;
  }
  img.width = static_cast<uint32_t>(width);
  img.height = static_cast<uint32_t>(height);
  img.pixels.reserve(size_t{img.width} * img.height);
  for (int row = 0; row < height; ++row) {
    for (int column = 0; column < width; ++column) {
      img.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return img;
}

// The part of a viewable window on its screen, in root coordinates.
struct Area {
  int x = 0, y = 0, width = 0, height = 0;
  std::string error;
};

Area AreaOf(const std::string& display, const std::string& window) {
  Area area;
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    area.error = "cannot open " + display;
    return area;
  }
  const ::Window id = std::strtoul(window.c_str(), nullptr, 0);
  XWindowAttributes a{};
  ::Window child = 0;
  int x = 0, y = 0;
  if (window.empty() || XGetWindowAttributes(d, id, &a) == 0 || a.map_state != IsViewable ||
      XTranslateCoordinates(d, id, a.root, 0, 0, &x, &y, &child) == 0) {
    area.error = "window " + window + " is not viewable";
  } else {
    area.x = std::max(x, 0);
    area.y = std::max(y, 0);
    area.width = std::min(x + a.width, WidthOfScreen(a.screen)) - area.x;
    area.height = std::min(y + a.height, HeightOfScreen(a.screen)) - area.y;
    if (area.width <= 0 || area.height <= 0) area.error = "window " + window + " is off the screen";
  }
  XCloseDisplay(d);
  return area;
}

}  // namespace

WindowImage CaptureWindow(const std::string& display, const std::string& window) {
  WindowImage img;
  if (window.empty()) {
    img.error = "no client window";
    return img;
  }
  ::Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) {
    img.error = "cannot open " + display;
    return img;
  }
  const ::Window id = std::strtoul(window.c_str(), nullptr, 0);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, id, &a) != 0 && a.map_state == IsViewable) {
    img = Read(d, id, 0, 0, a.width, a.height, "window " + window);
  } else {
    img.error = "XGetImage read nothing of window " + window;
  }
  XCloseDisplay(d);
  return img;
}

WindowImage CaptureScreenUnder(const std::string& display, const std::string& window) {
  WindowImage img;
  const Area area = AreaOf(display, window);
  ::Display* d = area.error.empty() ? XOpenDisplay(display.c_str()) : nullptr;
  if (d == nullptr) {
    img.error = area.error.empty() ? "cannot open " + display : area.error;
    return img;
  }
  img = Read(d, DefaultRootWindow(d), area.x, area.y, area.width, area.height, "the screen under window " + window);
  XCloseDisplay(d);
  return img;
}

WindowImage ScreenshotUnder(const std::string& display, const std::string& window) {
  WindowImage img;
  const Area area = AreaOf(display, window);
  const auto shot = area.error.empty() ? platform::desktop::testing::ReadScreenWithXwd(display)
                                       : platform::desktop::testing::Screenshot{};
  if (!area.error.empty() || !shot.ok || area.x + area.width > shot.width || area.y + area.height > shot.height) {
    img.error = !area.error.empty() ? area.error : "xwd -root read nothing of " + display + " over window " + window;
    return img;
  }
  img.width = static_cast<uint32_t>(area.width);
  img.height = static_cast<uint32_t>(area.height);
  for (int y = area.y; y < area.y + area.height; ++y) {
    for (int x = area.x; x < area.x + area.width; ++x) img.pixels.push_back(shot.At(x, y));
  }
  return img;
}

std::string Undrawn(const WindowImage& image) {
  if (!image.error.empty()) return image.error;
  const std::string looks = platform::desktop::testing::UndrawnText(image.pixels);
  return looks.empty() ? looks : looks + " (" + std::to_string(image.width) + "x" + std::to_string(image.height) + ")";
}

}  // namespace kiv::cmd::testing
