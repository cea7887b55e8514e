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

// A list member sizes its result from the element count before reading any element, and each
// element is a whole record: a folder list of "{}" (three bytes an element) then holds
// sizeof(Folder) bytes an element, over a hundred times its text, where the other list items
// (profiles, templates, sync records) are held to a pointer a branch.
TEST(ReviewTest, ListOfTinyElementsCostsNoMoreThanAFewTimesItsText) {
  std::printf("sizeof ConnectionProfile %zu, Folder %zu, Template %zu, SyncRecord %zu\n",
              sizeof(ConnectionProfile), sizeof(Folder), sizeof(Template), sizeof(SyncRecord));
  std::string text = R"({"folders":[)";
  const std::size_t n = 1u << 18;  // 256 Ki folders, 768 KiB of text
  for (std::size_t i = 0; i < n; ++i) text += i ? ",{}" : "{}";
  text += "]}";
  LibrarySnapshot snapshot;
  Status s = json::DecodeLenient(text, snapshot);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(snapshot.Folders.size(), n);
  std::size_t held = snapshot.Folders.capacity() * sizeof(Folder);
  std::printf("text %zu bytes, folder list holds %zu bytes (%.0fx)\n", text.size(), held,
              static_cast<double>(held) / static_cast<double>(text.size()));
  EXPECT_LE(held, 32 * text.size());
}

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

#include <sys/resource.h>

namespace kiv::clients::profile {
namespace {

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A folder list of one-byte elements is refused at its first element; sizing the list for every
// element first made the peak sizeof(Folder) bytes per two bytes of text (about 250 times the text
// here). What stays is the document's index, 32 bytes a value, and the sanitizer's quarantine of
// its growth (about 60 times).
TEST(ReviewTest, ARefusedListCostsLittleBeforeItIsRefused) {
  std::string text = R"({"folders":[)";
  const std::size_t n = 1u << 19;  // 1 MiB of "0,"
  for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
  text += "]}";
  long before = PeakKiB();
  LibrarySnapshot snapshot;
  Status s = json::DecodeLenient(text, snapshot);
  EXPECT_FALSE(s);
  long grown = (PeakKiB() - before) * 1024;
  std::printf("text %zu bytes, peak grew by %ld bytes\n", text.size(), grown);
  EXPECT_LE(grown, static_cast<long>(100 * text.size()));
}

}  // namespace
}  // namespace kiv::clients::profile
