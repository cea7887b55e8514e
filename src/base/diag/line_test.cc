#include "base/diag/line.h"

#include <gtest/gtest.h>

namespace kiv::diag {
namespace {

TEST(LineTest, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value, want;
  } cases[] = {
      {"plain", "plain"},
      {"a/b:c-1.2_x", "a/b:c-1.2_x"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"k=v", "\"k=v\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"cr\rtab\t", "\"cr\\rtab\\t\""},
      {std::string("nul\0bell\x07", 9), "\"nul\\x00bell\\x07\""},
      {"del\x7f", "\"del\\x7f\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string got = QuoteValue(c.value);
    EXPECT_EQ(got, c.want) << c.value;
    EXPECT_EQ(got.find('\n'), std::string::npos);
    EXPECT_EQ(got.find('\r'), std::string::npos);
  }
}

TEST(LineTest, BuildsKeyValueLines) {
  Line line("KIV_BROKER");
  line.Add("event", "start")
      .Add("pid", 4242)
      .Add("offset", int64_t{-7})
      .Add("ok", true)
      .Add("reason", "peer closed\nKIV_FAKE x=1")
      .Add("bad key=", "v");
  EXPECT_EQ(line.str(),
            "KIV_BROKER event=start pid=4242 offset=-7 ok=true reason=\"peer closed\\nKIV_FAKE x=1\" bad_key_=v");
  EXPECT_EQ(Line("").Add("", "x").str(), "_=x");
}

}  // namespace
}  // namespace kiv::diag
