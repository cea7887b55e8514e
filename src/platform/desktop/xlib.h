// Xlib for the project's code: Xlib's headers define Status (and a few other words) as macros,
// which would rename the project's own Status wherever they are included. Include Xlib and its
// extensions through this header, after the project's headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#undef Status
#undef Bool
#undef None
#undef Always

namespace kiv::platform::desktop {
using XStatus = int;
inline constexpr unsigned long kXNone = 0L;
}  // namespace kiv::platform::desktop
