#include "platform/dataprotection/dataprotection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/roots/temp_root_testing.h"

namespace kiv::platform {
namespace {

TEST(DataProtection, RoundTripsOnlyInItsScopeWithItsEntropy) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Bytes data = ToBytes("wrap key material");
  Result<Bytes> blob = dp.Protect(data, AsBytes("entropy"), DataProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  Result<Secret> back = dp.Unprotect(*blob, AsBytes("entropy"), DataProtectionScope::kUser);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_TRUE(back->Equals(data));

  // Another entropy, another scope, a changed byte: each refused.
  EXPECT_FALSE(dp.Unprotect(*blob, AsBytes("entropx"), DataProtectionScope::kUser));
  EXPECT_FALSE(dp.Unprotect(*blob, {}, DataProtectionScope::kUser));
  EXPECT_FALSE(dp.Unprotect(*blob, AsBytes("entropy"), DataProtectionScope::kMachine));
  for (std::size_t i = 0; i < blob->size(); ++i) {
    Bytes bad = *blob;
    bad[i] ^= std::byte{0x01};
    Result<Secret> r = dp.Unprotect(bad, AsBytes("entropy"), DataProtectionScope::kUser);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_TRUE(Is(r.error(), ErrDataProtection()));
  }

  // A machine-scoped blob does not open with the user's key, nor the other way round.
  Result<Bytes> machine = dp.Protect(data, {}, DataProtectionScope::kMachine);
  ASSERT_TRUE(machine) << machine.error().Text();
  EXPECT_TRUE(dp.Unprotect(*machine, {}, DataProtectionScope::kMachine));
  Bytes relabelled = *machine;
  relabelled[9] = std::byte{1};
  EXPECT_FALSE(dp.Unprotect(relabelled, {}, DataProtectionScope::kUser));
}

TEST(DataProtection, AKeyFileOthersCanReadIsRefused) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Result<Bytes> blob = dp.Protect(ToBytes("x"), {}, DataProtectionScope::kUser);
  ASSERT_TRUE(blob) << blob.error().Text();
  std::string key = dp.KeyPath(DataProtectionScope::kUser).value();
  ASSERT_EQ(chmod(key.c_str(), 0644), 0);
  Result<Secret> r = dp.Unprotect(*blob, {}, DataProtectionScope::kUser);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrDataProtection()));
  // Protect does not silently make a new key over it either.
  EXPECT_FALSE(dp.Protect(ToBytes("x"), {}, DataProtectionScope::kUser));
}

TEST(DataProtection, UnprotectNeverMakesAKey) {
  Result<TempRoot> root = TempRoot::Make(true);
  ASSERT_TRUE(root) << root.error().Text();
  DataProtection dp(root->roots());
  Bytes blob = ToBytes("KIVDPAPI");
  blob.push_back(std::byte{1});
  blob.push_back(std::byte{1});
  blob.resize(blob.size() + 28);
  EXPECT_FALSE(dp.Unprotect(blob, {}, DataProtectionScope::kUser));
  EXPECT_NE(access(dp.KeyPath(DataProtectionScope::kUser).value().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace kiv::platform
