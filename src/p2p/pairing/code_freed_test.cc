// The pairing secret leaves no copy in freed memory while the QR text is made: neither the
// payload's bytes nor their encoding. This binary runs on the scanning allocator of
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

}  // namespace
}  // namespace kiv::p2p::pairing
