// Demonstrations from an outside review: secrets that the paths below must not leave in freed
// memory. This binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/devicekey.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault {
namespace {

using ::kiv::testing::FreedMemoryScan;
const StoreOptions kCheap{crypto::Argon2idParams{.time_cost = 1, .memory_kib = 64, .lanes = 1, .length = 32}};
const std::string kPass = "a passphrase nobody else will ever type";
const CommitFunction kRun = [](const Step& step) { return step(); };

TEST(ReviewFreedTest, NoFreedBlockHoldsThePassphraseThroughRecoveryOrAWrongUnlock) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  const std::string dir = root->path() + "/data";
  ASSERT_TRUE(privatefile::PreparePrivateDirectory(dir));
  const std::string path = dir + "/credentials.vault";
  autounlock::UserDataProtection protection(platform::DataProtection(root->roots()), dir + "/vault-custody/root.v1",
                                            std::string(64, 'f'));
  const std::string wrong = "a passphrase nobody else will ever guess";
  {
    Service service(path, kCheap);
    ASSERT_TRUE(service.Unlock(Context::Background(), true, AsBytes(kPass)));
  }
  for (const std::string* secret : {&kPass, &wrong}) {
    SCOPED_TRACE(*secret);
    FreedMemoryScan scan(AsBytes(*secret));
    {
      Service service(path, kCheap);
      EXPECT_FALSE(service.Unlock(Context::Background(), false, AsBytes(wrong)));
      ASSERT_TRUE(service.Unlock(Context::Background(), false, AsBytes(kPass)));
      std::uint64_t epoch = service.State().Epoch;
      EXPECT_FALSE(service.VerifyRecovery(Context::Background(), epoch, AsBytes(wrong)));
      EXPECT_TRUE(service.VerifyRecovery(Context::Background(), epoch, AsBytes(kPass)));
      Result<autounlock::ProtectionInfo> info = service.EnrollAutomatic(
          Context::Background(), epoch, &protection, std::string(autounlock::kMechanismDPAPI), kRun);
      ASSERT_TRUE(info) << info.error().Text();
      ASSERT_TRUE(service.DisableAutomatic(Context::Background(), epoch, &protection, kRun));
      ASSERT_TRUE(service.Lock());
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

// The link's device seed through a wrap and an unwrap, and the user data protection's own key
// through a protect and an unprotect.
TEST(ReviewFreedTest, NoFreedBlockHoldsTheDeviceSeedOrTheDataProtectionKey) {
  Secret root_key = Secret::Random(32);
  Result<std::unique_ptr<devicekey::DeviceKeyProtection>> protection =
      devicekey::NewBlobDeviceKeyProtection([&](const Context&, bool) {
        devicekey::DeviceKeyProperties p;
        p.Purpose = std::string(devicekey::kDeviceKeyPurpose);
        p.Mechanism = "windows-dpapi";
        p.UserScoped = p.Available = p.LocalOnly = p.NonSynchronizing = true;
        return devicekey::RootReport{root_key.Clone(), p, std::nullopt};
      });
  ASSERT_TRUE(protection);
  Secret seed = Secret::Random(32);
  Bytes seed_copy(seed.View().begin(), seed.View().end());
  {
    FreedMemoryScan scan(seed_copy);
    Result<Bytes> wrapped = devicekey::WrapDeviceSeed(Context::Background(), protection->get(), seed, ToBytes("b"));
    ASSERT_TRUE(wrapped);
    Result<Secret> back = devicekey::UnwrapDeviceSeed(Context::Background(), protection->get(), *wrapped, ToBytes("b"));
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == seed);
    back->Wipe();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(seed_copy);

  Result<platform::TempRoot> root = platform::TempRoot::Make(false);
  ASSERT_TRUE(root);
  platform::DataProtection data(root->roots());
  Secret payload = Secret::Random(32);
  ASSERT_TRUE(data.Protect(payload.View(), ToBytes("e"), platform::DataProtectionScope::kUser));
  Result<Bytes> key_file = durable::ReadFileBounded(data.KeyPath(platform::DataProtectionScope::kUser), 64);
  ASSERT_TRUE(key_file);
  ASSERT_EQ(key_file->size(), 32u);
  for (ByteView secret : {ByteView(*key_file), payload.View()}) {
    FreedMemoryScan scan(secret);
    Result<Bytes> blob = data.Protect(payload.View(), ToBytes("e"), platform::DataProtectionScope::kUser);
    ASSERT_TRUE(blob);
    Result<Secret> opened = data.Unprotect(*blob, ToBytes("e"), platform::DataProtectionScope::kUser);
    ASSERT_TRUE(opened);
    opened->Wipe();
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  Wipe(*key_file);
}

}  // namespace
}  // namespace kiv::clients::vault
