// The check every URL a page asks the program to open in the user's browser passes first.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::shell::application {

// The URL in standard form, or the first refusal: NUL bytes, control characters, an unparsable
// URL, a missing or refused scheme (javascript, data, file, ftp), an http(s) URL without a host,
// shell metacharacters, or invisible and separator characters of Unicode.
Result<std::string> ValidateAndSanitizeURL(std::string_view text);

}  // namespace kiv::shell::application
