// The desktop-connect AI v3 catalogue: the v3 catalogue followed by the six task entries, with
// its sorted digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::desktopconnectaiv3 {

using desktopconnectv2::Method;

inline constexpr std::string_view kOperationPrefix = "ipc.desktop-connect-ai-v3.";

std::vector<Method> TaskMethods();
std::vector<Method> Methods();
std::optional<Method> MethodForCommand(std::string_view command);

// The sorted digest with version 3 and no suffix over Methods().
std::string CatalogDigest();

}  // namespace kiv::clients::contract::desktopconnectaiv3
