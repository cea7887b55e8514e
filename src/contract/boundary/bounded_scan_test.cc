#include "contract/boundary/bounded_scan.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"

namespace kiv::contract::boundary {
namespace {

std::string CodeOf(const Status& s) { return s ? std::string("OK") : s.error().Text(); }

TEST(BoundedScanTest, CodesTable) {
  const BoundedLimits none{};
  const BoundedLimits depth1{0, 1, 0, 0, 0};
  const BoundedLimits members2{0, 0, 2, 0, 0};
  const BoundedLimits elements2{0, 0, 0, 2, 0};
  const BoundedLimits bytes4{4, 0, 0, 0, 0};
  struct Case {
    std::string raw;
    BoundedLimits limits;
    std::string code;
  } cases[] = {
      {"", none, "MALFORMED_JSON"},
      {" \t\r\n", none, "MALFORMED_JSON"},
      {"42", none, "OK"},
      {"42", depth1, "OK"},
      {"[1]", depth1, "DEPTH_LIMIT"},
      {"[]", depth1, "OK"},
      {"{}{}", none, "TRAILING_JSON"},
      {"true false", none, "TRAILING_JSON"},
      {"tru", none, "MALFORMED_JSON"},
      {"nul", none, "MALFORMED_JSON"},
      {"{\"a\":1,\"a\":2}", none, "DUPLICATE_KEY"},
      {"{\"a\":1,\"\\u0061\":2}", none, "DUPLICATE_KEY"},
      {"[{\"a\":1},{\"a\":2}]", none, "OK"},
      {"{\"a\":{\"b\":1,\"c\":2}}", members2, "OBJECT_MEMBERS_LIMIT"},
      {"{\"a\":1,\"b\":2}", members2, "OK"},
      {"[[1],2]", elements2, "ARRAY_ELEMENTS_LIMIT"},
      {"[1,2]", elements2, "OK"},
      {"\"\\uD83D\\uDE00\"", none, "OK"},
      {"\"\\uDE00\"", none, "LONE_SURROGATE"},
      {"\"\\uD83Dx\"", none, "LONE_SURROGATE"},
      {"\"\\uD83D\\u0041\"", none, "LONE_SURROGATE"},
      {"\"\\x\"", none, "MALFORMED_STRING"},
      {"\"\\u12G4\"", none, "MALFORMED_STRING"},
      {"\"abc", none, "MALFORMED_STRING"},
      {"\"a\nb\"", none, "MALFORMED_STRING"},
      {"-0", none, "OK"},
      {"0.5e+10", none, "OK"},
      {"1E3", none, "OK"},
      {"01", none, "MALFORMED_NUMBER"},
      {"1.", none, "MALFORMED_NUMBER"},
      {".5", none, "MALFORMED_NUMBER"},
      {"-", none, "MALFORMED_NUMBER"},
      {"1e", none, "MALFORMED_NUMBER"},
      {"[1,]", none, "MALFORMED_NUMBER"},
      {"{\"a\":1,}", none, "OBJECT_KEY"},
      {"{1:2}", none, "OBJECT_KEY"},
      {"{\"a\" 1}", none, "MALFORMED_JSON"},
      {"[1 2]", none, "MALFORMED_JSON"},
      {"{\"a\":1 \"b\":2}", none, "MALFORMED_JSON"},
      {"\xEF\xBB\xBF{}", none, "BOM_FORBIDDEN"},
      {"\"\xC0\xAF\"", none, "INVALID_UTF8"},
      {"\"\xED\xA0\x80\"", none, "INVALID_UTF8"},
      {"[1,2,3]", bytes4, "BYTES_LIMIT"},
      // Precedence: size before UTF-8 before the byte-order mark before the grammar.
      {"\xEF\xBB\xBF\xFF", bytes4, "INVALID_UTF8"},
      {"\xFF\xEF\xBB\xBF!", bytes4, "BYTES_LIMIT"},
      {"\xEF\xBB\xBF[", none, "BOM_FORBIDDEN"},
      // Depth is judged before the value's own grammar.
      {"[[", depth1, "DEPTH_LIMIT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CodeOf(ScanBoundedJSON(c.raw, c.limits)), c.code) << c.raw;
  }
}

TEST(BoundedScanTest, StringLimitCountsDecodedBytes) {
  const std::string ok = "\"" + std::string(8192, 'a') + "\"";
  const std::string over = "\"" + std::string(8193, 'a') + "\"";
  EXPECT_TRUE(ScanBoundedJSON(ok, M1CommandLimits));
  EXPECT_EQ(CodeOf(ScanBoundedJSON(over, M1CommandLimits)), "STRING_BYTES_LIMIT");
  // U+00E9 written as an escape is two bytes of UTF-8.
  const std::string escaped = "\"" + std::string(8190, 'a') + "\\u00e9\"";
  BoundedStats stats;
  EXPECT_TRUE(ScanBoundedJSON(escaped, M1CommandLimits, &stats));
  EXPECT_EQ(stats.MaxStringBytes, 8192);
  const std::string escaped_over = "\"" + std::string(8191, 'a') + "\\u00e9\"";
  EXPECT_EQ(CodeOf(ScanBoundedJSON(escaped_over, M1CommandLimits)), "STRING_BYTES_LIMIT");
  // Member names count too.
  const std::string name_over = "{\"" + std::string(8193, 'k') + "\":1}";
  EXPECT_EQ(CodeOf(ScanBoundedJSON(name_over, M1CommandLimits)), "STRING_BYTES_LIMIT");
}

TEST(BoundedScanTest, StatsAreFilledOnFailureToo) {
  BoundedStats stats;
  const std::string raw = "{\"a\":[1,{\"b\":\"xyz\"}],\"c\":[]}";
  ASSERT_TRUE(ScanBoundedJSON(raw, {}, &stats));
  EXPECT_EQ(stats.Bytes, static_cast<int64_t>(raw.size()));
  EXPECT_EQ(stats.MaxDepth, 4);
  EXPECT_EQ(stats.ObjectMembers, 3);
  EXPECT_EQ(stats.ArrayElements, 2);
  EXPECT_EQ(stats.MaxStringBytes, 3);

  BoundedStats failed;
  EXPECT_FALSE(ScanBoundedJSON(std::string(100, ' '), {10, 0, 0, 0, 0}, &failed));
  EXPECT_EQ(failed.Bytes, 100);
  // The depth reached is recorded before the limit refuses it.
  EXPECT_FALSE(ScanBoundedJSON("[[[1]]]", {0, 2, 0, 0, 0}, &failed));
  EXPECT_EQ(failed.MaxDepth, 3);
}

// With the depth limit switched off the scan still stops at its own ceiling instead of
// recursing as deep as the input goes.
TEST(BoundedScanTest, DepthCeilingWhenTheLimitIsOff) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  BoundedStats stats;
  EXPECT_EQ(CodeOf(ScanBoundedJSON(deep, {}, &stats)), "DEPTH_LIMIT");
  EXPECT_EQ(stats.MaxDepth, kMaxBoundedScanDepth + 1);
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  EXPECT_EQ(CodeOf(ScanBoundedJSON(objects, {}, nullptr)), "DEPTH_LIMIT");
  // A limit above the ceiling is held to the ceiling too.
  EXPECT_EQ(CodeOf(ScanBoundedJSON(deep, {0, 1000000, 0, 0, 0})), "DEPTH_LIMIT");
  // Up to the ceiling the input still passes.
  const std::string at_ceiling =
      std::string(kMaxBoundedScanDepth - 1, '[') + "1" + std::string(kMaxBoundedScanDepth - 1, ']');
  EXPECT_EQ(CodeOf(ScanBoundedJSON(at_ceiling, {})), "OK");
  const std::string over = "[" + at_ceiling + "]";
  EXPECT_EQ(CodeOf(ScanBoundedJSON(over, {})), "DEPTH_LIMIT");
}

TEST(BoundedScanTest, CodesAreSentinels) {
  Status s = ScanBoundedJSON("{\"a\":1,\"a\":1}", {});
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrDuplicateKey()));
  EXPECT_FALSE(Is(s.error(), ErrObjectKey()));
}

// A name is a duplicate only of a name of its own object, however many members the object has
// (small objects and large ones keep their names differently), wherever the first one stands,
// and whether either is written with escapes; the same names in nested and sibling objects are
// not duplicates.
TEST(BoundedScanTest, DuplicateNamesInObjectsOfEverySize) {
  auto object = [](int members, int duplicate_of, bool escaped) {
    std::string out = "{";
    for (int i = 0; i < members; ++i) {
      if (i > 0) out += ',';
      out += "\"m" + std::to_string(i) + "\":{\"m" + std::to_string(i) + "\":1,\"m" + std::to_string(i + 1) +
             "\":[{\"m1\":2}]}";
    }
    if (duplicate_of >= 0) {
      // "m" written as its escape, then the digits.
      out += std::string(",\"") + (escaped ? "\\u006d" : "m") + std::to_string(duplicate_of) + "\":0";
    }
    return out + "}";
  };
  for (int members : {1, 2, 31, 32, 33, 34, 100, 1000}) {
    SCOPED_TRACE(members);
    EXPECT_EQ(CodeOf(ScanBoundedJSON(object(members, -1, false), {})), "OK");
    EXPECT_EQ(CodeOf(ScanBoundedJSON("[" + object(members, -1, false) + "," + object(members, -1, true) + "]", {})),
              "OK");
    for (int at : {0, members / 2, members - 1}) {
      SCOPED_TRACE(at);
      EXPECT_EQ(CodeOf(ScanBoundedJSON(object(members, at, false), {})), "DUPLICATE_KEY");
      EXPECT_EQ(CodeOf(ScanBoundedJSON(object(members, at, true), {})), "DUPLICATE_KEY");
      // Inside an element of a large array, and in an object nested in a member of another.
      EXPECT_EQ(CodeOf(ScanBoundedJSON("[1,{\"x\":" + object(members, at, true) + "}]", {})), "DUPLICATE_KEY");
    }
    // A new name after the duplicate's look-alike: "m" followed by a number no member has.
    EXPECT_EQ(CodeOf(ScanBoundedJSON(object(members, members, true), {})), "OK");
  }
  // The escaped name is held whole: a later plain spelling of it is its duplicate.
  std::string escaped_first = "{\"\\u0078y\":1";
  for (int i = 0; i < 40; ++i) escaped_first += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  EXPECT_EQ(CodeOf(ScanBoundedJSON(escaped_first + "}", {})), "OK");
  EXPECT_EQ(CodeOf(ScanBoundedJSON(escaped_first + ",\"xy\":0}", {})), "DUPLICATE_KEY");
}

TEST(DecodeM1WireTest, Table) {
  const std::string cmd = "{\"command\":\"desktop.bootstrap\"}";
  const std::string good = encoding::Base64Encode(AsBytes(cmd));
  std::string noncanonical = encoding::Base64Encode(AsBytes("ab"));  // "YWI="
  noncanonical[2] = 'J';                                             // spare bits set
  struct Case {
    std::string wrapper;
    std::string text;
  } cases[] = {
      {good, "OK"},
      {"", "BASE64_PADDING"},
      {"abc", "BASE64_PADDING"},
      {std::string(21852, 'A'), "BASE64_SIZE"},
      {"ab\xC3\xA9", "BASE64_ASCII"},
      {noncanonical, "BASE64_CANONICAL"},
      {"ab=c", "BASE64_CANONICAL"},
      {"YW\nI", "BASE64_CANONICAL"},
      {encoding::Base64Encode(AsBytes("[1,]")), "decoded command: MALFORMED_NUMBER"},
  };
  for (const auto& c : cases) {
    Result<Bytes> r = DecodeM1Wire(c.wrapper);
    EXPECT_EQ(r ? std::string("OK") : r.error().Text(), c.text) << c.wrapper.substr(0, 16);
  }
  EXPECT_EQ(ToString(DecodeM1Wire(good).value()), cmd);
}

TEST(DecodeM1WireTest, LargestWrapperPassesSizeButCommandIsTooLarge) {
  // 21,848 characters decode to 16,386 bytes: one over the command's byte limit plus one.
  const std::string body = "\"" + std::string(16384, 'a') + "\"";
  const std::string wrapper = encoding::Base64Encode(AsBytes(body));
  ASSERT_EQ(wrapper.size(), 21848u);
  BoundedStats stats;
  Result<Bytes> r = DecodeM1Wire(wrapper, &stats);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "decoded command: BYTES_LIMIT");
  EXPECT_TRUE(Is(r.error(), ErrBytesLimit()));
  EXPECT_EQ(stats.Bytes, 16386);
}

TEST(ParseCanonicalUintTest, Table) {
  struct Case {
    std::string text;
    int bits;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"7", 64, true, 7},
      {"0", 64, false, 0},
      {"007", 64, false, 0},
      {"+7", 64, false, 0},
      {"", 64, false, 0},
      {"7 ", 64, false, 0},
      {"1e3", 64, false, 0},
      {"4294967295", 32, true, 4294967295u},
      {"18446744073709551615", 64, true, 18446744073709551615u},
  };
  for (const auto& c : cases) {
    Result<uint64_t> r = ParseCanonicalUint(c.text, c.bits);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_TRUE(Is(r.error(), ErrNoncanonicalUnsignedInteger())) << c.text;
    }
  }
  Result<uint64_t> over = ParseCanonicalUint("4294967296", 32);
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrUnsignedOutOfRange()));
  EXPECT_FALSE(ParseCanonicalUint("18446744073709551616", 64));
}

}  // namespace
}  // namespace kiv::contract::boundary
