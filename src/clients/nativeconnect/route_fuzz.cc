// Hostile page messages through the route scan and, when it passes, the command check, with and
// without the AI bounds: no input may crash or hang either, and a route that passes keeps its
// bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/nativeconnect/route.h"

namespace nc = kiv::clients::nativeconnect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool ai = (data[0] & 1) != 0;
  const auto version = static_cast<std::uint16_t>(1 + (data[0] >> 1) % 3);
  const std::string_view message(reinterpret_cast<const char*>(data + 1), size - 1);
  auto route = nc::scanRoute(message, [](std::uint32_t id) { return id % 2 == 0; }, ai);
  if (!route) return 0;
  if (route->CallID.empty() || route->CallID.size() > 128 || route->WireBase64.size() > nc::kAIWireLimit) std::abort();
  auto done = nc::validateRouteCommand(
      version, [](std::uint32_t, std::string_view command) { return !command.empty(); }, ai, *route);
  if (done && (done->Command.empty() || done->RequestNonce.size() > 255)) std::abort();
  return 0;
}
