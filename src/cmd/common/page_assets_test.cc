#include "cmd/common/page_assets.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "contract/contractset/embedded.h"
#include "shell/application/page_request_testing.h"

namespace kiv::cmd {
namespace {

using shell::application::PageRequest;
using ::testing::HasSubstr;

std::string Header(const PageRequest& r, const std::string& name) {
  auto it = r.reply.headers.find(name);
  return it == r.reply.headers.end() || it->second.empty() ? "<none>" : it->second.front();
}

struct Served {
  int code;
  std::string body;
  std::string type;
};

Served Serve(const AssetHandler& handler, std::string method, std::string path, shell::webview::HeaderMap headers = {}) {
  PageRequest r("dravo://localhost" + path, std::move(headers), "");
  r.method = std::move(method);
  handler(r);
  return {r.reply.code, r.reply.body, r.reply.ContentType()};
}

const char kHostPage[] =
    "<!doctype html><html><head><meta name=\"p\" content=\"__KIV_PLATFORM__\">"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"connect-src __KIV_TERMINAL_ORIGIN__ __KIV_TERMINAL_ORIGIN__\">"
    "</head><body></body></html>";
const char kPreviewPage[] = "<!doctype html><title>__KIV_PLATFORM__</title></head>preview";

AssetFolder Folder() {
  return AssetFolder::Of({{"host.html", kHostPage},
                          {"host-preview.html", kPreviewPage},
                          {"assets/app.js", "export const x = 1;\n"},
                          {"assets/style.css", "body{}"},
                          {"assets/blob", std::string("\x89PNG\r\n\x1a\n....", 12)},
                          {"secret.txt", "not served"}});
}

TEST(TerminalOriginsText, KeepsOnlyCanonicalLoopbackWebSocketOrigins) {
  const std::string one = "ws://127.0.0.1:4567";
  struct Case {
    std::vector<std::string> in;
    std::string out;
  } cases[] = {
      {{one}, one},
      {{one, one}, one},
      {{one, "ws://127.0.0.1:65535"}, one + " ws://127.0.0.1:65535"},
      {{"ws://127.0.0.1:4567/"}, "'none'"},
      {{"ws://localhost:4567"}, "'none'"},
      {{"ws://127.0.0.1:04567"}, "'none'"},
      {{"wss://127.0.0.1:4567"}, "'none'"},
      {{"ws://127.0.0.1:0"}, "'none'"},
      {{"ws://127.0.0.1:65536"}, "'none'"},
      {{"ws://127.0.0.1:"}, "'none'"},
      {{"ws://127.0.0.1:+45"}, "'none'"},
      {{"ws://127.0.0.1:4567?"}, "'none'"},
      {{"ws://u@127.0.0.1:4567"}, "'none'"},
      {{"WS://127.0.0.1:4567"}, "'none'"},
      {{one, "ws://127.0.0.1:1"}, one + " ws://127.0.0.1:1"},
      {{one, one, one}, "'none'"},
      {{}, "'none'"},
      {{one, "ws://127.0.0.1:4567#x"}, "'none'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalOrigins(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(TerminalOriginsText, PlatformNames) {
  EXPECT_EQ(NormalizePlatform("darwin"), "macos");
  for (const char* p : {"windows", "linux", "macos", "ios", "android"}) EXPECT_EQ(NormalizePlatform(p), p);
  EXPECT_EQ(NormalizePlatform("freebsd"), "linux");
  EXPECT_EQ(NormalizePlatform("Windows"), "linux");
}

TEST(ClientPageHandler, ServesTheFilledPageAndTheAssetsOnly) {
  SetStartupConnect({});
  AssetHandler h = assetHandler(Folder(), "darwin", {"ws://127.0.0.1:4567"});
  Served page = Serve(h, "GET", "/");
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.type, "text/html; charset=utf-8");
  EXPECT_THAT(page.body, HasSubstr("content=\"macos\""));
  EXPECT_THAT(page.body, HasSubstr("connect-src ws://127.0.0.1:4567 ws://127.0.0.1:4567\""));
  EXPECT_THAT(page.body, ::testing::Not(HasSubstr("kiv-startup-connect")));
  EXPECT_EQ(Serve(h, "GET", "/host.html").body, page.body);

  PageRequest js("dravo://localhost/assets/app.js?v=1", {}, "");
  js.method = "GET";
  h(js);
  EXPECT_EQ(js.reply.code, 200);
  EXPECT_EQ(js.reply.body, "export const x = 1;\n");
  EXPECT_EQ(js.reply.ContentType(), "text/javascript; charset=utf-8");
  EXPECT_EQ(Header(js, "Cache-Control"), "no-store");
  EXPECT_EQ(Header(js, "X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(Header(js, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(Header(js, "Last-Modified"), "<none>");
  EXPECT_EQ(Serve(h, "GET", "/assets/blob").type, "image/png");  // told by the content

  struct Refused {
    std::string method, path;
    int code;
  } refused[] = {
      {"POST", "/", 405},
      {"PUT", "/assets/app.js", 405},
      {"GET", "/secret.txt", 404},
      {"GET", "/host-preview.html", 404},
      {"GET", "/assets/../secret.txt", 404},
      {"GET", "/assets/%2e%2e/secret.txt", 404},
      {"GET", "/assets//app.js", 404},
      {"GET", "/assets/./app.js", 404},
      {"GET", "/assets/", 404},
      {"GET", "/assets/missing.js", 404},
  };
  for (const auto& r : refused) {
    Served s = Serve(h, r.method, r.path);
    EXPECT_EQ(s.code, r.code) << r.method << " " << r.path;
    EXPECT_EQ(s.body, r.code == 404 ? "404 page not found\n" : "") << r.path;
  }
}

TEST(ClientPageHandler, HonoursByteRangesAndHead) {
  AssetHandler h = assetHandler(Folder(), "linux", {});
  PageRequest range("dravo://localhost/assets/app.js", {{"Range", {"bytes=7-11"}}}, "");
  range.method = "GET";
  h(range);
  EXPECT_EQ(range.reply.code, 206);
  EXPECT_EQ(range.reply.body, "const");
  EXPECT_EQ(Header(range, "Content-Range"), "bytes 7-11/20");
  PageRequest suffix("dravo://localhost/assets/app.js", {{"Range", {"bytes=-3"}}}, "");
  suffix.method = "GET";
  h(suffix);
  EXPECT_EQ(suffix.reply.body, "1;\n");
  PageRequest beyond("dravo://localhost/assets/app.js", {{"Range", {"bytes=50-"}}}, "");
  beyond.method = "GET";
  h(beyond);
  EXPECT_EQ(beyond.reply.code, 416);
  EXPECT_EQ(Header(beyond, "Content-Range"), "bytes */20");
  PageRequest head("dravo://localhost/assets/app.js", {}, "");
  head.method = "HEAD";
  h(head);
  EXPECT_EQ(head.reply.code, 200);
  EXPECT_EQ(head.reply.body, "");
  EXPECT_EQ(Header(head, "Content-Length"), "20");
  EXPECT_EQ(head.reply.ContentType(), "text/javascript; charset=utf-8");
}

TEST(ClientPageHandler, InsertsTheStartUpConnectElementBeforeTheHead) {
  SetStartupConnect({"", "Use --connect followed by a saved Stream computer ID or name.", "0f8fad5b-d9cb-469f-a165-70867728950e"});
  AssetHandler h = assetHandler(Folder(), "windows", {});
  Served page = Serve(h, "GET", "/");
  EXPECT_THAT(page.body,
              HasSubstr("<meta name=\"kiv-startup-connect\" content=\"{&#34;target&#34;:&#34;&#34;,&#34;message&#34;:"
                        "&#34;Use --connect followed by a saved Stream computer ID or name.&#34;,&#34;nonce&#34;:"
                        "&#34;0f8fad5b-d9cb-469f-a165-70867728950e&#34;}\"></head>"));
  EXPECT_THAT(page.body, HasSubstr("connect-src 'none' 'none'"));
  SetStartupConnect({"a<b>&'\"\xe2\x80\xa8", "", "n"});
  EXPECT_EQ(StartupConnectElement(StartupConnectRecord()),
            "<meta name=\"kiv-startup-connect\" content=\"{&#34;target&#34;:&#34;a\\u003cb\\u003e\\u0026&#39;\\&#34;"
            "\\u2028&#34;,&#34;message&#34;:&#34;&#34;,&#34;nonce&#34;:&#34;n&#34;}\">");
  // A page without a head gets no element.
  AssetHandler bare = assetHandler(AssetFolder::Of({{"host.html", "<p>no head"}}), "windows", {});
  EXPECT_EQ(Serve(bare, "GET", "/").body, "<p>no head");
  SetStartupConnect({});
}

TEST(HostManagerPageHandler, ServesItsPageUnchangedForTheRootWhateverTheMethod) {
  SetStartupConnect({"pc-1", "", "n"});
  AssetHandler h = hostPreviewAssetHandler(Folder());
  for (auto [method, path] : {std::pair{"GET", "/"}, {"POST", "/host.html"}, {"DELETE", "/"}}) {
    PageRequest r(std::string("dravo://localhost") + path, {}, "");
    r.method = method;
    h(r);
    EXPECT_EQ(r.reply.code, 200) << method << path;
    EXPECT_EQ(r.reply.body, kPreviewPage);  // no placeholder filled, no element
    EXPECT_EQ(r.reply.ContentType(), "text/html; charset=utf-8");
    EXPECT_EQ(Header(r, "Cache-Control"), "no-store");
    EXPECT_EQ(Header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Header(r, "Referrer-Policy"), "<none>");
  }
  EXPECT_EQ(Serve(h, "GET", "/assets/style.css").type, "text/css; charset=utf-8");
  EXPECT_EQ(Serve(h, "POST", "/assets/style.css").code, 405);
  EXPECT_EQ(Serve(h, "GET", "/secret.txt").code, 404);
  Served missing = Serve(hostPreviewAssetHandler(AssetFolder::Of({{"host.html", "x"}})), "GET", "/");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  SetStartupConnect({});
}

TEST(EmbeddedAssets, TheFolderIsTheTablesFilesBelowIt) {
  static const contract::contractset::EmbeddedFile kFiles[] = {
      {"frontend/dist/host-preview.html", "page", 4},
      {"frontend/dist/assets/a.js", "js", 2},
      {"frontend/distant/x", "x", 1},
  };
  auto folder = AssetFolder::Embedded(kFiles, 3, "frontend/dist");
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->Read("host-preview.html"), "page");
  EXPECT_EQ(folder->Read("assets/a.js"), "js");
  EXPECT_FALSE(folder->Read("x"));
  EXPECT_FALSE(AssetFolder::Embedded(kFiles, 3, "frontend/none"));
}

}  // namespace
}  // namespace kiv::cmd
