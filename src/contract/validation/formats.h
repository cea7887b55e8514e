// The "format" values the validator asserts.
#pragma once

#include <string_view>

namespace kiv::contract::validation {

enum class Format {
  kNone,
  kDateTime,      // RFC 3339 date-time
  kDate,          // RFC 3339 full-date
  kTime,          // RFC 3339 full-time
  kUuid,          // RFC 4122 text form
  kUri,           // RFC 3986 URI (with a scheme)
  kUriReference,  // RFC 3986 URI-reference
  kIpv4,          // dotted quad without leading zeros (RFC 3986 IPv4address)
  kIpv6,          // RFC 4291 text forms
  kHostname,      // RFC 1123 labels
  kEmail,         // RFC 5321 Mailbox, ASCII
};

// kNone for a format this validator does not implement.
Format FormatByName(std::string_view name);
bool CheckFormat(Format format, std::string_view text);

}  // namespace kiv::contract::validation
