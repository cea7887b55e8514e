// The pairing code a device is given must not outlive its ceremony in freed memory: Prepare
// folds and splits it, the pairing client derives from it, and Close (or the ceremony's end)
// releases all of it.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "p2p/clientpairing/ceremony.h"
#include "p2p/pairing/code.h"

namespace kiv::p2p::clientpairing {
namespace {

using ::kiv::testing::FreedMemoryScan;

constexpr std::string_view kFoldedSecret = "EFGHJKMN";  // the code's secret part, as folded

Config Settings(std::string& input) {
  Config c;
  c.OutboundPolicy = outbound::Policy();
  c.SignalURL = "wss://signal.invalid/signal";
  c.Token = "device-token";
  c.Principal = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
  c.DeviceLabel = "Office laptop";
  c.PairingInput = std::span<std::byte>(reinterpret_cast<std::byte*>(input.data()), input.size());
  c.DeviceKey = Secret(Bytes(64, std::byte{7}));
  c.Mode = Mode::kLegacy;
  return c;
}

TEST(CeremonyFreedTest, ATypedCodeLeavesNothingInFreedMemoryThroughPrepareAndClose) {
  std::string input = "abcd-efgh-jkmn";  // the caller's buffer, made before the scan
  FreedMemoryScan scan(AsBytes(kFoldedSecret));
  {
    auto p = Prepare(Settings(input));
    ASSERT_TRUE(p) << p.error().Text();
    (*p)->Close();
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(CeremonyFreedTest, AQRCodeLeavesNothingInFreedMemoryThroughPrepareAndRelease) {
  std::string input = *pairing::EncodeQR(2, "ABCD", kFoldedSecret, "wss://signal.invalid/signal");
  FreedMemoryScan scan(AsBytes(kFoldedSecret));
  {
    auto p = Prepare(Settings(input));
    ASSERT_TRUE(p) << p.error().Text();
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(CeremonyFreedTest, ARefusedInputLeavesNothingInFreedMemory) {
  std::string input = *pairing::EncodeQR(2, "ABCD", kFoldedSecret, "wss://other.invalid/signal");
  FreedMemoryScan scan(AsBytes(kFoldedSecret));
  EXPECT_FALSE(Prepare(Settings(input)));
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::clientpairing
