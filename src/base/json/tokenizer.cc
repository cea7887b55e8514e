#include "base/json/tokenizer.h"

#include <bit>
#include <cstring>

#include "base/encoding/utf8.h"
#include "base/secret/secret.h"

// The per-token steps are in tokenizer.h, inlined into the readers' loops; the string scanner is
// here, with the failure paths out of line.
#define KIV_JSON_COLD [[gnu::cold, gnu::noinline]]

namespace kiv::json {

std::string_view TokenErrorName(TokenError error) {
  switch (error) {
    case TokenError::kNone:
      return "no error";
    case TokenError::kByteOrderMark:
      return "byte-order mark";
    case TokenError::kExpectedValue:
      return "expected a value";
    case TokenError::kExpectedName:
      return "expected a member name";
    case TokenError::kExpectedColon:
      return "expected ':'";
    case TokenError::kExpectedCommaOrClose:
      return "expected ',' or a closing bracket";
    case TokenError::kLiteral:
      return "invalid literal";
    case TokenError::kNumber:
      return "invalid number";
    case TokenError::kUnterminatedString:
      return "unterminated string";
    case TokenError::kStringControl:
      return "control character in a string";
    case TokenError::kEscape:
      return "invalid escape";
    case TokenError::kUnicodeEscape:
      return "invalid \\u escape";
    case TokenError::kPairEscape:
      return "invalid \\u escape after a high surrogate";
    case TokenError::kLoneSurrogate:
      return "lone surrogate escape";
    case TokenError::kInvalidUtf8:
      return "invalid UTF-8";
    case TokenError::kTrailingData:
      return "trailing data";
  }
  return "unknown";
}

namespace {

using tokenizer_internal::kHighs;
using tokenizer_internal::kOnes;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at p, or -1; *bad is the first byte that is not a hex digit
// (end when the text ends first).
int Hex4(const char* p, const char* end, const char** bad) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = p + i < end ? HexDigit(p[i]) : -1;
    if (d < 0) {
      *bad = p + i;
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// A mask whose lowest set high bit marks the first byte of w (in memory order, on a
// little-endian machine) that ends a run of plain string bytes: '"', '\', a byte below 0x20 or
// one above 0x7F. Borrows only run towards higher bytes, so the lowest mark is never spurious.
std::uint64_t StringStops(std::uint64_t w) {
  const std::uint64_t quote = w ^ (kOnes * '"');
  const std::uint64_t backslash = w ^ (kOnes * '\\');
  const std::uint64_t below = (w - kOnes * 0x20) & ~w;
  return ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | below | w;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

}  // namespace

Tokenizer::Tokenizer(std::string_view input)
    : begin_(input.data()), end_(input.data() + input.size()), pos_(input.data()) {}

KIV_JSON_COLD const Token& Tokenizer::Fail(TokenError error, const char* at,
                                           const char* token_begin, bool in_value) {
  failure_.error = error;
  failure_.offset = Offset(at);
  failure_.begin = Offset(token_begin);
  failure_.in_value = in_value;
  failure_.in_array = in_array_;
  failure_.depth = open_.size();
  state_ = State::kFailed;
  return Failed();
}

KIV_JSON_COLD const Token& Tokenizer::Failed() {
  token_ = Token{};
  token_.kind = TokenKind::kError;
  token_.begin = token_.end = failure_.offset;
  return token_;
}

const Token& Tokenizer::String(const char* p, TokenKind kind) {
  const bool in_value = kind == TokenKind::kString;
  const char* q = p + 1;
  bool escaped = false;
  const char* bad_utf8 = nullptr;  // the first byte that starts no well-formed sequence
  for (;;) {
    // Plain bytes, eight at a time.
    if constexpr (std::endian::native == std::endian::little) {
      while (end_ - q >= 8) {
        std::uint64_t w;
        std::memcpy(&w, q, 8);
        const std::uint64_t stops = StringStops(w) & kHighs;
        if (stops != 0) {
          q += std::countr_zero(stops) / 8;
          break;
        }
        q += 8;
      }
    }
    if (q == end_) return Fail(TokenError::kUnterminatedString, q, p, in_value);
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') break;
    if (c == '\\') {
      escaped = true;
      const char* escape = q++;
      if (q == end_) return Fail(TokenError::kEscape, q, p, in_value);
      switch (*q) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++q;
          break;
        case 'u': {
          const char* bad = nullptr;
          const int unit = Hex4(++q, end_, &bad);
          if (unit < 0) return Fail(TokenError::kUnicodeEscape, bad, p, in_value);
          q += 4;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return Fail(TokenError::kLoneSurrogate, escape, p, in_value);
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // The low half must follow at once.
            if (end_ - q < 2 || q[0] != '\\' || q[1] != 'u') {
              return Fail(TokenError::kLoneSurrogate, q, p, in_value);
            }
            const char* second = q;
            const int low = Hex4(q + 2, end_, &bad);
            if (low < 0) return Fail(TokenError::kPairEscape, bad, p, in_value);
            if (low < 0xDC00 || low > 0xDFFF) {
              return Fail(TokenError::kLoneSurrogate, second, p, in_value);
            }
            q += 6;
          }
          break;
        }
        default:
          return Fail(TokenError::kEscape, q, p, in_value);
      }
      continue;
    }
    if (c < 0x20) return Fail(TokenError::kStringControl, q, p, in_value);
    if (c < 0x80) {
      ++q;
      continue;
    }
    const std::size_t n = encoding::Utf8SequenceLength(input(), Offset(q));
    if (n == 0) {
      if (bad_utf8 == nullptr) bad_utf8 = q;
      ++q;
    } else {
      q += n;
    }
  }
  if (bad_utf8 != nullptr) return Fail(TokenError::kInvalidUtf8, bad_utf8, p, in_value);
  const Token& t =
      Make(kind, p, q + 1, std::string_view(p + 1, static_cast<std::size_t>(q - p - 1)), escaped);
  if (kind == TokenKind::kName) {
    state_ = State::kColon;
  } else {
    ValueDone();
  }
  return t;
}

void Tokenizer::AppendUnescaped(std::string_view raw, std::string& out) {
  // The decoded text is never longer than the raw text, so it goes into room made once: a
  // string grown piece by piece would leave outgrown copies of it (a bearer token, say) in freed
  // memory. A buffer too small for it is wiped before it is released.
  const std::size_t need = out.size() + raw.size();
  if (need > out.capacity()) {
    std::string room;
    room.reserve(need);
    room.append(out);
    out.swap(room);
    Wipe(room);
  }
  const char* p = raw.data();
  const char* const end = p + raw.size();
  while (p < end) {
    const void* found = std::memchr(p, '\\', static_cast<std::size_t>(end - p));
    const char* escape = found ? static_cast<const char*>(found) : end;
    out.append(p, escape);
    if (escape == end) break;
    p = escape + 2;
    switch (escape[1]) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        const char* bad = nullptr;
        std::uint32_t cp = static_cast<std::uint32_t>(Hex4(p, end, &bad));
        p += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const std::uint32_t low = static_cast<std::uint32_t>(Hex4(p + 2, end, &bad));
          p += 6;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, cp);
        break;
      }
      default:  // '"', '\' and '/' stand for themselves
        out.push_back(escape[1]);
        break;
    }
  }
}

}  // namespace kiv::json
