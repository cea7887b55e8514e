// The page asset handlers: the program's embedded web page files served to the window shell's
// web view. The client page handler serves "host.html" with its placeholders filled in and the
// "assets" folder; the host manager page handler serves "host-preview.html" for the page's root
// and passes every other request to a client page handler. Both refuse everything else, and
// every answer is no-store, so the web view never keeps a stale copy.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "contract/contractset/embedded.h"
#include "shell/webview/request.h"

namespace kiv::cmd {

// The start-up connect request of the process: written once by the process entry, before any
// handler exists, and read without a lock afterwards.
struct StartupConnect {
  std::string Target;   // "target"
  std::string Message;  // "message"
  std::string Nonce;    // "nonce": a version-4 UUID
};
void SetStartupConnect(StartupConnect record);
const StartupConnect& StartupConnectRecord();

// A read-only folder of page files, by slash-separated relative path.
class AssetFolder {
 public:
  // The files of an embedded table below `folder` ("frontend/dist"); fails when the table holds
  // no file there.
  static Result<AssetFolder> Embedded(const contract::contractset::EmbeddedFile* files, size_t count,
                                      std::string_view folder);
  // A folder of the given files (tests).
  static AssetFolder Of(std::map<std::string, std::string> files);

  // The file's bytes; none when the folder has no such file.
  std::optional<std::string_view> Read(std::string_view path) const;

 private:
  std::shared_ptr<const std::map<std::string, std::string_view, std::less<>>> files_;
  std::shared_ptr<const std::map<std::string, std::string>> owned_;
};

using AssetHandler = std::function<void(shell::webview::Request& request)>;

// The origins text of the desktop page's connection policy: one or two canonical loopback
// WebSocket origins ("ws://127.0.0.1:<port>") joined by a blank, a repeated second dropped;
// "'none'" otherwise.
std::string TerminalOrigins(const std::vector<std::string>& origins);
// "darwin" is "macos"; windows, linux, macos, ios and android pass; anything else is "linux".
std::string NormalizePlatform(std::string_view platform);
// The start-up connect element for a record, or empty when it has neither target nor message.
std::string StartupConnectElement(const StartupConnect& record);

// The client page handler.
AssetHandler assetHandler(AssetFolder folder, std::string_view platform, const std::vector<std::string>& origins);
// The host manager page handler.
AssetHandler hostPreviewAssetHandler(AssetFolder folder);

// The path of a request URL, without its origin, query and fragment, percent-decoded.
std::string RequestPath(std::string_view url);

// Text made safe inside an HTML element or a quoted attribute (& ' < > " escaped).
std::string HtmlEscape(std::string_view s);

}  // namespace kiv::cmd
