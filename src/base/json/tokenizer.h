// The JSON tokenizer every reader of JSON text is built on: one pass over the bytes, no tree, no
// recursion.
//
// Next() returns the document's tokens in order, each with its byte offsets and its raw text.
// It checks the strict RFC 8259 grammar (one value, white space only around it), well-formed
// UTF-8 inside strings and member names, escapes and surrogate pairs, a leading byte-order mark
// and trailing data, and stops at the first fault with a TokenError, the offset of the byte at
// fault and where the token being read began. Faults come in reading order, except that a
// string's bytes are checked for UTF-8 once its closing quote is found: a grammar fault later in
// the same string is reported instead (kInvalidUtf8 then names the first bad byte). It counts
// no limits: depth, sizes, member and element counts, duplicate names and what numbers may look
// like are the caller's rules, checked on the tokens as they come and mapped, with the
// TokenErrors, to the caller's own codes. So every reader keeps its own limits and codes, and
// the grammar lives here once.
//
// What a caller may build on:
//   - A token is returned only once it is complete and well-formed. Nothing after it has been
//     looked at, except the one byte that ends a number (at token.end).
//   - Every byte before a token's end, and before a failure's `begin`, is well-formed UTF-8 in
//     whole sequences (outside strings only ASCII is grammatical). A caller whose rule ranks
//     invalid UTF-8 anywhere in the text above the other faults checks only
//     input.substr(failure.begin), or what follows the token it refuses, never the whole text.
//   - The open containers are kept on an explicit stack, one byte a level: the input cannot
//     choose the depth of the call stack, and depth is bounded only by the caller's own limit,
//     checked on each kBeginArray / kBeginObject as it comes.
//   - Stopping early is simply not calling Next() again.
//
// How the readers use it:
//   - DecodeStrict (reader.cc) builds a Value from the tokens, counts depth by the caller's
//     DepthRule on each token's `depth`, refuses duplicate names when an object closes, and maps
//     kInvalidUtf8 and kLoneSurrogate to ErrInvalidUtf8, kByteOrderMark and kTrailingData to
//     their own errors and the rest to ErrSyntax. Given a NumberVisitor it reports each number's
//     text and pointer as it reads it, which is what the boundary's raw check collects (ScanRaw
//     can pass one instead of walking the finished value again).
//   - The contract boundary's bounded scan keeps BYTES_LIMIT first, then runs the tokenizer
//     instead of its recursive scanner (kMaxBoundedScanDepth stays, as a depth limit only). On
//     each value token (kBeginArray, kBeginObject or a scalar) it counts an element when
//     token.in_array and takes token.depth + 1 as the value's depth for its depth limits and
//     statistics; on kName and kString it takes the decoded length (the raw text's size, or
//     AppendUnescaped's when `escaped`) for STRING_BYTES_LIMIT; a name then goes into one set per
//     open object (DUPLICATE_KEY), then counts (OBJECT_MEMBERS_LIMIT); a kNumber of "0" or "-0"
//     with a digit at input[token.end] is MALFORMED_NUMBER. Where it stops, at a fault of its
//     own or at kError, it first checks the rest of the text for UTF-8 as above: INVALID_UTF8
//     ranks above everything but the size (kByteOrderMark included) and leaves the statistics of
//     a scan that never began (Bytes only). For a failure with in_value it then applies the
//     checks it makes before reading any value (an element when failure.in_array, depth
//     failure.depth + 1). Then it maps kExpectedValue to MALFORMED_JSON at the end of the text
//     and to MALFORMED_NUMBER elsewhere; kLiteral, kExpectedColon and kExpectedCommaOrClose to
//     MALFORMED_JSON; kNumber to MALFORMED_NUMBER; kExpectedName to OBJECT_KEY; kPairEscape and
//     kLoneSurrogate to LONE_SURROGATE; the other string faults to MALFORMED_STRING;
//     kByteOrderMark to BOM_FORBIDDEN; kTrailingData to TRAILING_JSON.
//   - The wire's raw scan keeps EMPTY and FRAME_TOO_LARGE first and maps kByteOrderMark to BOM;
//     wherever else it stops it first checks the rest of the text for UTF-8 ("UTF8"). DEPTH is
//     token.depth > 6 on kBeginArray / kBeginObject, the deepest level the largest such depth,
//     DUPLICATE_KEY one set of names per open object, ROOT_NOT_OBJECT the first token's kind.
//     Its number rule is checked on each kNumber: a text starting with '-' is "JSON"; a '.', 'e'
//     or 'E' in the text, input[token.end] being '+', '-', '.', 'e' or 'E', or a digit after a
//     text of "0", is NUMBER_LEXEME; then NUMBER_RANGE. It maps kNumber to "JSON" when the
//     number began with '-' (input[failure.begin]) and to NUMBER_LEXEME otherwise;
//     kUnterminatedString, kStringControl, kEscape and kUnicodeEscape to UNTERMINATED_STRING,
//     STRING_CONTROL, STRING_ESCAPE and UNICODE_ESCAPE; kPairEscape and kLoneSurrogate to
//     SURROGATE; kTrailingData to TRAILING_JSON; everything else to "JSON". The root's "type"
//     (ScanKind) comes from the same pass: the kString right after a kName "type" at depth 1.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::json {

enum class TokenKind : std::uint8_t {
  kBeginObject,
  kEndObject,
  kBeginArray,
  kEndArray,
  kName,    // a member name
  kString,  // a string value
  kNumber,
  kTrue,
  kFalse,
  kNull,
  kEnd,    // the value is complete and only white space follows it
  kError,  // see failure()
};

enum class TokenError : std::uint8_t {
  kNone,
  kByteOrderMark,         // the text starts with EF BB BF (offset 0)
  kExpectedValue,         // where a value must begin: a byte that begins none, or the end
  kExpectedName,          // where a member name must begin: not '"' (a '}' after a ',' too)
  kExpectedColon,         // after a member name
  kExpectedCommaOrClose,  // after an element or a member: neither ',' nor the closing bracket
  kLiteral,               // 't', 'f' or 'n' that does not begin true, false or null
  kNumber,                // '-', '.', 'e' or 'E' (and its sign) without the digit that must follow
  kUnterminatedString,    // the text ends inside a string
  kStringControl,         // a byte below 0x20 inside a string
  kEscape,                // '\' followed by none of " \ / b f n r t u, or by the end
  kUnicodeEscape,         // "\u" without four hex digits
  kPairEscape,            // "\u" right after a high surrogate escape without four hex digits
  kLoneSurrogate,         // an escaped surrogate that is not half of a high-then-low pair
  kInvalidUtf8,           // a byte inside a string that starts no well-formed UTF-8 sequence
  kTrailingData,          // a byte other than white space after the value
};

// "byte-order mark", "expected a value", ...: for diagnostics.
std::string_view TokenErrorName(TokenError error);

struct Token {
  TokenKind kind = TokenKind::kEnd;
  // kName and kString: the raw text holds at least one escape, so the decoded text differs
  // (AppendUnescaped); without one the raw text is the decoded text.
  bool escaped = false;
  // The container around the token is an array: a value token with in_array is an element. For
  // begin and end tokens, the container around the one they open or close.
  bool in_array = false;
  // Containers around the token: 0 for the root value (and for the root container's own begin
  // and end tokens), 1 for the root's elements and members, and so on.
  std::size_t depth = 0;
  std::size_t begin = 0;  // offset of the token's first byte (a string's opening quote)
  std::size_t end = 0;    // offset just past its last byte (past a string's closing quote)
  // kName and kString: the bytes between the quotes, escapes as written. Every other kind: the
  // token's bytes (a number's text as written, "true", "{", ...); empty for kEnd and kError.
  std::string_view text;
};

struct TokenFailure {
  TokenError error = TokenError::kNone;
  // The byte at fault; the input's size when the text ended too soon.
  std::size_t offset = 0;
  // Where the token being read began (a string's quote, a number's first byte); the offset
  // itself for faults between tokens.
  std::size_t begin = 0;
  // True when the fault lies where a value begins or inside one (an element, a member value or
  // the root), false inside a member name, between tokens and after the value.
  bool in_value = false;
  // The container around the place of the fault is an array, and how many containers are open
  // there (for a fault in a value: the value's own depth, as Token::depth).
  bool in_array = false;
  std::size_t depth = 0;
};

class Tokenizer {
 public:
  // The input is not copied: it must outlive the tokenizer and the tokens' texts.
  explicit Tokenizer(std::string_view input);

  // The next token, valid until the next call. After kEnd every call returns kEnd again, after
  // kError kError.
  const Token& Next();

  // Meaningful after kError.
  const TokenFailure& failure() const { return failure_; }
  std::string_view input() const {
    return std::string_view(begin_, static_cast<std::size_t>(end_ - begin_));
  }

  // Appends the decoded text of a kName or kString token's raw text (token.text) to out. Only for
  // texts the tokenizer returned: they are known to be well-formed, so nothing is checked again.
  // Room for the whole decoded text (never longer than the raw text) is made before any of it is
  // written, and a buffer too small for it is wiped before it is released, so no outgrown copy of
  // a secret is left in freed memory.
  static void AppendUnescaped(std::string_view raw, std::string& out);

 private:
  enum class State : std::uint8_t {
    kRoot,           // before the root value
    kFirstInArray,   // after '['
    kFirstInObject,  // after '{'
    kValue,          // after ',' in an array, or after ':'
    kName,           // after ',' in an object
    kColon,          // after a member name
    kAfterValue,     // after an element or a member's value
    kDone,           // after the root value
    kEnd,
    kFailed,
  };

  const Token& Value(const char* p);
  const Token& String(const char* p, TokenKind kind);
  const Token& Number(const char* p);
  const Token& Literal(const char* p, std::string_view word, TokenKind kind);
  const Token& Close(const char* p, TokenKind kind);
  // The state after a complete value.
  void ValueDone() { state_ = open_.empty() ? State::kDone : State::kAfterValue; }
  const Token& Fail(TokenError error, const char* at, const char* token_begin, bool in_value);
  const Token& Failed();
  const Token& Make(TokenKind kind, const char* begin, const char* end, std::string_view text,
                    bool escaped = false);
  const char* SkipSpace(const char* p) const;
  std::size_t Offset(const char* p) const { return static_cast<std::size_t>(p - begin_); }

  const char* begin_;
  const char* end_;
  const char* pos_;
  State state_ = State::kRoot;
  std::string open_;       // '[' or '{' per open container, innermost last
  bool in_array_ = false;  // the innermost open container is an array
  Token token_;            // the one Next() returned last
  TokenFailure failure_;
};

// The per-token steps are defined here, so that a reader's loop inlines them and a token costs
// no call; the string scanner (Tokenizer::String) and the failure paths stay out of line in
// tokenizer.cc.
#define KIV_JSON_TOKEN_STEP [[gnu::always_inline]] inline

namespace tokenizer_internal {

KIV_JSON_TOKEN_STEP bool IsDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// The first byte at or after p that is not an ASCII digit (end when there is none).
KIV_JSON_TOKEN_STEP const char* SkipDigits(const char* p, const char* end) {
  // Most runs are short: byte by byte first, eight at a time past the first eight.
  for (const char* stop = end - p > 8 ? p + 8 : end; p < stop; ++p) {
    if (!IsDigit(*p)) return p;
  }
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kHigh4 = 0xF0F0F0F0F0F0F0F0ULL;
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // A byte is a digit when it is 0x3X and still 0x3X after adding 6. A carry out of a byte
      // above 0xF9 only disturbs higher bytes, never the lowest non-digit.
      const std::uint64_t off =
          ((w & kHigh4) ^ (kOnes * 0x30)) | (((w + kOnes * 6) & kHigh4) ^ (kOnes * 0x30));
      const std::uint64_t nonzero = (((off & kLow7) + kLow7) | off) & kHighs;
      if (nonzero != 0) return p + std::countr_zero(nonzero) / 8;
      p += 8;
    }
  }
  while (p < end && IsDigit(*p)) ++p;
  return p;
}

}  // namespace tokenizer_internal

KIV_JSON_TOKEN_STEP const char* Tokenizer::SkipSpace(const char* p) const {
  while (p < end_) {
    const char c = *p;
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
    ++p;
  }
  return p;
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Make(TokenKind kind, const char* begin,
                                                 const char* end, std::string_view text,
                                                 bool escaped) {
  Token& t = token_;
  t.kind = kind;
  t.escaped = escaped;
  t.in_array = in_array_;
  t.depth = open_.size();
  t.begin = Offset(begin);
  t.end = Offset(end);
  t.text = text;
  pos_ = end;
  return t;
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Next() {
  const char* p = pos_;
  switch (state_) {
    case State::kRoot:
      if (end_ - p >= 3 && std::memcmp(p, "\xEF\xBB\xBF", 3) == 0) {
        return Fail(TokenError::kByteOrderMark, p, p, false);
      }
      return Value(SkipSpace(p));
    case State::kValue:
      return Value(SkipSpace(p));
    case State::kFirstInArray:
      p = SkipSpace(p);
      if (p < end_ && *p == ']') return Close(p, TokenKind::kEndArray);
      return Value(p);
    case State::kFirstInObject:
      p = SkipSpace(p);
      if (p < end_ && *p == '}') return Close(p, TokenKind::kEndObject);
      if (p < end_ && *p == '"') return String(p, TokenKind::kName);
      return Fail(TokenError::kExpectedName, p, p, false);
    case State::kName:
      p = SkipSpace(p);
      if (p < end_ && *p == '"') return String(p, TokenKind::kName);
      return Fail(TokenError::kExpectedName, p, p, false);
    case State::kColon:
      p = SkipSpace(p);
      if (p < end_ && *p == ':') return Value(SkipSpace(p + 1));
      return Fail(TokenError::kExpectedColon, p, p, false);
    case State::kAfterValue: {
      p = SkipSpace(p);
      const char close = in_array_ ? ']' : '}';
      if (p < end_ && *p == ',') {
        p = SkipSpace(p + 1);
        if (close == ']') return Value(p);
        if (p < end_ && *p == '"') return String(p, TokenKind::kName);
        return Fail(TokenError::kExpectedName, p, p, false);
      }
      if (p < end_ && *p == close) {
        return Close(p, close == ']' ? TokenKind::kEndArray : TokenKind::kEndObject);
      }
      return Fail(TokenError::kExpectedCommaOrClose, p, p, false);
    }
    case State::kDone:
      p = SkipSpace(p);
      if (p != end_) return Fail(TokenError::kTrailingData, p, p, false);
      state_ = State::kEnd;
      return Make(TokenKind::kEnd, p, p, {});
    case State::kEnd:
      return Make(TokenKind::kEnd, p, p, {});
    case State::kFailed:
      break;
  }
  return Failed();
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Value(const char* p) {
  if (p == end_) return Fail(TokenError::kExpectedValue, p, p, true);
  // Numbers, the most common values, before the table.
  if (tokenizer_internal::IsDigit(*p) || *p == '-') return Number(p);
  switch (*p) {
    case '"':
      return String(p, TokenKind::kString);
    case '[':
    case '{': {
      const bool array = *p == '[';
      const Token& t = Make(array ? TokenKind::kBeginArray : TokenKind::kBeginObject, p, p + 1,
                            std::string_view(p, 1));
      open_.push_back(*p);
      in_array_ = array;
      state_ = array ? State::kFirstInArray : State::kFirstInObject;
      return t;
    }
    case 't':
      return Literal(p, "true", TokenKind::kTrue);
    case 'f':
      return Literal(p, "false", TokenKind::kFalse);
    case 'n':
      return Literal(p, "null", TokenKind::kNull);
    case '-':
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7':
    case '8':
    case '9':
      return Number(p);
    default:
      return Fail(TokenError::kExpectedValue, p, p, true);
  }
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Close(const char* p, TokenKind kind) {
  open_.pop_back();
  in_array_ = !open_.empty() && open_.back() == '[';
  const Token& t = Make(kind, p, p + 1, std::string_view(p, 1));
  ValueDone();
  return t;
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Literal(const char* p, std::string_view word,
                                                    TokenKind kind) {
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (p + i == end_ || p[i] != word[i]) return Fail(TokenError::kLiteral, p + i, p, true);
  }
  const Token& t = Make(kind, p, p + word.size(), std::string_view(p, word.size()));
  ValueDone();
  return t;
}

KIV_JSON_TOKEN_STEP const Token& Tokenizer::Number(const char* p) {
  const char* q = p;
  if (*q == '-') ++q;
  if (q == end_ || !tokenizer_internal::IsDigit(*q)) return Fail(TokenError::kNumber, q, p, true);
  if (*q++ != '0') q = tokenizer_internal::SkipDigits(q, end_);
  if (q < end_ && *q == '.') {
    ++q;
    if (q == end_ || !tokenizer_internal::IsDigit(*q)) return Fail(TokenError::kNumber, q, p, true);
    q = tokenizer_internal::SkipDigits(q, end_);
  }
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end_ && (*q == '+' || *q == '-')) ++q;
    if (q == end_ || !tokenizer_internal::IsDigit(*q)) return Fail(TokenError::kNumber, q, p, true);
    q = tokenizer_internal::SkipDigits(q, end_);
  }
  const Token& t =
      Make(TokenKind::kNumber, p, q, std::string_view(p, static_cast<std::size_t>(q - p)));
  ValueDone();
  return t;
}

#undef KIV_JSON_TOKEN_STEP

}  // namespace kiv::json
