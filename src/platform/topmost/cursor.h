// Whether the pointer's image hides part of a rectangle of the screen. Screen reads
// (XGetImage) leave the cursor out, so a proof that the screen shows an image must ask about
// the cursor apart: a pointer made large enough hides what the pixels read says is there.
#pragma once

#include "base/error/error.h"
#include "platform/topmost/topmost.h"

struct _XDisplay;

namespace kiv::platform::topmost {

// The largest pointer image that is never a cover, in either direction.
inline constexpr int kStandardCursor = 64;

// True when the current cursor image (XFixes) is wider or taller than kStandardCursor and one
// of its drawn pixels (alpha not 0), placed at the pointer less the hot spot, lies in rect. An
// error when the display has no XFixes or the image cannot be read.
Result<bool> CursorCovers(_XDisplay* display, const Rect& rect);

}  // namespace kiv::platform::topmost
