// Which handler serves a page request of the desktop client's asset server.
#pragma once

#include "shell/application/http_transport.h"

namespace kiv::clients::desktop {

inline constexpr std::string_view kShellRuntimeScript = "/dravo/runtime.js";

// A GET or HEAD request for exactly "/dravo/runtime.js" goes to the shell's own handler; every
// other request (any other method or path, or one whose method or URL cannot be read) goes to the
// client page handler.
shell::application::AssetMiddleware DesktopAssetMiddleware(shell::application::AssetMiddleware shell_handler,
                                                           shell::application::AssetMiddleware page_handler);

}  // namespace kiv::clients::desktop
