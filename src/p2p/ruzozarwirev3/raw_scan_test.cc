// The raw scan against the scanner it replaced, kept here as the reference: on generated frames
// and on mutations of them, both give the same code, or the same depth and kind.
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "p2p/ruzozarwirev3/raw_scan.h"
#include "p2p/ruzozarwirev3/wire_error.h"

namespace kiv::p2p::ruzozarwirev3 {
namespace reference {

// The recursive scanner, as it was.

constexpr int kMaxLevel = 6;

// A refusal of the raw scan: the "raw-rejected" WireError of the code.
tl::unexpected<Error> Fault(std::string_view code) { return Fail(MakeWireError(kStageRaw, code)); }

class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  // Each step gives Ok, or the fault as a "raw-rejected" WireError.
  Status Value(int level) {
    SkipWS();
    if (pos_ >= s_.size()) return Fault("JSON");
    char c = s_[pos_];
    // A value's text is checked, never kept: it may be a bearer token, and a text collected
    // piece by piece would leave outgrown copies of it in freed memory.
    if (c == '"') return String(nullptr);
    if (c == '[') return Array(level + 1);
    if (c == '{') return Object(level + 1);
    if (c == 't') return Literal("true");
    if (c == 'n') return Literal("null");
    if (c == 'f') return Literal("false");
    return Number();
  }

  void SkipWS() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  int deepest() const { return deepest_; }
  size_t pos() const { return pos_; }

  // Reads one string; its unescaped text goes to `out` unless that is null.
  Status String(std::string* out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return Fault("JSON");
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) return Fault("UNTERMINATED_STRING");
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return Ok();
      }
      if (c < 0x20) return Fault("STRING_CONTROL");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= s_.size()) return Fault("STRING_ESCAPE");
        char e = s_[pos_++];
        switch (e) {
          case '"': Put(out, '"'); break;
          case '/': Put(out, '/'); break;
          case '\\': Put(out, '\\'); break;
          case 'b': Put(out, '\b'); break;
          case 'f': Put(out, '\f'); break;
          case 'n': Put(out, '\n'); break;
          case 'r': Put(out, '\r'); break;
          case 't': Put(out, '\t'); break;
          case 'u': {
            uint32_t unit;
            if (!Hex4(&unit)) return Fault("UNICODE_ESCAPE");
            uint32_t cp = unit;
            if (unit >= 0xd800 && unit <= 0xdbff) {
              uint32_t low;
              if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
                size_t save = pos_;
                pos_ += 2;
                if (!Hex4(&low) || low < 0xdc00 || low > 0xdfff) {
                  pos_ = save;
                  return Fault("SURROGATE");
                }
                cp = 0x10000 + (unit - 0xd800) * 1024 + (low - 0xdc00);
              } else {
                return Fault("SURROGATE");
              }
            } else if (unit >= 0xdc00 && unit <= 0xdfff) {
              return Fault("SURROGATE");
            }
            if (out != nullptr) AppendUTF8(out, cp);
            break;
          }
          default:
            return Fault("STRING_ESCAPE");
        }
        continue;
      }
      // One UTF-8 character, taken over unchanged (the whole frame is already valid UTF-8).
      size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
      if (pos_ + len > s_.size()) return Fault("UTF8");
      if (out != nullptr) out->append(s_.substr(pos_, len));
      pos_ += len;
    }
  }

 private:
  static void Put(std::string* out, char c) {
    if (out != nullptr) out->push_back(c);
  }

  Status Literal(std::string_view lit) {
    if (s_.substr(pos_, lit.size()) != lit) return Fault("JSON");
    pos_ += lit.size();
    return Ok();
  }

  Status Number() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    size_t n = pos_ - start;
    if (n == 0) return Fault("JSON");
    if (n >= 2 && s_[start] == '0') return Fault("NUMBER_LEXEME");
    if (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e') return Fault("NUMBER_LEXEME");
    }
    if (n > 16) return Fault("NUMBER_RANGE");
    uint64_t v = 0;
    for (size_t i = start; i < pos_; ++i) v = v * 10 + static_cast<uint64_t>(s_[i] - '0');
    if (v > kMaxSafeInteger) return Fault("NUMBER_RANGE");
    return Ok();
  }

  bool Hex4(uint32_t* unit) {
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

  static void AppendUTF8(std::string* out, uint32_t cp) {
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

  Status Enter(int level) {
    if (level > deepest_) deepest_ = level;
    if (level > kMaxLevel) return Fault("DEPTH");
    return Ok();
  }

  Status Object(int level) {
    if (Status s = Enter(level); !s) return s;
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return Ok();
    }
    std::set<std::string> names;
    while (true) {
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fault("JSON");
      std::string name;
      if (Status s = String(&name); !s) return s;
      if (!names.insert(std::move(name)).second) return Fault("DUPLICATE_KEY");
      SkipWS();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fault("JSON");
      ++pos_;
      if (Status s = Value(level); !s) return s;
      SkipWS();
      if (pos_ >= s_.size()) return Fault("JSON");
      char c = s_[pos_++];
      if (c == '}') return Ok();
      if (c != ',') return Fault("JSON");
    }
  }

  Status Array(int level) {
    if (Status s = Enter(level); !s) return s;
    ++pos_;
    SkipWS();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return Ok();
    }
    while (true) {
      if (Status s = Value(level); !s) return s;
      SkipWS();
      if (pos_ >= s_.size()) return Fault("JSON");
      char c = s_[pos_++];
      if (c == ']') return Ok();
      if (c != ',') return Fault("JSON");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  int deepest_ = -1;
};


Result<int> ScanRaw(std::string_view frame) {
  if (frame.empty()) return Fault("EMPTY");
  if (frame.size() > kMaxFrameBytes) return Fault("FRAME_TOO_LARGE");
  if (frame.size() >= 3 && frame.substr(0, 3) == "\xEF\xBB\xBF") return Fault("BOM");
  if (!ValidUTF8(frame)) return Fault("UTF8");
  Scanner sc(frame);
  if (Status s = sc.Value(-1); !s) return Fail(s.error());
  sc.SkipWS();
  if (!sc.AtEnd()) return Fault("TRAILING_JSON");
  size_t first = frame.find_first_not_of(" \t\r\n");
  if (sc.deepest() < 0 || first == std::string_view::npos || frame[first] != '{') return Fault("ROOT_NOT_OBJECT");
  return sc.deepest();
}

std::string ScanKind(std::string_view frame) {
  // Walk the root's members a second time; other values are skipped with the scan's own steps.
  size_t first = frame.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || frame[first] != '{') return {};
  std::string_view tail = frame.substr(first + 1);
  std::string kind;
  while (true) {
    Scanner m(tail);
    m.SkipWS();
    if (m.AtEnd() || tail[m.pos()] == '}') return kind;
    if (tail[m.pos()] == ',') {
      tail = tail.substr(m.pos() + 1);
      continue;
    }
    std::string name;
    if (!m.String(&name)) return kind;
    m.SkipWS();
    if (m.AtEnd() || tail[m.pos()] != ':') return kind;
    tail = tail.substr(m.pos() + 1);
    Scanner v(tail);
    v.SkipWS();
    if (name == "type" && !v.AtEnd() && tail[v.pos()] == '"') {
      std::string value;
      if (v.String(&value)) kind = std::move(value);
    } else if (!v.Value(0)) {
      return kind;
    }
    tail = tail.substr(v.pos());
  }
}


}  // namespace reference

namespace {

// A small deterministic generator (xorshift), so a failure repeats.
class Random {
 public:
  std::uint32_t Next() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 17;
    x_ ^= x_ << 5;
    return x_;
  }
  std::size_t Below(std::size_t n) { return Next() % n; }
  bool OneIn(std::size_t n) { return Below(n) == 0; }
  template <class T, std::size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  std::uint32_t x_ = 2463534242u;
};

constexpr std::string_view kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
constexpr std::string_view kNames[] = {"a", "b", "type", "t\\u0079pe", "A", "\\u0061", "x\\/y", "\xC3\xA9"};
constexpr std::string_view kStringPieces[] = {
    "a", "type", "offer-v3", "\\/", "\\\"", "\\\\", "\\n", "\\u0041", "\\u00e9", "\\ud83d\\ude00",
    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", " ", "z"};
constexpr std::string_view kNumbers[] = {"0", "7", "42", "-1", "-0", "01", "00", "1.5", "0.0", "1e3", "1E+2",
                                         "9007199254740991", "9007199254740992", "12345678901234567",
                                         "0000000000000000001", "1234567890123456"};
constexpr std::string_view kLiterals[] = {"true", "false", "null"};
// Bytes and pieces a mutation puts in: the grammar's own, broken escapes and numbers, and bytes
// that are not UTF-8.
constexpr std::string_view kSnippets[] = {
    "{", "}", "[", "]", ",", ":", "\"", "\\", " ", "0", "1", "-", ".", "e", "E", "+", "t", "n", "f",
    "\\u", "\\ud800", "\\udc00", "\\ud800\\u", "\\ud800\\u12", "\\x", "\\u12g4", "\x01", "\x1F",
    "\xC0\xAF", "\xFF", "\xE2\x82", "\xED\xA0\x80", "\xEF\xBB\xBF", "\xC3\xA9", "{}", "[]",
    "\"type\":", "\"a\":1,", std::string_view("\0", 1)};

void Value(Random& r, int depth, std::string& out);

void Space(Random& r, std::string& out) { out += r.Pick(kSpaces); }

void String(Random& r, std::string& out) {
  out.push_back('"');
  for (std::size_t n = r.Below(4); n > 0; --n) out += r.Pick(kStringPieces);
  out.push_back('"');
}

void Object(Random& r, int depth, std::string& out, bool root) {
  out.push_back('{');
  Space(r, out);
  std::size_t members = r.Below(depth > 7 ? 1 : 4);
  if (root && !r.OneIn(8)) {
    out += "\"type\":";
    String(r, out);
    if (members > 0) out.push_back(',');
  }
  for (std::size_t i = 0; i < members; ++i) {
    if (i > 0) {
      Space(r, out);
      out.push_back(',');
      Space(r, out);
    }
    out.push_back('"');
    out += r.Pick(kNames);
    out.push_back('"');
    Space(r, out);
    out.push_back(':');
    Space(r, out);
    Value(r, depth + 1, out);
  }
  Space(r, out);
  out.push_back('}');
}

void Value(Random& r, int depth, std::string& out) {
  switch (r.Below(depth > 7 ? 3 : 5)) {
    case 0: String(r, out); break;
    case 1: out += r.Pick(kNumbers); break;
    case 2: out += r.Pick(kLiterals); break;
    case 3: Object(r, depth, out, false); break;
    default: {
      out.push_back('[');
      for (std::size_t n = r.Below(4), i = 0; i < n; ++i) {
        if (i > 0) out.push_back(',');
        Space(r, out);
        Value(r, depth + 1, out);
      }
      Space(r, out);
      out.push_back(']');
    }
  }
}

std::string Frame(Random& r) {
  std::string out;
  Space(r, out);
  if (r.OneIn(10)) {
    Value(r, 0, out);
  } else {
    Object(r, 0, out, true);
  }
  Space(r, out);
  return out;
}

void Mutate(Random& r, std::string& s) {
  for (std::size_t n = 1 + r.Below(3); n > 0; --n) {
    const std::size_t at = s.empty() ? 0 : r.Below(s.size() + 1);
    switch (r.Below(5)) {
      case 0: s.insert(at, r.Pick(kSnippets)); break;
      case 1:
        if (at < s.size()) s[at] = r.Pick(kSnippets)[0];
        break;
      case 2: s.erase(at, 1 + r.Below(4)); break;
      case 3: s.resize(at); break;
      default:
        if (at < s.size()) s.insert(at, s.substr(at, 1 + r.Below(8)));
        break;
    }
  }
}

// The code of a refusal, or "" with the depth and kind of an acceptance.
std::string Outcome(const Result<int>& depth, const std::string& kind) {
  if (!depth) {
    const WireError* w = AsWireError(depth.error());
    return w ? w->stage + ":" + w->code : "not a wire error: " + depth.error().Text();
  }
  return "depth " + std::to_string(*depth) + ", kind " + kind;
}

TEST(RawScanDifferentialTest, AgreesWithTheRecursiveScanner) {
  Random r;
  std::vector<std::string> frames = {
      "", "\xEF\xBB\xBF{}", std::string(kMaxFrameBytes + 1, ' '), "{\"a\":" + std::string(kMaxFrameBytes, '1') + "}",
      "{\"a\":{\"b\":{\"c\":{\"d\":{\"e\":{\"f\":[[]]}}}}}}", "{\"a\":[[[[[[[\"\xFF\"]]]]]]]}",
      "{\"type\":\"a\",\"type\":\"b\"}", "{\"type\":\"a\\u0062\"}"};
  for (int i = 0; i < 60000; ++i) {
    std::string f = Frame(r);
    if (i % 3 != 0) Mutate(r, f);
    frames.push_back(std::move(f));
  }
  std::map<std::string, int> seen;
  int mismatches = 0;
  for (const std::string& f : frames) {
    const Result<int> want = reference::ScanRaw(f);
    const std::string want_kind = want ? reference::ScanKind(f) : "";
    const Result<int> got = ScanRaw(f);
    const std::string got_kind = got ? ScanKind(f) : "";
    const std::string expected = Outcome(want, want_kind);
    ++seen[want ? "accepted" : expected];
    if (Outcome(got, got_kind) != expected) {
      ++mismatches;
      ADD_FAILURE() << "frame \"" << f << "\": " << Outcome(got, got_kind) << ", the reference " << expected;
      if (mismatches > 20) return;
    }
    // The one-pass result is both at once.
    const Result<RawFrame> both = ScanRawFrame(f);
    ASSERT_EQ(both.has_value(), got.has_value()) << f;
    if (both) {
      EXPECT_EQ(both->depth, *got) << f;
      EXPECT_EQ(both->kind, got_kind) << f;
    }
  }
  // The frames reach every code of the raw scan, and acceptance.
  for (const char* code : {"EMPTY", "FRAME_TOO_LARGE", "BOM", "UTF8", "JSON", "DEPTH", "DUPLICATE_KEY",
                           "TRAILING_JSON", "ROOT_NOT_OBJECT", "NUMBER_RANGE", "NUMBER_LEXEME", "STRING_CONTROL",
                           "SURROGATE", "UNICODE_ESCAPE", "STRING_ESCAPE", "UNTERMINATED_STRING"}) {
    EXPECT_GT(seen[std::string(kStageRaw) + ":" + code], 0) << code;
  }
  EXPECT_GT(seen["accepted"], 1000);
}

}  // namespace
}  // namespace kiv::p2p::ruzozarwirev3
