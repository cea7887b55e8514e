// URI references (RFC 3986) as schema ids and references use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::clients::contract::validation {

struct UriRef {
  std::optional<std::string> scheme;     // without ":"
  std::optional<std::string> authority;  // without "//"
  std::string path;
  std::optional<std::string> query;      // without "?"
  std::optional<std::string> fragment;   // without "#", still percent-encoded

  // The reference written back as text.
  std::string Text() const;
  // The reference without its fragment, written back as text.
  std::string WithoutFragment() const;
};

// Parses a URI reference: characters are checked against RFC 3986 (unreserved, reserved, and
// well-formed percent escapes); anything else fails.
std::optional<UriRef> ParseUriRef(std::string_view text);

// Resolves ref against an absolute base (RFC 3986 section 5.2, with dot-segment removal).
std::optional<UriRef> ResolveUri(const UriRef& base, const UriRef& ref);

// Percent-decodes; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace kiv::clients::contract::validation
