#include "clients/signin/updateprobe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "clients/signin/errors.h"
#include "clients/signin/tokencache.h"
#include "clients/vault/devicekey/devicekey.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::signin {
namespace {

class UpdateProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    folder_ = root_->path() + "/probe";
  }
  platform::DataProtection Protection() const { return platform::DataProtection(root_->roots()); }
  // The value the sealed token cache under `folder` holds.
  std::string CacheValue(const std::string& folder) {
    struct Read final : CacheUnmarshaler {
      std::string got;
      Status Unmarshal(ByteView b) override {
        got = std::string(AsText(b));
        return Ok();
      }
    } read;
    auto cache = SealedTokenCacheIn(folder + "/identity", Protection());
    EXPECT_TRUE(cache);
    EXPECT_TRUE((*cache)->Replace(Context::Background(), read));
    return read.got;
  }

  std::optional<platform::TempRoot> root_;
  std::string folder_;
};

TEST_F(UpdateProbeTest, LevelsFollowOneAnother) {
  ASSERT_TRUE(ProbeUpdateCompatibility(folder_, 0, Protection()));
  EXPECT_EQ(CacheValue(folder_), "1");
  struct stat st {};
  EXPECT_EQ(::stat((folder_ + "/ruzozar/device-wrapping.dpapi").c_str(), &st), 0);
  EXPECT_EQ(::stat((folder_ + "/ruzozar/wrapped-seed").c_str(), &st), 0);
  Status one = ProbeUpdateCompatibility(folder_ + "/./", 1, Protection());
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(CacheValue(folder_), "2");
  ASSERT_TRUE(ProbeUpdateCompatibility(folder_, 2, Protection()));
  EXPECT_EQ(CacheValue(folder_), "3");
}

TEST_F(UpdateProbeTest, ASkippedLevelFailsAtTheTokenCache) {
  ASSERT_TRUE(ProbeUpdateCompatibility(folder_, 0, Protection()));
  Status s = ProbeUpdateCompatibility(folder_, 2, Protection());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().SameAs(ErrCustodyUnavailable())) << s.error().Text();
}

TEST_F(UpdateProbeTest, AMovedFolderFailsAtTheDeviceSeed) {
  ASSERT_TRUE(ProbeUpdateCompatibility(folder_, 0, Protection()));
  const std::string moved = root_->path() + "/moved";
  ASSERT_EQ(::rename(folder_.c_str(), moved.c_str()), 0);
  Status s = ProbeUpdateCompatibility(moved, 1, Protection());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), vault::devicekey::ErrUnavailable())) << s.error().Text();
  // It got past the token cache: that step had already written the next value.
  EXPECT_EQ(CacheValue(moved), "2");
}

TEST_F(UpdateProbeTest, AnotherUsersKeyFailsTheFirstCheck) {
  ASSERT_TRUE(ProbeUpdateCompatibility(folder_, 0, Protection()));
  Result<platform::TempRoot> other = platform::TempRoot::Make();
  ASSERT_TRUE(other);
  Status s = ProbeUpdateCompatibility(folder_, 1, platform::DataProtection(other->roots()));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrCustodyUnavailable()));
}

TEST(PreparePrivateDataDir, RelativeIsRefusedAbsoluteIsMadePrivate) {
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  EXPECT_TRUE(PreparePrivateDataDir("relative/data").error().SameAs(ErrNativeSecureInputFailed()));
  struct stat st {};
  EXPECT_NE(::stat("relative", &st), 0);
  ASSERT_TRUE(PreparePrivateDataDir(root->path() + "//data/./kiv/"));
  ASSERT_EQ(::stat((root->path() + "/data/kiv").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);
}

}  // namespace
}  // namespace kiv::clients::signin
