#include "clients/desktop/rdp_canvas.h"

#include <string>

namespace kiv::clients::desktop {

KIV_DEFINE_SENTINEL(ErrRDPCanvasCompositionUnavailable, "RDP canvas composition unavailable")

Status requireDesktopRDPCanvas(bool rdp_wanted, desktopstate::Runtime& runtime) {
  if (rdp_wanted && !runtime.RDPState().canvas) return Fail(ErrRDPCanvasCompositionUnavailable());
  return Ok();
}

void retireMissingDesktopRDPCanvas(bool rdp_wanted, desktopstate::Runtime& runtime) {
  Status required = requireDesktopRDPCanvas(rdp_wanted, runtime);
  if (!required && Is(required.error(), ErrRDPCanvasCompositionUnavailable())) {
    runtime.DisableRDP(std::string(kRDPNativeCanvasUnavailable));
  }
}

}  // namespace kiv::clients::desktop
