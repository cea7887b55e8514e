#include "base/encoding/encoding.h"

#include <gtest/gtest.h>

namespace kiv::encoding {
namespace {

// RFC 4648 section 10.
TEST(EncodingTest, Rfc4648Vectors) {
  struct Case {
    std::string plain, b64, b64url, hex;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg", "66"},
      {"fo", "Zm8=", "Zm8", "666f"},
      {"foo", "Zm9v", "Zm9v", "666f6f"},
      {"foob", "Zm9vYg==", "Zm9vYg", "666f6f62"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE", "666f6f6261"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "666f6f626172"},
      {"\xfb\xff\xfe", "+//+", "-__-", "fbfffe"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(AsBytes(c.plain)), c.b64);
    EXPECT_EQ(Base64UrlEncode(AsBytes(c.plain)), c.b64url);
    EXPECT_EQ(HexEncode(AsBytes(c.plain)), c.hex);
    EXPECT_EQ(ToString(Base64Decode(c.b64).value()), c.plain) << c.b64;
    EXPECT_EQ(ToString(Base64UrlDecode(c.b64url).value()), c.plain) << c.b64url;
    EXPECT_EQ(ToString(HexDecode(c.hex).value()), c.plain) << c.hex;
  }
}

TEST(EncodingTest, Base64RefusesNonCanonicalText) {
  const char* bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Zg===",     // too much padding
      "Zh==",      // spare bits set
      "Zm9=",      // spare bits set
      "Zm 9v",     // white space
      "Zm9v\n",    // trailing newline
      "Zm-v",      // url alphabet
      "Z===",      // dangling symbol
      "====",      // padding only
      "Zg==Zg==",  // padding in the middle
      "Zm9v!g==",  // a stray symbol in the last group
      "Zm9vZ!==",  // the same, second place
      "Zm9vYm!=",  // the same, third place
      "Zm!vYmFy",  // a stray symbol in a whole group
  };
  for (const char* text : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrInvalidBase64()));
  }
}

TEST(EncodingTest, Base64UrlRefusesPaddingAndSpareBits) {
  const char* bad[] = {"Zg==", "Zm8=", "Zh", "Zm9", "Z", "Zm+v", "Zm/v", "Zm9v ", "Zm9v!g", "Zm9vZ!", "Zm9vYm!"};
  for (const char* text : bad) {
    auto r = Base64UrlDecode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrInvalidBase64Url()));
  }
}

TEST(EncodingTest, HexIsLowerCaseAndEven) {
  for (const char* text : {"0", "ABCD", "0g", "0x00", "a b"}) {
    auto r = HexDecode(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_TRUE(Is(r.error(), ErrInvalidHex()));
  }
}

TEST(EncodingTest, RoundTripsEveryByte) {
  Bytes all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::byte>(i));
  for (size_t n = 0; n <= all.size(); n += 37) {
    ByteView v(all.data(), n);
    EXPECT_EQ(Base64Decode(Base64Encode(v)).value(), Bytes(v.begin(), v.end()));
    EXPECT_EQ(Base64UrlDecode(Base64UrlEncode(v)).value(), Bytes(v.begin(), v.end()));
    EXPECT_EQ(HexDecode(HexEncode(v)).value(), Bytes(v.begin(), v.end()));
  }
}

}  // namespace
}  // namespace kiv::encoding
