#include "clients/selfupdate/credential.h"

#include <gtest/gtest.h>

#include <string>

#include "base/timefmt/timefmt.h"
#include "clients/vault/store/store.h"
#include "clients/vault/store/store_testing.h"
#include "p2p/updatefeed/feed.h"

namespace kiv::clients::selfupdate {
namespace {

namespace uf = p2p::updatefeed;
const std::string kPass = "correct horse battery";

class CredentialTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    Result<std::unique_ptr<vault::Store>> store = vault::Store::Create(path_, AsBytes(kPass), vault::testing::kCheap);
    ASSERT_TRUE(store) << store.error().Text();
    ASSERT_TRUE((*store)->Close());
    service_ = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    ASSERT_TRUE(service_->Unlock(ctx_, false, AsBytes(kPass)));
  }
  void Put(const std::string& value) {
    ASSERT_TRUE(service_->Update(service_->State().Epoch, [&](vault::Tx& tx) {
      return tx.Put(kReadCredentialRecord, AsBytes(value));
    }));
  }
  std::string Record(const std::string& key, Time expires, const std::string& extra = "") {
    return R"({"key":")" + key + R"(","expiresAt":")" + timefmt::Format(expires) + "\"" + extra + "}";
  }
  Context ctx_ = Context::Background();
  FakeClock clock_;
  std::unique_ptr<vault::Service> service_;
};

TEST_F(CredentialTest, TheKeyOfAValidRecord) {
  uf::TokenFunc token = Credential(service_.get(), &clock_);
  EXPECT_TRUE(Is(token(ctx_).error(), uf::ErrMetadataAuthentication()));  // no record yet
  Put(Record("feed-key", clock_.Now() + std::chrono::hours(1), R"(,"issuedBy":"ops")"));
  Result<Secret> key = token(ctx_);
  ASSERT_TRUE(key) << key.error().Text();
  EXPECT_TRUE(key->Equals(AsBytes(std::string("feed-key"))));
  Put(Record(std::string(kMaxReadCredentialKey, 'k'), clock_.Now() + std::chrono::hours(1)));
  EXPECT_TRUE(token(ctx_));
}

TEST_F(CredentialTest, EveryRefusalIsTheSameError) {
  uf::TokenFunc token = Credential(service_.get(), &clock_);
  const Time later = clock_.Now() + std::chrono::hours(1);
  struct Case {
    const char* name;
    std::string record;
  } cases[] = {
      {"expiring now", Record("k", clock_.Now())},
      {"expired", Record("k", clock_.Now() - std::chrono::seconds(1))},
      {"a key of 1,025 bytes", Record(std::string(kMaxReadCredentialKey + 1, 'k'), later)},
      {"a key with a line feed", Record("k\\nk", later)},
      {"an empty key", Record("", later)},
      {"a record over 4,096 bytes", Record("k", later, R"(,"pad":")" + std::string(4096, 'p') + "\"")},
      {"not JSON", "key=k"},
      {"no expiry", R"({"key":"k"})"},
  };
  for (const Case& c : cases) {
    Put(c.record);
    Result<Secret> key = token(ctx_);
    ASSERT_FALSE(key) << c.name;
    EXPECT_TRUE(Is(key.error(), uf::ErrMetadataAuthentication())) << c.name;
  }
  Put(Record("k", later));
  ASSERT_TRUE(token(ctx_));
  auto cancellable = WithCancel(ctx_);
  cancellable.second();
  EXPECT_TRUE(Is(token(cancellable.first).error(), uf::ErrMetadataAuthentication()));
  EXPECT_TRUE(Is(Credential(nullptr, &clock_)(ctx_).error(), uf::ErrMetadataAuthentication()));
  ASSERT_TRUE(service_->Lock());
  EXPECT_TRUE(Is(token(ctx_).error(), uf::ErrMetadataAuthentication()));
}

}  // namespace
}  // namespace kiv::clients::selfupdate
