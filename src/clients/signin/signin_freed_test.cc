// Tokens leave no copy in freed memory on any layer of a silent refresh: the refresh request's
// form, the reply as read (TLS's own buffers included), its JSON, the token cache's plaintext and
// its sealing, and the results handed back. This binary runs on the scanning allocator of
// freed_scan_testing and gives OpenSSL allocation functions that search its blocks the same way;
// the provider is a program of its own, whose copies do not count.
#include <malloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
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

// A browser that answers the authorization URL at once: it sends the listener a redirect carrying
// the state of the URL and a fixed code, from buffers of its own on the stack.
class RedirectingBrowser final : public SystemBrowser {
 public:
  explicit RedirectingBrowser(const char* code) : code_(code) {}
  ~RedirectingBrowser() override {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Open(const Context& /*ctx*/, const std::string& url) override {
    const char* port_at = std::strstr(url.c_str(), "localhost%3A");
    const char* state_at = std::strstr(url.c_str(), "&state=");
    if (!port_at || !state_at) return Fail(Error::New("no redirect in the URL"));
    const int port = std::atoi(port_at + 12);
    char state[128] = {};
    std::size_t n = 0;
    for (const char* c = state_at + 7; *c && *c != '&' && n + 1 < sizeof state; ++c) state[n++] = *c;
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return Fail(Error::New("no listener"));
    }
    char request[512];
    int len = std::snprintf(request, sizeof request, "GET /?code=%s&state=%s HTTP/1.1\r\nHost: localhost\r\n\r\n",
                            code_, state);
    const bool sent = len > 0 && ::send(fd_, request, static_cast<std::size_t>(len), MSG_NOSIGNAL) == len;
    explicit_bzero(request, sizeof request);
    return sent ? Ok() : Fail(Error::New("redirect not sent"));
  }

 private:
  const char* code_;
  int fd_ = -1;
};

// The authorization code of an interactive sign-in, as the listener reads it from the redirect
// and as it goes into the redemption's form, leaves no copy in freed memory.
TEST(SignInFreedMemoryTest, NoFreedBlockHoldsTheAuthorizationCode) {
  ASSERT_TRUE(kOpenSSLScanned);
  static constexpr char kCode[] = "Hj4Rt7Yu1Io3Pa6Sd9Fg2Kl5Zx8Cv0Bn3Mq6Wt";
  Result<platform::TempRoot> root = platform::TempRoot::Make();
  ASSERT_TRUE(root);
  const std::string scope = "api://" + std::string(testing::kTestBackendID) + "/p2p.connect";
  auto idp = testing::OIDCFixture::Scripted({{400, "{\"error\":\"invalid_grant\"}"}});
  ASSERT_TRUE(idp->started());
  auto cache = SealedTokenCacheIn(root->path() + "/data/identity", platform::DataProtection(root->roots()));
  ASSERT_TRUE(cache);
  FreedMemoryScan scan(AsBytes(std::string_view(kCode)));
  {
    OIDCClient client(idp->Settings(), std::move(*cache), std::make_unique<RedirectingBrowser>(kCode));
    Result<AuthResult> r =
        client.AcquireTokenInteractive(Context::Background(), {scope}, InteractiveOptions{"http://localhost"});
    EXPECT_FALSE(r);
  }
  // The code reached the token endpoint, so every layer that held it has been through.
  EXPECT_EQ(idp->TokenRequests(), 1);
  EXPECT_EQ(scan.Hits(), 0u) << scan.Report();
}

}  // namespace
}  // namespace kiv::clients::signin
