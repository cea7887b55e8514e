// Clipboard text leaves no copy in freed memory: not when it is staged, replaced, sent,
// received, revoked or dropped with the broker. This binary runs on the scanning allocator of
// freed_scan_testing.
#include <string>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "base/secret/secret.h"
#include "clients/clipboard/broker.h"

namespace kiv::clients::clipboard {
namespace {

using ::kiv::testing::FreedMemoryScan;

class WipingNative final : public Native {
 public:
  bool ClearIfOwned(std::string_view) override {
    Wipe(text);
    return true;
  }
  Status WriteText(ByteView t, std::string_view) override {
    Wipe(text);
    text.reserve(t.size());
    text.assign(t.begin(), t.end());
    return Ok();
  }
  ~WipingNative() override { Wipe(text); }
  Bytes text;
};

TEST(ClipboardBrokerFreed, TextIsWipedWhereverTheBrokerLetsGoOfIt) {
  const std::string secret = "the password is hunter2 and more";
  Bytes text(AsBytes(secret).begin(), AsBytes(secret).end());
  Bytes longer = text;
  longer.insert(longer.end(), text.begin(), text.end());
  FakeClock clock;
  WipingNative native;
  const Authority auth{"sess", 1, 1};
  {
    FreedMemoryScan scan(AsBytes(secret));
    {
      Broker broker(&native, clock, auth, Policy{true, true});
      ASSERT_TRUE(broker.StageLocal(auth, text));
      ASSERT_TRUE(broker.StageLocal(auth, longer));  // replaces: the old text is wiped
      auto up = broker.Grant(auth, Direction::kToRemote);
      ASSERT_TRUE(up);
      auto sent = broker.ConsumeLocal(*up, auth);
      ASSERT_TRUE(sent);
      Wipe(*sent);
      auto down = broker.Grant(auth, Direction::kToLocal);
      ASSERT_TRUE(down);
      ASSERT_TRUE(broker.ConsumeRemote(*down, auth, text));
      ASSERT_TRUE(broker.StageLocal(auth, text));
      broker.Focus(auth);  // revokes the staged text
      ASSERT_TRUE(broker.StageLocal(auth, text));
    }  // the broker goes with staged text
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(text);
  Wipe(longer);
}

}  // namespace
}  // namespace kiv::clients::clipboard
