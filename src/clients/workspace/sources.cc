// The presentation coverage of a join source capture.
#include "clients/workspace/sources.h"

namespace kiv::clients::workspace {

KIV_DEFINE_SENTINEL(ErrCanvasCurrentnessChanged, "canvas currentness changed during capture")

bool PresentationCoverage(bool canvas_covered, const nativeconnect::PresentationCurrentness& p) {
  const nativeconnect::PresentationVector& v = p.vector;
  bool known = canvas_covered && p.binding && v.BindingID != 0 && !v.Closed && v.WindowSampleKnown && v.ProtectionKnown && v.RestrictiveDutyKnown &&
               v.CallbackCoverageKnown && v.LifecycleGeneration != 0 && v.LifecycleGeneration == v.Lifecycle.LiveGeneration && !v.Lifecycle.Dead &&
               v.Activity.Known && v.Activity.Supported && v.Activity.Active && !v.Activity.Terminal && v.Window.Known && v.Window.Supported &&
               !v.Window.Retired && v.Visible;
  return known && v.Focused;
}

}  // namespace kiv::clients::workspace
