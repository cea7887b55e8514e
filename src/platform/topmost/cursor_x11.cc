#include "platform/topmost/cursor.h"

#include "platform/desktop/xlib.h"

namespace kiv::platform::topmost {

Result<bool> CursorCovers(_XDisplay* display, const Rect& rect) {
  int event_base = 0, error_base = 0;
  if (XFixesQueryExtension(display, &event_base, &error_base) == False) {
    return Fail(Error::New("topmost: the display has no XFixes"));
  }
  XFixesCursorImage* image = XFixesGetCursorImage(display);
  if (image == nullptr) return Fail(Error::New("topmost: the cursor image cannot be read"));
  bool covers = false;
  if (image->width > kStandardCursor || image->height > kStandardCursor) {
    const int left = image->x - image->xhot, top = image->y - image->yhot;
    for (int y = 0; y < image->height && !covers; ++y) {
      for (int x = 0; x < image->width; ++x) {
        const unsigned long argb = image->pixels[static_cast<size_t>(y) * image->width + static_cast<size_t>(x)];
        if (((argb >> 24) & 0xff) != 0 && rect.Contains(left + x, top + y)) {
          covers = true;
          break;
        }
      }
    }
  }
  XFree(image);
  return covers;
}

}  // namespace kiv::platform::topmost
