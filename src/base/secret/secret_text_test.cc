#include "base/secret/secret_text.h"

#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

namespace kiv {
namespace {

bool AllZero(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != '\0') return false;
  }
  return true;
}

TEST(SecretTextTest, AssignmentToItselfKeepsTheText) {
  for (const std::string& text : {std::string("short"), std::string(200, 'q')}) {
    SecretText t{text};
    const SecretText& same = t;
    t = same;
    EXPECT_EQ(t.view(), text);
    SecretText& also = t;
    t = std::move(also);
    EXPECT_EQ(t.view(), text);
  }
}

// Moving out wipes the source's room, the inline buffer of a short text included, and the
// source can be used again.
TEST(SecretTextTest, MovedFromIsWipedAndReusable) {
  for (std::size_t n : {std::size_t{12}, std::size_t{300}}) {
    SCOPED_TRACE(n);
    const std::string text(n, 's');
    SecretText from(text);
    SecretText to(std::move(from));
    EXPECT_EQ(to.view(), text);
    EXPECT_TRUE(from.empty());
    // The room the source has now (for a short text, the one the text was in).
    EXPECT_TRUE(AllZero(from.data(), 15)) << "text left in the source's room";

    from = "again";
    EXPECT_EQ(from.view(), "again");
    SecretText other("other");
    other = std::move(to);
    EXPECT_EQ(other.view(), text);
    EXPECT_TRUE(to.empty());
    to = other;
    EXPECT_EQ(to.view(), text);
  }
}

// A short text assigned over a long one reuses the long one's block: what the long text held
// beyond the short one is wiped, not left behind it.
TEST(SecretTextTest, AShortTextOverALongOneWipesTheRest) {
  const std::string long_text(100, 'L');
  SecretText t(long_text);
  const char* block = t.data();
  const SecretText short_text("ab");
  t = short_text;
  ASSERT_EQ(t.data(), block) << "the block is kept";
  EXPECT_EQ(t.view(), "ab");
  EXPECT_TRUE(AllZero(block + 2, long_text.size() - 2));

  t = long_text;
  block = t.data();
  t = SecretText("cd");  // by moving
  ASSERT_EQ(t.data(), block) << "the block is kept";
  EXPECT_EQ(t.view(), "cd");
  EXPECT_TRUE(AllZero(block + 2, long_text.size() - 2));
}

}  // namespace
}  // namespace kiv
