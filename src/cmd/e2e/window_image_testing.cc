#include "cmd/e2e/window_image_testing.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace kiv::cmd::testing {

host::shadow::testing::WindowImage CaptureWindow(const std::string& display, const std::string& window) {
  host::shadow::testing::WindowImage img;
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
  XImage* image = nullptr;
  if (XGetWindowAttributes(d, id, &a) != 0 && a.map_state == IsViewable) {
    image = XGetImage(d, id, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
  }
  if (image == nullptr) {
    img.error = "XGetImage read nothing of window " + window;
  } else {
    img.width = static_cast<uint32_t>(a.width);
    img.height = static_cast<uint32_t>(a.height);
    img.pixels.reserve(size_t{img.width} * img.height);
    for (int y = 0; y < a.height; ++y) {
      for (int x = 0; x < a.width; ++x) img.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xffffff));
    }
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return img;
}

}  // namespace kiv::cmd::testing
