// The wait a service asks for in "Retry-After": a count of seconds or an HTTP date.
#pragma once

#include <optional>
#include <string_view>

#include "base/clock/clock.h"

namespace kiv::p2p::ruriclient {

// The wait a "Retry-After" value asks for at `now`: a positive decimal count of seconds that fits
// in 32 bits, else the time until an HTTP date (IMF-fixdate, the obsolete RFC 850 form or the
// asctime form, tried in that order) that lies ahead; anything else is no wait.
Duration clientRetryAfterV3(std::string_view value, Time now);

// An HTTP date in one of its three forms, in whole seconds, read by its English day and month
// names whatever the process's locale.
std::optional<Time> ParseHTTPDate(std::string_view value);

}  // namespace kiv::p2p::ruriclient
