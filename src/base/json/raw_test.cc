#include "base/json/raw.h"

#include <gtest/gtest.h>

namespace kiv::json {
namespace {

TEST(RawMembers, ValuesAsWritten) {
  const std::string text = " {\"a\" : 0 ,\"pro\\u0076ider\":\"\\u0073tream\",\"n\":{\"x\":[1,{\"y\":2}]},\"l\":[ ],\"f\":1.0e0}\n";
  auto members = RawMembers(text);
  ASSERT_TRUE(members) << members.error().Text();
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].name, "a");
  EXPECT_EQ((*members)[0].value, "0");
  EXPECT_EQ((*members)[1].name, "provider");
  EXPECT_EQ((*members)[1].value, "\"\\u0073tream\"");
  EXPECT_EQ((*members)[2].value, "{\"x\":[1,{\"y\":2}]}");
  EXPECT_EQ((*members)[3].value, "[ ]");
  EXPECT_EQ((*members)[4].value, "1.0e0");
  EXPECT_EQ(RawMemberValue(*members, "n"), std::optional<std::string_view>("{\"x\":[1,{\"y\":2}]}"));
  EXPECT_EQ(RawMemberValue(*members, "x"), std::nullopt);
}

TEST(RawMembers, Refusals) {
  for (const char* text : {"[]", "7", "{\"a\":", "{\"a\":1} x", "", "{\"a\":1,}"}) {
    EXPECT_FALSE(RawMembers(text)) << text;
  }
  auto empty = RawMembers("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace kiv::json
