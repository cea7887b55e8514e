#include "base/json/tokenizer.h"

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "base/json/reference_testing.h"
#include "base/json/json.h"

namespace kiv::json {
namespace {

using testing::Describe;
using testing::Reading;
using testing::ReadWithBoost;
using testing::ReadWithTokenizer;
using Verdict = Reading::Verdict;

struct WantToken {
  TokenKind kind;
  std::size_t begin, end, depth;
  bool in_array;
  std::string_view text;
  bool escaped = false;
};

TEST(TokenizerTest, TokensCarryOffsetsDepthAndRawText) {
  const std::string_view text = R"( {"a":[1,-2.5e3,true],"b\n":{"c":null},"":"x\u00e9"} )";
  const WantToken want[] = {
      {TokenKind::kBeginObject, 1, 2, 0, false, "{"},
      {TokenKind::kName, 2, 5, 1, false, "a"},
      {TokenKind::kBeginArray, 6, 7, 1, false, "["},
      {TokenKind::kNumber, 7, 8, 2, true, "1"},
      {TokenKind::kNumber, 9, 15, 2, true, "-2.5e3"},
      {TokenKind::kTrue, 16, 20, 2, true, "true"},
      {TokenKind::kEndArray, 20, 21, 1, false, "]"},
      {TokenKind::kName, 22, 27, 1, false, R"(b\n)", true},
      {TokenKind::kBeginObject, 28, 29, 1, false, "{"},
      {TokenKind::kName, 29, 32, 2, false, "c"},
      {TokenKind::kNull, 33, 37, 2, false, "null"},
      {TokenKind::kEndObject, 37, 38, 1, false, "}"},
      {TokenKind::kName, 39, 41, 1, false, ""},
      {TokenKind::kString, 42, 51, 1, false, R"(x\u00e9)", true},
      {TokenKind::kEndObject, 51, 52, 0, false, "}"},
      {TokenKind::kEnd, 53, 53, 0, false, ""},
  };
  Tokenizer tokens(text);
  for (const WantToken& w : want) {
    const Token& t = tokens.Next();
    SCOPED_TRACE(::testing::Message() << "token at " << w.begin);
    EXPECT_EQ(t.kind, w.kind);
    EXPECT_EQ(t.begin, w.begin);
    EXPECT_EQ(t.end, w.end);
    EXPECT_EQ(t.depth, w.depth);
    EXPECT_EQ(t.in_array, w.in_array);
    EXPECT_EQ(t.text, w.text);
    EXPECT_EQ(t.escaped, w.escaped);
  }
  // The end stays the end.
  EXPECT_EQ(tokens.Next().kind, TokenKind::kEnd);
}

struct FailureCase {
  std::string text;
  TokenError error;
  std::size_t offset, begin;
  bool in_value, in_array;
  std::size_t depth;
};

TEST(TokenizerTest, FailuresSayWhatWhereAndInWhat) {
  using E = TokenError;
  const FailureCase cases[] = {
      {"", E::kExpectedValue, 0, 0, true, false, 0},
      {"  ", E::kExpectedValue, 2, 2, true, false, 0},
      {"\xEF\xBB\xBF{}", E::kByteOrderMark, 0, 0, false, false, 0},
      {" \xEF\xBB\xBF{}", E::kExpectedValue, 1, 1, true, false, 0},
      {"[1,]", E::kExpectedValue, 3, 3, true, true, 1},
      {"[}", E::kExpectedValue, 1, 1, true, true, 1},
      {"[[[", E::kExpectedValue, 3, 3, true, true, 3},
      {"[1,{\"k\":[\x80]}]", E::kExpectedValue, 9, 9, true, true, 3},
      {"{\"a\":}", E::kExpectedValue, 5, 5, true, false, 1},
      {"[1 2]", E::kExpectedCommaOrClose, 3, 3, false, true, 1},
      {"{\"a\":1]", E::kExpectedCommaOrClose, 6, 6, false, false, 1},
      {"[01]", E::kExpectedCommaOrClose, 2, 2, false, true, 1},
      {"{\"a\" 1}", E::kExpectedColon, 5, 5, false, false, 1},
      {"{\"a\":1,}", E::kExpectedName, 7, 7, false, false, 1},
      {"{1:2}", E::kExpectedName, 1, 1, false, false, 1},
      {"{", E::kExpectedName, 1, 1, false, false, 1},
      {"tru", E::kLiteral, 3, 0, true, false, 0},
      {"[nul]", E::kLiteral, 4, 1, true, true, 1},
      {"fals", E::kLiteral, 4, 0, true, false, 0},
      {"-", E::kNumber, 1, 0, true, false, 0},
      {"1.", E::kNumber, 2, 0, true, false, 0},
      {"1.e5", E::kNumber, 2, 0, true, false, 0},
      {"1e+", E::kNumber, 3, 0, true, false, 0},
      {"{\"a\":-x}", E::kNumber, 6, 5, true, false, 1},
      {"\"abc", E::kUnterminatedString, 4, 0, true, false, 0},
      {"{\"ab", E::kUnterminatedString, 4, 1, false, false, 1},
      {"\"a\x01\"", E::kStringControl, 2, 0, true, false, 0},
      {"\"\\q\"", E::kEscape, 2, 0, true, false, 0},
      {"\"\\", E::kEscape, 2, 0, true, false, 0},
      {"\"\\u12G4\"", E::kUnicodeEscape, 5, 0, true, false, 0},
      {"[\"\\u12", E::kUnicodeEscape, 6, 1, true, true, 1},
      {"\"\\ud800\\uZZZZ\"", E::kPairEscape, 9, 0, true, false, 0},
      {"\"\\udc00\"", E::kLoneSurrogate, 1, 0, true, false, 0},
      {"\"\\ud800x\"", E::kLoneSurrogate, 7, 0, true, false, 0},
      {"\"\\ud800\"", E::kLoneSurrogate, 7, 0, true, false, 0},
      {"\"\\ud800\\u0041\"", E::kLoneSurrogate, 7, 0, true, false, 0},
      {"{\"\\ud800\\ud800\":1}", E::kLoneSurrogate, 8, 1, false, false, 1},
      {"\"a\xC3\"", E::kInvalidUtf8, 2, 0, true, false, 0},
      {"[\"\xED\xA0\x80\"]", E::kInvalidUtf8, 2, 1, true, true, 1},
      {"{\"\xC0\xAF\":1}", E::kInvalidUtf8, 2, 1, false, false, 1},
      // The string's grammar comes before its bytes.
      {"\"\xC3\x01\"", E::kStringControl, 2, 0, true, false, 0},
      {"\"\xFF", E::kUnterminatedString, 2, 0, true, false, 0},
      {"{} x", E::kTrailingData, 3, 3, false, false, 0},
      {"\"\\ud83d\\ude00\" 1", E::kTrailingData, 15, 15, false, false, 0},
      {"01", E::kTrailingData, 1, 1, false, false, 0},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.text);
    Tokenizer tokens(c.text);
    const Token* t = &tokens.Next();
    while (t->kind != TokenKind::kError && t->kind != TokenKind::kEnd) t = &tokens.Next();
    ASSERT_EQ(t->kind, TokenKind::kError);
    const TokenFailure& f = tokens.failure();
    EXPECT_EQ(f.error, c.error) << TokenErrorName(f.error);
    EXPECT_EQ(f.offset, c.offset);
    EXPECT_EQ(t->begin, c.offset);
    EXPECT_EQ(f.begin, c.begin);
    EXPECT_EQ(f.in_value, c.in_value);
    EXPECT_EQ(f.in_array, c.in_array);
    EXPECT_EQ(f.depth, c.depth);
    // A failure is final.
    EXPECT_EQ(tokens.Next().kind, TokenKind::kError);
    EXPECT_EQ(tokens.failure().offset, c.offset);
  }
}

TEST(TokenizerTest, UnescapesEveryEscape) {
  const struct {
    std::string_view raw;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(a\u0041\u00e9\u20AC\uffff)", "aA\xC3\xA9\xE2\x82\xAC\xEF\xBF\xBF"},
      {R"(\ud83d\ude00\uDBFF\uDFFF)", "\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"\xC3\xA9\\n\xF0\x9F\x98\x80", "\xC3\xA9\n\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string out = "kept:";
    Tokenizer::AppendUnescaped(c.raw, out);
    EXPECT_EQ(out, "kept:" + c.want);
    // The same text read as a string token.
    const std::string doc = "\"" + std::string(c.raw) + "\"";
    Tokenizer tokens(doc);
    const Token& t = tokens.Next();
    ASSERT_EQ(t.kind, TokenKind::kString);
    EXPECT_EQ(t.text, c.raw);
    EXPECT_EQ(t.escaped, c.raw.find('\\') != std::string_view::npos);
  }
}

// A million levels, on a worker's default stack: the tokenizer itself never recurses.
TEST(TokenizerTest, DepthIsBoundedOnlyByTheCaller) {
  constexpr std::size_t kLevels = 1000000;
  const std::string text = std::string(kLevels, '[') + std::string(kLevels, ']');
  std::size_t deepest = 0, tokens_seen = 0;
  bool ended = false;
  std::jthread worker([&] {
    Tokenizer tokens(text);
    for (;;) {
      const Token& t = tokens.Next();
      if (t.kind != TokenKind::kBeginArray && t.kind != TokenKind::kEndArray) {
        ended = t.kind == TokenKind::kEnd;
        return;
      }
      if (t.depth > deepest) deepest = t.depth;
      ++tokens_seen;
    }
  });
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(tokens_seen, 2 * kLevels);
  EXPECT_EQ(deepest, kLevels - 1);
}

// Documents made of every kind of token, then some changed byte by byte.
class Documents {
 public:
  explicit Documents(std::uint64_t seed) : rng_(seed) {}

  std::string Next() {
    std::string doc = Value(0);
    if (Pick(4) != 0) Mutate(doc);
    return doc;
  }

 private:
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Space() {
    static const char* kSpace[] = {" ", "\n", "\t ", " \r\n"};
    return Pick(4) == 0 ? kSpace[Pick(4)] : "";
  }

  std::string String() {
    static const char* kParts[] = {
        "a",      "Z",        "x y",      "\\n",      "\\\"",           "\\\\",        "\\/",
        "\\b\\f", "\\u0041",  "\\u00e9",  "\\uFFFF",  "\\ud83d\\ude00", "\\uDBFF\\uDFFF",
        "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF", "\x7F", "\\u0000"};
    std::string s = "\"";
    for (int i = Pick(4); i > 0; --i) s += kParts[Pick(sizeof kParts / sizeof *kParts)];
    return s + "\"";
  }

  std::string Number() {
    static const char* kNumbers[] = {"0",     "-0",       "7",          "-12",     "3.25",
                                     "1e5",   "1E-7",     "2.5e+3",     "0.000001", "-1.0e0",
                                     "1e400", "123456789012345678901234567890", "9007199254740993"};
    return kNumbers[Pick(sizeof kNumbers / sizeof *kNumbers)];
  }

  std::string Value(int depth) {
    switch (Pick(depth > 5 ? 4 : 7)) {
      case 0: return String();
      case 1: return Number();
      case 2: {
        static const char* kLiterals[] = {"true", "false", "null"};
        return kLiterals[Pick(3)];
      }
      case 3: return Pick(2) ? Number() : String();
      case 4:
      case 5: {
        std::string s = "[" + Space();
        for (int i = 0, n = Pick(4); i < n; ++i) {
          if (i) s += "," + Space();
          s += Value(depth + 1) + Space();
        }
        return s + "]";
      }
      default: {
        std::string s = "{" + Space();
        for (int i = 0, n = Pick(4); i < n; ++i) {
          if (i) s += "," + Space();
          s += (Pick(5) ? "\"k" + std::to_string(Pick(6)) + "\"" : String()) + Space() + ":" +
               Space() + Value(depth + 1) + Space();
        }
        return s + "}";
      }
    }
  }

  void Mutate(std::string& s) {
    static const char kBytes[] = {'"',    '\\',   '[',    ']',    '{',    '}',    ',',   ':',
                                  '0',    '-',    '.',    'e',    'u',    'd',    '8',   't',
                                  'n',    ' ',    '\x01', '\x80', '\xC3', '\xED', '\xF4', '\xFF',
                                  'x',    '+',    'E',    '\xEF', '\xBB', '\xBF', '\xE0', '\xF0'};
    for (int m = 1 + Pick(3); m > 0; --m) {
      const char b = kBytes[Pick(sizeof kBytes)];
      const std::size_t at = static_cast<std::size_t>(Pick(static_cast<int>(s.size()) + 1));
      switch (Pick(4)) {
        case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), b); break;
        case 1:
          if (at < s.size()) s.erase(at, 1 + static_cast<std::size_t>(Pick(3)));
          break;
        case 2:
          if (at < s.size()) s[at] = b;
          break;
        default: s.resize(at); break;
      }
    }
  }

  std::mt19937_64 rng_;
};

// Texts around the edges of UTF-8, escapes and numbers, read by both.
std::vector<std::string> EdgeTexts() {
  std::vector<std::string> out;
  const char* kStrings[] = {
      "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xEF\xBF\xBF", "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF", "\xED\x9F\xBF", "\xEE\x80\x80",
      // Overlong, surrogates, past U+10FFFF, stray and truncated bytes.
      "\xC0\x80", "\xC1\xBF", "\xE0\x9F\xBF", "\xF0\x8F\xBF\xBF", "\xED\xA0\x80", "\xED\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8", "\xFE", "\xFF", "\x80", "\xBF", "\xC3",
      "\xE2\x82", "\xF0\x9F\x98", "\xC3\x28", "\xE2\x28\xA1", "\xF0\x28\x8C\x28",
      // Escapes.
      "\\u0000", "\\u001f", "\\uD7FF", "\\uE000", "\\ud800\\udc00", "\\udbff\\udfff", "\\ud800",
      "\\udfff", "\\ud800\\ud800", "\\udc00\\ud800", "\\ud800\\u0041", "\\ud800\\", "\\ud800\\u",
      "\\ud800\\uDC0", "\\u00G0", "\\U0041", "\\x41", "\\'", "\x1F", "\t"};
  for (const char* s : kStrings) {
    out.push_back(std::string("\"") + s + "\"");
    out.push_back(std::string("{\"") + s + "\":1}");
  }
  const char* kValues[] = {"-", "-0", "-01", "00", "0.", ".5", "1.5e", "1e-", "1E+0", "+1",
                           "0x10", "1_000", "Infinity", "NaN", "nul", "truee", "[,]", "[1,]",
                           "{,}", "{\"a\":1,}", "[\"a\":1]", "{\"a\"}", "\"\\\"", " ", "",
                           "1 2", "[] []", "{}\x00", "\xEF\xBB\xBF[]", "[\xEF\xBB\xBF]"};
  for (const char* v : kValues) out.emplace_back(v);
  out.emplace_back("[1]\0", 4);
  return out;
}

// Accepting and refusing as Boost.JSON's parser does, with the same decoded strings and number
// texts; DecodeStrict refusing exactly what Boost.JSON refuses once duplicate names count.
TEST(TokenizerDifferentialTest, AgreesWithBoostJson) {
  std::vector<std::string> texts = EdgeTexts();
  Documents documents(20240611);
  for (int i = 0; i < 30000; ++i) texts.push_back(documents.Next());
  const Limits limits(1 << 20, kMaxDepth, {DepthRule::Scalars::kDoNotCount, DepthRule::Root::kLevel0});
  int accepted = 0, refused = 0, duplicates = 0, no_verdict = 0;
  for (const std::string& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    const Reading boost = ReadWithBoost(text, false);
    // A mutation may make a decimal exponent Boost.JSON cannot hold.
    if (boost.verdict == Verdict::kNoVerdict) {
      ++no_verdict;
      continue;
    }
    const Reading ours = ReadWithTokenizer(text);
    ASSERT_EQ(ours.verdict, boost.verdict);
    if (boost.verdict == Verdict::kAccepted) {
      ++accepted;
      EXPECT_EQ(ours.events, boost.events) << Describe(ours.events) << "\n" << Describe(boost.events);
    } else {
      ++refused;
    }
    const Reading boost_no_duplicates = ReadWithBoost(text, true);
    if (boost.verdict == Verdict::kAccepted && boost_no_duplicates.verdict == Verdict::kRefused) {
      ++duplicates;
    }
    Result<Value> strict = DecodeStrict(text, limits);
    EXPECT_EQ(strict.has_value(), boost_no_duplicates.verdict == Verdict::kAccepted)
        << (strict ? "accepted" : strict.error().Text());
    // Where the tokenizer stops, all before the failing token is well-formed UTF-8.
    Tokenizer tokens(text);
    const Token* t = &tokens.Next();
    while (t->kind != TokenKind::kError && t->kind != TokenKind::kEnd) t = &tokens.Next();
    if (t->kind == TokenKind::kError) {
      EXPECT_TRUE(encoding::IsValidUtf8(std::string_view(text).substr(0, tokens.failure().begin)));
    }
  }
  // Both answers, and duplicates, came up often enough to mean something.
  EXPECT_GT(accepted, 7000);
  EXPECT_GT(refused, 7000);
  EXPECT_GT(duplicates, 150);
  EXPECT_LT(no_verdict, 60);
}

}  // namespace
}  // namespace kiv::json
