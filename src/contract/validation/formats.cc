#include "contract/validation/formats.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/encoding/casefold.h"
#include "contract/validation/uri.h"

namespace kiv::contract::validation {
namespace {

bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool FullDate(std::string_view s) {
  int y = 0, m = 0, d = 0;
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  if (!Digits(s, 0, 4, &y) || !Digits(s, 5, 2, &m) || !Digits(s, 8, 2, &d)) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const int max = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  return d <= max;
}

// full-time = partial-time time-offset (RFC 3339 section 5.6). A leap second (second 60) is
// the last second of a UTC day: the time with its offset taken off must be 23:59.
bool FullTime(std::string_view s) {
  int h = 0, mi = 0, sec = 0;
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  if (!Digits(s, 0, 2, &h) || !Digits(s, 3, 2, &mi) || !Digits(s, 6, 2, &sec)) return false;
  if (h > 23 || mi > 59 || sec > 60) return false;
  size_t pos = 8;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  int offset = 0;  // minutes east of UTC
  if (s[pos] == 'Z' || s[pos] == 'z') {
    if (pos + 1 != s.size()) return false;
  } else {
    if (s[pos] != '+' && s[pos] != '-') return false;
    int oh = 0, om = 0;
    if (s.size() - pos != 6 || s[pos + 3] != ':') return false;
    if (!Digits(s, pos + 1, 2, &oh) || !Digits(s, pos + 4, 2, &om)) return false;
    if (oh > 23 || om > 59) return false;
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 60 + om);
  }
  if (sec == 60) {
    constexpr int kDay = 24 * 60;
    const int utc = ((h * 60 + mi - offset) % kDay + kDay) % kDay;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool Uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!Hex(s[i])) {
      return false;
    }
  }
  return true;
}

bool Hostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    size_t end = s.find('.', start);
    std::string_view label = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// atext of RFC 5322: letters, digits and the listed marks.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Snum 3("." Snum) of RFC 5321, where a number may have leading zeros.
bool SmtpIpv4(std::string_view s) { return IsDottedQuad(s, true); }

// address-literal of RFC 5321: "[" IPv4-address-literal or "IPv6:" IPv6-addr "]". Its "::"
// stands for at least two zero groups. A General-address-literal needs a standardised tag, and
// none is registered besides "IPv6", so none is accepted.
bool AddressLiteral(std::string_view s) {
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return false;
  s = s.substr(1, s.size() - 2);
  constexpr std::string_view kTag = "IPv6:";
  if (s.size() > kTag.size() && encoding::EqualAsciiFold(s.substr(0, kTag.size()), kTag)) {
    return IsIpv6Address(s.substr(kTag.size()), 2, SmtpIpv4);
  }
  return SmtpIpv4(s);
}

// Mailbox of RFC 5321 (the addr-spec of RFC 5322 without comments, folding or obsolete forms):
// Local-part "@" ( Domain / address-literal ). The local part is a dot-string (atoms of atext
// joined by single dots) or a quoted string of printable ASCII and spaces, where "\" quotes the
// next such character; the domain is a host name.
bool Email(std::string_view s) {
  size_t pos = 0;
  if (!s.empty() && s[0] == '"') {
    for (pos = 1;; ++pos) {
      if (pos >= s.size()) return false;
      const unsigned char c = static_cast<unsigned char>(s[pos]);
      if (c == '"') break;
      if (c < 32 || c > 126) return false;
      if (c == '\\') {
        if (++pos >= s.size()) return false;
        const unsigned char q = static_cast<unsigned char>(s[pos]);
        if (q < 32 || q > 126) return false;
      }
    }
    ++pos;
  } else {
    for (;;) {
      const size_t start = pos;
      while (pos < s.size() && IsAtext(s[pos])) ++pos;
      if (pos == start) return false;
      if (pos >= s.size() || s[pos] != '.') break;
      ++pos;
    }
  }
  if (pos >= s.size() || s[pos] != '@') return false;
  const std::string_view domain = s.substr(pos + 1);
  if (!domain.empty() && domain[0] == '[') return AddressLiteral(domain);
  return Hostname(domain);
}

}  // namespace

Format FormatByName(std::string_view name) {
  if (name == "date-time") return Format::kDateTime;
  if (name == "date") return Format::kDate;
  if (name == "time") return Format::kTime;
  if (name == "uuid") return Format::kUuid;
  if (name == "uri") return Format::kUri;
  if (name == "uri-reference") return Format::kUriReference;
  if (name == "ipv4") return Format::kIpv4;
  if (name == "ipv6") return Format::kIpv6;
  if (name == "hostname") return Format::kHostname;
  if (name == "email") return Format::kEmail;
  return Format::kNone;
}

bool CheckFormat(Format format, std::string_view s) {
  switch (format) {
    case Format::kNone: return true;
    case Format::kDateTime: {
      if (s.size() < 20 || (s[10] != 'T' && s[10] != 't')) return false;
      return FullDate(s.substr(0, 10)) && FullTime(s.substr(11));
    }
    case Format::kDate: return FullDate(s);
    case Format::kTime: return FullTime(s);
    case Format::kUuid: return Uuid(s);
    case Format::kUri: {
      std::optional<UriRef> u = ParseUriRef(s);
      return u && u->scheme;
    }
    case Format::kUriReference: return ParseUriRef(s).has_value();
    case Format::kIpv4: return IsIpv4Address(s);
    case Format::kIpv6: return IsIpv6Address(s);
    case Format::kHostname: return Hostname(s);
    case Format::kEmail: return Email(s);
  }
  return false;
}

}  // namespace kiv::contract::validation
