#include "contract/validation/uri.h"

#include <vector>

namespace kiv::contract::validation {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Whether every character is one that allowed accepts or a well-formed percent escape.
template <typename Allowed>
bool Escaped(std::string_view s, Allowed allowed) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
      i += 2;
    } else if (!allowed(s[i])) {
      return false;
    }
  }
  return true;
}

bool IsPchar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@'; }

// path: segments of pchar between "/"; query and fragment: pchar, "/" and "?".
bool ValidPath(std::string_view s) {
  return Escaped(s, [](char c) { return IsPchar(c) || c == '/'; });
}
bool ValidQuery(std::string_view s) {
  return Escaped(s, [](char c) { return IsPchar(c) || c == '/' || c == '?'; });
}

// IPvFuture = "v" 1*HEXDIG "." 1*( unreserved / sub-delims / ":" ), the "v" in either case.
bool IsIpvFuture(std::string_view s) {
  if (s.empty() || (s[0] != 'v' && s[0] != 'V')) return false;
  size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i >= s.size() || s[i] != '.' || i + 1 == s.size()) return false;
  for (char c : s.substr(i + 1)) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':') return false;
  }
  return true;
}

// authority = [ userinfo "@" ] host [ ":" port ], where host is an IP-literal in brackets
// (IPv6address or IPvFuture) or a reg-name. An IPv4address is a reg-name too, so a dotted quad
// out of range (256.1.1.1) is a valid name by the grammar.
bool ValidAuthority(std::string_view s) {
  if (const size_t at = s.find('@'); at != std::string_view::npos) {
    if (!Escaped(s.substr(0, at), [](char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; })) return false;
    s.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!s.empty() && s[0] == '[') {
    const size_t close = s.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = s.substr(1, close - 1);
    if (!IsIpv6Address(literal) && !IsIpvFuture(literal)) return false;
    std::string_view after = s.substr(close + 1);
    if (!after.empty() && after[0] != ':') return false;
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = s.find(':');
    if (!Escaped(s.substr(0, colon), [](char c) { return IsUnreserved(c) || IsSubDelim(c); })) return false;
    if (colon != std::string_view::npos) port = s.substr(colon + 1);
  }
  for (char c : port) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// h16 = 1*4HEXDIG
bool IsH16(std::string_view s) {
  if (s.empty() || s.size() > 4) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

std::string RemoveDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  while (!in.empty()) {
    if (in.rfind("../", 0) == 0) {
      in.erase(0, 3);
    } else if (in.rfind("./", 0) == 0) {
      in.erase(0, 2);
    } else if (in.rfind("/./", 0) == 0) {
      in.erase(0, 2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.rfind("/../", 0) == 0 || in == "/..") {
      in = in == "/.." ? "/" : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in.clear();
    } else {
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string::npos) next = in.size();
      out.append(in, 0, next);
      in.erase(0, next);
    }
  }
  return out;
}

std::string Merge(const UriRef& base, const std::string& ref_path) {
  if (base.authority && base.path.empty()) return "/" + ref_path;
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return ref_path;
  return base.path.substr(0, slash + 1) + ref_path;
}

}  // namespace

std::string UriRef::WithoutFragment() const {
  std::string out;
  if (scheme) out += *scheme + ":";
  if (authority) out += "//" + *authority;
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string UriRef::Text() const {
  std::string out = WithoutFragment();
  if (fragment) out += "#" + *fragment;
  return out;
}

bool IsDottedQuad(std::string_view s, bool leading_zeros) {
  int parts = 0;
  size_t pos = 0;
  for (;;) {
    const size_t start = pos;
    int v = 0;
    while (pos < s.size() && IsDigit(s[pos]) && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    if (pos == start || v > 255 || (!leading_zeros && pos - start > 1 && s[start] == '0')) return false;
    if (++parts == 4) return pos == s.size();
    if (pos >= s.size() || s[pos] != '.') return false;
    ++pos;
  }
}

bool IsIpv4Address(std::string_view s) { return IsDottedQuad(s, false); }

bool IsIpv6Address(std::string_view s, int min_gap, bool (*dotted_quad)(std::string_view)) {
  const size_t gap = s.find("::");
  int groups = 0;
  // Groups separated by single colons; where last, the final one may be a dotted quad, which
  // stands for two groups.
  auto run = [&](std::string_view part, bool last) {
    if (part.empty()) return true;
    for (;;) {
      const size_t colon = part.find(':');
      const std::string_view piece = part.substr(0, colon);
      if (colon == std::string_view::npos && last && piece.find('.') != std::string_view::npos) {
        groups += 2;
        return dotted_quad(piece);
      }
      if (!IsH16(piece)) return false;
      ++groups;
      if (colon == std::string_view::npos) return true;
      part.remove_prefix(colon + 1);
    }
  };
  if (gap == std::string_view::npos) return run(s, true) && groups == 8;
  const std::string_view tail = s.substr(gap + 2);
  if (tail.find("::") != std::string_view::npos) return false;
  return run(s.substr(0, gap), false) && run(tail, true) && groups <= 8 - min_gap;
}

std::optional<UriRef> ParseUriRef(std::string_view text) {
  UriRef u;
  std::string_view rest = text;
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    if (!ValidQuery(*u.fragment)) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    if (!ValidQuery(*u.query)) return std::nullopt;
    rest = rest.substr(0, q);
  }
  // A scheme is letters, digits, "+", "-", "." after a first letter, before the first ":" that
  // comes before any "/". A relative reference's first segment holds no ":", so a ":" there
  // after anything but a scheme makes no reference at all.
  const size_t colon = rest.find(':');
  const size_t slash = rest.find('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty() || !IsAlpha(scheme[0])) return std::nullopt;
    for (char c : scheme) {
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    u.scheme = std::string(scheme);
    rest = rest.substr(colon + 1);
  }
  // After an authority the path is empty or begins with "/"; without one it cannot begin with
  // "//", which would have made an authority.
  if (rest.rfind("//", 0) == 0) {
    rest = rest.substr(2);
    const size_t end = rest.find('/');
    u.authority = std::string(rest.substr(0, end));
    if (!ValidAuthority(*u.authority)) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  u.path = std::string(rest);
  if (!ValidPath(u.path)) return std::nullopt;
  return u;
}

std::optional<UriRef> ResolveUri(const UriRef& base, const UriRef& ref) {
  if (!base.scheme) return std::nullopt;
  UriRef t;
  if (ref.scheme) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.authority) {
    t.authority = ref.authority;
    t.path = RemoveDotSegments(ref.path);
    t.query = ref.query;
  } else {
    t.authority = base.authority;
    if (ref.path.empty()) {
      t.path = base.path;
      t.query = ref.query ? ref.query : base.query;
    } else {
      t.path = RemoveDotSegments(ref.path[0] == '/' ? ref.path : Merge(base, ref.path));
      t.query = ref.query;
    }
  }
  t.fragment = ref.fragment;
  return t;
}

std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) return std::nullopt;
    auto hex = [](char c) { return IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10; };
    out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
    i += 2;
  }
  return out;
}

}  // namespace kiv::contract::validation
