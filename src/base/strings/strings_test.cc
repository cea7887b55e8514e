#include "base/strings/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiv::strings {
namespace {

using Parts = std::vector<std::string>;

Parts Strings(const std::vector<std::string_view>& views) { return Parts(views.begin(), views.end()); }

TEST(SplitLines, SplitsAtEachNewlineAndKeepsAnUnendedLastLine) {
  struct Case {
    std::string_view text;
    Parts lines;
  };
  const Case cases[] = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"\n\n", {"", ""}},
      {"a \t\r\nb", {"a \t\r", "b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strings(SplitLines(c.text)), c.lines) << '"' << c.text << '"';
  }
}

TEST(SplitFields, GivesTheRunsBetweenSeparatorsAndNoEmptyOnes) {
  struct Case {
    std::string_view text;
    std::string_view separators;
    Parts fields;
  };
  const Case cases[] = {
      {"", " ", {}},
      {"   ", " ", {}},
      {"a", " ", {"a"}},
      {"  a  b c ", " ", {"a", "b", "c"}},
      {"a\tb c", " ", {"a\tb", "c"}},
      {"a\tb\n c ", " \t\n", {"a", "b", "c"}},
      {"0: 0100007F:1F90", " ", {"0:", "0100007F:1F90"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Strings(SplitFields(c.text, c.separators)), c.fields) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace kiv::strings
