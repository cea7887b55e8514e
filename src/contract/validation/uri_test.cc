#include "contract/validation/uri.h"

#include <gtest/gtest.h>

namespace kiv::contract::validation {
namespace {

TEST(UriTest, ResolveRfc3986Examples) {
  std::optional<UriRef> base = ParseUriRef("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    std::string ref, want;
  } cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},        {"/g", "http://a/g"},
      {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},           {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},     {"g;x=1/../y", "http://a/b/c/y"},
      {"https://x/y/../z", "https://x/z"},
  };
  for (const auto& c : cases) {
    std::optional<UriRef> ref = ParseUriRef(c.ref);
    ASSERT_TRUE(ref) << c.ref;
    std::optional<UriRef> t = ResolveUri(*base, *ref);
    ASSERT_TRUE(t) << c.ref;
    EXPECT_EQ(t->Text(), c.want) << c.ref;
  }
}

TEST(UriTest, ParseRefusalsAndPieces) {
  for (const char* bad : {"http://a b", "a%zz", "%4", "1http://x", "http://a/<b>", "x#a#b"}) {
    EXPECT_FALSE(ParseUriRef(bad)) << bad;
  }
  std::optional<UriRef> u = ParseUriRef("https://h/p/q?x=1#/$defs/A");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u->scheme, "https");
  EXPECT_EQ(*u->authority, "h");
  EXPECT_EQ(u->path, "/p/q");
  EXPECT_EQ(*u->fragment, "/$defs/A");
  EXPECT_EQ(u->WithoutFragment(), "https://h/p/q?x=1");
  EXPECT_EQ(*PercentDecode("a%20b%7e"), "a b~");
  EXPECT_FALSE(PercentDecode("a%2"));
  EXPECT_FALSE(ParseUriRef("/contracts/client/x")->scheme);
}

}  // namespace
}  // namespace kiv::contract::validation
