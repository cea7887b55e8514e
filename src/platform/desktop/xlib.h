// Xlib and the extensions the project uses (shape, MIT-SHM, DAMAGE, XFIXES, RandR, XTEST),
// for the project's code: Xlib's headers define Status (and a few other words) as macros,
// which would rename the project's own Status wherever they are included. Include them
// through this header, after the project's headers.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <sys/shm.h>

#undef Status
#undef Bool
#undef None
#undef Always

namespace kiv::platform::desktop {
using XStatus = int;
inline constexpr unsigned long kXNone = 0L;
}  // namespace kiv::platform::desktop
