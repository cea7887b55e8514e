// Client-connect v3: the sixteen variants, the 23-entry catalogue and which variant carries which
// entry, the variant digest, the direct methods a variant offers beside its commands, and the
// automation-readiness record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "clients/contract/desktopconnectv2/method.h"

namespace kiv::clients::contract::clientconnectv3 {

using desktopconnectv2::Method;

const Error& ErrUnknownVariant();  // "unknown client-connect v3 variant"

inline constexpr std::uint32_t kIDPrefix = 0xC3030000;
inline constexpr std::string_view kOperationPrefix = "ipc.client-connect-v3.";

// One direct method: the same four fields as a catalogue entry.
using DirectBinding = Method;

// The base variant of an AI form; any other text unchanged.
std::string BaseVariant(std::string_view variant);
bool IsAI(std::string_view variant);

// The entries of BaseVariant(variant) in ascending id order.
Result<std::vector<Method>> Methods(std::string_view variant);
std::optional<Method> MethodForCommand(std::string_view variant, std::string_view command);
// Methods(variant) followed, when workspace is true, by the generated workspace profile's
// entries (of which there are none).
Result<std::vector<Method>> MethodsForQualification(std::string_view variant, bool workspace);
// As MethodsForQualification, an unknown variant giving an empty list.
std::vector<Method> MethodsForWorkspace(std::string_view variant, bool workspace);
std::optional<Method> WorkspaceMethodForCommand(std::string_view variant, std::string_view command);

// The sorted digest with version 3 over MethodsForWorkspace(variant, false), suffixed by the
// variant text.
std::string Digest(std::string_view variant);
// The sorted digest with version 3 and no suffix.
std::string CommandDigest(const std::vector<Method>& methods);

// The direct methods offered to the variant, in table order.
Result<std::vector<DirectBinding>> DirectBindings(std::string_view variant);

struct AutomationReadiness {
  std::string SessionID;
  std::uint64_t Generation = 0;
  std::string Protocol;  // "rdp" or "vnc"
  bool Ready = false;
  std::string Reason;  // empty when ready

  // Protocol rdp or vnc, a generation from 1 to 2^53 - 1, and a reason exactly when not ready.
  bool Valid() const;
};

}  // namespace kiv::clients::contract::clientconnectv3
