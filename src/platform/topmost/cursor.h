// Whether the pointer's image hides part of a rectangle of the screen. Screen reads
// (XGetImage) leave the cursor out, so a proof that the screen shows an image must ask about
// the cursor apart: a pointer made large enough hides what the pixels read says is there.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/error/error.h"
#include "platform/topmost/topmost.h"

struct _XDisplay;

namespace kiv::platform::topmost {

// The largest pointer image that is never a cover, in either direction.
inline constexpr int kStandardCursor = 64;

// The current cursor image (XFixes): where the pointer was when it was read, the hot spot, and
// which of its pixels are drawn (alpha not 0), row by row.
struct CursorImage {
  int x = 0, y = 0;
  int xhot = 0, yhot = 0;
  int width = 0, height = 0;
  std::vector<bool> drawn;

  // Wider or taller than kStandardCursor: the only images that can be a cover.
  bool Large() const { return width > kStandardCursor || height > kStandardCursor; }
  // True when the image is Large and one of its drawn pixels, placed with its hot spot at
  // pointer_x, pointer_y, lies in rect.
  bool Covers(int pointer_x, int pointer_y, const Rect& rect) const;
};

// Reads the current cursor image. A connection opened before a client that set a cursor (the
// root's, as xsetroot does) went away is answered no image by the server, while a connection
// opened since is answered: the image is then read through a connection of its own to the same
// display. An error when the display has no XFixes or no connection reads the image.
Result<CursorImage> ReadCursor(_XDisplay* display);

// True when the current cursor image, at the pointer, Covers rect. An error when ReadCursor
// fails.
Result<bool> CursorCovers(_XDisplay* display, const Rect& rect);

}  // namespace kiv::platform::topmost
