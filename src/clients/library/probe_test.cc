#include "clients/library/probe.h"

#include <gtest/gtest.h>

#include "base/context/context.h"
#include "clients/devicelibrary/repository.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"

namespace kiv::clients::library {
namespace {

class LibraryProbeTest : public vault::testing::VaultFolderTest {
 protected:
  std::uint64_t StoredGeneration() {
    Result<std::unique_ptr<devicelibrary::DeviceRepository>> repo = devicelibrary::OpenDeviceRepository(
        Context::Background(), dir_, [](const Context&) -> Result<Secret> { return UpdateFixtureKey(); });
    EXPECT_TRUE(repo) << repo.error().Text();
    if (!repo) return ~std::uint64_t{0};
    Result<devicelibrary::DeviceSnapshot> s = (*repo)->Snapshot();
    (void)(*repo)->Close();
    return s ? s->Generation : ~std::uint64_t{0};
  }
};

TEST_F(LibraryProbeTest, EachRunPublishesTheStoreOnce) {
  ASSERT_EQ(kUpdateFixtureKeyLabel.size(), 48u);
  Status first = ProbeUpdateCompatibility(dir_, 0);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_TRUE(vault::testing::Exists(devicelibrary::DeviceLibraryPath(dir_)));
  EXPECT_EQ(StoredGeneration(), 1u);
  Status again = ProbeUpdateCompatibility(dir_, 0);
  EXPECT_TRUE(Is(again.error(), vault::privatefile::ErrStorageFailure())) << again.error().Text();
  EXPECT_EQ(StoredGeneration(), 1u);
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 1));
  EXPECT_EQ(StoredGeneration(), 2u);
}

TEST_F(LibraryProbeTest, StoreUnderAnotherKeyIsRefused) {
  ASSERT_TRUE(ProbeUpdateCompatibility(dir_, 0));
  Result<std::unique_ptr<devicelibrary::DeviceRepository>> other = devicelibrary::OpenDeviceRepository(
      Context::Background(), dir_, [](const Context&) -> Result<Secret> { return Secret(AsBytes(std::string(32, 'x'))); });
  bool refused = !other;
  if (other) {
    refused = !(*other)->Snapshot();
    (void)(*other)->Close();
  }
  EXPECT_TRUE(refused) << "a store sealed under the fixture key does not open under another";
  EXPECT_EQ(StoredGeneration(), 1u);
}

}  // namespace
}  // namespace kiv::clients::library
