// URI references (RFC 3986) as schema ids and references use them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kiv::contract::validation {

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

// Parses a URI reference by the grammar of RFC 3986 (URI-reference): a scheme, an authority of
// userinfo, host (reg-name, or an IPv6address or IPvFuture in brackets) and a port of digits,
// a path, query and fragment of their characters and well-formed percent escapes. Anything
// else fails.
std::optional<UriRef> ParseUriRef(std::string_view text);

// Four decimal numbers 0 to 255 of one to three digits, separated by ".".
bool IsDottedQuad(std::string_view text, bool leading_zeros);
// IPv4address of RFC 3986: a dotted quad without leading zeros.
bool IsIpv4Address(std::string_view text);

// The text forms of an IPv6 address (RFC 4291 section 2.2, RFC 3986 IPv6address): eight groups
// of one to four hex digits separated by ":", the last two optionally written as a dotted quad
// that dotted_quad accepts; or fewer groups with one "::" standing for at least min_gap zero
// groups.
bool IsIpv6Address(std::string_view text, int min_gap = 1, bool (*dotted_quad)(std::string_view) = IsIpv4Address);

// Resolves ref against an absolute base (RFC 3986 section 5.2, with dot-segment removal).
std::optional<UriRef> ResolveUri(const UriRef& base, const UriRef& ref);

// Percent-decodes; nullopt on a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

}  // namespace kiv::contract::validation
