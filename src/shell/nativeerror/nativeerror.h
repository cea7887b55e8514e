// Errors of the system web view runtime and of Windows calls, tagged with their kind.
//
// A platform error holds one 32-bit code: the result code (HRESULT) of a failed call or a
// thread's last-error code, carried as a platform::WinErrorCode payload; two platform errors
// are equal when their codes are. A native `Error` says which of the two a code is ("win32" or
// "hresult"): its text is "native <kind> error" and its cause is the platform error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::shell::nativeerror {

inline constexpr std::string_view kWin32 = "win32";
inline constexpr std::string_view kHresult = "hresult";

// The marker payload of a native error.
struct NativeKind {
  std::string kind;
};

// A platform error for a result or last-error code: "winapi error #<code in decimal>" (this
// build has no system message table), with WinErrorCode{code} as payload.
Error PlatformError(uint32_t code);
// The code of the first platform error in err's chain, if any.
std::optional<uint32_t> CodeOf(const Error& err);
// True when both errors carry the same platform code.
bool SameCode(const Error& a, const Error& b);

// A native error of `kind` over `cause`: "native <kind> error", unwrapping to the cause.
Error New(std::string_view kind, const Error& cause);
// The native error in err's chain, if any.
std::optional<Error> Find(const Error& err);

// err unchanged when it is null, already holds a native error, or holds no platform code;
// otherwise a native error of `kind` over it.
std::optional<Error> Wrap(std::string_view kind, const std::optional<Error>& err);

struct FactCodes {
  std::string kind = "none";
  bool present = false;
  uint32_t code = 0;
};
// The kind and code of the native error in err's chain whose cause holds a platform code;
// otherwise ("none", false, 0).
FactCodes Facts(const std::optional<Error>& err);

}  // namespace kiv::shell::nativeerror
