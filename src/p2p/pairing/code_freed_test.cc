// The pairing secret leaves no copy in freed memory while the QR text is made (neither the
// payload's bytes nor their encoding) nor when a QR text is read and refused. This binary runs on the scanning allocator of
// freed_scan_testing, which searches each freed block for the secret.
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/pairing/code.h"

namespace kiv::p2p::pairing {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kRendezvous = "7K3M";
constexpr std::string_view kSecret = "Q8ZP4XWD";
// Long enough that the payload grows well past the secret.
const std::string kSignalURL = "wss://signal.example/" + std::string(200, 'v');

// The payload's bytes are: map, key 1, version, key 2, rendezvous (header and four bytes), key 3,
// the secret's header at offset 10 and its eight bytes from offset 11. Bytes 12 to 17 are two
// whole base64 groups, so characters 16 to 23 of the encoding come from the secret alone.
std::string EncodedSecretRun() {
  auto text = EncodeQR(2, kRendezvous, kSecret, kSignalURL);
  EXPECT_TRUE(text) << text.error().Text();
  return text->substr(kQRPrefix.size() + 16, FreedMemoryScan::kWindow);
}

TEST(EncodeQRFreed, LeavesNoCopyOfTheSecretInFreedMemory) {
  FreedMemoryScan scan(AsBytes(kSecret));
  {
    auto text = EncodeQR(2, kRendezvous, kSecret, kSignalURL);
    ASSERT_TRUE(text) << text.error().Text();
    kiv::Wipe(*text);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(EncodeQRFreed, LeavesNoCopyOfTheEncodedSecretInFreedMemory) {
  std::string run = EncodedSecretRun();
  ASSERT_EQ(run.size(), FreedMemoryScan::kWindow);
  FreedMemoryScan scan(AsBytes(run));
  {
    auto text = EncodeQR(2, kRendezvous, kSecret, kSignalURL);
    ASSERT_TRUE(text) << text.error().Text();
    EXPECT_NE(text->find(run), std::string::npos);
    kiv::Wipe(*text);
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

// A QR text one character too long (a paste that took one more character) or with a misread last
// symbol is refused; reading it must not leave the secret it holds in a freed block either. The
// payload here is 107 bytes, so its text ends in a symbol with spare bits, which the misread one
// sets.
TEST(DecodeQRFreed, ARefusedTextLeavesNoCopyOfTheSecretInFreedMemory) {
  auto text = EncodeQR(2, kRendezvous, kSecret, "wss://signal.example/" + std::string(64, 'v'));
  ASSERT_TRUE(text) << text.error().Text();
  ASSERT_EQ(text->size() - kQRPrefix.size(), 143u);
  struct Case {
    const char* what;
    std::string text;
    bool refused;
  };
  const Case cases[] = {
      {"the payload as written", *text, false},
      {"one character more", *text + "B", true},
      {"a last character with spare bits", text->substr(0, text->size() - 1) + "_", true},
  };
  for (const Case& c : cases) {
    FreedMemoryScan scan(AsBytes(kSecret));
    {
      auto decoded = DecodeQR(c.text);
      EXPECT_EQ(!decoded, c.refused) << c.what;
    }
    EXPECT_EQ(scan.Hits(), 0u) << c.what << ": " << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::p2p::pairing
