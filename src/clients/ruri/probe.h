// The link custody's update self-test: on the update fixture vault, the two fixture pins the
// previous level wrote are still found, still valid, at that level's revision and principal, and
// are written back at the next revision.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::ruri {

inline constexpr std::string_view kUpdateFixturePrincipal =
    "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";

Status ProbeUpdateCompatibility(std::string_view folder, std::uint64_t level);

}  // namespace kiv::clients::ruri
