// The development front-end wait: whether a front-end dev server answers at a URL.
#pragma once

#include <string>

#include "base/error/error.h"

namespace kiv::shell::application {

// Tries before the wait gives up, and the pause after each failed try.
inline constexpr int kDevServerTries = 10;
inline constexpr int kDevServerRetryMillis = 500;

// One HTTP GET of an "http://" URL: Ok once the server sends any answer, whatever its status;
// an error when the URL cannot be parsed, the server cannot be reached or closes without a
// byte. Each step is bounded by a few seconds.
Status ProbeDevServer(const std::string& url);

}  // namespace kiv::shell::application
