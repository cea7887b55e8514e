#include "contract/validation/decimal.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kiv::contract::validation {
namespace {

Decimal D(std::string_view s) {
  Result<Decimal> d = ParseDecimal(s);
  EXPECT_TRUE(d) << s;
  return d ? *d : Decimal{};
}

TEST(DecimalTest, ParseRefusals) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"1e10001", "exponent"}, {"1e-10001", "exponent"}, {"1e", "exponent"},
      {"1e+", "exponent"},     {"1ex", "exponent"},      {"1e2e3", "number"},
      {"", "coefficient"},     {"-", "coefficient"},     {"1.2.3", "coefficient"},
      {"abc", "coefficient"},  {"+1", "coefficient"},    {"e5", "coefficient"},
  };
  for (const auto& c : cases) {
    Result<Decimal> d = ParseDecimal(c.text);
    ASSERT_FALSE(d) << c.text;
    EXPECT_EQ(d.error().Text(), c.error) << c.text;
  }
  EXPECT_TRUE(ParseDecimal("1e10000"));
  EXPECT_TRUE(ParseDecimal("1e-10000"));
  EXPECT_TRUE(ParseDecimal("1e+0010000"));
}

TEST(DecimalTest, CompareTable) {
  struct Case {
    std::string a, b;
    int cmp;
  } cases[] = {
      {"24", "24.0", 0},
      {"24", "2.4e1", 0},
      {"240e-1", "24", 0},
      {"-0", "0", 0},
      {"-0.0e5", "0", 0},
      {"0.000001", "1e-6", 0},
      {"0.0000009", "0.000001", -1},
      {"16384", "16384.0000001", -1},
      {"-16384", "-16384.5", 1},
      {"9007199254740991", "9007199254740992", -1},
      {"9007199254740991.5", "9007199254740991", 1},
      {"1e10000", "9007199254740991", 1},
      {"-1e10000", "-9007199254740991", -1},
      {"1e-10000", "0", 1},
      {"-1e-10000", "0", -1},
      {"123", "1.23e2", 0},
      {"1234", "1.23e3", 1},
      {"99", "100", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareDecimal(D(c.a), D(c.b)), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareDecimal(D(c.b), D(c.a)), -c.cmp) << c.b << " vs " << c.a;
  }
}

// The coefficient keeps no leading or trailing zeros, wherever the point stands among them.
TEST(DecimalTest, NormalForm) {
  struct Case {
    std::string text;
    bool negative;
    std::string digits;
    int64_t exponent;
  } cases[] = {
      {"0012.3400", false, "1234", -2}, {"1200", false, "12", 2},     {"0.0012", false, "12", -4},
      {"-12.5e3", true, "125", 2},      {"100.001", false, "100001", -3}, {"0.0", false, "0", 0},
      {"-000", false, "0", 0},          {"10.0e-2", false, "1", -1},  {".5", false, "5", -1},
      {"5.", false, "5", 0},            {"0.10", false, "1", -1},     {"120.", false, "12", 1},
  };
  for (const auto& c : cases) {
    const Decimal d = D(c.text);
    EXPECT_EQ(d.negative, c.negative) << c.text;
    EXPECT_EQ(d.digits, c.digits) << c.text;
    EXPECT_EQ(d.exponent, c.exponent) << c.text;
  }
}

// One kept decimal read again and again gives each text what a fresh reading gives it, whatever
// it held before: longer and shorter coefficients, signs, exponents, zeros and refusals between.
TEST(DecimalTest, KeptDecimalReadsAsFresh) {
  std::mt19937 rng(1227);
  const std::string kAlphabet = "0000123456789..-eE+x";
  Decimal kept;
  int read = 0, refused = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    // Mostly numbers as documents write them, sometimes long ones, sometimes any bytes.
    if (rng() % 4 == 0) {
      for (size_t n = rng() % 12; n > 0; --n) text += kAlphabet[rng() % kAlphabet.size()];
    } else {
      if (rng() % 3 == 0) text += '-';
      for (size_t n = 1 + rng() % (rng() % 8 == 0 ? 60 : 8); n > 0; --n) text += static_cast<char>('0' + rng() % 10);
      if (rng() % 2) {
        text += '.';
        for (size_t n = 1 + rng() % 6; n > 0; --n) text += static_cast<char>('0' + rng() % 10);
      }
      if (rng() % 4 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 40) - 20);
    }
    const Result<Decimal> fresh = ParseDecimal(text);
    ASSERT_EQ(ParseDecimalInto(text, kept), static_cast<bool>(fresh)) << text;
    if (!fresh) {
      ++refused;
      continue;
    }
    ++read;
    EXPECT_EQ(kept.negative, fresh->negative) << text;
    EXPECT_EQ(kept.digits, fresh->digits) << text;
    EXPECT_EQ(kept.exponent, fresh->exponent) << text;
  }
  EXPECT_GT(read, 10000);
  EXPECT_GT(refused, 1000);
}

TEST(DecimalTest, NegativeZeroIsNotNegative) {
  Decimal z = D("-0.000");
  EXPECT_TRUE(z.IsZero());
  EXPECT_FALSE(z.negative);
}

TEST(DecimalTest, ExactInteger) {
  for (const char* s : {"1", "1.0", "1e2", "2.4e1", "-0", "100e-2", "1e10000"}) {
    EXPECT_TRUE(ExactInteger(D(s))) << s;
  }
  for (const char* s : {"1.5", "1e-1", "2.45e1", "1e-10000"}) {
    EXPECT_FALSE(ExactInteger(D(s))) << s;
  }
}

TEST(DecimalTest, ExactMultiple) {
  struct Case {
    std::string v, q;
    bool ok;
  } cases[] = {
      {"10", "5", true},     {"10", "3", false},      {"0.3", "0.1", true},
      {"0.35", "0.1", false}, {"1e20", "7", false},   {"7e20", "7", true},
      {"5", "10", false},    {"0", "3", true},        {"3", "0", false},
      {"-12", "4", true},    {"1.5", "0.5", true},    {"1e-3", "1e-4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExactMultiple(D(c.v), D(c.q)), c.ok) << c.v << " % " << c.q;
  }
}

}  // namespace
}  // namespace kiv::contract::validation
