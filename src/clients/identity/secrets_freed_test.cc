// The custody secret and the named local secrets leave no copy in freed memory while they are
// read, used and written back. This binary runs on the scanning allocator of freed_scan_testing.
#include <gtest/gtest.h>

#include <string>

#include "base/encoding/encoding.h"
#include "base/secret/freed_scan_testing.h"
#include "clients/identity/custodykey.h"
#include "clients/identity/secrets.h"
#include "clients/vault/privatefile/privatefile.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::identity {
namespace {

using ::kiv::testing::FreedMemoryScan;
namespace pf = vault::privatefile;

Bytes FixedSecret() {
  Bytes out(32);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(0xB0 + i);
  return out;
}

// A custody file holding a known secret, written before any scan starts.
std::shared_ptr<WindowsInternalCustody> KnownCustody(const platform::TempRoot& root) {
  const std::string path = root.path() + "/data/identity/custody.dpapi";
  auto custody = newWindowsInternalCustody(path, kProductNamespace, kSDKAccessibility,
                                           platform::DataProtection(root.roots()));
  EXPECT_TRUE(custody);
  EXPECT_TRUE((*custody)->initialize(Context::Background()));
  const std::string text = R"({"version":1,"secret":")" + encoding::Base64Encode(FixedSecret()) +
                           R"(","state":{"revision":0,"epochGeneration":0,"head":0,"headDigest":")" +
                           encoding::Base64Encode(Bytes(32)) +
                           R"(","pending":false,"fenceGeneration":0,"cacheGeneration":1}})";
  Result<Bytes> blob = dpapiProtect(platform::DataProtection(root.roots()), AsBytes(text), CustodyEntropy());
  EXPECT_TRUE(blob);
  EXPECT_TRUE(pf::WritePrivateFile(path, *blob));
  return *custody;
}

void UseCustody(WindowsInternalCustody& custody) {
  const Context ctx = Context::Background();
  ASSERT_TRUE(custody.initialize(ctx));
  ASSERT_TRUE(custody.authenticate(ctx, AsBytes("record")));
  Result<custodyRootState> s = custody.loadState(ctx);
  ASSERT_TRUE(s);
  custodyRootState next = *s;
  next.Revision = s->Revision + 1;
  ASSERT_TRUE(custody.storeState(ctx, *s, next));
  ASSERT_TRUE(custody.Inspect(ctx));
}

TEST(CustodySecretFreed, TheRawSecretIsWipedOnEveryOperation) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  auto custody = KnownCustody(*root);
  const Bytes secret = FixedSecret();
  FreedMemoryScan scan(secret);
  UseCustody(*custody);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(CustodySecretFreed, ItsBase64TextIsWipedOnEveryOperation) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  auto custody = KnownCustody(*root);
  const std::string text = encoding::Base64Encode(FixedSecret());
  FreedMemoryScan scan(AsBytes(text));
  UseCustody(*custody);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

TEST(NamedSecretFreed, TheSecretIsWipedWhenLoadedAndDeleted) {
  Result<platform::TempRoot> root = platform::TempRoot::Make(true);
  ASSERT_TRUE(root);
  auto store = NewSyncSecretStoreIn(root->path() + "/data/secrets", kProductNamespace,
                                    platform::DataProtection(root->roots()));
  ASSERT_TRUE(store);
  const Context ctx = Context::Background();
  Result<Secret> made = (*store)->LoadOrCreate(&ctx, "install-scope", 32);
  ASSERT_TRUE(made);
  const Bytes secret(made->View().begin(), made->View().end());
  FreedMemoryScan scan(secret);
  {
    Result<Secret> again = (*store)->LoadOrCreate(&ctx, "install-scope", 32);
    ASSERT_TRUE(again);
    Result<SecretLookup> existing = (*store)->LoadExisting(&ctx, "install-scope", 32);
    ASSERT_TRUE(existing && existing->found);
    EXPECT_FALSE((*store)->LoadExisting(&ctx, "install-scope", 48)) << "another size";
  }
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::identity
