// The desktop-connect v3 catalogue (34 entries in its own, not id, order), its workspace and
// qualification forms, the lookups by command and the qualification digest.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::desktopconnectv3 {

using desktopconnectv2::Method;

inline constexpr std::uint32_t kIDPrefix = 0xC3030000;
inline constexpr std::string_view kOperationPrefix = "ipc.desktop-connect-v3.";
inline constexpr std::uint16_t kCatalogVersion = 3;

std::vector<Method> Methods();
// The v3 catalogue followed, when `workspace` is true, by the generated workspace profile's
// entries (of which there are none).
std::vector<Method> MethodsForWorkspace(bool workspace);
std::vector<Method> MethodsForQualification();

std::optional<Method> MethodForCommand(std::string_view command);
std::optional<Method> WorkspaceMethodForCommand(std::string_view command);

// The catalogue-order digest with version 3 over MethodsForWorkspace(workspace).
std::string CatalogDigestForQualification(bool workspace);

}  // namespace kiv::clients::contract::desktopconnectv3
