// The bounded scan against the recursive scanner it replaced, kept here as the reference: on
// generated documents and on mutations of them, under tight and open limits, both give the same
// code and the same statistics.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "contract/boundary/bounded_scan.h"

namespace kiv::contract::boundary {
namespace {

// The reference: the recursive scanner with its own grammar and a whole-text UTF-8 check first.
bool ReferenceValidUTF8(std::string_view s) {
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

class ReferenceScanner {
 public:
  ReferenceScanner(std::string_view in, const BoundedLimits& limits, BoundedStats& stats)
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

Status ReferenceScan(std::string_view raw, const BoundedLimits& limits, BoundedStats* stats) {
  BoundedStats local;
  BoundedStats& st = stats ? *stats : local;
  st = BoundedStats{};
  st.Bytes = static_cast<int64_t>(raw.size());
  if (limits.MaxBytes > 0 && st.Bytes > limits.MaxBytes) return Fail(ErrBytesLimit());
  if (!ReferenceValidUTF8(raw)) return Fail(ErrInvalidUTF8());
  if (raw.size() >= 3 && raw.substr(0, 3) == "\xEF\xBB\xBF") return Fail(ErrBOMForbidden());
  return ReferenceScanner(raw, limits, st).Run();
}

// Documents with the features every code turns on: nesting, repeated names, escapes (surrogate
// pairs and halves among them), multi-byte and invalid UTF-8, numbers with leading zeros, signs,
// fractions and exponents, literals and white space.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out;
    Space(out);
    Value(out, 0);
    Space(out);
    return out;
  }

  // One to three random edits: a byte dropped, inserted, replaced, a slice repeated or the text
  // cut short.
  std::string Mutate(std::string s) {
    const int edits = 1 + Below(3);
    for (int i = 0; i < edits; ++i) {
      const size_t at = s.empty() ? 0 : static_cast<size_t>(Below(static_cast<int>(s.size()) + 1));
      switch (Below(5)) {
        case 0:
          if (at < s.size()) s.erase(at, 1);
          break;
        case 1:
          s.insert(at, 1, Interesting());
          break;
        case 2:
          if (at < s.size()) s[at] = Interesting();
          break;
        case 3:
          if (at < s.size()) s.insert(at, s.substr(at, 1 + static_cast<size_t>(Below(6))));
          break;
        default:
          s.resize(at);
          break;
      }
    }
    return s;
  }

  BoundedLimits Limits() {
    if (Below(3) == 0) return BoundedLimits{};
    auto pick = [&](int most) { return Below(2) == 0 ? 0 : static_cast<int64_t>(Below(most + 1)); };
    return BoundedLimits{pick(64), pick(5), pick(6), pick(6), pick(8)};
  }

  int Below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

 private:
  char Interesting() {
    static const char kBytes[] = "{}[]:,\"\\u0123456789-+.eE tfnrl\x01\x7F\x80\xBF\xC3\xED\xEF\xF4\xFF";
    return kBytes[Below(sizeof kBytes - 1)];
  }

  void Space(std::string& out) {
    static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t \r\n"};
    out += kSpaces[Below(6)];
  }

  void Value(std::string& out, int depth) {
    const int kind = Below(depth > 5 ? 4 : 7);
    switch (kind) {
      case 0:
        Number(out);
        break;
      case 1:
        String(out);
        break;
      case 2: {
        static const char* const kWords[] = {"true", "false", "null"};
        out += kWords[Below(3)];
        break;
      }
      case 3:
        out += Below(2) == 0 ? "[]" : "{}";
        break;
      case 4:
      case 5: {
        out += '[';
        const int n = 1 + Below(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          Space(out);
          Value(out, depth + 1);
          Space(out);
        }
        out += ']';
        break;
      }
      default: {
        out += '{';
        const int n = 1 + Below(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += ',';
          Space(out);
          Name(out);
          Space(out);
          out += ':';
          Space(out);
          Value(out, depth + 1);
          Space(out);
        }
        out += '}';
        break;
      }
    }
  }

  // Few names, so that objects repeat them, written plainly or escaped.
  void Name(std::string& out) {
    static const char* const kNames[] = {"\"a\"", "\"b\"", "\"\\u0061\"", "\"ab\"", "\"\"", "\"\\u00e9\""};
    if (Below(4) == 0) {
      String(out);
    } else {
      out += kNames[Below(6)];
    }
  }

  void Number(std::string& out) {
    static const char* const kNumbers[] = {"0",   "-0",  "7",    "-12", "0.5",  "1e3",   "2E-7",
                                           "1.25e+2", "00", "-01", "1.", ".5", "-",  "1e", "9999999999999999999"};
    out += kNumbers[Below(sizeof kNumbers / sizeof kNumbers[0])];
  }

  void String(std::string& out) {
    static const char* const kPieces[] = {"x",       "hello", "\\n",     "\\\"",     "\\/",    "\\u0041",
                                          "\\u00e9", "\\uD83D\\uDE00", "\\uDE00", "\\uD83D", "\xC3\xA9",
                                          "\xF0\x9F\x98\x80", "\xC0\xAF", "\xED\xA0\x80", "\\x", "\\u12G4",
                                          "\t"};
    out += '"';
    const int n = Below(5);
    for (int i = 0; i < n; ++i) {
      // Mostly well-formed pieces, so that most documents get past their strings.
      const int k = Below(4) == 0 ? Below(17) : Below(8);
      out += kPieces[k];
    }
    out += '"';
  }

  std::mt19937 rng_;
};

std::string CodeOf(const Status& s) { return s ? std::string("OK") : s.error().Text(); }

// The first difference between the scan and the reference on raw, or "" when there is none.
std::string Difference(const std::string& raw, const BoundedLimits& limits) {
  BoundedStats got, want;
  const std::string got_code = CodeOf(ScanBoundedJSON(raw, limits, &got));
  const std::string want_code = CodeOf(ReferenceScan(raw, limits, &want));
  std::string diff;
  auto check = [&](const char* what, const std::string& g, const std::string& w) {
    if (diff.empty() && g != w) diff = std::string(what) + ": " + g + " instead of " + w;
  };
  check("code", got_code, want_code);
  check("Bytes", std::to_string(got.Bytes), std::to_string(want.Bytes));
  check("MaxDepth", std::to_string(got.MaxDepth), std::to_string(want.MaxDepth));
  check("ObjectMembers", std::to_string(got.ObjectMembers), std::to_string(want.ObjectMembers));
  check("ArrayElements", std::to_string(got.ArrayElements), std::to_string(want.ArrayElements));
  check("MaxStringBytes", std::to_string(got.MaxStringBytes), std::to_string(want.MaxStringBytes));
  return diff;
}

std::string Printable(const std::string& raw) {
  std::string out;
  for (unsigned char c : raw) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string LimitsText(const BoundedLimits& l) {
  return "{" + std::to_string(l.MaxBytes) + "," + std::to_string(l.MaxDepth) + "," +
         std::to_string(l.MaxObjectMembers) + "," + std::to_string(l.MaxArrayElements) + "," +
         std::to_string(l.MaxStringBytes) + "}";
}

TEST(BoundedScanDifferentialTest, GeneratedAndMutatedDocuments) {
  Generator gen(20261227);
  std::unordered_set<std::string> codes;
  int failures = 0;
  for (int i = 0; i < 20000 && failures < 10; ++i) {
    std::string raw = gen.Document();
    if (i % 2 == 1) raw = gen.Mutate(std::move(raw));
    if (i % 97 == 0) raw = "\xEF\xBB\xBF" + raw;
    const BoundedLimits limits = gen.Limits();
    const std::string diff = Difference(raw, limits);
    if (!diff.empty()) {
      ++failures;
      ADD_FAILURE() << diff << " for " << Printable(raw) << " under " << LimitsText(limits);
    }
    codes.insert(CodeOf(ReferenceScan(raw, limits, nullptr)));
  }
  // The documents reach every code, so each is compared somewhere.
  for (const char* code : {"OK", "BYTES_LIMIT", "INVALID_UTF8", "BOM_FORBIDDEN", "TRAILING_JSON", "DEPTH_LIMIT",
                           "MALFORMED_JSON", "OBJECT_KEY", "DUPLICATE_KEY", "OBJECT_MEMBERS_LIMIT",
                           "ARRAY_ELEMENTS_LIMIT", "MALFORMED_STRING", "LONE_SURROGATE", "STRING_BYTES_LIMIT",
                           "MALFORMED_NUMBER"}) {
    EXPECT_TRUE(codes.count(code)) << code << " never reached";
  }
}

// Every prefix of documents that stop in the middle of each kind of token, and the depth
// ceiling with the limit off.
TEST(BoundedScanDifferentialTest, PrefixesAndCeiling) {
  const std::string docs[] = {
      "{\"a\":[1,-0.5e+3,{\"b\":\"x\\uD83D\\uDE00y\"}],\"c\":[true,false,null],\"\\u0061\":00}",
      " [ \"\xC3\xA9\" , \"\\u00e9\" , 01 , -01 , 0 , {\"k\" : \"v\" , \"k\" : 1} ] x",
      "\xEF\xBB\xBF[\"\xED\xA0\x80\", tru, \"\\uDE00\", \"\\uD83D\\u0041\"]",
  };
  for (const std::string& doc : docs) {
    for (size_t n = 0; n <= doc.size(); ++n) {
      const std::string raw = doc.substr(0, n);
      for (const BoundedLimits& limits : {BoundedLimits{}, BoundedLimits{0, 2, 2, 2, 2}, BoundedLimits{0, 3, 0, 0, 0}}) {
        EXPECT_EQ(Difference(raw, limits), "") << Printable(raw) << " under " << LimitsText(limits);
      }
    }
  }
  for (const std::string& deep : {std::string(kMaxBoundedScanDepth + 3, '[') + "\xFF",
                                  std::string(kMaxBoundedScanDepth - 1, '[') + "0",
                                  std::string(kMaxBoundedScanDepth - 1, '[') + "01"}) {
    EXPECT_EQ(Difference(deep, {}), "") << deep.size();
  }
}

}  // namespace
}  // namespace kiv::contract::boundary
