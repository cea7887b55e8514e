#include "base/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <random>

namespace kiv::timefmt {
namespace {

constexpr int64_t kMinNanos = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

struct FormatCase {
  int64_t nanos;
  const char* fractional;
  const char* seconds;
};

TEST(TimefmtFormatTest, KnownInstants) {
  const FormatCase cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {1136214245'000000000, "2006-01-02T15:04:05Z", "2006-01-02T15:04:05Z"},
      {1136214245'999999999, "2006-01-02T15:04:05.999999999Z", "2006-01-02T15:04:05Z"},
      {1136214245'500000000, "2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05Z"},
      {1136214245'120000000, "2006-01-02T15:04:05.12Z", "2006-01-02T15:04:05Z"},
      {1136214245'000000001, "2006-01-02T15:04:05.000000001Z", "2006-01-02T15:04:05Z"},
      {1136214245'000100000, "2006-01-02T15:04:05.0001Z", "2006-01-02T15:04:05Z"},
      {951782400'000000000, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {1709164800'000000000, "2024-02-29T00:00:00Z", "2024-02-29T00:00:00Z"},
      // Before the epoch the second is floored, the fraction counts up from it.
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59Z"},
      {-1'000000000, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {-1'500000000, "1969-12-31T23:59:58.5Z", "1969-12-31T23:59:58Z"},
      {-86400'000000000, "1969-12-31T00:00:00Z", "1969-12-31T00:00:00Z"},
      {kMinNanos, "1677-09-21T00:12:43.145224192Z", "1677-09-21T00:12:43Z"},
      {kMaxNanos, "2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16Z"},
  };
  for (const FormatCase& c : cases) {
    Time t = Time::FromUnixNanos(c.nanos);
    EXPECT_EQ(Format(t), c.fractional) << c.nanos;
    EXPECT_EQ(FormatSeconds(t), c.seconds) << c.nanos;
  }
}

struct ParseCase {
  const char* text;
  int64_t nanos;
};

TEST(TimefmtParseTest, AcceptsValidForms) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2006-01-02T15:04:05Z", 1136214245'000000000},
      {"2006-01-02T15:04:05+00:00", 1136214245'000000000},
      {"2006-01-02T15:04:05-00:00", 1136214245'000000000},
      {"2006-01-02T08:04:05-07:00", 1136214245'000000000},
      {"2006-01-02T15:04:05+05:30", 1136194445'000000000},
      {"2006-01-03T14:03:05+22:59", 1136214245'000000000},
      {"2006-01-01T15:05:05-23:59", 1136214245'000000000},
      {"2006-01-02t15:04:05z", 1136214245'000000000},
      {"2006-01-02T15:04:05.5Z", 1136214245'500000000},
      {"2006-01-02T15:04:05.50Z", 1136214245'500000000},
      {"2006-01-02T15:04:05.000000001Z", 1136214245'000000001},
      {"2006-01-02T15:04:05.123456789Z", 1136214245'123456789},
      {"2006-01-02T15:04:05.123456789+01:00", 1136210645'123456789},
      {"2000-02-29T00:00:00Z", 951782400'000000000},
      {"2024-02-29T00:00:00Z", 1709164800'000000000},
      {"1969-12-31T23:59:59.999999999Z", -1},
      {"2262-04-11T23:47:16.854775807Z", kMaxNanos},
      {"1677-09-21T00:12:43.145224192Z", kMinNanos},
  };
  for (const ParseCase& c : cases) {
    Result<Time> t = Parse(c.text);
    ASSERT_TRUE(t.has_value()) << c.text << ": " << t.error().Text();
    EXPECT_EQ(t->UnixNanos(), c.nanos) << c.text;
  }
}

TEST(TimefmtParseTest, RefusesInvalidForms) {
  const char* cases[] = {
      "",
      "2006-01-02",
      "2006-01-02T15:04:05",           // no offset
      "2006-13-02T15:04:05Z",          // month 13
      "2006-00-02T15:04:05Z",          // month 0
      "2006-01-00T15:04:05Z",          // day 0
      "2006-01-32T15:04:05Z",
      "2006-02-30T15:04:05Z",          // Feb 30
      "2023-02-29T15:04:05Z",          // not a leap year
      "1900-02-29T15:04:05Z",          // century, not a leap year
      "2006-04-31T15:04:05Z",
      "2006-01-02T24:00:00Z",          // hour 24
      "2006-01-02T23:60:00Z",
      "2006-01-02T23:59:60Z",          // leap second
      "2006-01-02 15:04:05Z",          // space for T
      "2006-01-02X15:04:05Z",
      "2006-01-0215:04:05Z",           // missing T
      "2006-01-02T15:04:05.Z",         // empty fraction
      "2006-01-02T15:04:05.1234567890Z",  // ten digits
      "2006-01-02T15:04:05,5Z",
      "2006-01-02T15:04:05+0700",
      "2006-01-02T15:04:05+07",
      "2006-01-02T15:04:05+7:00",
      "2006-01-02T15:04:05+24:00",
      "2006-01-02T15:04:05+07:60",
      "2006-01-02T15:04:05 Z",
      "2006-01-02T15:04:05Z ",
      " 2006-01-02T15:04:05Z",
      "2006-01-02T15:04:05ZZ",
      "2006-1-02T15:04:05Z",
      "2006-01-2T15:04:05Z",
      "206-01-02T15:04:05Z",
      "+2006-01-02T15:04:05Z",
      "20061-01-02T15:04:05Z",
      "2006/01/02T15:04:05Z",
      "2006-01-02T15.04.05Z",
      "2006-01-02T1a:04:05Z",
      "2006-01-02T15:04:05UTC",
      // Valid syntax, outside what kiv::Time holds.
      "0000-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "2262-04-11T23:47:16.854775808Z",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775807-00:01",
  };
  for (const char* text : cases) {
    Result<Time> t = Parse(text);
    ASSERT_FALSE(t.has_value()) << "accepted: " << text << " as " << t->UnixNanos();
    EXPECT_TRUE(Is(t.error(), ErrInvalidTime())) << text << ": " << t.error().Text();
  }
  // Embedded NUL: the text is a view, not a C string.
  std::string_view with_nul("2006-01-02T15:04:05Z\0", 21);
  EXPECT_FALSE(Parse(with_nul).has_value());
}

TEST(TimefmtParseTest, ReportsTheReason) {
  Result<Time> t = Parse("2006-02-30T00:00:00Z");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Text(), "invalid RFC 3339 time: day out of range");
}

// The C library's UTC conversion serves as an independent oracle for the calendar.
std::string OracleSeconds(int64_t secs) {
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (gmtime_r(&tt, &tm) == nullptr) return "gmtime failed";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

TEST(TimefmtPropertyTest, RandomTimesRoundTripAndMatchOracle) {
  std::mt19937_64 rng(20261221);
  std::uniform_int_distribution<int64_t> any(kMinNanos, kMaxNanos);
  std::uniform_int_distribution<int> digits(0, 9);
  std::uniform_int_distribution<int> offset_minutes(-(23 * 60 + 59), 23 * 60 + 59);
  for (int i = 0; i < 20000; ++i) {
    int64_t ns = any(rng);
    // Also exercise times with short fractions, which drop trailing zeros.
    if (i % 3 == 1) {
      int64_t unit = 1;
      for (int d = digits(rng); d > 0; --d) unit *= 10;
      ns -= ns % unit;
    }
    Time t = Time::FromUnixNanos(ns);
    std::string text = Format(t);
    Result<Time> back = Parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->UnixNanos(), ns) << text;

    std::string whole = FormatSeconds(t);
    ASSERT_EQ(whole, OracleSeconds(t.UnixSeconds())) << ns;
    Result<Time> floored = Parse(whole);
    ASSERT_TRUE(floored.has_value()) << whole;
    ASSERT_EQ(floored->UnixSeconds(), t.UnixSeconds()) << whole;
    ASSERT_EQ(floored->UnixNanos() % 1'000'000'000, 0) << whole;

    // The same instant written in local time with a numeric offset parses to the same value.
    int off = offset_minutes(rng);
    Time local = Time::FromUnixNanos(0) + std::chrono::seconds(t.UnixSeconds() + off * 60);
    if (local.UnixSeconds() != t.UnixSeconds() + off * 60) continue;  // would overflow the range
    std::string shifted = FormatSeconds(local);
    shifted.pop_back();
    int mag = off < 0 ? -off : off;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', mag / 60, mag % 60);
    shifted += zone;
    Result<Time> from_offset = Parse(shifted);
    ASSERT_TRUE(from_offset.has_value()) << shifted;
    ASSERT_EQ(from_offset->UnixSeconds(), t.UnixSeconds()) << shifted;
  }
}

// Whole seconds beyond kiv::Time: the years 0000 to 9999 of the text form.
TEST(TimefmtUnixSecondsTest, KnownInstantsOfTheWholeTextRange) {
  struct Case {
    int64_t secs;
    const char* text;
  };
  const Case cases[] = {
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {0, "1970-01-01T00:00:00Z"},
      {1136214245, "2006-01-02T15:04:05Z"},
      {9223372036, "2262-04-11T23:47:16Z"},
      {9223372037, "2262-04-11T23:47:17Z"},
      {20000000000, "2603-10-11T11:33:20Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = FormatUnixSeconds(c.secs);
    ASSERT_TRUE(text) << c.secs;
    EXPECT_EQ(*text, c.text);
    Result<int64_t> back = ParseUnixSeconds(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().Text();
    EXPECT_EQ(*back, c.secs);
  }
  for (int64_t secs : {int64_t{-62167219201}, int64_t{253402300800}, kMinNanos, kMaxNanos}) {
    Result<std::string> text = FormatUnixSeconds(secs);
    ASSERT_FALSE(text) << secs << " as " << *text;
    EXPECT_TRUE(Is(text.error(), ErrInvalidTime()));
  }
}

TEST(TimefmtUnixSecondsTest, ParsesTheGrammarAndFloorsTheFraction) {
  struct Case {
    const char* text;
    int64_t secs;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05.999999999Z", 1136214245},
      {"2006-01-02T08:04:05-07:00", 1136214245},
      {"1969-12-31T23:59:59.5Z", -1},
      {"9999-12-31T23:59:59-23:59", 253402300799 + 86340},
      {"0000-01-01T00:00:00+23:59", -62167219200 - 86340},
  };
  for (const Case& c : cases) {
    Result<int64_t> secs = ParseUnixSeconds(c.text);
    ASSERT_TRUE(secs) << c.text << ": " << secs.error().Text();
    EXPECT_EQ(*secs, c.secs) << c.text;
  }
  for (const char* text : {"", "2006-02-30T00:00:00Z", "2006-01-02T15:04:05", "10000-01-01T00:00:00Z"}) {
    Result<int64_t> secs = ParseUnixSeconds(text);
    ASSERT_FALSE(secs) << text;
    EXPECT_TRUE(Is(secs.error(), ErrInvalidTime())) << text;
  }
}

TEST(TimefmtUnixSecondsTest, RandomSecondsMatchOracleAndRoundTrip) {
  std::mt19937_64 rng(20261228);
  std::uniform_int_distribution<int64_t> any(-62167219200, 253402300799);
  for (int i = 0; i < 20000; ++i) {
    const int64_t secs = any(rng);
    Result<std::string> text = FormatUnixSeconds(secs);
    ASSERT_TRUE(text) << secs;
    ASSERT_EQ(*text, OracleSeconds(secs)) << secs;
    Result<int64_t> back = ParseUnixSeconds(*text);
    ASSERT_TRUE(back) << *text;
    ASSERT_EQ(*back, secs) << *text;
  }
}

TEST(TimefmtCivilTest, DaysMatchOracleAcrossFourCenturies) {
  // Walk every day from 1800 to 2200: the day count and the civil date agree with the C library.
  for (int64_t days = -62091; days <= 84006; ++days) {
    CivilDate date = CivilFromDays(days);
    ASSERT_EQ(DaysFromCivil(date), days);
    std::string oracle = OracleSeconds(days * 86400);
    char mine[32];
    std::snprintf(mine, sizeof mine, "%04" PRId64 "-%02u-%02uT00:00:00Z", date.year, date.month, date.day);
    ASSERT_EQ(oracle, mine) << days;
  }
}

TEST(TimefmtCivilTest, DaysInMonth) {
  EXPECT_EQ(DaysInMonth(2000, 2), 29u);
  EXPECT_EQ(DaysInMonth(1900, 2), 28u);
  EXPECT_EQ(DaysInMonth(2024, 2), 29u);
  EXPECT_EQ(DaysInMonth(2023, 2), 28u);
  EXPECT_EQ(DaysInMonth(2023, 4), 30u);
  EXPECT_EQ(DaysInMonth(2023, 12), 31u);
  EXPECT_EQ(DaysInMonth(2023, 0), 0u);
  EXPECT_EQ(DaysInMonth(2023, 13), 0u);
}

}  // namespace
}  // namespace kiv::timefmt
