#include "p2p/ruzozarwirev3/record_json.h"

#include "p2p/ruzozarwirev3/record_fields.h"

namespace kiv::p2p::ruzozarwirev3::internal {

const Error& ErrWriterUTF8() {
  static const Error e = Error::New("json: invalid UTF-8 in string");
  return e;
}

Status Writer::String(std::string_view s) {
  if (!ValidUTF8(s)) return Fail(ErrWriterUTF8());
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out_.push_back('\\');
      out_.push_back(ch);
    } else if (c < 0x20) {
      out_.append("\\u00");
      out_.push_back(kHex[c >> 4]);
      out_.push_back(kHex[c & 0xf]);
    } else {
      out_.push_back(ch);
    }
  }
  out_.push_back('"');
  return Ok();
}

Status WriteFactorContext(Writer& w, const FactorContext& c) {
  static const Error invalid = Error::New("invalid FactorContext union");
  if (c.Required.has_value() == c.Unattended.has_value()) return Fail(invalid);
  if (c.Required) return WriteObject(w, *c.Required);
  return WriteObject(w, *c.Unattended);
}

void Lexer::SkipWS() {
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

bool Lexer::Consume(char c) {
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool Lexer::Literal(std::string_view lit) {
  if (s_.substr(pos_, lit.size()) != lit) return false;
  pos_ += lit.size();
  return true;
}

bool Lexer::Hex4(uint32_t* unit) {
  if (pos_ + 4 > s_.size()) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    char c = s_[pos_ + i];
    uint32_t d;
    if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
    else return false;
    v = v * 16 + d;
  }
  pos_ += 4;
  *unit = v;
  return true;
}

namespace {
void AppendUTF8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out->push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}
}  // namespace

bool Lexer::String(std::string* out) {
  out->clear();
  if (!Consume('"')) return false;
  size_t start = pos_;
  while (true) {
    if (pos_ >= s_.size()) return false;
    auto c = static_cast<unsigned char>(s_[pos_]);
    if (c == '"') {
      ++pos_;
      (void)start;
      return ValidUTF8(*out);
    }
    if (c < 0x20) return false;
    if (c != '\\') {
      out->push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    ++pos_;
    if (pos_ >= s_.size()) return false;
    char e = s_[pos_++];
    switch (e) {
      case '"': case '/': case '\\': out->push_back(e); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t unit;
        if (!Hex4(&unit)) return false;
        uint32_t cp = unit;
        if (unit >= 0xd800 && unit <= 0xdbff) {
          uint32_t low;
          if (!Consume('\\') || !Consume('u') || !Hex4(&low) || low < 0xdc00 || low > 0xdfff) return false;
          cp = 0x10000 + (unit - 0xd800) * 1024 + (low - 0xdc00);
        } else if (unit >= 0xdc00 && unit <= 0xdfff) {
          return false;
        }
        AppendUTF8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
}

bool Lexer::NumberText(std::string_view* out) {
  size_t start = pos_;
  if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if ((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      ++pos_;
    } else {
      break;
    }
  }
  if (pos_ == start) return false;
  *out = s_.substr(start, pos_ - start);
  return true;
}

bool Lexer::SkipValue(std::string_view* raw, int depth) {
  if (depth > 64) return false;
  SkipWS();
  size_t start = pos_;
  char c = Peek();
  bool ok;
  if (c == '"') {
    std::string ignored;
    ok = String(&ignored);
  } else if (c == '{' || c == '[') {
    char close = c == '{' ? '}' : ']';
    ++pos_;
    SkipWS();
    ok = true;
    if (!Consume(close)) {
      while (true) {
        std::string_view ignored;
        if (c == '{') {
          SkipWS();
          std::string name;
          if (!String(&name)) return false;
          SkipWS();
          if (!Consume(':')) return false;
        }
        if (!SkipValue(&ignored, depth + 1)) return false;
        SkipWS();
        if (Consume(close)) break;
        if (!Consume(',')) return false;
      }
    }
  } else if (c == 't') {
    ok = Literal("true");
  } else if (c == 'f') {
    ok = Literal("false");
  } else if (c == 'n') {
    ok = Literal("null");
  } else {
    std::string_view t;
    ok = NumberText(&t);
  }
  if (!ok) return false;
  *raw = s_.substr(start, pos_ - start);
  return true;
}

bool ParseUint(std::string_view text, uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  if (text.size() > 1 && text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseInt(std::string_view text, int64_t* out) {
  bool neg = !text.empty() && text[0] == '-';
  uint64_t mag;
  if (!ParseUint(neg ? text.substr(1) : text, &mag)) return false;
  if (neg) {
    if (mag > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    *out = mag == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  } else {
    if (mag > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(mag);
  }
  return true;
}

bool ReadFactorContext(Lexer& lx, FactorContext* out) {
  std::string_view raw;
  if (!lx.SkipValue(&raw)) return false;
  // Read the purpose first, then the whole object as that purpose's record.
  Lexer walk(raw);
  walk.SkipWS();
  if (!walk.Consume('{')) return false;
  std::string purpose;
  walk.SkipWS();
  if (!walk.Consume('}')) {
    while (true) {
      walk.SkipWS();
      std::string name;
      if (!walk.String(&name)) return false;
      walk.SkipWS();
      if (!walk.Consume(':')) return false;
      walk.SkipWS();
      if (name == "purpose" && walk.Peek() == '"') {
        if (!walk.String(&purpose)) return false;
      } else {
        std::string_view ignored;
        if (!walk.SkipValue(&ignored)) return false;
      }
      walk.SkipWS();
      if (walk.Consume('}')) break;
      if (!walk.Consume(',')) return false;
    }
  }
  FactorContext result;
  if (purpose == "kiv-connect-factor-v1") {
    ConnectFactorContext c;
    if (!Strict(raw, &c)) return false;
    result.Required = std::move(c);
  } else if (purpose == "kiv-connect-unattended-v1") {
    UnattendedFactorContext c;
    if (!Strict(raw, &c)) return false;
    result.Unattended = std::move(c);
  } else {
    return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace kiv::p2p::ruzozarwirev3::internal
