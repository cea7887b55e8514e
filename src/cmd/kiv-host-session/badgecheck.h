// The session program's visibility check of its badge window: the window's one pass under the
// badge retry rule, each failed step a badge refusal with the step's words.
#pragma once

#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "native/badgewindow/badgewindow.h"

namespace kiv::cmd::session {

// On the badge's own thread. A pixel mismatch is retried as "unavailable" after 10, 20 and
// 40 ms and reads ("cloaked", "no", "yes") on the last run.
std::optional<Error> CheckBadge(Clock& clock, native::badgewindow::BadgeWindow& badge);

}  // namespace kiv::cmd::session
