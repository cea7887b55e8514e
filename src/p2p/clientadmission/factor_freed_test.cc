// The factor secret leaves no copy in freed memory: not through a completed ceremony, nor through
// one refused for its length. This binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "p2p/clientadmission/factor_testing.h"

namespace kiv::p2p::clientadmission {
namespace {

using namespace testing;
using ::kiv::testing::FreedMemoryScan;

TEST(FactorFreed, TheHostCodeIsZeroedAndNeverCopied) {
  Connect c;
  HostPeer peer(c.host);
  const Bytes code = SecretOf(c.host.rendezvous + c.host.secret);
  Bytes secret = code;
  Bytes too_long = code;
  too_long.resize(65, std::byte{'Q'});
  {
    FreedMemoryScan scan(code);
    {
      auto f = c.New();
      ASSERT_TRUE(f);
      ASSERT_TRUE((*f)->Execute(secret, &peer));
      auto g = c.New();
      ASSERT_TRUE(g);
      EXPECT_FALSE((*g)->Execute(too_long, &peer));
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  EXPECT_TRUE(AllZero(secret));
  EXPECT_TRUE(AllZero(too_long));
}

}  // namespace
}  // namespace kiv::p2p::clientadmission
