#include "base/encoding/encoding.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>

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

// Standard base64 read the long way, symbol by symbol: a multiple of four symbols, at most two
// '=' and only at the end, every other symbol from the alphabet, the last symbol's spare bits zero.
std::optional<Bytes> ReferenceBase64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return std::nullopt;
  const std::string_view body = text.substr(0, text.size() - pad);
  Bytes out;
  std::uint32_t bits = 0;
  int held = 0;
  for (char c : body) {
    const std::size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::byte>((bits >> held) & 0xff));
    }
  }
  if ((bits & ((1u << held) - 1)) != 0) return std::nullopt;
  return out;
}

// Both decoders against the reference on one text: the same bytes or a refusal, and a refused
// decode into a buffer leaves none of the text's bytes in it.
void ExpectDecodesAsReference(const std::string& text) {
  const std::optional<Bytes> want = ReferenceBase64Decode(text);
  Result<Bytes> got = Base64Decode(text);
  ASSERT_EQ(got.has_value(), want.has_value()) << text;
  if (want) {
    ASSERT_EQ(*got, *want) << text;
  } else {
    ASSERT_TRUE(Is(got.error(), ErrInvalidBase64())) << text;
  }
  Bytes into(text.size(), std::byte{0x5a});
  Result<std::size_t> size = Base64DecodeInto(text, std::span<std::byte>(into));
  ASSERT_EQ(size.has_value(), want.has_value()) << text;
  if (want) {
    ASSERT_EQ(Bytes(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(*size)), *want) << text;
    for (std::size_t i = *size; i < into.size(); ++i) ASSERT_EQ(into[i], std::byte{0x5a}) << text;
  } else {
    // The callers' texts decode to bytes of 0x80 and up, so any such byte is one left behind.
    for (std::byte b : into) ASSERT_TRUE(b == std::byte{0} || b == std::byte{0x5a}) << text;
  }
}

// Every byte value at every place of texts of one to a few whole 32-symbol blocks and a short
// tail: the decoder reads whole blocks at once where the processor allows, and must refuse
// exactly what the symbol-by-symbol reading refuses, wherever the stray byte stands.
TEST(EncodingTest, Base64RefusesEveryStrayByteWhereverItStands) {
  std::mt19937 random(53);
  for (std::size_t n : {std::size_t{23}, std::size_t{24}, std::size_t{25}, std::size_t{47}, std::size_t{48},
                        std::size_t{71}, std::size_t{100}}) {
    Bytes plain(n);
    for (std::byte& b : plain) b = static_cast<std::byte>(0x80 | (random() & 0x7f));
    const std::string text = Base64Encode(plain);
    ExpectDecodesAsReference(text);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (int c = 0; c < 256; ++c) {
        std::string changed = text;
        changed[at] = static_cast<char>(c);
        ExpectDecodesAsReference(changed);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Random texts over the alphabet, the padding, the other alphabet's symbols and a few strays.
TEST(EncodingTest, Base64AgreesWithTheReferenceOnRandomTexts) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kSymbols =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ \n\0\x7f\xff"sv;
  std::mt19937 random(5301);
  for (int round = 0; round < 3000; ++round) {
    // Most of a length the padding rule allows.
    std::string text(random() % 4 == 0 ? random() % 140 : random() % 36 * 4, 'A');
    // Mostly the alphabet, so that many texts are whole blocks with one stray byte or none.
    for (char& c : text) c = random() % 64 == 0 ? kSymbols[random() % kSymbols.size()] : kSymbols[random() % 64];
    if (random() % 2 == 0 && !text.empty()) text.back() = '=';
    ExpectDecodesAsReference(text);
    if (HasFatalFailure()) return;
  }
}

TEST(EncodingTest, Base64RoundTripsRandomBytes) {
  std::mt19937 random(5302);
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 400; ++n) sizes.push_back(n);
  for (std::size_t n : {std::size_t{4095}, std::size_t{65536}, std::size_t{1 << 20} + 1}) sizes.push_back(n);
  for (std::size_t n : sizes) {
    Bytes plain(n);
    for (std::byte& b : plain) b = static_cast<std::byte>(random() & 0xff);
    const std::string text = Base64Encode(plain);
    Result<Bytes> back = Base64Decode(text);
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, plain) << n;
    Bytes into(n);
    Result<std::size_t> size = Base64DecodeInto(text, std::span<std::byte>(into));
    ASSERT_TRUE(size) << n;
    ASSERT_EQ(*size, n);
    ASSERT_EQ(into, plain) << n;
  }
}

// Memory whose end is followed by an unmapped page, so that reading a byte past what is placed at
// its end faults.
class PageEnd {
 public:
  explicit PageEnd(std::size_t pages)
      : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))), size_(pages * page_) {
    void* p = mmap(nullptr, size_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + size_, page_, PROT_NONE) != 0) {
      munmap(base_, size_ + page_);
      base_ = nullptr;
    }
  }
  ~PageEnd() {
    if (base_) munmap(base_, size_ + page_);
  }
  PageEnd(const PageEnd&) = delete;
  PageEnd& operator=(const PageEnd&) = delete;
  bool ok() const { return base_ != nullptr; }
  // `text` copied so that its last byte is the last one before the unmapped page.
  std::string_view Place(std::string_view text) {
    char* at = base_ + size_ - text.size();
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    return std::string_view(at, text.size());
  }

 private:
  std::size_t page_, size_;
  char* base_ = nullptr;
};

// Texts that end where readable memory ends, whole blocks of symbols or not, well formed or with a
// stray symbol last: both decoders read the text's own bytes and nothing past them.
TEST(EncodingTest, Base64ReadsNothingPastTheText) {
  PageEnd memory(2);
  ASSERT_TRUE(memory.ok());
  std::mt19937 random(5305);
  for (std::size_t n = 0; n <= 300; ++n) {
    Bytes plain(n);
    for (std::byte& b : plain) b = static_cast<std::byte>(random());
    const std::string text = Base64Encode(plain);
    std::string_view at_end = memory.Place(text);
    Result<Bytes> back = Base64Decode(at_end);
    ASSERT_TRUE(back) << n;
    ASSERT_EQ(*back, plain) << n;
    Bytes into(n);
    Result<std::size_t> size = Base64DecodeInto(at_end, std::span<std::byte>(into));
    ASSERT_TRUE(size) << n;
    ASSERT_EQ(into, plain) << n;
    if (text.empty()) continue;
    std::string stray = text;
    stray[stray.find_last_not_of('=')] = '-';
    at_end = memory.Place(stray);
    EXPECT_FALSE(Base64Decode(at_end)) << n;
    EXPECT_FALSE(Base64DecodeInto(at_end, std::span<std::byte>(into))) << n;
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
