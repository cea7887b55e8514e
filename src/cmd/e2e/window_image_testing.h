// The picture of one window of an X display, as the X server holds it.
#pragma once

#include <string>

#include "host/shadow/client_testing.h"

namespace kiv::cmd::testing {

// The window's picture read with XGetImage (0xRRGGBB per pixel); its error says why there is
// none (no window id, no display, a window not viewable).
host::shadow::testing::WindowImage CaptureWindow(const std::string& display, const std::string& window);

}  // namespace kiv::cmd::testing
