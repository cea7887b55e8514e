// The feed read credential leaves no copy in freed memory on its way out of the vault: the
// record's bytes, its parse and the checks on the key are wiped before they are freed. This
// binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <string>

#include "base/secret/freed_scan_testing.h"
#include "base/timefmt/timefmt.h"
#include "clients/selfupdate/credential.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {
namespace {

const std::string kPass = "correct horse battery";
const std::string kKey = "feed-read-key-7Rt2Vx9Qn4Hb";

class CredentialFreedTest : public vault::testing::VaultFolderTest {};

TEST_F(CredentialFreedTest, NoFreedBlockHoldsTheKey) {
  Context ctx = Context::Background();
  FakeClock clock;
  Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes(kPass), vault::testing::kCheap);
  ASSERT_TRUE(store) << store.error().Text();
  ASSERT_TRUE((*store)->Close());
  vault::Service service(path_, vault::testing::kCheap);
  ASSERT_TRUE(service.Unlock(ctx, false, AsBytes(kPass)));
  // A key with an escape in it as well, which the parse must decode into a buffer of its own.
  for (const std::string& written : {kKey, std::string("feed-read-\\u006Bey-7Rt2Vx9Qn4Hb")}) {
    const std::string record = R"({"key":")" + written + R"(","expiresAt":")" +
                               timefmt::Format(clock.Now() + std::chrono::hours(1)) + "\"}";
    ASSERT_TRUE(service.Update(service.State().Epoch, [&](vault::Tx& tx) {
      return tx.Put(kReadCredentialRecord, AsBytes(record));
    }));
    p2p::updatefeed::TokenFunc token = Credential(&service, &clock);
    {
      kiv::testing::FreedMemoryScan scan(AsBytes(kKey));
      {
        Result<Secret> key = token(ctx);
        ASSERT_TRUE(key) << key.error().Text();
        EXPECT_TRUE(key->Equals(AsBytes(kKey)));
      }
      EXPECT_EQ(scan.Hits(), 0u) << written << ": " << scan.Report();
    }
  }
  ASSERT_TRUE(service.Lock());
}

}  // namespace
}  // namespace kiv::clients::selfupdate
