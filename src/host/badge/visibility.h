// The retry rule of the badge's visibility check: a check that could not read some state (a
// badge failure whose actual word is "unavailable") is run again after 10, 20 and 40 ms, at
// most four runs in all; any other result is the answer at once.
#pragma once

#include <functional>
#include <optional>

#include "base/clock/clock.h"
#include "base/error/error.h"

namespace kiv::host::badge {

// Runs `once` (one pass of the check) under that rule, pausing on the clock; the last result.
std::optional<Error> CheckFailure(Clock& clock, const std::function<std::optional<Error>()>& once);

}  // namespace kiv::host::badge
