#include "base/diag/line.h"

#include <cstdio>

namespace kiv::diag {

namespace {

bool Bare(unsigned char c) { return c > 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '='; }

bool KeyChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

std::string QuoteValue(std::string_view value) {
  bool bare = !value.empty();
  for (unsigned char c : value) bare = bare && Bare(c);
  if (bare) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[5];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));  // printable, space, or a UTF-8 byte
        }
    }
  }
  out.push_back('"');
  return out;
}

Line::Line(std::string_view head) : text_(head) {}

Line& Line::Add(std::string_view key, std::string_view value) { return AddRaw(key, QuoteValue(value)); }

Line& Line::AddRaw(std::string_view key, std::string_view text) {
  if (!text_.empty()) text_.push_back(' ');
  if (key.empty()) text_.push_back('_');
  for (unsigned char c : key) text_.push_back(KeyChar(c) ? static_cast<char>(c) : '_');
  text_.push_back('=');
  text_.append(text);
  return *this;
}

}  // namespace kiv::diag
