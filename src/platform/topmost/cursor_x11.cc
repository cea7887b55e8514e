#include "platform/topmost/cursor.h"

#include <algorithm>

#include "platform/desktop/desktop.h"
#include "platform/desktop/xlib.h"

namespace kiv::platform::topmost {

namespace {

CursorImage Copy(const XFixesCursorImage& image) {
  CursorImage out;
  out.x = image.x;
  out.y = image.y;
  out.xhot = image.xhot;
  out.yhot = image.yhot;
  out.width = image.width;
  out.height = image.height;
  const size_t n = static_cast<size_t>(image.width) * image.height;
  out.drawn.resize(n);
  for (size_t i = 0; i < n; ++i) out.drawn[i] = ((image.pixels[i] >> 24) & 0xff) != 0;
  return out;
}

// The image as one connection reads it, or nothing.
std::optional<CursorImage> ReadOn(Display* display) {
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return std::nullopt;
  CursorImage out = Copy(*image);
  XFree(image);
  return out;
}

}  // namespace

bool CursorImage::Covers(int pointer_x, int pointer_y, const Rect& rect) const {
  if (!Large()) return false;
  const long left = static_cast<long>(pointer_x) - xhot, top = static_cast<long>(pointer_y) - yhot;
  // Only the part of the image over rect is looked at.
  const long x0 = std::max<long>(rect.x - left, 0), x1 = std::min<long>(rect.x + rect.width - left, width);
  const long y0 = std::max<long>(rect.y - top, 0), y1 = std::min<long>(rect.y + rect.height - top, height);
  for (long y = y0; y < y1; ++y) {
    for (long x = x0; x < x1; ++x) {
      if (drawn[static_cast<size_t>(y * width + x)]) return true;
    }
  }
  return false;
}

Result<CursorImage> ReadCursor(_XDisplay* display) {
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(display, &event_base, &error_base) == False) {
    return Fail(Error::New("topmost: the display has no XFixes"));
  }
  if (std::optional<CursorImage> image = ReadOn(display)) return *image;
  auto fresh = desktop::ConnectLocal(DisplayString(display));
  if (fresh) {
    if (std::optional<CursorImage> image = ReadOn(fresh->get())) return *image;
  }
  return Fail(Error::New("topmost: the cursor image cannot be read"));
}

Result<bool> CursorCovers(_XDisplay* display, const Rect& rect) {
  Result<CursorImage> image = ReadCursor(display);
  if (!image) return Fail(image.error());
  return image->Covers(image->x, image->y, rect);
}

}  // namespace kiv::platform::topmost
