#include "base/json/json.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reference_testing.h"

namespace kiv::json {
namespace {

using Scalars = DepthRule::Scalars;
using Root = DepthRule::Root;
constexpr DepthRule kCount0{Scalars::kCount, Root::kLevel0};
constexpr DepthRule kCount1{Scalars::kCount, Root::kLevel1};
constexpr DepthRule kContainers0{Scalars::kDoNotCount, Root::kLevel0};
constexpr DepthRule kContainers1{Scalars::kDoNotCount, Root::kLevel1};

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(s);
  return out;
}

// An object of n members named m0..m{n-1}, then `extra` appended before the closing brace.
std::string WideObject(int n, std::string_view extra) {
  std::string out = "{";
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back(',');
    out += "\"m" + std::to_string(i) + "\":" + std::to_string(i);
  }
  out.append(extra);
  out.push_back('}');
  return out;
}

struct DecodeCase {
  std::string name;
  std::string text;
  const Error* want;  // null: accepted
  std::size_t max_bytes = 1 << 20;
  int max_depth = 64;
  DepthRule rule = kCount0;
  Limits::Duplicates duplicates = Limits::Duplicates::kExact;
};

std::vector<DecodeCase> DecodeCases() {
  const Error* ok = nullptr;
  const Error* dup = &ErrDuplicateMember();
  const Error* bom = &ErrByteOrderMark();
  const Error* trail = &ErrTrailingData();
  const Error* utf8 = &ErrInvalidUtf8();
  const Error* deep = &ErrTooDeep();
  const Error* large = &ErrTooLarge();
  const Error* syntax = &ErrSyntax();
  const Error* limit = &ErrDepthLimitTooLarge();
  const auto folded = Limits::Duplicates::kAsciiCaseFolded;
  return {
      // Duplicate member names.
      {"dup_simple", R"({"a":1,"a":2})", dup},
      {"dup_after_other", R"({"a":1,"b":2,"a":3})", dup},
      {"dup_nested", R"({"x":{"a":1,"a":1}})", dup},
      {"dup_in_array_element", R"([{},{"k":[],"k":null}])", dup},
      {"dup_through_escape", R"({"a":1,"\u0061":2})", dup},
      {"same_name_other_objects", R"({"a":{"a":1},"b":{"a":2}})", ok},
      {"case_differs_exact", R"({"id":1,"ID":2})", ok},
      {"case_differs_folded", R"({"id":1,"ID":2})", dup, 1 << 20, 64, kCount0, folded},
      {"folded_non_ascii_distinct", R"({"\u00e9":1,"\u00c9":2})", ok, 1 << 20, 64, kCount0, folded},
      {"wide_object_distinct", WideObject(40, ""), ok},
      {"wide_object_dup", WideObject(40, R"(,"m17":0)"), dup},
      {"wide_object_dup_of_first", WideObject(40, R"(,"m0":0)"), dup},
      {"wide_object_dup_of_last", WideObject(40, R"(,"m39":0)"), dup},
      {"wide_object_folded_dup_of_first", WideObject(40, R"(,"M0":0)"), dup, 1 << 20, 64, kCount0, folded},
      {"wide_object_folded_dup", WideObject(40, R"(,"M39":0)"), dup, 1 << 20, 64, kCount0, folded},
      {"wide_object_case_exact", WideObject(40, R"(,"M39":0)"), ok},
      // Byte-order mark.
      {"bom_before_object", "\xEF\xBB\xBF{}", bom},
      {"bom_before_scalar", "\xEF\xBB\xBF" "1", bom},
      {"bom_after_space", " \xEF\xBB\xBF{}", syntax},
      {"bom_char_inside_string", "\"\xEF\xBB\xBF\"", ok},
      // Trailing data.
      {"two_objects", "{} {}", trail},
      {"two_numbers", "1 2", trail},
      {"extra_bracket", "[1]]", trail},
      {"trailing_letter", "{}x", trail},
      {"trailing_white_space", "{} \t\r\n", ok},
      {"leading_white_space", " \t\r\n{}", ok},
      {"trailing_form_feed", "{}\f", trail},
      {"trailing_nul", std::string("{}\0", 3), trail},
      // Invalid UTF-8, raw and escaped.
      {"truncated_two_byte", "\"\xC3\"", utf8},
      {"truncated_at_end_of_input", "[\"a\xE2\x82\"]", utf8},
      {"overlong_two_byte", "\"\xC0\xAF\"", utf8},
      {"overlong_three_byte", "\"\xE0\x80\xAF\"", utf8},
      {"overlong_four_byte", "\"\xF0\x80\x80\xAF\"", utf8},
      {"surrogate_in_utf8", "\"\xED\xA0\x80\"", utf8},
      {"past_max_code_point", "\"\xF4\x90\x80\x80\"", utf8},
      {"byte_ff", "\"\xFF\"", utf8},
      {"lone_continuation", "\"a\x80z\"", utf8},
      {"invalid_in_key", "{\"\xC3\":1}", utf8},
      {"invalid_after_escape", "\"\\n\xC3\"", utf8},
      {"escaped_lone_high", R"("\ud800")", utf8},
      {"escaped_lone_low", R"("\udc00")", utf8},
      {"escaped_high_then_letter", R"("\ud800x")", utf8},
      {"escaped_high_then_bmp_escape", R"("\ud800\u0041")", utf8},
      {"escaped_lone_in_key", R"({"\udfff":1})", utf8},
      {"escaped_pair", R"("\ud83d\ude00")", ok},
      {"raw_multibyte", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", ok},
      {"max_code_point", "\"\xF4\x8F\xBF\xBF\"", ok},
      // Syntax.
      {"empty", "", syntax},
      {"only_space", "  ", syntax},
      {"unclosed_object", "{", syntax},
      {"trailing_comma_array", "[1,]", syntax},
      {"trailing_comma_object", R"({"a":1,})", syntax},
      {"leading_zero", "[01]", syntax},
      {"leading_zero_top_level", "01", trail},  // the value 0, then "1"
      {"bare_dot", "1.", syntax},
      {"plus_sign", "+1", syntax},
      {"nan", "NaN", syntax},
      {"single_quotes", "'a'", syntax},
      {"comment", "/*c*/1", syntax},
      {"line_comment", "[1 // c\n]", syntax},
      {"escaped_backslash_then_text", R"("\\ud800x")", ok},
      {"escaped_backslash_then_control", "\"\\\\ud800\x01\"", syntax},
      {"lone_high_then_bad_escape", R"("\ud800\q")", utf8},
      {"lone_high_then_newline_escape", R"("\ud800\n")", utf8},
      {"backslash_then_lone_high", R"("\\\ud800")", utf8},
      {"lone_high_in_key", R"({"\uDBFF":1})", utf8},
      {"missing_colon", R"({"a" 1})", syntax},
      {"raw_control_char", "\"a\x01\"", syntax},
      {"bad_escape", R"("\q")", syntax},
      {"short_literal", "tru", syntax},
      {"missing_comma", "[1 2]", syntax},
      {"non_string_key", "{1:2}", syntax},
      {"huge_exponent", "1e9999999999", syntax},
      // Depth, under each rule, with a limit of 2.
      {"count0_below", "[1]", ok, 1 << 20, 2, kCount0},
      {"count0_at_scalar", "[[1]]", ok, 1 << 20, 2, kCount0},
      {"count0_at_container", "[[[]]]", ok, 1 << 20, 2, kCount0},
      {"count0_above_scalar", "[[[1]]]", deep, 1 << 20, 2, kCount0},
      {"count0_above_container", "[[[[]]]]", deep, 1 << 20, 2, kCount0},
      {"count0_above_in_object", R"({"a":{"b":{"c":1}}})", deep, 1 << 20, 2, kCount0},
      {"count0_at_in_object", R"({"a":{"b":{}}})", ok, 1 << 20, 2, kCount0},
      {"count1_below", "[]", ok, 1 << 20, 2, kCount1},
      {"count1_at_scalar", "[1]", ok, 1 << 20, 2, kCount1},
      {"count1_at_container", "[[]]", ok, 1 << 20, 2, kCount1},
      {"count1_above_scalar", "[[1]]", deep, 1 << 20, 2, kCount1},
      {"count1_above_container", "[[[]]]", deep, 1 << 20, 2, kCount1},
      {"containers0_below", "[[1]]", ok, 1 << 20, 2, kContainers0},
      {"containers0_at", "[[[1]]]", ok, 1 << 20, 2, kContainers0},
      {"containers0_above", "[[[[]]]]", deep, 1 << 20, 2, kContainers0},
      {"containers1_below", "[1]", ok, 1 << 20, 2, kContainers1},
      {"containers1_at", "[[1]]", ok, 1 << 20, 2, kContainers1},
      {"containers1_above", "[[[]]]", deep, 1 << 20, 2, kContainers1},
      {"containers1_scalar_root_limit0", "1", ok, 1 << 20, 0, kContainers1},
      {"count1_scalar_root_limit0", "1", deep, 1 << 20, 0, kCount1},
      {"count0_scalar_root_limit0", "1", ok, 1 << 20, 0, kCount0},
      {"count0_at_limit_20", Repeat("[", 21) + Repeat("]", 21), ok, 1 << 20, 20, kCount0},
      {"count0_above_limit_20", Repeat("[", 22) + Repeat("]", 22), deep, 1 << 20, 20, kCount0},
      {"containers1_at_limit_20", Repeat("[", 20) + "1" + Repeat("]", 20), ok, 1 << 20, 20, kContainers1},
      {"containers1_above_limit_20", Repeat("[", 21) + Repeat("]", 21), deep, 1 << 20, 20, kContainers1},
      {"deep_nesting_refused_early", Repeat("[", 100000), deep, 1 << 20, 64, kCount0},
      {"deep_nesting_at_the_bound", Repeat("[", 100000), deep, 1 << 20, kMaxDepth, kContainers0},
      // A depth limit above the bound refuses the call, whatever the text.
      {"limit_above_bound", "1", limit, 1 << 20, kMaxDepth + 1, kCount0},
      {"limit_above_bound_deep_text", Repeat("[", 200000) + Repeat("]", 200000), limit, 1 << 20,
       std::numeric_limits<int>::max(), kContainers0},
      {"limit_checked_before_size", "[1,2]", limit, 4, kMaxDepth + 1, kCount0},
      // Size, at the boundary. "[1,2]" is five bytes.
      {"size_at_limit", "[1,2]", ok, 5},
      {"size_above_limit", "[1,2]", large, 4},
      {"size_checked_first", "\xEF\xBB\xBF{}", large, 4},
  };
}

TEST(DecodeStrictTest, Table) {
  for (const DecodeCase& c : DecodeCases()) {
    SCOPED_TRACE(c.name);
    Limits limits(c.max_bytes, c.max_depth, c.rule);
    limits.duplicates = c.duplicates;
    Result<Value> got = DecodeStrict(c.text, limits);
    if (c.want == nullptr) {
      EXPECT_TRUE(got.has_value()) << got.error().Text();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), *c.want)) << got.error().Text();
    }
  }
}

TEST(DecodeStrictTest, SentinelsAreDistinct) {
  std::vector<const Error*> all = {&ErrTooLarge(),     &ErrTooDeep(),      &ErrDuplicateMember(),
                                   &ErrTrailingData(), &ErrByteOrderMark(), &ErrInvalidUtf8(),
                                   &ErrSyntax(),       &ErrDepthLimitTooLarge()};
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      EXPECT_EQ(i == j, Is(*all[i], *all[j])) << all[i]->Text() << " / " << all[j]->Text();
    }
  }
}

enum class Shape { kArrays, kObjects, kMixed };

// `containers` nested arrays and/or objects; the innermost holds one number when `scalar`.
std::string Nested(Shape shape, int containers, bool scalar) {
  std::string open, close;
  for (int i = 0; i < containers; ++i) {
    const bool array = shape == Shape::kArrays || (shape == Shape::kMixed && i % 2 == 0);
    const bool last = i == containers - 1;
    open += array ? "[" : (last && !scalar ? "{" : "{\"k\":");
    close.push_back(array ? ']' : '}');
  }
  std::reverse(close.begin(), close.end());
  return open + (scalar ? "1" : "") + close;
}

// Reads, writes back and frees the deepest document each depth rule admits at kMaxDepth, and
// refuses one more level.
void DeepestAtTheBound() {
  for (DepthRule rule : {kCount0, kCount1, kContainers0, kContainers1}) {
    // The containers open at levels root..kMaxDepth; a scalar inside the last one counts only
    // when scalars do.
    const int root = rule.root == Root::kLevel1 ? 1 : 0;
    const int containers = kMaxDepth + 1 - root;
    const bool scalar = rule.scalars == Scalars::kDoNotCount;
    for (Shape shape : {Shape::kArrays, Shape::kObjects, Shape::kMixed}) {
      SCOPED_TRACE(::testing::Message() << "rule " << static_cast<int>(rule.scalars) << "/"
                                        << static_cast<int>(rule.root) << " shape "
                                        << static_cast<int>(shape));
      const Limits limits(1 << 20, kMaxDepth, rule);
      const std::string text = Nested(shape, containers, scalar);
      Result<Value> got = DecodeStrict(text, limits);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(Encode(*got, WriteOptions{}), text);
      Result<Value> deeper = DecodeStrict(Nested(shape, containers + 1, scalar), limits);
      ASSERT_FALSE(deeper.has_value());
      EXPECT_TRUE(Is(deeper.error(), ErrTooDeep())) << deeper.error().Text();
      if (!scalar) {
        Result<Value> with_scalar = DecodeStrict(Nested(shape, containers, true), limits);
        ASSERT_FALSE(with_scalar.has_value());
        EXPECT_TRUE(Is(with_scalar.error(), ErrTooDeep())) << with_scalar.error().Text();
      }
    }
  }
}

TEST(DecodeStrictTest, DeepestDocumentAtTheBound) { DeepestAtTheBound(); }

// Workers run on std::jthread, with the default thread stack.
TEST(DecodeStrictTest, DeepestDocumentAtTheBoundOnAWorkerThread) {
  std::jthread worker(DeepestAtTheBound);
}

// A number is refused for its exponent by the exponent's own text: what follows the number,
// and how many digits come before its exponent, change nothing.
TEST(DecodeStrictTest, AnExponentIsJudgedByItsTextAlone) {
  const Limits limits(1024, 8, kCount0);
  for (std::string number : {"9.836582578839823691e-2147483633", "66.08117950987000908e-2147483633",
                             "1e2147483647", "1.5e-0002147483647", "-123456789012345678901234E+2147483640"}) {
    for (const std::string& text : {number, number + std::string(40, ' '),
                                    "[" + number + "," + std::string(40, '1') + "]"}) {
      SCOPED_TRACE(text);
      Result<Value> got = DecodeStrict(text, limits);
      ASSERT_TRUE(got.has_value()) << got.error().Text();
    }
  }
  for (std::string number : {"1e2147483648", "-1.5E-99999999999"}) {
    for (const std::string& text : {number, number + std::string(40, ' '), "[" + number + "]"}) {
      SCOPED_TRACE(text);
      Result<Value> got = DecodeStrict(text, limits);
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(Is(got.error(), ErrSyntax())) << got.error().Text();
    }
  }
  EXPECT_EQ(DecodeStrict("[1e2147483648]", limits).error().Text(), "json: syntax error at byte 12");
}

TEST(DecodeStrictTest, ErrorNamesTheByteOffset) {
  Limits limits(1024, 8, kCount0);
  Result<Value> got = DecodeStrict("[1,2,x]", limits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "json: syntax error at byte 5");
  got = DecodeStrict("[1] 7", limits);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "json: trailing data after the value at byte 4");
}

TEST(DecodeStrictTest, BuildsTheValueInOrder) {
  Limits limits(1024, 8, kCount0);
  Result<Value> got =
      DecodeStrict(R"( {"z":[true,false,null],"a":"t\u00e9\n","m":{"":-1.50}} )", limits);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  Value want = Object{{"z", Array{true, false, nullptr}},
                      {"a", "t\xC3\xA9\n"},
                      {"m", Object{{"", Number{"-1.50"}}}}};
  EXPECT_EQ(*got, want);
  ASSERT_NE(got->if_object(), nullptr);
  EXPECT_EQ(got->if_object()->at(0).name, "z");
  EXPECT_EQ(got->if_object()->at(2).name, "m");
  ASSERT_NE(got->Find("m"), nullptr);
  EXPECT_EQ(*got->Find("m")->Find("")->if_number(), "-1.50");
  EXPECT_EQ(got->Find("q"), nullptr);
}

TEST(DecodeStrictTest, NumbersAreReportedWithTheirPointersInTheSameRead) {
  using testing::Numbers;
  const Limits limits(1 << 16, 16, kCount0);
  const struct {
    std::string text;
    Numbers want;
  } cases[] = {
      {"7", {{"7", ""}}},
      {R"({"a":[1,{"b":-2.50},[true,3e4]],"c":{"d":null,"e":0},"f":5})",
       {{"1", "/a/0"}, {"-2.50", "/a/1/b"}, {"3e4", "/a/2/1"}, {"0", "/c/e"}, {"5", "/f"}}},
      {R"([[],[[]],{},"x",[null,false,9]])", {{"9", "/4/2"}}},
      {R"({"m~n":1,"p/q":2,"\u007e\u002f":3,"":4,"x":{"":[5]}})",
       {{"1", "/m~0n"}, {"2", "/p~1q"}, {"3", "/~0~1"}, {"4", "/"}, {"5", "/x//0"}}},
      {R"([{"k":[{"k":[1]}]},2])", {{"1", "/0/k/0/k/0"}, {"2", "/1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Numbers got;
    Result<Value> v = DecodeStrict(c.text, limits, [&](std::string_view text, std::string_view ptr) {
      got.emplace_back(std::string(text), std::string(ptr));
    });
    ASSERT_TRUE(v.has_value()) << v.error().Text();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(testing::WalkNumbers(*v), c.want);
    // The same value as without a visitor.
    EXPECT_EQ(*v, *DecodeStrict(c.text, limits));
  }
  // A refused text reports the numbers read before its fault.
  Numbers got;
  Result<Value> v = DecodeStrict("[1,{\"a\":2,\"a\":3}]", limits,
                                 [&](std::string_view text, std::string_view ptr) {
                                   got.emplace_back(std::string(text), std::string(ptr));
                                 });
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(Is(v.error(), ErrDuplicateMember()));
  EXPECT_EQ(got, (Numbers{{"1", "/0"}, {"2", "/1/a"}, {"3", "/1/a"}}));
}

TEST(DecodeStrictTest, LongStringsAndEscapesSurviveIntact) {
  // Long enough that the parser hands the text over in several parts.
  std::string body = Repeat("abc\\\"\\u00e9\\ud83d\\ude00", 3000);
  std::string want = Repeat("abc\"\xC3\xA9\xF0\x9F\x98\x80", 3000);
  Limits limits(1 << 20, 4, kCount0);
  Result<Value> got = DecodeStrict("{\"" + body + "\":\"" + body + "\"}", limits);
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(got->if_object()->size(), 1u);
  EXPECT_EQ(got->if_object()->at(0).name, want);
  EXPECT_EQ(*got->if_object()->at(0).value.if_string(), want);
}

TEST(DecodeStrictTest, NumberTextsSurviveARoundTrip) {
  const char* texts[] = {"1.10",
                         "-0",
                         "1e400",
                         "0.000001",
                         "123456789012345678901234567890",
                         "-123456789012345678901234567890.000",
                         "1E+2",
                         "-0.0e-0",
                         "18446744073709551616",
                         "-9223372036854775809",
                         "[1.10,-0,1e400,{\"n\":2.50E-007}]"};
  Limits limits(1024, 8, kCount0);
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Value> got = DecodeStrict(text, limits);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(Encode(*got, WriteOptions{}), text);
  }
}

struct EncodeCase {
  std::string name;
  std::string input;
  WriteOptions options;
  std::string want;  // without the quotation marks around it
};

WriteOptions Opts(bool short_escapes, bool html, bool line_separators) {
  WriteOptions o;
  o.short_escapes = short_escapes;
  o.escape_html = html;
  o.escape_line_separators = line_separators;
  return o;
}

TEST(EncodeTest, Defaults) {
  WriteOptions o;
  EXPECT_TRUE(o.short_escapes);
  EXPECT_FALSE(o.escape_html);
  EXPECT_FALSE(o.escape_line_separators);
}

TEST(EncodeTest, StringEscapingTable) {
  const WriteOptions dflt = Opts(true, false, false);
  const WriteOptions longf = Opts(false, false, false);
  const WriteOptions html = Opts(true, true, false);
  const WriteOptions seps = Opts(true, false, true);
  const std::string ls = "\xE2\x80\xA8", ps = "\xE2\x80\xA9", fffd = "\xEF\xBF\xBD";
  std::vector<EncodeCase> cases = {
      {"quote_backslash", "a\"b\\c", dflt, "a\\\"b\\\\c"},
      {"quote_backslash_long", "a\"b\\c", longf, "a\\\"b\\\\c"},
      {"short_forms", "\b\t\n\f\r", dflt, "\\b\\t\\n\\f\\r"},
      {"long_forms", "\b\t\n\f\r", longf, "\\u0008\\u0009\\u000a\\u000c\\u000d"},
      {"other_controls_short", std::string("\0\x01\x1f\x0b", 4), dflt, "\\u0000\\u0001\\u001f\\u000b"},
      {"other_controls_long", std::string("\0\x01\x1f\x0b", 4), longf, "\\u0000\\u0001\\u001f\\u000b"},
      {"del_and_slash_raw", "\x7f/", dflt, "\x7f/"},
      {"html_off", "<a href=\"x\">&amp;</a>", dflt, "<a href=\\\"x\\\">&amp;</a>"},
      {"html_on", "<b>&", html, "\\u003cb\\u003e\\u0026"},
      {"html_flag_leaves_controls", "<\n", html, "\\u003c\\n"},
      {"line_separators_off", "x" + ls + ps + "y", dflt, "x" + ls + ps + "y"},
      {"line_separators_on", "x" + ls + ps + "y", seps, "x\\u2028\\u2029y"},
      {"line_separators_flag_leaves_html", "<" + ls, seps, "<\\u2028"},
      {"neighbours_of_line_separators", "\xE2\x80\xA7\xE2\x80\xAA", seps, "\xE2\x80\xA7\xE2\x80\xAA"},
      {"non_ascii_raw", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", html, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"invalid_byte", "a\xFF" "b", dflt, "a" + fffd + "b"},
      {"truncated_at_end", "a\xC3", dflt, "a" + fffd},
      {"surrogate_bytes", "\xED\xA0\x80", dflt, fffd + fffd + fffd},
      {"overlong", "\xC0\xAF", dflt, fffd + fffd},
      {"all_flags", "<\n" + ls + "&", Opts(false, true, true), "\\u003c\\u000a\\u2028\\u0026"},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(Value(c.input), c.options), "\"" + c.want + "\"");
    // Member names are escaped the same way.
    EXPECT_EQ(Encode(Object{{c.input, 1}}, c.options), "{\"" + c.want + "\":1}");
  }
}

TEST(EncodeTest, EscapedOutputReadsBackToTheInput) {
  std::string input = std::string("\0\x01<>&\"\\\b\t\n\f\r", 13) + "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9";
  Limits limits(1024, 4, kCount0);
  for (int bits = 0; bits < 8; ++bits) {
    SCOPED_TRACE(bits);
    WriteOptions o = Opts(bits & 1, bits & 2, bits & 4);
    Result<Value> back = DecodeStrict(Encode(Value(input), o), limits);
    ASSERT_TRUE(back.has_value()) << back.error().Text();
    EXPECT_EQ(*back->if_string(), input);
  }
}

TEST(EncodeTest, CompactInMemberOrder) {
  Value v = Object{{"b", 1},
                   {"a", Array{true, false, nullptr, -7, uint64_t{18446744073709551615u}}},
                   {"c", Object{}},
                   {"d", Array{}},
                   {"e", Object{{"x", "y"}}}};
  EXPECT_EQ(Encode(v, WriteOptions{}),
            R"({"b":1,"a":[true,false,null,-7,18446744073709551615],"c":{},"d":[],"e":{"x":"y"}})");
}

TEST(ValueTest, IntegerConversions) {
  struct Case {
    const char* text;
    bool int64_ok;
    int64_t int64;
    const Error* int64_err;
    bool uint64_ok;
    uint64_t uint64;
    const Error* uint64_err;
  };
  const Error* range = &ErrNumberRange();
  const Error* frac = &ErrNotInteger();
  const Case cases[] = {
      {"0", true, 0, nullptr, true, 0, nullptr},
      {"-0", true, 0, nullptr, false, 0, range},
      {"42", true, 42, nullptr, true, 42, nullptr},
      {"-42", true, -42, nullptr, false, 0, range},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max(), nullptr, true,
       9223372036854775807u, nullptr},
      {"9223372036854775808", false, 0, range, true, 9223372036854775808u, nullptr},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min(), nullptr, false, 0, range},
      {"-9223372036854775809", false, 0, range, false, 0, range},
      {"18446744073709551615", false, 0, range, true, std::numeric_limits<uint64_t>::max(), nullptr},
      {"18446744073709551616", false, 0, range, false, 0, range},
      {"1.0", false, 0, frac, false, 0, frac},
      {"1e2", false, 0, frac, false, 0, frac},
      {"-1.5", false, 0, frac, false, 0, frac},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v = Number{c.text};
    Result<int64_t> i = v.ToInt64();
    ASSERT_EQ(i.has_value(), c.int64_ok);
    if (c.int64_ok) {
      EXPECT_EQ(*i, c.int64);
    } else {
      EXPECT_TRUE(Is(i.error(), *c.int64_err)) << i.error().Text();
    }
    Result<uint64_t> u = v.ToUint64();
    ASSERT_EQ(u.has_value(), c.uint64_ok);
    if (c.uint64_ok) {
      EXPECT_EQ(*u, c.uint64);
    } else {
      EXPECT_TRUE(Is(u.error(), *c.uint64_err)) << u.error().Text();
    }
  }
  // Not a number at all.
  EXPECT_TRUE(Is(Value("1").ToInt64().error(), ErrInvalidNumber()));
  EXPECT_TRUE(Is(Value(nullptr).ToUint64().error(), ErrInvalidNumber()));
}

TEST(ValueTest, DoubleConversions) {
  EXPECT_EQ(*Value(Number{"0.1"}).ToDouble(), 0.1);
  EXPECT_EQ(*Value(Number{"-2.5e3"}).ToDouble(), -2500.0);
  Result<double> neg_zero = Value(Number{"-0"}).ToDouble();
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
  EXPECT_TRUE(Is(Value(Number{"1e400"}).ToDouble().error(), ErrNumberRange()));
  EXPECT_TRUE(Is(Value(Number{"-1e400"}).ToDouble().error(), ErrNumberRange()));
  EXPECT_TRUE(Is(Value(true).ToDouble().error(), ErrInvalidNumber()));

  for (double d : {0.1, -0.0, 1e300, 5e-324, 123456.789, -1.0 / 3}) {
    SCOPED_TRACE(d);
    Result<Value> v = Value::FromDouble(d);
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(IsNumberText(*v->if_number())) << *v->if_number();
    Result<double> back = v->ToDouble();
    ASSERT_TRUE(back.has_value()) << *v->if_number();
    EXPECT_EQ(*back, d);
    EXPECT_EQ(std::signbit(*back), std::signbit(d));
  }
  EXPECT_EQ(*Value::FromDouble(0.1)->if_number(), "0.1");
  EXPECT_TRUE(Is(Value::FromDouble(std::nan("")).error(), ErrNumberRange()));
  EXPECT_TRUE(Is(Value::FromDouble(std::numeric_limits<double>::infinity()).error(),
                 ErrNumberRange()));
}

TEST(ValueTest, NumberTextFollowsTheGrammar) {
  for (const char* good : {"0", "-0", "1", "10", "1.5", "-0.0", "1e5", "1E-5", "1e+05", "9.9e99"}) {
    SCOPED_TRACE(good);
    Result<Value> v = Value::NumberText(good);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v->if_number(), good);
  }
  for (const char* bad : {"", "-", "01", "-01", "1.", ".5", "+1", "1e", "1e+", "0x10", "1 ", " 1",
                          "Infinity", "1.5.2", "--1"}) {
    SCOPED_TRACE(bad);
    Result<Value> v = Value::NumberText(bad);
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(Is(v.error(), ErrInvalidNumber()));
  }
}

TEST(ValueTest, ConstructorsPickTheIntendedKind) {
  int x = 0;
  const int* p = &x;
  EXPECT_EQ(Value(p != nullptr).kind(), Kind::kBool);
  EXPECT_EQ(Value("text").kind(), Kind::kString);
  EXPECT_EQ(Value(std::string_view("t")).kind(), Kind::kString);
  EXPECT_EQ(Value(0).kind(), Kind::kNumber);
  EXPECT_EQ(Value(false).kind(), Kind::kBool);
  EXPECT_EQ(Value(nullptr).kind(), Kind::kNull);
  EXPECT_EQ(*Value(int8_t{-128}).if_number(), "-128");
  EXPECT_EQ(*Value(uint8_t{255}).if_number(), "255");
  EXPECT_EQ(*Value(std::numeric_limits<int64_t>::min()).if_number(), "-9223372036854775808");
}

}  // namespace
}  // namespace kiv::json
