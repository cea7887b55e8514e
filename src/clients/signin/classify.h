// The classification of sign-in failures: every failure of the sign-in provider leaves it as one
// of the identity runtime's error values, with a category and a code for its diagnostic line. The
// classification is pure: it reads the error (and, for an HTTP call failure, the reply's body).
#pragma once

#include <string>
#include <string_view>

#include "base/diag/sink.h"
#include "base/error/error.h"

namespace kiv::clients::signin {

struct Classification {
  Error value;           // the error value the caller returns
  std::string category;  // "cancelled", "validation", "session", "transient", ...
  std::string code;      // "HTTP_503", "AADSTS70008", "SDK_ERROR", ...
};

// `err` is none for a success that must not have been classified.
Classification classifySignInError(const std::optional<Error>& err);

// The error is, or wraps, an end of input or an unexpected end of input.
bool truncatedSignInResponse(const Error& err);

// The error-body bound of the classification.
inline constexpr std::size_t kErrorBodyLimit = 65'536;

// "KIV_CONNECT_SIGNIN_FAILURE operation=%s stage=%s category=%s code=%s": the one line of a
// failure, holding no token, account or identifier (the line without its newline; the sink ends
// it).
std::string FailureLine(std::string_view operation, std::string_view stage, const Error& err);

}  // namespace kiv::clients::signin
