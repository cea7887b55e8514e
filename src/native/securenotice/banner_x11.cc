#include "native/securenotice/banner.h"

#include <string>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"
#include "platform/topmost/cursor.h"

namespace kiv::native::securenotice {

namespace {

namespace topmost = platform::topmost;

// The text in Latin-1, the core font's encoding (the middle dot is 0xB7 there).
std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    auto c = static_cast<unsigned char>(utf8[i]);
    if (c == 0xc2 && i + 1 < utf8.size()) {
      out.push_back(utf8[++i]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

Result<topmost::Image> RenderBanner(_XDisplay* display, int width, int height, uint32_t devices) {
  platform::desktop::XErrorTrap trap(display);
  int screen = DefaultScreen(display);
  Pixmap pixmap = XCreatePixmap(display, RootWindow(display, screen), static_cast<unsigned>(width),
                                static_cast<unsigned>(height), static_cast<unsigned>(DefaultDepth(display, screen)));
  GC gc = XCreateGC(display, pixmap, 0, nullptr);
  XSetForeground(display, gc, kBannerColour);
  XFillRectangle(display, pixmap, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSetForeground(display, gc, 0xffffff);
  std::string text = Latin1(BannerText(devices));
  int text_width = 0, ascent = 0, descent = 0;
  XFontStruct* font = XQueryFont(display, XGContextFromGC(gc));
  if (font != nullptr) {
    text_width = XTextWidth(font, text.data(), static_cast<int>(text.size()));
    ascent = font->ascent;
    descent = font->descent;
    XFreeFontInfo(nullptr, font, 1);
  }
  XDrawString(display, pixmap, gc, (width - text_width) / 2, (height - ascent - descent) / 2 + ascent, text.data(),
              static_cast<int>(text.size()));
  XFreeGC(display, gc);
  auto image = topmost::ReadPixmap(display, pixmap, width, height);
  XFreePixmap(display, pixmap);
  if (int code = trap.Sync(); code != 0 || font == nullptr) return Fail(Error::New("notice: banner not drawn"));
  return image;
}

Result<NoticeBanner> NoticeBanner::Open(_XDisplay* display) {
  int screen = DefaultScreen(display);
  auto place = PlaceBanner(DisplayWidth(display, screen), DisplayHeight(display, screen));
  if (!place) return Fail(Error::New("notice: screen smaller than 640 x 480"));
  auto banner = topmost::Banner::Create(display, topmost::Rect{place->x, place->y, place->width, place->height});
  if (!banner) return Fail(banner.error());
  return NoticeBanner(display, *place, std::move(*banner));
}

void NoticeBanner::Paint(uint32_t devices, uint64_t now) {
  paint_tick_ = 0;
  auto image = RenderBanner(display_, place_.width, place_.height, devices);
  if (!image || !banner_.Show(*image)) return;
  shown_ = std::move(*image);
  paint_tick_ = now;
}

Status NoticeBanner::Check() const {
  if (paint_tick_ == 0) return Fail(Error::New("notice: banner not painted"));
  XWindowAttributes a{};
  {
    platform::desktop::XErrorTrap trap(display_);
    if (XGetWindowAttributes(display_, banner_.window(), &a) == 0 || trap.Sync() != 0) {
      return Fail(Error::New("notice: banner gone"));
    }
  }
  if (a.map_state != IsViewable || a.x != place_.x || a.y != place_.y || a.width != place_.width ||
      a.height != place_.height) {
    return Fail(Error::New("notice: banner hidden or moved"));
  }
  int left = place_.x, top = place_.y, right = place_.x + place_.width, bottom = place_.y + place_.height;
  const topmost::Point points[] = {{left + 8, top + 8}, {right - 8, top + 8}, {left + 8, bottom - 8}, {right - 8, bottom - 8}};
  if (auto on_top = topmost::ProveOnTop(display_, banner_.window(), points); !on_top) return on_top;
  const topmost::Rect rect{place_.x, place_.y, place_.width, place_.height};
  if (auto pixels = topmost::ProvePixels(display_, rect, shown_); !pixels) return pixels;
  // The read leaves the pointer out: a pointer image beyond the standard size over the banner
  // hides it as much as a window would.
  Result<bool> pointer = topmost::CursorCovers(display_, rect);
  if (!pointer) return Fail(pointer.error());
  if (*pointer) return Fail(Error::New("notice: the pointer covers the banner"));
  return Ok();
}

}  // namespace kiv::native::securenotice
