#include <cstdint>
#include <cstring>
#include <string>

#include "base/encoding/utf8.h"
#include "base/json/json.h"

namespace kiv::json {

namespace {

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
      std::size_t len = encoding::Utf8SequenceLength(s, i);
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

void EncodeAppend(std::string& out, const Value& value, const WriteOptions& options) {
  EncodeInto(out, value, options);
}

}  // namespace kiv::json
