// Demonstration from an outside review of the device seed wrap; it may fail until its fault is
// mended.
#include <gtest/gtest.h>

#include "clients/vault/devicekey/devicekey.h"

namespace kiv::clients::vault::devicekey {
namespace {

DeviceKeyProperties Tpm() {
  DeviceKeyProperties p;
  p.Purpose = std::string(kDeviceKeyPurpose);
  p.Mechanism = "windows-tpm";
  p.UserScoped = p.Available = p.LocalOnly = p.NonSynchronizing = true;
  p.HardwareBacked = p.DeviceOnly = p.NonBackup = true;
  return p;
}
DeviceKeyProperties Dpapi() {
  DeviceKeyProperties p = Tpm();
  p.Mechanism = "windows-dpapi";
  p.HardwareBacked = p.DeviceOnly = p.NonBackup = false;
  return p;
}

// The protection reports the TPM when first inspected and the weaker DPAPI protection from then
// on (the root was replaced during the operation): both qualify, but the result was made under
// other properties than those the caller was shown, so it must be refused, not silently weaker.
TEST(ReviewTest, PropertiesThatChangeDuringAWrapOrUnwrapRefuseTheResult) {
  Secret key = Secret(Bytes(32, std::byte{9}));
  for (bool unwrap : {false, true}) {
    SCOPED_TRACE(unwrap ? "unwrap" : "wrap");
    int calls = 0;
    bool weaken = false;
    Result<std::unique_ptr<DeviceKeyProtection>> protection = NewBlobDeviceKeyProtection(
        [&](const Context&, bool) {
          ++calls;
          return RootReport{key.Clone(), weaken && calls > 1 ? Dpapi() : Tpm(), std::nullopt};
        });
    ASSERT_TRUE(protection);
    const Context ctx = Context::Background();
    const Bytes binding = ToBytes("binding");
    Secret seed = Secret(Bytes(32, std::byte{7}));
    Result<Bytes> wrapped = WrapDeviceSeed(ctx, protection->get(), seed, binding);
    ASSERT_TRUE(wrapped);
    calls = 0;
    weaken = true;
    if (unwrap) {
      EXPECT_FALSE(UnwrapDeviceSeed(ctx, protection->get(), *wrapped, binding));
    } else {
      EXPECT_FALSE(WrapDeviceSeed(ctx, protection->get(), seed, binding));
    }
  }
}

}  // namespace
}  // namespace kiv::clients::vault::devicekey
