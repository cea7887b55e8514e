// The origin check of page messages, read by the web view's own URL parser (no display needed).
#include "shell/application/page_origin_posix.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::shell::application {
namespace {

// Spellings of one origin are one origin, as the view reads them; another origin is foreign,
// however close its spelling.
TEST(PageOrigin, ADocumentIsJudgedByTheOriginTheViewReadsForItAndForTheWindowsURL) {
  struct Case {
    const char* document;
    const char* window;
    bool foreign;
  };
  const Case cases[] = {
      {"http://example.com/app/", "http://example.com/", false},
      {"http://example.com/", "HTTP://Example.COM:80/app", false},
      {"https://example.com/x", "https://EXAMPLE.com:443", false},
      {"http://example.com:8080/", "http://example.com:08080/", false},
      {"http://xn--bcher-kva.example/", "http://b\xc3\xbc" "cher.example/", false},
      {"http://xn--bcher-kva.example/", "http://B\xc3\x9c" "CHER.example/", false},
      {"http://example.com/", "http://user:secret@example.com/", false},
      {"http://example.com/", "http://ex%41mple.com/", false},
      {"http://127.0.0.1:8080/", "http://0x7f.1:8080/", false},
      {"http://[::1]/", "http://[0:0:0:0:0:0:0:1]:80/", false},
      {"http://example.com./", "http://EXAMPLE.com.:80/", false},
      // The view reads a backslash in a web URL as a slash: the window's host is good.example.
      {"http://good.example/@evil.example/", "http://good.example\\@evil.example/", false},
      {"http://evil.example/", "http://good.example\\@evil.example/", true},
      {"http://example.com./", "http://example.com/", true},
      {"http://example.com/", "http://example.com./", true},
      {"http://example.com:8080/", "http://example.com/", true},
      {"https://example.com/", "http://example.com/", true},
      {"http://example.com.evil.example/", "http://example.com/", true},
      {"http://example.com@evil.example/", "http://example.com/", true},
      {"http://evil.example/", "http://example.com/", true},
      {"http://xn--bcher-kva.example/", "http://bucher.example/", true},
      {"http://example.com/", "dravo://localhost/index.html", true},
      {"http://example.com/", "", true},
      {"http://example.com:99999/", "http://example.com/", true},
      {"blob:http://example.com/5f0c", "HTTP://EXAMPLE.COM/", false},
      {"blob:http://evil.example/5f0c", "http://example.com/", true},
      {"data:text/html,hi", "http://example.com/", true},
      {"data:text/html,hi", "", true},
      {"data:text/html,hi", "data:text/html,hello", false},
      {"dravo://localhost/index.html", "http://example.com/", false},
      {"about:blank", "http://example.com/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ForeignDocument(c.document, ReadNavigatedURL(c.window)), c.foreign) << c.document << " in a window given " << c.window;
  }
}

TEST(PageOrigin, OnlyAWebURLTheViewCanReadHasAnOrigin) {
  EXPECT_EQ(WebOriginOf("HTTP://Example.COM:80/x"), (WebOrigin{"http", "example.com", 0}));
  EXPECT_EQ(WebOriginOf("https://example.com:8443"), (WebOrigin{"https", "example.com", 8443}));
  for (const char* url : {"", "not a url", "dravo://localhost/", "file:///etc/passwd", "data:text/html,x", "http://a.com:99999/"}) {
    EXPECT_FALSE(WebOriginOf(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace kiv::shell::application
