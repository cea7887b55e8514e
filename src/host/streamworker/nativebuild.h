// The checks of the shadow-server library's companions that need no library loaded: the FreeRDP
// core's compiled-in build options against the fixed table, and the currentness test applied
// before each step that involves the library.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::host::streamworker {

// The largest build configuration text taken, before its terminating zero.
inline constexpr size_t kMaxNativeBuildConfig = 16'383;

inline constexpr std::string_view kNativeAuthorityFailure = "stream-worker-native-authority";
inline constexpr std::string_view kNativeTraceFailure = "stream-worker-native-trace";
inline constexpr std::string_view kNativeCustodyFailure = "stream-worker-native-custody";

// Fields split at white space, each at its first "=": the 18 options of the table must each occur
// once with exactly their value, every "WITH_DEBUG_" option must be "OFF" (or "0" when its name
// ends "_AVAILABLE") and occur once; other fields are ignored. STREAM_CREDENTIAL_CUSTODY otherwise.
Status validStreamNativeBuild(std::string_view text);

struct NativeCurrentness {
  bool current = false;
  std::string failure;         // the check to report once; empty when none
  std::optional<Error> cause;  // the custody test's error
};

// In this order: stopped (not current, nothing to report), the hand-off no longer current
// ("stream-worker-native-authority"), no trace check or a logger no longer off
// ("stream-worker-native-trace"), a failed custody test ("stream-worker-native-custody" with its
// error); else current.
NativeCurrentness nativeCurrentCheck(bool stopped, bool current, const std::function<bool()>& traceSafe,
                                     const std::function<Status()>& custody);

}  // namespace kiv::host::streamworker
