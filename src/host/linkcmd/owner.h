// `owner status|off|rotate|require --config <file>`: a thin client of the owner socket the host's
// OFF runtime serves. It sends one owner action, shows (and opens) an authorization URL that lies
// under a configured re-authentication base, and prints one word: the outcome.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace kiv::host::linkcmd {

// Opens an authorization URL in the browser; its result is ignored by the command.
using URLOpener = std::function<Status(const std::string& url)>;

// Runs the action and prints, one line each, the allowed authorization URL (when one came) and
// then one of "bad-request", "verification-failed", "disconnected", "offline", the result's
// reason, the new password ("off", "rotate"), the policy state ("status"), or nothing. Gives 0
// when the outcome is "done", else 2.
int cmdOwner(const Context& ctx, const std::vector<std::string>& args, FILE* out, const URLOpener& opener);

// Whether the URL is https with a host and no user information, fragment or opaque part, and
// one of the bases (each a valid re-authentication base) has its scheme, host and port, and
// escaped path exactly. No bases: false.
bool ownerAuthorizationAllowed(std::string_view url, const std::vector<std::string>& bases);

// Opens the URL with the desktop's opener (/usr/bin/xdg-open, the URL its one argument) and
// waits for it to end; its failure to start or a non-zero end is the error.
Status openOwnerAuthorization(const std::string& url);

}  // namespace kiv::host::linkcmd
