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

// Decoding into a caller's buffer gives the bytes Base64Decode gives, in its front, and refuses
// what Base64Decode refuses and a text the buffer cannot hold, leaving nothing of it written.
TEST(EncodingTest, Base64DecodeIntoMatchesBase64Decode) {
  const char* texts[] = {"", "Zg==", "Zm8=", "Zm9v", "Zm9vYg==", "Zm9vYmE=", "Zm9vYmFy", "+//+",
                         "Zg", "Zh==", "Zm9=", "Zm 9v", "Z===", "====", "Zg==Zg==", "Zm-v", "Zm9v\n"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    Result<Bytes> want = Base64Decode(text);
    for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{6},
                             std::size_t{9}}) {
      Bytes out(room, std::byte{0x5a});
      Result<std::size_t> got = Base64DecodeInto(text, std::span<std::byte>(out));
      const bool fits = want && want->size() <= room;
      ASSERT_EQ(got.has_value(), fits) << room;
      if (!got) {
        EXPECT_TRUE(Is(got.error(), ErrInvalidBase64()));
        continue;
      }
      ASSERT_EQ(*got, want->size());
      EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*got)), *want);
      for (std::size_t i = *got; i < room; ++i) EXPECT_EQ(out[i], std::byte{0x5a}) << i;  // the rest untouched
    }
  }
  // A bad symbol after good ones: what was decoded before it is wiped.
  Bytes out(6, std::byte{0x5a});
  ASSERT_FALSE(Base64DecodeInto("Zm9vZ-==", std::span<std::byte>(out)));
  const Bytes wiped = {std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0}, std::byte{0x5a}, std::byte{0x5a}};
  EXPECT_EQ(out, wiped);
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
