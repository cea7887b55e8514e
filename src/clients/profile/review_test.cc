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

// The discriminator is matched by its exact name, the branch's members without regard to case
// with the later winning: a case variant after the discriminator then lands in the branch's
// "provider", and the record no longer says the branch it is.
TEST(ReviewTest, ProfileBranchKeepsItsOwnProviderAgainstACaseVariant) {
  std::string rdp = Fixture("profile-rdp.json");
  ASSERT_FALSE(rdp.empty());
  std::string hostile = rdp.substr(0, rdp.size() - 1) + ",\"PROVIDER\":\"vnc\"}";
  ConnectionProfile p{};
  Status s = json::DecodeLenient(hostile, p);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(p.RDP);
  EXPECT_EQ(p.RDP->Provider, "rdp");
  Result<std::string> again = json::EncodeCanonical(p);
  ASSERT_TRUE(again.has_value());
  ConnectionProfile q{};
  Status s2 = json::DecodeLenient(*again, q);
  EXPECT_TRUE(s2 && q.RDP) << "re-reading the written record picks another branch: "
                           << (s2 ? "vnc" : s2.error().Text());
}

TEST(ReviewTest, SyncRecordKeepsItsOwnTypeAgainstACaseVariant) {
  std::string rec =
      R"({"type":"tag","id":"t1","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,)"
      R"("actorId":"a"},"deleted":false,"doc":{"name":"t1","updatedAt":"2026-03-01T09:15:00.250Z"},)"
      R"("TYPE":"profile"})";
  SyncRecord r{};
  Status s = json::DecodeLenient(rec, r);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_TRUE(r.Tag);
  EXPECT_EQ(r.Tag->Type, "tag");
  Result<std::string> again = json::EncodeCanonical(r);
  ASSERT_TRUE(again.has_value());
  SyncRecord q{};
  Status s2 = json::DecodeLenient(*again, q);
  EXPECT_TRUE(s2 && q.Tag) << *again;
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

// What a profile read from unchecked bytes writes must read back: a case variant of "provider"
// naming no branch, or "stream" without a schema version, makes the written record unreadable
// (the fuzz target's round trip aborts on these).
TEST(ReviewTest, AWrittenProfileReadsBack) {
  const char* inputs[] = {
      R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"bogus"})",
      R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"stream"})",
      R"({"provider":"ssh","target":{"kind":"direct"},"Provider":null})",
  };
  for (const char* in : inputs) {
    ConnectionProfile p;
    Status s = json::DecodeLenient(in, p);
    if (!s) continue;  // refused on reading: nothing to write
    Result<std::string> out = json::EncodeCanonical(p);
    if (!out) continue;
    ConnectionProfile q;
    Status back = json::DecodeLenient(*out, q);
    EXPECT_TRUE(back) << in << " wrote " << *out << ": " << (back ? "" : back.error().Text());
  }
}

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

// The fuzz targets' round trip on a 60-byte input: a case variant of the discriminator naming no
// branch is written and then cannot be read back, and the harness aborts.
TEST(ReviewTest, FuzzRoundTripSurvivesACaseVariantDiscriminator) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CheckSettles<ConnectionProfile>(R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"x"})");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        CheckSettles<SyncBlobV1>(
            R"({"records":[{"type":"tag","doc":{"name":"t","updatedAt":"x"},"TYPE":"x"}]})");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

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
