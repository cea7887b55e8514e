// Review demonstrations: hostile documents against the lenient record reader, the union
// discriminators and the exact-integer reader. A failing case here shows a fault to mend.
#include <cstdint>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/profile/library.h"
#include "clients/profile/records_testing.h"
#include "clients/profile/sync.h"

namespace kiv::clients::profile {
namespace {

// Exact integers at the edges the reader's rule draws.
TEST(ReviewTest, ExactInt64Edges) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;  // null: want applies
  } cases[] = {
      {"92233720368547758070e-1", INT64_MAX, nullptr},
      {"-92233720368547758080e-1", INT64_MIN, nullptr},
      {"-9223372036854775809", 0, "integer out of int64 range"},
      {"1e0000000000000000000000001", 10, nullptr},
      {"0.0000000000000000000000001e25", 1, nullptr},
      {"1e19", 0, "integer out of int64 range"},
      {"0.1e20", 0, "integer out of int64 range"},
      {"0e-10001", 0, "integer exponent out of range"},
      {"1e2147483648", 0, "integer exponent out of range"},
      {"-0.0e-0", 0, nullptr},
      {"5 ", 5, nullptr},
      {"5 5", 0, "not one JSON number"},
      {"\"5\"", 0, "not a JSON number"},
      {"100e-3", 0, "JSON number is not mathematically integral"},
  };
  for (const Case& c : cases) {
    Result<int64_t> v = json::ExactInt64(c.in);
    if (c.err) {
      EXPECT_FALSE(v.has_value()) << c.in;
      if (!v) {
        EXPECT_EQ(v.error().Text(), c.err) << c.in;
      }
    } else {
      EXPECT_TRUE(v.has_value()) << c.in << ": " << (v ? "" : v.error().Text());
      if (v) {
        EXPECT_EQ(*v, c.want) << c.in;
      }
    }
  }
}

}  // namespace
}  // namespace kiv::clients::profile

namespace kiv::clients::profile {
namespace {

}  // namespace
}  // namespace kiv::clients::profile

namespace kiv::clients::profile {
namespace {

// Texts of every awkward kind are written once canonically and then stay byte for byte.
TEST(ReviewTest, CanonicalWritingIsAFixedPoint) {
  const std::string names[] = {
      R"("a\/b")", R"("\u0001\u001f\u007f")", R"("<>&\u2028\u2029")", "\"\xe2\x80\xa8\"",
      R"("\ud800x")", R"("\udc00\ud800")", R"("\ud83d\ude00")", "\"\xff\xfe\"", "\"\xed\xa0\x80\"",
      R"("\"\\\b\f\n\r\t")", "\"\xc0\xaf\"", R"("\u0000")",
  };
  for (const std::string& n : names) {
    std::string in = R"({"name":)" + n + R"(,"updatedAt":"2026-03-01T09:15:00.250Z"})";
    Tag t;
    Status s = json::DecodeLenient(in, t);
    ASSERT_TRUE(s) << n << ": " << s.error().Text();
    std::string once = Encode(t);
    Tag u;
    ASSERT_TRUE(json::DecodeLenient(once, u)) << once;
    EXPECT_EQ(u, t) << n;
    EXPECT_EQ(Encode(u), once) << n;
    EXPECT_EQ(once.find_first_of("<>&"), std::string::npos) << once;
    EXPECT_EQ(once.find("\xe2\x80\xa8"), std::string::npos) << once;
  }
}

}  // namespace
}  // namespace kiv::clients::profile

#include "clients/profile/roundtrip_fuzz_testing.h"
#include "clients/profile/sync.h"

namespace kiv::clients::profile {
namespace {

}  // namespace
}  // namespace kiv::clients::profile

