#include "p2p/pairing/code.h"

#include <qrencode.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/pairing/authorization.h"

namespace kiv::p2p::pairing {
namespace {

std::string Text(const Secret& s) { return std::string(AsText(s.View())); }

TEST(MintCode, GivesSymbolsOfTheRequestedCount) {
  auto code = MintCode(20, 4);
  ASSERT_TRUE(code);
  ASSERT_EQ(code->size(), 4u);
  for (char c : Text(*code)) EXPECT_TRUE(IsCodeSymbol(c)) << c;
  auto long_code = MintCode(130, 26);
  ASSERT_TRUE(long_code);
  EXPECT_EQ(long_code->size(), 26u);
}

TEST(MintCode, RefusesAWrongProportionNamingBoth) {
  auto code = MintCode(21, 4);
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().Text(), "p2p/pairing: mintCode: bits (21) must equal chars*5 (20)");
}

TEST(MintCode, EveryPositionTakesEveryValue) {
  std::array<std::set<char>, 8> seen;
  for (int i = 0; i < 2000; ++i) {
    auto code = MintCode(40, 8);
    ASSERT_TRUE(code);
    const std::string t = Text(*code);
    for (std::size_t p = 0; p < 8; ++p) seen[p].insert(t[p]);
  }
  for (const auto& s : seen) {
    EXPECT_EQ(s.size(), 32u);
    EXPECT_TRUE(s.count('0'));
  }
}

TEST(FoldTypedCode, Table) {
  struct Case {
    std::string typed;
    bool ok;
    std::string folded;
  };
  const Case cases[] = {
      {"7K3M-Q8ZP-4XWD", true, "7K3MQ8ZP4XWD"},
      {"7k3m-q8zp-4xwd", true, "7K3MQ8ZP4XWD"},
      {"7k-3mq8z--p4xw-d", true, "7K3MQ8ZP4XWD"},
      {"oO", true, "00"},
      {"iIlL", true, "1111"},
      {"", true, ""},
      {"---", true, ""},
      {"7K3U", false, ""},
      {"7K3u", false, ""},
      {"7K3M Q8ZP", false, ""},
      {"7K3M.Q8ZP", false, ""},
      {"7K3\xC3\x89", false, ""},  // É
      {"7K3\xFF", false, ""},      // not UTF-8
  };
  for (const Case& c : cases) {
    auto got = FoldTypedCode(c.typed);
    ASSERT_EQ(bool(got), c.ok) << c.typed;
    if (c.ok) {
      EXPECT_EQ(Text(*got), c.folded) << c.typed;
    } else {
      EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.typed;
    }
  }
}

TEST(CanonicalPassword, JoinsSymbolsAndRefusesTheRest) {
  auto p = CanonicalPassword("7K3M", "Q8ZP4XWD");
  ASSERT_TRUE(p);
  EXPECT_EQ(Text(*p), "7K3M:Q8ZP4XWD");
  for (auto [r, s] : {std::pair<std::string_view, std::string_view>{"", "Q8ZP"}, {"7K3M", ""}, {"7k3m", "Q8ZP"},
                      {"7K3M", "Q8-ZP"}}) {
    auto bad = CanonicalPassword(r, s);
    ASSERT_FALSE(bad) << r << ":" << s;
    EXPECT_TRUE(Is(bad.error(), ErrPairingFailed()));
  }
}

TEST(FormatDisplayCode, Table) {
  auto good = FormatDisplayCode("7K3M", "Q8ZP4XWD");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, "7K3M-Q8ZP-4XWD");
  for (auto [r, s] : {std::pair<std::string_view, std::string_view>{"7K3MA", "Q8ZP4XWD"}, {"7K3", "Q8ZP4XWD"},
                      {"7K3M", "Q8ZP4XWU"}, {"7K3M", "q8ZP4XWD"}, {"7K3M", "Q8ZP4XW"}}) {
    auto bad = FormatDisplayCode(r, s);
    ASSERT_FALSE(bad) << r << " " << s;
    EXPECT_TRUE(Is(bad.error(), ErrPairingFailed()));
  }
  // The typed display form folds back to the code.
  EXPECT_EQ(Text(*FoldTypedCode(*good)), "7K3MQ8ZP4XWD");
}

TEST(DisplayCode, FormatsRedacted) {
  DisplayCode d;
  d.Rendezvous = "7K3M";
  d.Secret = "Q8ZP4XWD";
  const std::string shown = fmt::format("{}", d);
  EXPECT_EQ(shown.find("Q8ZP"), std::string::npos);
  EXPECT_NE(shown.find("redacted"), std::string::npos);
}

// The CBOR bytes python3-cbor2 writes for {1: 2, 2: "7K3M", 3: "Q8ZP4XWD", 4: ""} and with a URL
// (testdata/spake2_vectors.py).
constexpr std::string_view kCbor = "a401020264374b334d036851385a50345857440460";
constexpr std::string_view kCborURL =
    "a401020264374b334d036851385a503458574404777773733a2f2f7369676e616c2e6578616d706c652f7631";

std::string QRText(std::string_view cbor_hex) {
  return std::string(kQRPrefix) + encoding::Base64UrlEncode(*encoding::HexDecode(cbor_hex));
}

TEST(EncodeQR, WritesTheBytesAnIndependentEncoderWrites) {
  auto text = EncodeQR(2, "7K3M", "Q8ZP4XWD", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "KIVPAIR2.pAECAmQ3SzNNA2hROFpQNFhXRARg");
  EXPECT_EQ(*text, QRText(kCbor));
  EXPECT_EQ(*EncodeQR(2, "7K3M", "Q8ZP4XWD", "wss://signal.example/v1"), QRText(kCborURL));
  auto negative = EncodeQR(-1, "7K3M", "Q8ZP4XWD", "");
  ASSERT_FALSE(negative);
  EXPECT_TRUE(Is(negative.error(), ErrPairingFailed()));
}

TEST(EncodeQR, WritesLongArgumentsInTheirShortestForm) {
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(0, 23)), "17");
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(0, 24)), "1818");
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(3, 255)), "78ff");
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(3, 256)), "790100");
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(2, 65536)), "5a00010000");
  EXPECT_EQ(encoding::HexEncode(cbor::EncodeHeader(0, 1ull << 32)), "1b0000000100000000");
  const std::string url(300, 'u');
  auto text = EncodeQR(2, "7K3M", "Q8ZP4XWD", url);
  auto back = DecodeQR(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SignalURL, url);
}

TEST(DecodeQR, RoundTripsVersionTwo) {
  for (std::string_view url : {"", "wss://signal.example/v1"}) {
    auto text = EncodeQR(2, "7K3M", "Q8ZP4XWD", url);
    auto back = DecodeQR(*text);
    ASSERT_TRUE(back) << url;
    EXPECT_EQ(back->V, 2u);
    EXPECT_EQ(back->Rendezvous, "7K3M");
    EXPECT_EQ(Text(back->Secret), "Q8ZP4XWD");
    EXPECT_EQ(back->SignalURL, url);
  }
}

TEST(DecodeQR, AcceptAndRefuseTable) {
  enum Want { kOk, kFailed, kVersion };
  struct Case {
    std::string name;
    std::string text;
    Want want;
  };
  const std::string body = "0264374b334d036851385a5034585744";  // keys 2 and 3 with their texts
  const Case cases[] = {
      {"shortest form", QRText(kCbor), kOk},
      {"version in long form 18 02", QRText("a4011802" + body + "0460"), kOk},
      {"url", QRText(kCborURL), kOk},
      {"entries reordered", QRText("a40264374b334d01020368" "51385a5034585744" "0460"), kFailed},
      {"version 3", QRText("a40103" + body + "0460"), kVersion},
      {"version 3 with extra entries", QRText("a60103" + body + "0460" "0501" "0640"), kVersion},
      {"version 3 with a nested extra entry", QRText("a50103" + body + "0460" "0581a1" "0000"), kVersion},
      {"version in a text string", QRText("a40161" "32" + body + "0460"), kFailed},
      {"version 2 with extra entries", QRText("a50102" + body + "0460" "0501"), kFailed},
      {"bytes after the map", QRText(std::string(kCbor) + "00"), kFailed},
      {"indefinite-length map", QRText("bf0102" + body + "0460ff"), kFailed},
      {"no version", QRText("a3" + body + "0460"), kFailed},
      {"truncated text", QRText("a40102" + body + "0461"), kFailed},
      {"array count beyond the input", QRText("a40102" + body + "049a7fffffff"), kFailed},
      {"not a map", QRText("8401020304"), kFailed},
      {"empty", std::string(kQRPrefix), kFailed},
      {"no prefix", encoding::Base64UrlEncode(*encoding::HexDecode(kCbor)), kFailed},
      {"lower-case prefix", "kivpair2." + QRText(kCbor).substr(9), kFailed},
      {"padded base64url", QRText(kCbor) + "==", kFailed},
      {"bad base64url", "KIVPAIR2.pAECAmQ3SzNNA2hROFpQNFhXRAR*", kFailed},
      {"too short", "KIVPAIR2", kFailed},
  };
  for (const Case& c : cases) {
    auto got = DecodeQR(c.text);
    switch (c.want) {
      case kOk:
        EXPECT_TRUE(got) << c.name;
        if (got) {
          EXPECT_EQ(got->Rendezvous, "7K3M") << c.name;
        }
        break;
      case kFailed:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(Is(got.error(), ErrPairingFailed())) << c.name << ": " << got.error().Text();
        break;
      case kVersion:
        ASSERT_FALSE(got) << c.name;
        EXPECT_TRUE(Is(got.error(), ErrUnsupportedQRVersion())) << c.name << ": " << got.error().Text();
        break;
    }
  }
}

TEST(DecodeQR, DeepNestingNeedsNoStack) {
  // Version 3 payload whose extra entry nests a million one-element arrays: read by counting, not
  // recursion, so it is well-formed and names its version.
  Bytes raw = *encoding::HexDecode("a30103" "0264374b334d");
  raw.push_back(std::byte{0x05});
  raw.insert(raw.end(), 1'000'000, std::byte{0x81});
  raw.push_back(std::byte{0x00});
  auto got = DecodeQR(std::string(kQRPrefix) + encoding::Base64UrlEncode(raw));
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrUnsupportedQRVersion()));
}

TEST(CborHeader, RefusesIndefiniteAndTruncatedForms) {
  struct Case {
    std::string hex;
    const Error* want;
  };
  const Case cases[] = {{"", &ErrTruncatedCBOR()},       {"18", &ErrTruncatedCBOR()},
                        {"1900", &ErrTruncatedCBOR()},   {"1b00000000000000", &ErrTruncatedCBOR()},
                        {"1c", &ErrUnsupportedCBORInfo()}, {"5f", &ErrUnsupportedCBORInfo()},
                        {"9f", &ErrUnsupportedCBORInfo()}, {"ff", &ErrUnsupportedCBORInfo()}};
  for (const Case& c : cases) {
    Bytes raw = *encoding::HexDecode(c.hex);
    ByteView in(raw);
    auto h = cbor::ReadHeader(in);
    ASSERT_FALSE(h) << c.hex;
    EXPECT_TRUE(Is(h.error(), *c.want)) << c.hex;
  }
  Bytes raw = *encoding::HexDecode("1b00000000000000ff01");
  ByteView in(raw);
  auto h = cbor::ReadHeader(in);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->argument, 255u);
  EXPECT_EQ(in.size(), 1u);
}

// Renders the text with libqrencode, writes the modules as a PGM picture with a quiet zone, and
// reads it back with zbarimg, a decoder written by others.
std::string RenderAndScan(const std::string& text) {
  QRcode* qr = QRcode_encodeString8bit(text.c_str(), 0, QR_ECLEVEL_M);
  if (qr == nullptr) return "<qrencode failed>";
  constexpr int kScale = 6;
  constexpr int kQuiet = 4;
  const int side = (qr->width + 2 * kQuiet) * kScale;
  std::string pixels(static_cast<std::size_t>(side) * side, static_cast<char>(255));
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if ((qr->data[y * qr->width + x] & 1) == 0) continue;
      for (int dy = 0; dy < kScale; ++dy) {
        for (int dx = 0; dx < kScale; ++dx) {
          pixels[static_cast<std::size_t>((kQuiet + y) * kScale + dy) * side + (kQuiet + x) * kScale + dx] = 0;
        }
      }
    }
  }
  QRcode_free(qr);
  char path[] = "/tmp/kiv-qr-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out << "P5\n" << side << " " << side << "\n255\n";
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
  }
  std::string scanned;
  FILE* pipe = popen(fmt::format("zbarimg --raw -q -Sdisable -Sqrcode.enable '{}'", path).c_str(), "r");
  if (pipe == nullptr) return "<popen failed>";
  char buf[512];
  std::size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) scanned.append(buf, n);
  const int rc = pclose(pipe);
  unlink(path);
  if (rc != 0) return fmt::format("<zbarimg exit {}>", rc);
  while (!scanned.empty() && (scanned.back() == '\n' || scanned.back() == '\r')) scanned.pop_back();
  return scanned;
}

TEST(EncodeQR, RenderedPictureScansBackToTheSameText) {
  for (std::string_view url : {"", "wss://signal.example/v1"}) {
    const std::string text = *EncodeQR(2, "7K3M", "Q8ZP4XWD", url);
    const std::string scanned = RenderAndScan(text);
    EXPECT_EQ(scanned, text);
    auto back = DecodeQR(scanned);
    ASSERT_TRUE(back);
    EXPECT_EQ(Text(back->Secret), "Q8ZP4XWD");
  }
}

TEST(DeriveHostID, ThirtyTwoLowerCaseSymbolsStableForAKey) {
  const Bytes key = *encoding::HexDecode("29acbae141bccaf0b22e1a94d34d0bc7361e526d0bfe12c89794bc9322966dd7");
  EXPECT_EQ(DeriveHostID(key), "4kvettpbzr80kg1gtz55cz1ks943148m");  // spake2_vectors.py
  for (int i = 0; i < 64; ++i) {
    const Bytes k = crypto::RandomBytes(static_cast<std::size_t>(i));
    const std::string id = DeriveHostID(k);
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_of("ilouILOUABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    EXPECT_EQ(id, DeriveHostID(k));
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
