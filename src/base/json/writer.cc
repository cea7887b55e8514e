#include <cstdint>
#include <cstring>
#include <string>

#include "base/json/json.h"

namespace kiv::json {

namespace {

// Length of the well-formed UTF-8 sequence at s[i] (whose first byte is 0x80 or above), or 0.
std::size_t SequenceLength(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t left = s.size() - i;
  auto cont = [&](std::size_t k) { return (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return (left >= 2 && cont(i + 1)) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return (cont(i + 1) && cont(i + 2)) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // past U+10FFFF
    return (cont(i + 1) && cont(i + 2) && cont(i + 3)) ? 4 : 0;
  }
  return 0;
}

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF],
                 kHex[(code >> 4) & 0xF], kHex[code & 0xF]};
  out.append(buf, 6);
}

// Bytes that can be copied as they are whatever the options say.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void EncodeInto(std::string& out, const Value& v, const WriteOptions& options) {
  switch (v.kind()) {
    case Kind::kNull: out.append("null"); return;
    case Kind::kBool: out.append(*v.if_bool() ? "true" : "false"); return;
    case Kind::kNumber: out.append(*v.if_number()); return;
    case Kind::kString: AppendString(out, *v.if_string(), options); return;
    case Kind::kArray: {
      out.push_back('[');
      bool first = true;
      for (const Value& e : *v.if_array()) {
        if (!first) out.push_back(',');
        first = false;
        EncodeInto(out, e, options);
      }
      out.push_back(']');
      return;
    }
    case Kind::kObject: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : *v.if_object()) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, m.name, options);
        out.push_back(':');
        EncodeInto(out, m.value, options);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0, n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = SequenceLength(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void AppendString(std::string& out, std::string_view s, const WriteOptions& options) {
  out.push_back('"');
  std::size_t i = 0, n = s.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && Plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t len = SequenceLength(s, i);
      if (len == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD for a byte that starts no well-formed sequence
        ++i;
        continue;
      }
      if (options.escape_line_separators && len == 3 && c == 0xE2 &&
          static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
           static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        AppendUnicodeEscape(out, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? 0x2028 : 0x2029);
      } else {
        out.append(s.data() + i, len);
      }
      i += len;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out.append("\\\""); continue;
      case '\\': out.append("\\\\"); continue;
      case '<':
      case '>':
      case '&':
        if (options.escape_html) {
          AppendUnicodeEscape(out, c);
        } else {
          out.push_back(static_cast<char>(c));
        }
        continue;
      default: break;
    }
    // A control character below U+0020.
    if (options.short_escapes) {
      const char* short_form = nullptr;
      switch (c) {
        case '\b': short_form = "\\b"; break;
        case '\t': short_form = "\\t"; break;
        case '\n': short_form = "\\n"; break;
        case '\f': short_form = "\\f"; break;
        case '\r': short_form = "\\r"; break;
        default: break;
      }
      if (short_form) {
        out.append(short_form, 2);
        continue;
      }
    }
    AppendUnicodeEscape(out, c);
  }
  out.push_back('"');
}

std::string Encode(const Value& value, const WriteOptions& options) {
  std::string out;
  EncodeInto(out, value, options);
  return out;
}

}  // namespace kiv::json
