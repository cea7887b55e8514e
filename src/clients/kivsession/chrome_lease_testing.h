// The sample of a ready pane that the chrome lease tests start from.
#pragma once

#include "shell/application/embedded_chrome_lease.h"

namespace kiv::clients::kivsession {

// Visible, ready, owner epoch 7, document epoch 3, 800 x 600 at 96 DPI and scale 1.
inline shell::application::EmbeddedChromeSample ReadyPaneSample() {
  shell::application::EmbeddedChromeSample s;
  s.ControllerVisible = true;
  s.Ready = true;
  s.OwnerEpoch = 7;
  s.DocumentEpoch = 3;
  s.Bounds = {0, 0, 800, 600};
  s.ClientBounds = s.Bounds;
  s.DPI = 96;
  s.RasterizationScale = 1.0;
  s.Zoom = 1.0;
  return s;
}

}  // namespace kiv::clients::kivsession
