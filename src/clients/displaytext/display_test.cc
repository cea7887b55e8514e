#include "clients/displaytext/display.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kiv::clients::displaytext {
namespace {

constexpr std::string_view kUnnamedProfile = "Unnamed profile";

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(BoundedDisplayTest, MapsAndBoundsRunes) {
  struct Row {
    const char* name;
    std::string text;
    std::size_t bound;
    std::string want;
  } rows[] = {
      {"plain", "Office PC", 256, "Office PC"},
      {"empty: fallback", "", 256, "Unnamed profile"},
      {"bound 0: fallback", "abc", 0, "Unnamed profile"},
      {"tab, line feed, carriage return, VT, FF and NEL are blanks", "a\tb\nc\rd\ve\ff\xc2\x85g", 256,
       "a b c d e f g"},
      {"other controls", std::string("a\x01") + std::string(1, '\0') + "\x7f\xc2\x9f" + "b", 256,
       "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" "b"},
      {"a line separator alone", "\xe2\x80\xa8", 256, "\xef\xbf\xbd"},
      {"paragraph separator", "a\xe2\x80\xa9", 256, "a\xef\xbf\xbd"},
      {"format characters", "a\xe2\x80\x8b" "b\xef\xbb\xbf" "c\xc2\xad" "d\xf3\xa0\x80\x81", 256,
       "a\xef\xbf\xbd" "b\xef\xbf\xbd" "c\xef\xbf\xbd" "d\xef\xbf\xbd"},
      {"other white space", "a\xc2\xa0" "b\xe3\x80\x80" "c\xe2\x80\x83" "d", 256, "a b c d"},
      {"invalid bytes, one rune each", "a\xff\xc0\x80", 256, "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"exactly the bound", Repeat("\xc3\xa9", 253), 253, Repeat("\xc3\xa9", 253)},
      {"one over the bound", Repeat("\xc3\xa9", 254), 253, Repeat("\xc3\xa9", 252) + "\xe2\x80\xa6"},
      {"300 runes to 256", Repeat("x", 300), 256, Repeat("x", 255) + "\xe2\x80\xa6"},
      {"ASCII exactly the bound", Repeat("ab", 128), 256, Repeat("ab", 128)},
      {"ASCII one over the bound", Repeat("x", 254), 253, Repeat("x", 252) + "\xe2\x80\xa6"},
      {"ASCII with a tab at the end", "host\t", 256, "host "},
      {"ASCII with DEL", "ho\x7fst", 256, "ho\xef\xbf\xbdst"},
      {"blanks only", "   ", 256, "   "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(boundedDisplay(row.text, kUnnamedProfile, row.bound), row.want);
  }
}

}  // namespace
}  // namespace kiv::clients::displaytext
