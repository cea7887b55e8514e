#include "clients/desktop/asset_routing.h"

#include <string>

#include <gtest/gtest.h>

#include "shell/application/page_request_testing.h"

namespace kiv::clients::desktop {
namespace {

TEST(DesktopAssetMiddlewareTest, OnlyReadsOfTheShellRuntimeScriptGoToTheShell) {
  struct Row {
    const char* method;
    const char* url;
    bool shell;
  } rows[] = {
      {"GET", "dravo://localhost/dravo/runtime.js", true},
      {"HEAD", "dravo://localhost/dravo/runtime.js", true},
      {"POST", "dravo://localhost/dravo/runtime.js", false},
      {"GET", "dravo://localhost/dravo/runtime.js?v=1", true},
      {"GET", "dravo://localhost/dravo/runtime.jsx", false},
      {"GET", "dravo://localhost/dravo/runtime", false},
      {"GET", "dravo://localhost/index.html", false},
      {"get", "dravo://localhost/dravo/runtime.js", false},
      {"GET", "dravo://localhost/dravo/runtime%2Ejs", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.url);
    std::string served;
    auto handler = DesktopAssetMiddleware([&](shell::webview::Request&) { served = "shell"; },
                                          [&](shell::webview::Request&) { served = "page"; });
    shell::application::PageRequest request(row.url, {}, "");
    request.method = row.method;
    handler(request);
    EXPECT_EQ(served, row.shell ? "shell" : "page");
  }
}

}  // namespace
}  // namespace kiv::clients::desktop
