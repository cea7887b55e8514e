// The bounded scan decodes escaped strings to measure them; a token written with escapes must not
// be left behind in any block the scan frees. Its own binary: the scanning allocator replaces the
// program's operator new and delete.
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "contract/boundary/bounded_scan.h"

namespace kiv::contract::boundary {
namespace {

TEST(BoundedScanFreedTest, AnEscapedValueIsWipedBeforeItsBufferIsFreed) {
  std::string secret;
  for (int i = 0; i < 300; ++i) secret.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789"[(i * 7 + 3) % 42]);
  std::string raw;
  for (size_t i = 0; i < secret.size(); ++i) {
    if (i % 50 == 0) raw += "\\/";
    raw.push_back(secret[i]);
  }
  const std::string doc = "{\"token\":\"" + raw + "\"}";
  const std::string probe = secret.substr(0, 40);
  kiv::testing::FreedMemoryScan scan(AsBytes(probe));
  BoundedLimits limits{65536, 24, 256, 256, 8192};
  ASSERT_TRUE(ScanBoundedJSON(doc, limits, nullptr));
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::contract::boundary
