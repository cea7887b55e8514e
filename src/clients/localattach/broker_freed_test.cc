// An attach token leaves no copy in freed memory on its way from the mint through the page's
// first message to the redemption, nor when a message carrying it is refused. This binary runs
// on the scanning allocator of freed_scan_testing.
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/localattach/broker.h"

namespace kiv::clients::localattach {
namespace {

using ::kiv::testing::FreedMemoryScan;

TEST(BrokerFreed, TheTokenIsWipedFromMintToRedemption) {
  FakeClock clock;
  auto broker = New("127.0.0.1:49731", "http://127.0.0.1:5173", clock);
  ASSERT_TRUE(broker);
  auto [lifetime, cancel] = WithCancel(Context::Background());
  Owner owner{"doc", "sess", 1, 1, [] { return true; }, lifetime};
  auto d = (*broker)->Mint(owner);
  ASSERT_TRUE(d);
  std::string message;
  message.reserve(128);
  message = R"({"v":1,"type":"auth","token":")";
  message += d->Token;
  message += "\"}";
  std::string refused_message = message;
  refused_message += "x";
  {
    FreedMemoryScan scan(AsBytes(d->Token));
    {
      std::string json = d->ToJSON();
      Wipe(json);
      auto token = ParseAuthentication(AsBytes(message), 4096);
      ASSERT_TRUE(token);
      EXPECT_FALSE(ParseAuthentication(AsBytes(refused_message), 4096));
      EXPECT_TRUE(ValidSecret(*token));
      auto a = (*broker)->Consume(*token, "127.0.0.1:49731", "http://127.0.0.1:5173");
      ASSERT_TRUE(a);
      a->release();
      Wipe(*token);
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(message);
  Wipe(refused_message);
  Wipe(d->Token);
}

}  // namespace
}  // namespace kiv::clients::localattach
