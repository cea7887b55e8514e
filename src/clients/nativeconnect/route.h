// The runtime-call route: the scanner reads the outer text a page posts (call id, method id, the
// single base64 argument) and the route-command validator decodes that argument into the command
// envelope and checks it against the method. Every failure is one fixed text, internal to the
// transport: the page only ever sees "runtime call rejected".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes/bytes.h"
#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::nativeconnect {

using contract::desktopconnectv2::Method;

struct Route {
  std::string CallID;
  std::uint32_t MethodID = 0;
  std::string WireBase64;
  Bytes CommandBytes;
  std::string Command;
  std::string OpID;
  std::string RequestNonce;
  Bytes RuntimeArgs;  // the outer "args" member as written, handed on unchanged
};

// The base64 lengths of 16,384 and 32,768 bytes: the longest wire argument without and with the
// AI flag.
inline constexpr std::size_t kWireLimit = 21848;
inline constexpr std::size_t kAIWireLimit = 43692;

// The ten base runtime methods.
const std::vector<Method>& fixedMethods();
std::optional<Method> methodByID(std::uint32_t id);

using KnownMethod = std::function<bool(std::uint32_t method_id)>;
using MethodCommand = std::function<bool(std::uint32_t method_id, std::string_view command)>;

// The scanner's fields of the route, or the first failing step's text ("outer scan: " and the
// bounded scan's code, "outer shape", "outer route", "outer args shape", "call id", "method id",
// "unbound method", "argument count", "argument type", "encoded argument size").
Result<Route> scanRoute(std::string_view message, const KnownMethod& known, bool ai);
// scanRoute over the fixed methods, without the AI flag.
Result<Route> ScanRoute(std::string_view message);

// The route completed with the decoded envelope, or the first failing step's text ("AI wire
// size", the base64 decoder's error, "AI wire canonical" or a scan code with the AI flag; the
// wire decoder's codes without it; "command shape", "command envelope", "method command
// mismatch", "command request", "command request nonce").
Result<Route> validateRouteCommand(std::uint64_t version, const MethodCommand& method_command, bool ai, Route route);
// Version 1 over the fixed methods, without the AI flag.
Result<Route> ValidateRouteCommand(Route route);

}  // namespace kiv::clients::nativeconnect
