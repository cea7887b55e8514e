#include "base/json/pointer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kiv::json {
namespace {

TEST(PointerTest, EscapeAndParseAreInverse) {
  struct Case {
    std::vector<std::string> tokens;
    std::string pointer;
  };
  const Case cases[] = {
      {{}, ""},
      {{""}, "/"},
      {{"a", "0"}, "/a/0"},
      {{"a/b"}, "/a~1b"},
      {{"m~n"}, "/m~0n"},
      {{"~1"}, "/~01"},  // "~1" as text, not "/"
      {{"/~"}, "/~1~0"},
      {{"", ""}, "//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    std::string built;
    for (const std::string& t : c.tokens) built = AppendPointer(built, t);
    EXPECT_EQ(built, c.pointer);
    Result<std::vector<std::string>> parsed = ParsePointer(c.pointer);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.tokens);
  }
  EXPECT_EQ(AppendPointer("/items", std::size_t{12}), "/items/12");
}

TEST(PointerTest, RefusesMalformedPointers) {
  for (const char* bad : {"a", "a/b", "/~", "/~2", "/a~", "/~a"}) {
    SCOPED_TRACE(bad);
    Result<std::vector<std::string>> parsed = ParsePointer(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_TRUE(Is(parsed.error(), ErrInvalidPointer()));
  }
}

TEST(PointerTest, Resolve) {
  Value doc = Object{{"a", Array{10, Object{{"b/c", "x"}, {"~", true}}}}, {"", 5}};
  struct Case {
    const char* pointer;
    const Value* want;  // null: names nothing
  };
  const Value* a = doc.Find("a");
  const Value* elem1 = &a->if_array()->at(1);
  const Case cases[] = {
      {"", &doc},
      {"/a", a},
      {"/a/0", &a->if_array()->at(0)},
      {"/a/1", elem1},
      {"/a/1/b~1c", elem1->Find("b/c")},
      {"/a/1/~0", elem1->Find("~")},
      {"/", doc.Find("")},
      {"/a/2", nullptr},
      {"/a/01", nullptr},
      {"/a/-", nullptr},
      {"/a/+1", nullptr},
      {"/a/1x", nullptr},
      {"/a/0/x", nullptr},
      {"/b", nullptr},
      {"/a/1/b/c", nullptr},
      {"a", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pointer);
    EXPECT_EQ(Resolve(doc, c.pointer), c.want);
  }
}

}  // namespace
}  // namespace kiv::json
