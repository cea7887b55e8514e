#include "clients/contract/boundary/bounded_scan.h"

#include <limits>
#include <unordered_set>

#include "base/encoding/encoding.h"

namespace kiv::clients::contract::boundary {

#define KIV_CONTRACT_SENTINEL(name, text) \
  const Error& name() {                   \
    static const Error e = Error::New(text); \
    return e;                             \
  }
KIV_CONTRACT_SENTINEL(ErrBytesLimit, "BYTES_LIMIT")
KIV_CONTRACT_SENTINEL(ErrInvalidUTF8, "INVALID_UTF8")
KIV_CONTRACT_SENTINEL(ErrBOMForbidden, "BOM_FORBIDDEN")
KIV_CONTRACT_SENTINEL(ErrTrailingJSON, "TRAILING_JSON")
KIV_CONTRACT_SENTINEL(ErrDepthLimit, "DEPTH_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedJSON, "MALFORMED_JSON")
KIV_CONTRACT_SENTINEL(ErrObjectKey, "OBJECT_KEY")
KIV_CONTRACT_SENTINEL(ErrDuplicateKey, "DUPLICATE_KEY")
KIV_CONTRACT_SENTINEL(ErrObjectMembersLimit, "OBJECT_MEMBERS_LIMIT")
KIV_CONTRACT_SENTINEL(ErrArrayElementsLimit, "ARRAY_ELEMENTS_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedString, "MALFORMED_STRING")
KIV_CONTRACT_SENTINEL(ErrLoneSurrogate, "LONE_SURROGATE")
KIV_CONTRACT_SENTINEL(ErrStringBytesLimit, "STRING_BYTES_LIMIT")
KIV_CONTRACT_SENTINEL(ErrMalformedNumber, "MALFORMED_NUMBER")
KIV_CONTRACT_SENTINEL(ErrBase64Size, "BASE64_SIZE")
KIV_CONTRACT_SENTINEL(ErrBase64Padding, "BASE64_PADDING")
KIV_CONTRACT_SENTINEL(ErrBase64ASCII, "BASE64_ASCII")
KIV_CONTRACT_SENTINEL(ErrBase64Canonical, "BASE64_CANONICAL")
KIV_CONTRACT_SENTINEL(ErrNoncanonicalUnsignedInteger, "NONCANONICAL_UNSIGNED_INTEGER")
KIV_CONTRACT_SENTINEL(ErrUnsignedOutOfRange, "unsigned integer out of range")
#undef KIV_CONTRACT_SENTINEL

bool ValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class BoundedScanner {
 public:
  BoundedScanner(std::string_view in, const BoundedLimits& limits, BoundedStats& stats)
      : in_(in), limits_(limits), stats_(stats) {}

  Status Run() {
    SkipSpace();
    if (Status s = Value(1); !s) return s;
    SkipSpace();
    if (pos_ != in_.size()) return Fail(ErrTrailingJSON());
    return Ok();
  }

 private:
  bool AtEnd() const { return pos_ >= in_.size(); }
  char Peek() const { return in_[pos_]; }
  void SkipSpace() {
    while (!AtEnd() && IsSpace(Peek())) ++pos_;
  }

  Status Value(int64_t depth) {
    if (stats_.MaxDepth < depth) stats_.MaxDepth = depth;
    if (limits_.MaxDepth > 0 && depth > limits_.MaxDepth) return Fail(ErrDepthLimit());
    if (depth > kMaxBoundedScanDepth) return Fail(ErrDepthLimit());
    if (AtEnd()) return Fail(ErrMalformedJSON());
    switch (Peek()) {
      case '"':
        return String(nullptr);
      case '[':
        return Array(depth);
      case '{':
        return Object(depth);
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }

  Status Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return Fail(ErrMalformedJSON());
    pos_ += word.size();
    return Ok();
  }

  Status Object(int64_t depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == '}') {
      ++pos_;
      return Ok();
    }
    std::unordered_set<std::string> names;
    std::string name;
    for (;;) {
      if (AtEnd() || Peek() != '"') return Fail(ErrObjectKey());
      name.clear();
      if (Status s = String(&name); !s) return s;
      if (!names.insert(name).second) return Fail(ErrDuplicateKey());
      ++stats_.ObjectMembers;
      if (limits_.MaxObjectMembers > 0 && stats_.ObjectMembers > limits_.MaxObjectMembers) {
        return Fail(ErrObjectMembersLimit());
      }
      SkipSpace();
      if (AtEnd() || Peek() != ':') return Fail(ErrMalformedJSON());
      ++pos_;
      SkipSpace();
      if (Status s = Value(depth + 1); !s) return s;
      SkipSpace();
      if (AtEnd()) return Fail(ErrMalformedJSON());
      if (Peek() == '}') {
        ++pos_;
        return Ok();
      }
      if (Peek() != ',') return Fail(ErrMalformedJSON());
      ++pos_;
      SkipSpace();
    }
  }

  Status Array(int64_t depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && Peek() == ']') {
      ++pos_;
      return Ok();
    }
    for (;;) {
      ++stats_.ArrayElements;
      if (limits_.MaxArrayElements > 0 && stats_.ArrayElements > limits_.MaxArrayElements) {
        return Fail(ErrArrayElementsLimit());
      }
      if (Status s = Value(depth + 1); !s) return s;
      SkipSpace();
      if (AtEnd()) return Fail(ErrMalformedJSON());
      if (Peek() == ']') {
        ++pos_;
        return Ok();
      }
      if (Peek() != ',') return Fail(ErrMalformedJSON());
      ++pos_;
      SkipSpace();
    }
  }

  // Reads four hex digits at pos_ (after "\u"); -1 when they are not there.
  int32_t HexQuad() {
    if (in_.size() - pos_ < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(in_[pos_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    pos_ += 4;
    return v;
  }

  // Scans a string from its opening quote; the decoded text goes to out when given.
  Status String(std::string* out) {
    ++pos_;
    std::string local;
    std::string& text = out ? *out : local;
    for (;;) {
      if (AtEnd()) return Fail(ErrMalformedString());
      const char c = Peek();
      if (static_cast<unsigned char>(c) < 0x20) return Fail(ErrMalformedString());
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c != '\\') {
        text.push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Fail(ErrMalformedString());
      const char e = Peek();
      ++pos_;
      switch (e) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
          const int32_t unit = HexQuad();
          if (unit < 0) return Fail(ErrMalformedString());
          if (unit >= 0xDC00 && unit <= 0xDFFF) return Fail(ErrLoneSurrogate());
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
              return Fail(ErrLoneSurrogate());
            }
            pos_ += 2;
            const int32_t low = HexQuad();
            if (low < 0xDC00 || low > 0xDFFF) return Fail(ErrLoneSurrogate());
            AppendUTF8(text, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                 (static_cast<uint32_t>(low) - 0xDC00));
          } else {
            AppendUTF8(text, static_cast<uint32_t>(unit));
          }
          break;
        }
        default:
          return Fail(ErrMalformedString());
      }
    }
    const int64_t len = static_cast<int64_t>(text.size());
    if (stats_.MaxStringBytes < len) stats_.MaxStringBytes = len;
    if (limits_.MaxStringBytes > 0 && len > limits_.MaxStringBytes) {
      return Fail(ErrStringBytesLimit());
    }
    return Ok();
  }

  Status Number() {
    if (!AtEnd() && Peek() == '-') ++pos_;
    if (AtEnd()) return Fail(ErrMalformedNumber());
    if (Peek() == '0') {
      ++pos_;
      if (!AtEnd() && IsDigit(Peek())) return Fail(ErrMalformedNumber());
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    } else {
      return Fail(ErrMalformedNumber());
    }
    if (!AtEnd() && Peek() == '.') {
      ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fail(ErrMalformedNumber());
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      ++pos_;
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) ++pos_;
      if (AtEnd() || !IsDigit(Peek())) return Fail(ErrMalformedNumber());
      while (!AtEnd() && IsDigit(Peek())) ++pos_;
    }
    return Ok();
  }

  std::string_view in_;
  size_t pos_ = 0;
  const BoundedLimits& limits_;
  BoundedStats& stats_;
};

}  // namespace

Status ScanBoundedJSON(std::string_view raw, const BoundedLimits& limits, BoundedStats* stats) {
  BoundedStats local;
  BoundedStats& st = stats ? *stats : local;
  st = BoundedStats{};
  st.Bytes = static_cast<int64_t>(raw.size());
  if (limits.MaxBytes > 0 && st.Bytes > limits.MaxBytes) return Fail(ErrBytesLimit());
  if (!ValidUTF8(raw)) return Fail(ErrInvalidUTF8());
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return Fail(ErrBOMForbidden());
  return BoundedScanner(raw, limits, st).Run();
}

Result<Bytes> DecodeM1Wire(std::string_view wrapper, BoundedStats* stats) {
  if (stats) *stats = BoundedStats{};
  if (wrapper.size() > static_cast<size_t>(M1RouteLimits.MaxStringBytes)) {
    return Fail(ErrBase64Size());
  }
  if (wrapper.empty() || wrapper.size() % 4 != 0) return Fail(ErrBase64Padding());
  for (char c : wrapper) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(ErrBase64ASCII());
  }
  Result<Bytes> decoded = encoding::Base64Decode(wrapper);
  if (!decoded || encoding::Base64Encode(*decoded) != wrapper) return Fail(ErrBase64Canonical());
  if (Status s = ScanBoundedJSON(AsText(*decoded), M1CommandLimits, stats); !s) {
    return Fail(Error::Wrap("decoded command: ", s.error()));
  }
  return decoded;
}

Result<uint64_t> ParseCanonicalUint(std::string_view text, int bit_size) {
  if (text.empty() || text[0] < '1' || text[0] > '9') {
    return Fail(ErrNoncanonicalUnsignedInteger());
  }
  for (char c : text) {
    if (!IsDigit(c)) return Fail(ErrNoncanonicalUnsignedInteger());
  }
  if (bit_size < 1 || bit_size > 64) return Fail(ErrUnsignedOutOfRange());
  const uint64_t max =
      bit_size == 64 ? std::numeric_limits<uint64_t>::max() : ((uint64_t{1} << bit_size) - 1);
  uint64_t v = 0;
  for (char c : text) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (max - d) / 10) return Fail(ErrUnsignedOutOfRange());
    v = v * 10 + d;
  }
  return v;
}

}  // namespace kiv::clients::contract::boundary
