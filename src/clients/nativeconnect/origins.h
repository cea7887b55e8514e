// Product origins: the fixed address each platform serves the product document from, the
// channel the document and the program talk over, and the test that a URL addresses that
// document.
#pragma once

#include <string>
#include <string_view>

#include "base/error/error.h"

namespace kiv::clients::nativeconnect {

const Error& ErrUnsupportedProductDocumentTarget();  // "unsupported product document target"
const Error& ErrInvalidProductDocumentURL();         // "invalid product document URL"

using NativeCarrier = std::string;

// The host name on which the window shell serves the product document on Windows and Android.
inline constexpr std::string_view kVirtualOriginHost = "dravo.invalid";

struct ProductOrigin {
  std::string DocumentURL;
  std::string WebSocketOrigin;  // the document URL without its final "/"
  NativeCarrier Carrier;

  // Scheme and host (with port) equal to the document URL's, no user information, no query, a
  // path of exactly "/" written plainly; the fragment is not looked at.
  bool MatchesDocumentURL(std::string_view candidate) const;
};

// "darwin", "windows", "linux", "ios" or "android".
Result<ProductOrigin> ProductOriginForTarget(std::string_view target);
// The row whose document URL is exactly `url` ("linux" for "dravo://localhost/", never "ios").
Result<ProductOrigin> ProductOriginForDocumentURL(std::string_view url);

}  // namespace kiv::clients::nativeconnect
