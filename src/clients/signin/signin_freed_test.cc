// Tokens leave no copy in freed memory on any layer of a silent refresh: the refresh request's
// form, the reply as read (TLS's own buffers included), its JSON, the token cache's plaintext and
// its sealing, and the results handed back. This binary runs on the scanning allocator of
// freed_scan_testing and gives OpenSSL allocation functions that search its blocks the same way;
// the provider is a program of its own, whose copies do not count.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "base/secret/freed_scan_testing.h"
#include "clients/signin/oidc_testing.h"
#include "clients/signin/oidcclient.h"
#include "clients/signin/tokencache.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::signin {
namespace {

using ::kiv::testing::FreedMemoryScan;

void* OpenSSLMalloc(std::size_t n, const char*, int) { return std::malloc(n); }
void OpenSSLFree(void* p, const char*, int) {
  if (p == nullptr) return;
  FreedMemoryScan::ScanBlock(p, ::malloc_usable_size(p));
  std::free(p);
}
void* OpenSSLRealloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return std::malloc(n);
  void* moved = nullptr;
  if (n != 0) {
    moved = std::malloc(n);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, std::min(n, ::malloc_usable_size(p)));
  }
  OpenSSLFree(p, file, line);
  return moved;
}
const bool kOpenSSLScanned = CRYPTO_set_mem_functions(OpenSSLMalloc, OpenSSLRealloc, OpenSSLFree) == 1;

constexpr std::string_view kOID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const std::string kOldRefresh = "old-refresh-Zq7Lm2Vx9Kp4Wr8Ty3Hn6";
const std::string kNewRefresh = "new-refresh-Bc5Jd8Qs1Fg4Xe7Mu2Ra9";
const std::string kAccess = "access-token-Pw3Nz6Lk9Gv2Td5Yh8Sc1";

TEST(SignInFreedMemoryTest, NoFreedBlockHoldsATokenOfASilentRefresh) {
  ASSERT_TRUE(kOpenSSLScanned);
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  const std::string identity = root->path() + "/data/identity";
  const std::string scope = "api://" + std::string(testing::kTestBackendID) + "/p2p.connect";
  const std::string home = std::string(kOID) + "." + std::string(testing::kTestTenantID);
  auto idp = testing::OIDCFixture::Scripted(
      {{200, "{\"access_token\":\"" + kAccess + "\",\"token_type\":\"Bearer\",\"expires_in\":3600,\"refresh_token\":\"" +
                 kNewRefresh + "\",\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID:" +
                 std::string(kOID) + "@\"}"}});
  ASSERT_TRUE(idp->started());

  for (const std::string* secret : {&kOldRefresh, &kNewRefresh, &kAccess}) {
    SCOPED_TRACE(*secret);
    {
      // The cache as the last run left it: the old refresh token, no usable access token.
      struct Fixed final : CacheMarshaler {
        std::string text;
        Result<Secret> Marshal() override { return Secret(AsBytes(text)); }
      } fixed;
      fixed.text = "{\"version\":1,\"accounts\":[{\"homeAccountId\":\"" + home + "\",\"tenantId\":\"" +
                   std::string(testing::kTestTenantID) + "\",\"objectId\":\"" + std::string(kOID) +
                   "\",\"refreshToken\":\"" + kOldRefresh +
                   "\",\"idToken\":\"a.b.c\",\"idTokenExpiresOn\":1,\"accessToken\":\"\",\"accessTokenExpiresOn\":1,"
                   "\"scopes\":[]}]}";
      auto cache = SealedTokenCacheIn(identity, platform::DataProtection(root->roots()));
      ASSERT_TRUE(cache);
      ASSERT_TRUE((*cache)->Export(Context::Background(), fixed));
      std::string(fixed.text.size(), '\0').swap(fixed.text);
    }
    FreedMemoryScan scan(AsBytes(*secret));
    {
      auto cache = SealedTokenCacheIn(identity, platform::DataProtection(root->roots()));
      ASSERT_TRUE(cache);
      OIDCClient client(idp->Settings(), std::move(*cache), nullptr);
      Result<AuthResult> r = client.AcquireTokenSilent(Context::Background(), {scope}, SilentOptions{{home}, "{}"});
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(r->AccessToken.Equals(AsBytes(kAccess)));
    }
    EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
  }
}

}  // namespace
}  // namespace kiv::clients::signin
