// The picture of one window of an X display, as the X server holds it.
#pragma once

#include <string>

#include "host/shadow/client_testing.h"

namespace kiv::cmd::testing {

// The window's picture read with XGetImage (0xRRGGBB per pixel); its error says why there is
// none (no window id, no display, a window not viewable).
host::shadow::testing::WindowImage CaptureWindow(const std::string& display, const std::string& window);

// The screen's pixels where the window is, read from the root window with XGetImage: what the
// display shows there (what a screen sharing server reads), whichever window drew it.
host::shadow::testing::WindowImage CaptureScreenUnder(const std::string& display, const std::string& window);

// The screen's pixels where the window is, cut from `xwd -root` of the display: the screenshot a
// user takes of it.
host::shadow::testing::WindowImage ScreenshotUnder(const std::string& display, const std::string& window);

// Empty when the picture is drawn as a box of text is (platform::desktop::testing::UndrawnText),
// else what it looks like, or why there is none.
std::string Undrawn(const host::shadow::testing::WindowImage& image);

}  // namespace kiv::cmd::testing
