// The session program's visibility check of its badge window: the window's one pass under the
// badge retry rule, each failed step a badge refusal with the step's words.
#pragma once

#include <functional>
#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "native/badgewindow/badgewindow.h"

namespace kiv::cmd::session {

// On the badge's own thread. A pixel mismatch is retried as "unavailable" after 10, 20 and
// 40 ms and reads ("cloaked", "no", "yes") on the last run. desktop, when given, is the console
// and input desktop check each run makes first; its failure is returned unchanged.
std::optional<Error> CheckBadge(Clock& clock, native::badgewindow::BadgeWindow& badge,
                                const std::function<std::optional<Error>()>& desktop = {});

}  // namespace kiv::cmd::session
