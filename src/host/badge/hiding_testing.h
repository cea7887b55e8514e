// Shared by the badge program's tests: the failure a renewal reports, in the event's words, after
// another client hid the badge between two renewals in each way of the repaint-timed hider.
#pragma once

#include <string>

#include "platform/desktop/xvfb_testing.h"

namespace kiv::host::badge::testing {

inline std::string HidingWords(platform::desktop::testing::RepaintTimedHider::Mode mode) {
  using Hider = platform::desktop::testing::RepaintTimedHider;
  auto words = [](const char* predicate, const char* expected, const char* actual) {
    return std::string("badge_predicate=") + predicate + " badge_expected=" + expected + " badge_actual=" + actual;
  };
  switch (mode) {
    case Hider::kMove:
      return words("work-bounds", "inside", "outside");
    case Hider::kUnmap:
    case Hider::kClip:  // its inside not drawn: as unmapped
      return words("visible", "yes", "no");
    case Hider::kChild:  // a window over its inside
      return words("topmost", "yes", "no");
    case Hider::kSaver:  // the console blanked
      return words("input-desktop", "default", "other");
    case Hider::kPointer:
    case Hider::kRedirect:
    case Hider::kDraw:  // the screen found not showing it
      return words("cloaked", "no", "yes");
  }
  return "?";
}

// Whether a log reports the hiding: in the mode's own words, or as the screen found not showing
// the badge, as the samples between renewals may see any hiding before its event is read.
inline bool ReportsHiding(const std::string& log, platform::desktop::testing::RepaintTimedHider::Mode mode) {
  using Hider = platform::desktop::testing::RepaintTimedHider;
  return log.find(HidingWords(mode)) != std::string::npos || log.find(HidingWords(Hider::kDraw)) != std::string::npos;
}

}  // namespace kiv::host::badge::testing
