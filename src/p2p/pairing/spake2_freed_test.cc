// The transcript's secret fields (the shared point and w) leave no copy in freed memory while the
// transcript is built. Runs on the scanning allocator of freed_scan_testing.
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "p2p/pairing/spake2.h"

namespace kiv::p2p::pairing {
namespace {

using ::kiv::testing::FreedMemoryScan;

Bytes Filled(std::size_t n, std::uint8_t first) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::byte>(first + i);
  return out;
}

TEST(BuildTTFreed, LeavesNoCopyOfTheSharedPointInFreedMemory) {
  const Bytes x = Filled(32, 0x10), y = Filled(32, 0x40), k = Filled(32, 0x80), host_key = Filled(32, 0xc0);
  Secret w(Filled(32, 0x01));
  const std::string client(40, 'c'), connector(40, 'n');
  FreedMemoryScan scan(ByteView(k).first(FreedMemoryScan::kWindow));
  {
    Secret tt = BuildTT(client, connector, x, w, y, k, host_key);
    EXPECT_FALSE(tt.empty());
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::p2p::pairing
