#include "p2p/signal/envelope.h"

#include <string>

#include <gtest/gtest.h>

namespace kiv::p2p::signal {
namespace {

TEST(SignalPeek, ReadsTheRoutingMembers) {
  struct Case {
    std::string_view name;
    std::string message;
    Envelope want;
  } cases[] = {
      {"hello", R"({"v":1,"type":"hello"})", {1, "hello", ""}},
      {"sid", R"({"sid":"s-1","type":"offer","v":1,"sdp":"x"})", {1, "offer", "s-1"}},
      {"v3 frame", R"({"v":3,"type":"answer-v3","sid":"abc"})", {3, "answer-v3", "abc"}},
      {"escaped texts", R"({"v":1,"type":"h\u0065llo","sid":"\u00e9"})", {1, "hello", "\xc3\xa9"}},
      {"white space after", "{\"v\":1,\"type\":\"hello\"} \n\t\r ", {1, "hello", ""}},
      {"other members any value, repeated",
       R"({"x":[1,{"y":null}],"X":{},"x":"dup","Vv":1,"v":1,"type":"t","types":2})",
       {1, "t", ""}},
      {"name folding to no routing name", R"({"\u017fv":1,"v":1,"type":"t"})", {1, "t", ""}},
      {"invalid UTF-8 reads as U+FFFD", "{\"v\":1,\"type\":\"a\xff\",\"z\":\"\xc0\"}",
       {1, "a\xef\xbf\xbd", ""}},
      {"lone surrogate reads as U+FFFD", R"({"v":1,"type":"\ud800"})", {1, "\xef\xbf\xbd", ""}},
  };
  for (const Case& c : cases) {
    Result<Envelope> e = Peek(c.message);
    ASSERT_TRUE(e) << c.name << ": " << e.error().Text();
    EXPECT_EQ(*e, c.want) << c.name;
  }
}

TEST(SignalPeek, FailuresNameTheirDetail) {
  struct Case {
    std::string message;
    std::string_view detail;
  } cases[] = {
      {"", "top level is not an object"},
      {"[]", "top level is not an object"},
      {"\"v\"", "top level is not an object"},
      {"\xef\xbb\xbf{\"v\":1,\"type\":\"t\"}", "top level is not an object"},
      {"nul", "top level is not an object"},
      {R"({"type":"hello"})", "required routing member is absent"},
      {R"({"v":1})", "required routing member is absent"},
      {R"({})", "required routing member is absent"},
      {R"({"v":0,"type":"hello"})", "version has invalid shape"},
      {R"({"v":-1,"type":"hello"})", "version has invalid shape"},
      {R"({"v":"1","type":"hello"})", "version has invalid shape"},
      {R"({"v":null,"type":"hello"})", "version has invalid shape"},
      {R"({"v":1.0,"type":"hello"})", "version has invalid shape"},
      {R"({"v":1e0,"type":"hello"})", "version has invalid shape"},
      {R"({"v":99999999999999999999,"type":"hello"})", "version has invalid shape"},
      {R"({"v":1,"type":""})", "type has invalid shape"},
      {R"({"v":1,"type":null})", "type has invalid shape"},
      {R"({"v":1,"type":7})", "type has invalid shape"},
      {R"({"v":1,"type":"t","sid":""})", "sid has invalid shape"},
      {R"({"v":1,"type":"t","sid":null})", "sid has invalid shape"},
      {R"({"v":1,"type":"t","sid":["s"]})", "sid has invalid shape"},
      {R"({"v":1,"Type":"t","type":"t"})", "routing member is ambiguous"},
      {R"({"v":1,"type":"t","type":"t"})", "routing member is ambiguous"},
      {R"({"V":1,"type":"t"})", "routing member is ambiguous"},
      {R"({"v":1,"type":"t","SID":"s"})", "routing member is ambiguous"},
      // U+017F LATIN SMALL LETTER LONG S folds to "s".
      {R"({"v":1,"type":"t","\u017fid":"s"})", "routing member is ambiguous"},
      {"{\"v\":1,\"type\":\"t\",\"\xc5\xbfid\":\"s\"}", "routing member is ambiguous"},
      {R"({"v":1,"TYPE":"t"})", "routing member is ambiguous"},
      {R"({"v":1,"type":"t","v":2})", "routing member is ambiguous"},
      {R"({"v":1,"type":"t",)", "member name is invalid"},
      {R"({"v":1,"type":"t",})", "member name is invalid"},
      {R"({"v":1 "type":"t"})", "member name is invalid"},
      {R"({1:2})", "member name is invalid"},
      {R"({"v":1,"type":"t","x"})", "member value is invalid"},
      {R"({"v":1,"type":"t","x":})", "member value is invalid"},
      {R"({"v":1,"type":"t","x":[1,})", "member value is invalid"},
      {R"({"v":1,"type":"t","x":tru})", "member value is invalid"},
      {R"({"v":1,"type":"t")", "object is incomplete"},
      {R"({"v":1,"type":"t"])", "object is incomplete"},
      {R"({)", "object is incomplete"},
      {R"({"v":1,"type":"t"}{})", "trailing data"},
      {R"({"v":1,"type":"t"} 1)", "trailing data"},
  };
  for (const Case& c : cases) {
    Result<Envelope> e = Peek(c.message);
    ASSERT_FALSE(e) << c.message;
    EXPECT_EQ(e.error().Text(), "signal: invalid routing envelope: " + std::string(c.detail))
        << c.message;
    EXPECT_TRUE(IsInvalidRoutingEnvelope(e.error())) << c.message;
  }
}

TEST(SignalPeek, OtherErrorsAreNotInvalidRouting) {
  EXPECT_FALSE(IsInvalidRoutingEnvelope(Error::New("signal: invalid routing envelope")));
  Status marshal = CheckMarshalEnvelope(Envelope{});
  ASSERT_FALSE(marshal);
  EXPECT_FALSE(IsInvalidRoutingEnvelope(marshal.error()));
}

TEST(SignalPeek, MarshalRefusesAnUnsetEnvelope) {
  struct Case {
    Envelope e;
    std::string_view text;
  } cases[] = {
      {{0, "hello", ""}, "signal: refusing to marshal message with unset envelope (v=0 type=\"hello\")"},
      {{3, "answer-v3", "s"},
       "signal: refusing to marshal message with unset envelope (v=3 type=\"answer-v3\")"},
      {{1, "", "s"}, "signal: refusing to marshal message with unset envelope (v=1 type=\"\")"},
      {{2, "a\"b\n", ""},
       "signal: refusing to marshal message with unset envelope (v=2 type=\"a\\\"b\\n\")"},
  };
  for (const Case& c : cases) {
    Status s = CheckMarshalEnvelope(c.e);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
  }
  EXPECT_TRUE(CheckMarshalEnvelope({1, "hello", ""}));
}

// A hostile message costs what its size says: deep nesting and long names in skipped members are
// scanned without recursion (a recursive scan of a million levels overflows the stack), and
// invalid UTF-8 in every member costs one repair of the whole text, not one per member.
TEST(SignalPeek, HostileMessagesCostTheirSize) {
  const std::size_t n = 1 << 20;
  std::string deep = R"({"x":)" + std::string(n, '[') + std::string(n, ']') + R"(,"v":1,"type":"t"})";
  EXPECT_TRUE(Peek(deep));
  std::string open = R"({"v":1,"type":"t","x":)" + std::string(n, '[');
  Result<Envelope> cut = Peek(open);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().Text(), "signal: invalid routing envelope: member value is invalid");
  std::string long_name = "{\"" + std::string(n, 's') + "\":1,\"v\":1,\"type\":\"t\"}";
  EXPECT_TRUE(Peek(long_name));
  // Many members, each with invalid UTF-8 (one repair of the whole text, not one per member).
  std::string many = R"({"v":1,"type":"t")";
  for (std::size_t i = 0; i < n / 8; ++i) many += ",\"a\":\"\xff\"";
  many += "}";
  EXPECT_TRUE(Peek(many));
}

}  // namespace
}  // namespace kiv::p2p::signal
