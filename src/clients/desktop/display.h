// Display texts of the desktop projection: names, user names and hosts bounded in runes, with
// the characters a page must not be handed replaced (displaytext::boundedDisplay).
#pragma once

#include <cstddef>
#include <string_view>

#include "clients/displaytext/display.h"

namespace kiv::clients::desktop {

inline constexpr std::size_t kNameBound = 256;
inline constexpr std::size_t kHostBound = 253;
inline constexpr std::string_view kUnnamedProfile = "Unnamed profile";
inline constexpr std::string_view kUnnamedCredential = "Unnamed credential";
inline constexpr std::string_view kInvalidTarget = "invalid target";

using displaytext::boundedDisplay;

}  // namespace kiv::clients::desktop
