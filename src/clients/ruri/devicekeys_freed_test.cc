// A device key leaves no copy of its seed or private key in freed memory: registered from the
// legacy seed, wrapped, unwrapped, signed with and closed. This binary runs on the scanning
// allocator of freed_scan_testing.
#include <memory>

#include <gtest/gtest.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/devicekeys.h"
#include "p2p/registry/ledger_testing.h"

namespace kiv::clients::ruri {
namespace {

using ::kiv::testing::FreedMemoryScan;

class RuriDeviceKeyFreed : public testing::CustodyFixture {};

TEST_F(RuriDeviceKeyFreed, SeedsAndPrivateKeysAreWiped) {
  const Bytes seed = p2p::registry::testing::Seed(0x83);
  FreedMemoryScan scan(seed);
  {
    vault::devicekey::DeviceWrappingRoot root = [](const Context&, bool) {
      vault::devicekey::DeviceKeyProperties p;
      p.Purpose = std::string(vault::devicekey::kDeviceKeyPurpose);
      p.Mechanism = "windows-dpapi";
      p.UserScoped = p.Available = p.LocalOnly = p.NonSynchronizing = true;
      return vault::devicekey::RootReport{Secret(Bytes(32, std::byte{9})), p, std::nullopt};
    };
    std::shared_ptr<vault::devicekey::DeviceKeyProtection> protection =
        std::move(*vault::devicekey::NewBlobDeviceKeyProtection(root));
    ASSERT_TRUE(Put(prefix_ + "device-seed", seed));
    Result<std::shared_ptr<VaultCustody>> custody =
        VaultCustody::NewProtectedVaultCustody(NewServiceVaultPort(service_, epoch_), fences_, protection);
    ASSERT_TRUE(custody);
    for (int round = 0; round < 2; ++round) {  // wrapped on the first, unwrapped on the second
      Result<std::shared_ptr<DeviceKeyLease>> l = DeviceKey(**custody, Context::Background(), authority_, f_.principal);
      ASSERT_TRUE(l) << l.error().Text();
      auto* signer = dynamic_cast<KeySigner*>(l->get());
      ASSERT_NE(signer, nullptr);
      ASSERT_TRUE(signer->Sign(Context::Background(), AsBytes("message")));
      EXPECT_EQ((*l)->PrivateKey().size(), 64U);
      (*l)->Close();
    }
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::ruri
