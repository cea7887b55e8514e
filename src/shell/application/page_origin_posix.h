// Which page documents speak for the program: the web origin of a document, read by the web
// view's own URL parser, against the origin of the URL the window was given.
#pragma once

#include <optional>
#include <string>

namespace kiv::shell::application {

// A web origin as the web view reads it: the scheme and host in its normal form (lower case,
// an international name in its ASCII form, an address in its standard spelling) and the port,
// 0 for the scheme's default.
struct WebOrigin {
  std::string scheme;
  std::string host;
  unsigned port = 0;
  bool operator==(const WebOrigin&) const = default;
};

// The origin of an http or https URL; none for any other URL or one the web view cannot read.
std::optional<WebOrigin> WebOriginOf(const std::string& url);

// The URL a window navigated to, as the web view reads it: its web origin (none for a URL that
// is not http or https) and whether it is a data document. Empty: HTML of the window's own.
struct NavigatedURL {
  std::optional<WebOrigin> origin;
  bool data = false;
};
NavigatedURL ReadNavigatedURL(const std::string& url);

// Whether a page message's document is a web page the program did not open itself: an http or
// https document away from the origin of the URL the window navigated to (any, for a window
// given no web URL); a blob document of such a page (judged by the URL it was made under); a
// data document the window was not given. The shell's own documents, the window's HTML and its
// other local documents are the program's.
bool ForeignDocument(const std::string& document_url, const NavigatedURL& window);

}  // namespace kiv::shell::application
