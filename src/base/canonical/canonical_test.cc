#include "base/canonical/canonical.h"

#include <sys/mman.h>

#include <initializer_list>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/canonical/bytes_testing.h"
#include "base/canonical/parse_testing.h"

namespace kiv::canonical {
namespace {

using testing::B;
using testing::Cat;

TEST(CanonicalTest, ExactBytes) {
  struct Case {
    const char* name;
    Result<Bytes> got;
    Bytes want;
  } const cases[] = {
      {"tag and version only", Builder("kiv", 1).Finish(), B({'k', 'i', 'v', 0x00, 0x00, 0x01})},
      {"version is big-endian", Builder("t", 0x1234).Finish(), B({'t', 0x00, 0x12, 0x34})},
      {"largest version", Builder("t", 0xffff).Finish(), B({'t', 0x00, 0xff, 0xff})},
      {"text then bytes", Builder("kiv/test", 2).Text("ab").Bytes(B({0x00, 0xff})).Finish(),
       B({'k', 'i', 'v', '/', 't', 'e', 's', 't', 0x00, 0x00, 0x02,  //
          0x00, 0x00, 0x00, 0x02, 'a', 'b',                          //
          0x00, 0x00, 0x00, 0x02, 0x00, 0xff})},
      {"empty fields", Builder("e", 7).Text("").Bytes({}).Finish(),
       B({'e', 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {"multi-byte text counts bytes", Builder("u", 1).Text("\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80").Finish(),
       B({'u', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98,
          0x80})},
      {"zero inside a text field", Builder("z", 1).Text(std::string_view("a\0b", 3)).Finish(),
       B({'z', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x03, 'a', 0x00, 'b'})},
      {"every length byte is used",
       Builder("L", 1).Bytes(Bytes(0x010203, std::byte{0x5a})).Finish(),
       Cat({B({'L', 0x00, 0x00, 0x01, 0x00, 0x01, 0x02, 0x03}), Bytes(0x010203, std::byte{0x5a})})},
      {"length 256", Builder("L", 1).Text(std::string(256, 'x')).Finish(),
       Cat({B({'L', 0x00, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00}), Bytes(256, std::byte{'x'})})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().Text();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

TEST(CanonicalTest, FieldBoundariesAreUnambiguous) {
  const Bytes a = *Builder("t", 1).Text("ab").Text("c").Finish();
  const Bytes b = *Builder("t", 1).Text("a").Text("bc").Finish();
  const Bytes c = *Builder("t", 1).Text("abc").Finish();
  const Bytes d = *Builder("t", 2).Text("abc").Finish();
  const Bytes e = *Builder("u", 1).Text("abc").Finish();
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_NE(c, d);
  EXPECT_NE(c, e);
  // Text and raw bytes with the same content frame the same way.
  EXPECT_EQ(c, *Builder("t", 1).Bytes(AsBytes("abc")).Finish());
}

TEST(CanonicalTest, RefusesBadTags) {
  struct Case {
    std::string tag;
    const Error* want;
  } const cases[] = {
      {"", &ErrEmptyTag()},
      {std::string("kiv\0tag", 7), &ErrTagHasZeroByte()},
      {std::string("\0", 1), &ErrTagHasZeroByte()},
      {"kiv\xff", &ErrInvalidUtf8()},
      {"\xc3", &ErrInvalidUtf8()},
  };
  for (const auto& c : cases) {
    auto r = Builder(c.tag, 1).Text("field").Finish();
    ASSERT_FALSE(r.has_value()) << c.tag;
    EXPECT_TRUE(Is(r.error(), *c.want)) << c.tag << ": " << r.error().Text();
  }
  EXPECT_TRUE(Builder("\xe2\x82\xac-tag", 1).Finish().has_value());
}

TEST(CanonicalTest, TextMustBeStrictUtf8) {
  const char* bad[] = {
      "\x80",              // continuation byte alone
      "a\xbf",             // continuation byte after ASCII
      "\xc0\x80",          // overlong U+0000
      "\xc1\xbf",          // overlong U+007F
      "\xe0\x80\x80",      // overlong three-byte form
      "\xe0\x9f\xbf",      // overlong U+07FF
      "\xf0\x80\x80\x80",  // overlong four-byte form
      "\xf0\x8f\xbf\xbf",  // overlong U+FFFF
      "\xed\xa0\x80",      // U+D800, a surrogate
      "\xed\xbf\xbf",      // U+DFFF, a surrogate
      "\xf4\x90\x80\x80",  // U+110000
      "\xf5\x80\x80\x80",  // beyond the four-byte range
      "\xff",              // never valid
      "\xc3",              // truncated two-byte form
      "\xe2\x82",          // truncated three-byte form
      "\xf0\x9f\x98",      // truncated four-byte form
      "\xe2\x28\xa1",      // bad second byte
      "\xe2\x82\x28",      // bad third byte
      "\xf0\x9f\x98\x28",  // bad fourth byte
  };
  for (const char* text : bad) {
    auto r = Builder("t", 1).Text(text).Finish();
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(text);
    EXPECT_TRUE(Is(r.error(), ErrInvalidUtf8()));
    // The same bytes are fine as a raw field.
    EXPECT_TRUE(Builder("t", 1).Bytes(AsBytes(text)).Finish().has_value());
  }
  const char* good[] = {
      "\x7f",              // U+007F
      "\xc2\x80",          // U+0080
      "\xdf\xbf",          // U+07FF
      "\xe0\xa0\x80",      // U+0800
      "\xed\x9f\xbf",      // U+D7FF
      "\xee\x80\x80",      // U+E000
      "\xef\xbf\xbf",      // U+FFFF
      "\xf0\x90\x80\x80",  // U+10000
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
  };
  for (const char* text : good) {
    EXPECT_TRUE(Builder("t", 1).Text(text).Finish().has_value()) << ::testing::PrintToString(text);
  }
}

TEST(CanonicalTest, KeepsTheFirstError) {
  auto r = Builder("t", 1).Text("ok").Text("\xff").Bytes(AsBytes("more")).Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), ErrInvalidUtf8()));
  auto tag_first = Builder("", 1).Text("\xff").Finish();
  ASSERT_FALSE(tag_first.has_value());
  EXPECT_TRUE(Is(tag_first.error(), ErrEmptyTag()));
}

// A field of 2^32 bytes cannot be framed. The test maps that much address space without
// committing memory; the builder must refuse it from its size alone, before reading it.
TEST(CanonicalTest, RefusesFieldsOfFourGibibytesOrMore) {
  const std::size_t size = std::size_t{1} << 32;
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const ByteView huge(static_cast<const std::byte*>(p), size);
  auto as_bytes = Builder("t", 1).Bytes(huge).Finish();
  auto as_text = Builder("t", 1).Text(AsText(huge)).Finish();
  munmap(p, size);
  ASSERT_FALSE(as_bytes.has_value());
  EXPECT_TRUE(Is(as_bytes.error(), ErrFieldTooLong()));
  ASSERT_FALSE(as_text.has_value());
  EXPECT_TRUE(Is(as_text.error(), ErrFieldTooLong()));
}

TEST(CanonicalTest, RoundTripsThroughTheTestParser) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    const auto version = static_cast<std::uint16_t>(rng());
    Builder b("kiv/round-trip", version);
    std::vector<Bytes> fields(rng() % 6);
    for (auto& f : fields) {
      f.resize(rng() % 300);
      for (auto& x : f) x = static_cast<std::byte>(rng());
      b.Bytes(f);
    }
    auto bytes = b.Finish();
    ASSERT_TRUE(bytes.has_value());
    auto parsed = testing::Parse(*bytes);
    ASSERT_TRUE(parsed.has_value()) << round;
    EXPECT_EQ(parsed->tag, "kiv/round-trip");
    EXPECT_EQ(parsed->version, version);
    EXPECT_EQ(parsed->fields, fields);
  }
}

TEST(CanonicalTest, TestParserRefusesMalformedInput) {
  const Bytes bad[] = {
      {},
      B({0x00, 0x00, 0x01}),                          // empty tag
      B({'t', 0x00, 0x00}),                           // short version
      B({'t', 0x01, 0x00}),                           // no zero byte
      B({'t', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}),   // short length
      B({'t', 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 'a'}),  // short field
      B({0xff, 0x00, 0x00, 0x01}),                    // tag not UTF-8
  };
  for (const auto& b : bad) {
    EXPECT_FALSE(testing::Parse(b).has_value()) << ::testing::PrintToString(b);
  }
}

}  // namespace
}  // namespace kiv::canonical
