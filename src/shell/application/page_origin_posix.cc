#include "shell/application/page_origin_posix.h"

#include <webkit2/webkit2.h>

#include <cctype>
#include <string_view>

namespace kiv::shell::application {

namespace {

// Whether the URL starts with the scheme (lower-case, with its colon), in any case.
bool HasScheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

std::optional<WebOrigin> WebOriginOf(const std::string& url) {
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(url.c_str());
  if (origin == nullptr) return std::nullopt;
  std::optional<WebOrigin> out;
  const char* scheme = webkit_security_origin_get_protocol(origin);
  const char* host = webkit_security_origin_get_host(origin);
  if (scheme != nullptr && host != nullptr && *host != '\0' &&
      (std::string_view(scheme) == "http" || std::string_view(scheme) == "https")) {
    out = WebOrigin{scheme, host, webkit_security_origin_get_port(origin)};
  }
  webkit_security_origin_unref(origin);
  return out;
}

NavigatedURL ReadNavigatedURL(const std::string& url) { return NavigatedURL{WebOriginOf(url), HasScheme(url, "data:")}; }

bool ForeignDocument(const std::string& document_url, const NavigatedURL& window) {
  if (HasScheme(document_url, "blob:")) return ForeignDocument(document_url.substr(5), window);
  if (HasScheme(document_url, "data:")) return !window.data;
  if (!HasScheme(document_url, "http:") && !HasScheme(document_url, "https:")) return false;
  // A web document whose origin the view cannot read is nobody's.
  std::optional<WebOrigin> origin = WebOriginOf(document_url);
  return !origin || !window.origin || *origin != *window.origin;
}

}  // namespace kiv::shell::application
