#include "clients/desktop/asset_routing.h"

#include <utility>

#include <boost/url/parse.hpp>

namespace kiv::clients::desktop {

shell::application::AssetMiddleware DesktopAssetMiddleware(shell::application::AssetMiddleware shell_handler,
                                                           shell::application::AssetMiddleware page_handler) {
  return [shell = std::move(shell_handler), page = std::move(page_handler)](shell::webview::Request& request) {
    Result<std::string> method = request.Method();
    Result<std::string> url = request.URL();
    bool to_shell = false;
    if (method && url && (*method == "GET" || *method == "HEAD")) {
      auto parsed = boost::urls::parse_uri_reference(*url);
      to_shell = parsed && parsed->encoded_path() == kShellRuntimeScript;
    }
    if (to_shell) {
      if (shell) shell(request);
    } else if (page) {
      page(request);
    }
  };
}

}  // namespace kiv::clients::desktop
