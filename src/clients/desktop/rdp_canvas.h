// Whether the desktop client that asked for RDP has the canvas host RDP needs.
#pragma once

#include <string_view>

#include "base/error/error.h"
#include "clients/desktopstate/runtime.h"

namespace kiv::clients::desktop {

// "RDP canvas composition unavailable"
const Error& ErrRDPCanvasCompositionUnavailable();
inline constexpr std::string_view kRDPNativeCanvasUnavailable = "RDP unavailable: native canvas could not initialize";

// RDP wanted and no canvas host installed: "RDP canvas composition unavailable".
Status requireDesktopRDPCanvas(bool rdp_wanted, desktopstate::Runtime& runtime);
// requireDesktopRDPCanvas, and on its refusal RDP is disabled with "RDP unavailable: native
// canvas could not initialize".
void retireMissingDesktopRDPCanvas(bool rdp_wanted, desktopstate::Runtime& runtime);

}  // namespace kiv::clients::desktop
