// The device key custody root leaves no copy of its bytes in freed memory: made and sealed under a
// TPM key, carried over from the earlier root file, opened and used to wrap and unwrap a seed.
// This binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <span>

#include "base/secret/freed_scan_testing.h"
#include "clients/vault/autounlock/userprotection.h"
#include "clients/vault/devicekey/platformroot.h"
#include "clients/vault/devicekey/userroot.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::vault::devicekey {
namespace {

using ::kiv::testing::FreedMemoryScan;

void FixedRoot(std::span<std::byte> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(0xB0 + i);
}

TEST(RuzOzarRootFreed, TheRootIsWipedOnEveryRoad) {
  Bytes root(32);
  FixedRoot(root);
  const Bytes seed(32, std::byte{0x5C});
  Result<std::string> sid = autounlock::UserDataProtection::EffectiveUserSID();
  ASSERT_TRUE(sid) << sid.error().Text();
  detail::SetRootRandomForTest(FixedRoot);
  for (bool migrate : {false, true}) {
    SCOPED_TRACE(migrate ? "carried over" : "sealed under a TPM key");
    Result<platform::TempRoot> temp = platform::TempRoot::Make(true);
    ASSERT_TRUE(temp) << temp.error().Text();
    const std::string data = temp->path() + "/data";
    ASSERT_TRUE(privatefile::PreparePrivateDirectory(data));
    FreedMemoryScan scan(root);
    {
      if (migrate) {
        RootReport old =
            NewUserScopeWrappingRoot(platform::DataProtection(temp->roots()), data)(Context::Background(), true);
        ASSERT_FALSE(old.error);
      }
      auto storage = std::make_shared<platform::SoftwareKeyStorage>(*sid);
      storage->SetImplType(platform::kImplHardware);
      ::testing::internal::CaptureStderr();
      auto protection = NewRuzOzarDeviceKeyProtection(data, {platform::DataProtection(temp->roots()), storage});
      ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(protection) << protection.error().Text();
      EXPECT_EQ((*protection)->AccessDeviceProtection().Mechanism, migrate ? "windows-dpapi" : "windows-tpm");
      Result<Bytes> wrapped = WrapDeviceSeed(Context::Background(), protection->get(), Secret(seed), AsBytes("b"));
      ASSERT_TRUE(wrapped) << wrapped.error().Text();
      Result<Secret> back = UnwrapDeviceSeed(Context::Background(), protection->get(), *wrapped, AsBytes("b"));
      ASSERT_TRUE(back) << back.error().Text();
      EXPECT_TRUE(back->Equals(seed));
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
  detail::SetRootRandomForTest(nullptr);
}

}  // namespace
}  // namespace kiv::clients::vault::devicekey
