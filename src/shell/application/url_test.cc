#include "shell/application/url.h"

#include <gtest/gtest.h>

namespace kiv::shell::application {
namespace {

TEST(OpenURL, ValidationTable) {
  struct Row {
    std::string in;
    std::string want;  // the standard form, or the refusal's text
    bool ok;
  };
  Row rows[] = {
      {"https://example.com/docs/page", "https://example.com/docs/page", true},
      {"HTTPS://Example.com/a?b=c#d", "https://Example.com/a?b=c#d", true},
      {"mailto:someone@example.com", "mailto:someone@example.com", true},
      {"https://example.com/a b", "shell metacharacters not allowed", false},
      {"/relative/path", "scheme not allowed", false},
      {"JavaScript:alert(1)", "scheme not allowed", false},
      {"data:text/html,x", "scheme not allowed", false},
      {"file:///etc/passwd", "scheme not allowed", false},
      {"ftp://example.com/", "scheme not allowed", false},
      {"https://example.com/a\tb", "shell metacharacters not allowed", false},
      {"https://example.com/a\nb", "control character at position 21 not allowed", false},
      {"https://\xc3\xa9.com/\x01", "control character at position 15 not allowed", false},
      {std::string("https://example.com/\0", 21), "null bytes not allowed in URL", false},
      {"https://example.com/a\xc2\xa0", "dangerous unicode characters not allowed", false},
      {"https://example.com/a\xe2\x80\x8b", "dangerous unicode characters not allowed", false},
      {"https://example.com/\xff", "dangerous unicode characters not allowed", false},
      {"https:/path/only", "missing host for https URL", false},
      {"https://example.com/a;rm", "shell metacharacters not allowed", false},
      {"https://example.com/$(x)", "shell metacharacters not allowed", false},
      {"https://example.com/%zz", "invalid URL format: ", false},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9", true},
  };
  for (const Row& row : rows) {
    auto got = ValidateAndSanitizeURL(row.in);
    if (row.ok) {
      ASSERT_TRUE(got) << row.in << ": " << got.error().Text();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got) << row.in;
      EXPECT_EQ(got.error().Text().substr(0, row.want.size()), row.want) << row.in;
    }
  }
}

}  // namespace
}  // namespace kiv::shell::application
