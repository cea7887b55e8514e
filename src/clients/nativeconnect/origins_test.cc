#include "clients/nativeconnect/origins.h"

#include <gtest/gtest.h>

namespace kiv::clients::nativeconnect {
namespace {

TEST(ProductOrigins, Table) {
  const std::string windows = "http://" + std::string(kVirtualOriginHost) + "/";
  struct Case {
    std::string target, document, socket, carrier;
  } cases[] = {
      {"darwin", "dravo://dravo/", "dravo://dravo", "webkit-message-handler"},
      {"windows", windows, windows.substr(0, windows.size() - 1), "webview2-top-document"},
      {"linux", "dravo://localhost/", "dravo://localhost", "webkit6-web-process-extension"},
      {"ios", "dravo://localhost/", "dravo://localhost", "webkit-message-handler"},
      {"android", "https://" + std::string(kVirtualOriginHost) + "/", "https://" + std::string(kVirtualOriginHost),
       "android-document-start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto row = ProductOriginForTarget(c.target);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->DocumentURL, c.document);
    EXPECT_EQ(row->WebSocketOrigin, c.socket);
    EXPECT_EQ(row->Carrier, c.carrier);
  }
  EXPECT_EQ(ProductOriginForTarget("Linux").error().Text(), "unsupported product document target");
  EXPECT_EQ(ProductOriginForDocumentURL("dravo://localhost/")->Carrier, "webkit6-web-process-extension");
  EXPECT_EQ(ProductOriginForDocumentURL(windows)->Carrier, "webview2-top-document");
  EXPECT_EQ(ProductOriginForDocumentURL("dravo://localhost/index.html").error().Text(), "invalid product document URL");
  EXPECT_FALSE(ProductOriginForDocumentURL("dravo://localhost"));
}

TEST(ProductOrigins, MatchesDocumentURL) {
  const ProductOrigin linux = *ProductOriginForTarget("linux");
  const ProductOrigin windows = *ProductOriginForTarget("windows");
  const std::string host(kVirtualOriginHost);
  struct Case {
    const ProductOrigin* row;
    std::string candidate;
    bool want;
  } cases[] = {
      {&linux, "dravo://localhost/", true},
      {&linux, "dravo://localhost/#/sessions?x=1", true},
      {&linux, "dravo://localhost/#", true},
      {&linux, "dravo://localhost/?", false},
      {&linux, "dravo://localhost/?a=b", false},
      {&linux, "dravo://localhost/index.html", false},
      {&linux, "dravo://localhost", false},
      {&linux, "dravo://user@localhost/", false},
      {&linux, "dravo://localhost:8/", false},
      {&linux, "dravo://localhost/%2F", false},
      {&linux, "dravo://evil.example/", false},
      {&linux, "http://localhost/", false},
      {&linux, "dravo://localhost/ ", false},
      {&linux, "//localhost/", false},
      {&windows, "http://" + host + "/", true},
      {&windows, "http://" + host + ":8080/", false},
      {&windows, "https://" + host + "/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.row->MatchesDocumentURL(c.candidate), c.want) << c.candidate;
  }
  EXPECT_FALSE(ProductOrigin{}.MatchesDocumentURL("dravo://localhost/"));
}

}  // namespace
}  // namespace kiv::clients::nativeconnect
