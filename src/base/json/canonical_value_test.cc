#include "base/json/canonical_value.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kiv::json {
namespace {

Value Read(std::string_view text) {
  Result<Value> v = DecodeStrict(text, Limits(1 << 16, 64, {DepthRule::Scalars::kCount, DepthRule::Root::kLevel0}));
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

Value Num(std::string_view text) { return Value(Number{std::string(text)}); }

struct Case {
  const char* name;
  Value value;
  std::string want;
};

TEST(CanonicalValue, Bytes) {
  const Case cases[] = {
      {"members sorted, nothing else moved", Read(R"( {"b" : 1, "a" : [ true , null ], "c" : "<"} )"),
       R"({"a":[true,null],"b":1,"c":"\u003c"})"},
      {"scalars", Read(R"([null,true,false,"",0,9007199254740991])"), R"([null,true,false,"",0,9007199254740991])"},
      {"empty containers", Read(R"({"o":{},"a":[]})"), R"({"a":[],"o":{}})"},
      {"nested objects sorted at every level", Read(R"([{"y":1,"x":{"d":0,"c":[{"f":0,"e":0}]}}])"),
       R"([{"x":{"c":[{"e":0,"f":0}],"d":0},"y":1}])"},
      {"a name before its extensions", Read(R"({"ab":1,"a":2,"":3,"b":4})"), R"({"":3,"a":2,"ab":1,"b":4})"},
      // U+FF61 (EF BD A1) before U+1F600 (F0 9F 98 80): byte order, where UTF-16 order has them
      // the other way round; "z" before U+00E9.
      {"UTF-8 byte order, not UTF-16 order",
       Read("{\"\xf0\x9f\x98\x80\":1,\"\xef\xbd\xa1\":2,\"\xc3\xa9\":3,\"z\":4}"),
       "{\"z\":4,\"\xc3\xa9\":3,\"\xef\xbd\xa1\":2,\"\xf0\x9f\x98\x80\":1}"},
      // "&" (26), "<" (3C), "\" (5C) as read; ordered by their escaped forms "\\" would come first.
      {"names sorted before they are escaped", Read(R"({"\\":1,"<":2,"&":3})"),
       R"({"\u0026":3,"\u003c":2,"\\":1})"},
      {"escapes of texts", Read(R"("\u2028\u2029&<>\u0001\t\b\f\n\r\"\\/\u001f)" "\x7f\xc3\xa9\""),
       "\"\\u2028\\u2029\\u0026\\u003c\\u003e\\u0001\\t\\b\\f\\n\\r\\\"\\\\/\\u001f\x7f\xc3\xa9\""},
      {"escapes of names", Read(R"({"a\u2028":1,"\u0000":2})"), R"({"\u0000":2,"a\u2028":1})"},
      {"bad UTF-8 as U+FFFD", Value(Object{{"k\xff", Value(std::string("a\xc3"))}}),
       "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\"}"},
      // Members of one name (only made in code) keep the order held, whatever their values.
      {"equal names in the order held", Value(Object{{"b", 2}, {"a", 0}, {"b", 1}, {"b", 3}}),
       R"({"a":0,"b":2,"b":1,"b":3})"},
      {"numbers made in code", Value(Array{Value(std::uint64_t{7}), Num("12"), Value(0)}), "[7,12,0]"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = EncodeCanonicalValue(c.value);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CanonicalValue, RefusesNumbersOutsideTheWholeRange) {
  const Case cases[] = {
      {"negative", Read("-1"), ""},
      {"negative zero", Read("-0"), ""},
      {"fraction", Read("1.5"), ""},
      {"whole fraction", Read("1.0"), ""},
      {"zero fraction", Read("0.0"), ""},
      {"exponent", Read("1e3"), ""},
      {"capital exponent", Read("1E3"), ""},
      {"plus exponent", Read("1e+0"), ""},
      {"2^53", Read("9007199254740992"), ""},
      {"2^64", Read("18446744073709551616"), ""},
      {"leading zero (made in code)", Num("007"), ""},
      {"plus sign (made in code)", Num("+1"), ""},
      {"empty text (made in code)", Num(""), ""},
      {"space (made in code)", Num(" 1"), ""},
      {"deep in an array", Read(R"([0,{"a":[1,2.5]}])"), ""},
      {"after the other members", Read(R"({"a":"x","z":-1,"b":true})"), ""},
      {"in a member sorted first", Read(R"({"z":1,"a":-1})"), ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = EncodeCanonicalValue(c.value);
    ASSERT_FALSE(got) << c.name << ": " << *got;
    EXPECT_TRUE(Is(got.error(), ErrCanonicalNumber())) << c.name << ": " << got.error().Text();
  }
}

TEST(CanonicalValue, AppendLeavesTheBufferAsItWasOnARefusal) {
  std::string out = "tag";
  out += '\0';
  const std::string before = out;
  Status refused = EncodeCanonicalValueAppend(out, Read(R"({"a":"secret text","b":[1,-1]})"));
  EXPECT_FALSE(refused);
  EXPECT_EQ(out, before);

  ASSERT_TRUE(EncodeCanonicalValueAppend(out, Read(R"({"b":1,"a":"<"})")));
  EXPECT_EQ(out, before + R"({"a":"\u003c","b":1})");
}

}  // namespace
}  // namespace kiv::json
