#include "clients/aitasks/taskwire.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::clients::aitasks::taskwire {
namespace {

std::string Nested(int depth) {
  // The top-level object is depth 0; each "a" member value is one deeper.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "{\"a\":";
  s += "1";
  for (int i = 0; i < depth; ++i) s += "}";
  return "{\"a\":" + s + "}";
}

std::string List(size_t n) {
  std::string s = "{\"l\":[";
  for (size_t i = 0; i < n; ++i) s += i ? ",0" : "0";
  return s + "]}";
}

TEST(TaskWireDecode, BoundsAndShape) {
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {"{}", true},
      {" {\"a\":1} \n", true},
      {"{\"a\":1,\"a\":2}", false},
      {"{\"o\":{\"a\":1,\"a\":1}}", false},
      {"{\"a\":1,\"A\":2}", true},
      {List(256), true},
      {List(257), false},
      {Nested(31), true},  // the scalar at depth 32
      {Nested(32), false},  // the scalar at depth 33
      {"{\"s\":\"" + std::string(65536, 'x') + "\"}", true},
      {"{\"s\":\"" + std::string(65537, 'x') + "\"}", false},
      {"{\"" + std::string(70000, 'k') + "\":1}", true},  // names are not limited
      {"[1]", false},
      {"\"x\"", false},
      {"{} {}", false},
      {"{\"a\":1", false},
      {"{\"s\":\"\xff\"}", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.body);
    EXPECT_EQ(got.has_value(), c.ok) << c.body.substr(0, 80);
    if (!got) {
      EXPECT_TRUE(Is(got.error(), ErrInvalidWireData()));
    }
  }
}

TEST(TaskWireDecode, EscapedStringCountsUnescapedBytes) {
  // 65,536 escaped characters are 65,536 bytes once unescaped, though the text is longer.
  std::string s;
  for (int i = 0; i < 65536; ++i) s += "\\n";
  EXPECT_TRUE(Decode("{\"s\":\"" + s + "\"}"));
  EXPECT_FALSE(Decode("{\"s\":\"" + s + "x\"}"));
}

TEST(TaskWireValues, IntegerAndString) {
  auto doc = Decode(R"({"one":1.0,"exp":1e3,"neg":-5,"big":9223372036854775808,"max":9223372036854775807,"s":"héllo","n":null})");
  ASSERT_TRUE(doc);
  EXPECT_FALSE(Integer(*doc->Find("one"), -10, 10).second);
  EXPECT_FALSE(Integer(*doc->Find("exp"), 0, 10000).second);
  EXPECT_EQ(Integer(*doc->Find("neg"), -10, 10), std::make_pair(int64_t{-5}, true));
  EXPECT_FALSE(Integer(*doc->Find("neg"), 0, 10).second);
  EXPECT_FALSE(Integer(*doc->Find("big"), INT64_MIN, INT64_MAX).second);
  EXPECT_TRUE(Integer(*doc->Find("max"), INT64_MIN, INT64_MAX).second);
  EXPECT_FALSE(Integer(*doc->Find("s"), INT64_MIN, INT64_MAX).second);
  // A string's text comes back even when out of range; other values give an empty text.
  EXPECT_EQ(String(*doc->Find("s"), 1, 6), std::make_pair(std::string("héllo"), true));
  EXPECT_EQ(String(*doc->Find("s"), 1, 5), std::make_pair(std::string("héllo"), false));
  EXPECT_EQ(String(*doc->Find("neg"), 0, 5), std::make_pair(std::string(), false));
  EXPECT_EQ(String(*doc->Find("n"), 0, 5), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace kiv::clients::aitasks::taskwire
