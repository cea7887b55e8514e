#include "shell/application/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace kiv::shell::application {

namespace {

// The code point at text[i] and its length; an invalid sequence reads as U+FFFD, one byte long.
std::pair<char32_t, size_t> DecodeAt(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  size_t len = b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
  if (len == 0 || i + len > text.size()) return {0xFFFD, 1};
  char32_t cp = len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
  for (size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF));
  if (overlong || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool Dangerous(char32_t c) {
  return c <= 0x1F || c == 0x7F || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) ||
         c == 0x205F || c == 0x3000 || c == 0xFEFF || (c >= 0x2060 && c <= 0x2064) || (c >= 0x206A && c <= 0x206F) || (c >= 0xFFF0 && c <= 0xFFFF);
}

// The text with every byte that a URL may not hold literally percent-encoded (spaces, quotes,
// braces, non-ASCII ...), so that the parser reads what a lenient browser-style parser reads;
// the written-back form then carries those bytes encoded.
std::string EncodeLoose(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=%";
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || kAllowed.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out += static_cast<char>(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

Result<std::string> ValidateAndSanitizeURL(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Fail(Error::New("null bytes not allowed in URL"));
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeAt(text, i);
    if (cp < 0x20 && cp != '\t') return Fail(Error::New(fmt::format("control character at position {} not allowed", i)));
    i += len;
  }
  std::string encoded = EncodeLoose(text);
  auto parsed = boost::urls::parse_uri_reference(encoded);
  if (!parsed) return Fail(Error::New("invalid URL format: " + parsed.error().message()));
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  std::string scheme(u.scheme());
  if (scheme.empty() || scheme == "javascript" || scheme == "data" || scheme == "file" || scheme == "ftp") return Fail(Error::New("scheme not allowed"));
  if ((scheme == "http" || scheme == "https") && u.encoded_host().empty()) return Fail(Error::New("missing host for " + scheme + " URL"));
  if (text.find_first_of(";|`$\\<> \t\n\r") != std::string_view::npos) return Fail(Error::New("shell metacharacters not allowed"));
  for (size_t i = 0; i < text.size();) {
    auto [cp, len] = DecodeAt(text, i);
    if (Dangerous(cp)) return Fail(Error::New("dangerous unicode characters not allowed"));
    i += len;
  }
  return std::string(u.buffer());
}

}  // namespace kiv::shell::application
