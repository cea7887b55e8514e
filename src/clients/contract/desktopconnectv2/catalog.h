// The desktop-connect v2 catalogues: the base catalogue, the VNC domain catalogue and the RDP and
// VNC domain catalogue, with their digests and the lookup by command. All are immutable; the
// accessors hand out copies.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::desktopconnectv2 {

inline constexpr std::uint32_t kIDPrefix = 0xC3020000;
inline constexpr std::string_view kOperationPrefix = "ipc.desktop-connect-v2.";
inline constexpr std::uint16_t kCatalogVersion = 2;

// The catalogue-order digest with version 2 over any list.
std::string catalogDigest(std::span<const Method> methods);

// The base catalogue (18 entries) and its digest.
std::vector<Method> BaseMethods();
std::string CatalogDigest();

// The VNC domain catalogue (19 entries) and its digest.
std::vector<Method> VNCDomainMethods();
std::string VNCDomainCatalogDigest();

// The RDP and VNC domain catalogue (22 entries) and its digest.
std::vector<Method> RDPVNCDomainMethods();
std::string RDPVNCDomainCatalogDigest();

// The first entry of the RDP and VNC domain catalogue with exactly this command.
std::optional<Method> RDPVNCDomainMethodForCommand(std::string_view command);
std::optional<Method> contractMethodForCommand(std::string_view command);

}  // namespace kiv::clients::contract::desktopconnectv2
