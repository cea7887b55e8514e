// The sign-in provider against a real OpenID Connect provider on loopback TLS, and against a
// scripted one for the failures it must classify.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <thread>
#include <sstream>

#include "base/clock/clock.h"
#include "base/crypto/crypto.h"
#include "base/diag/sink.h"
#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/signin/errors.h"
#include "clients/signin/idtoken.h"
#include "clients/signin/oidc_testing.h"
#include "clients/signin/oidcclient.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::signin {
namespace {

using testing::OIDCFixture;
using testing::ScriptedReply;
using testing::TestBrowser;

constexpr std::string_view kAliceOID = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr std::string_view kBobOID = "1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

AttemptID NewAttempt() {
  AttemptID id{};
  Bytes r = crypto::RandomBytes(16);
  std::copy(r.begin(), r.end(), id.begin());
  return id;
}

Epoch TestEpoch() { return Epoch{7, {}}; }

class SignInAgainstProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<platform::TempRoot> root = platform::TempRoot::Make();
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    data_dir_ = root_->path() + "/data";
    ::setenv("KIV_REMOTE_DATA_DIR", data_dir_.c_str(), 1);
  }
  void TearDown() override {
    provider_.reset();
    idp_.reset();
    ::unsetenv("KIV_REMOTE_DATA_DIR");
  }

  std::unique_ptr<SignInProvider> Make(const OIDCFixture& idp, std::unique_ptr<SystemBrowser> browser) {
    SignInSettings settings{idp.Settings(), std::string(testing::kTestBackendID),
                            platform::DataProtection(root_->roots()), std::move(browser), &log_};
    Result<std::unique_ptr<SignInProvider>> p = NewSignInProvider(std::move(settings));
    EXPECT_TRUE(p) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  InteractiveRequest Interactive() const {
    return InteractiveRequest{TestEpoch(), NewAttempt(), SystemClock().Now() + std::chrono::seconds(60), {3}};
  }
  SilentRequest Silent(const sealedAccountHandle& account, bool force) const {
    return SilentRequest{TestEpoch(), NewAttempt(), SystemClock().Now() + std::chrono::seconds(60), account, force,
                         false, {3}};
  }
  std::string CachePath() const { return data_dir_ + "/identity/token-cache.v1"; }

  // The provider knowing one account, started (idp_), and a sign-in provider against it
  // (provider_) whose browser `browser` makes for it.
  using BrowserFor = std::function<std::unique_ptr<SystemBrowser>(const OIDCFixture&)>;
  void Start(const std::string& user, std::string_view object_id, const BrowserFor& browser) {
    idp_ = OIDCFixture::Provider({{user, std::string(object_id)}});
    ASSERT_TRUE(idp_->started());
    provider_ = Make(*idp_, browser(*idp_));
    ASSERT_TRUE(provider_);
  }
  // The same for alice, whose browser signs her in.
  void StartAlice() {
    Start("alice", kAliceOID, [](const OIDCFixture& idp) { return std::make_unique<TestBrowser>(idp.ca_pem(), "alice"); });
  }

  std::optional<platform::TempRoot> root_;
  std::string data_dir_;
  diag::RecordingSink log_;
  std::unique_ptr<OIDCFixture> idp_;  // set by Start, ended after the sign-in provider
  std::unique_ptr<SignInProvider> provider_;
};

TEST_F(SignInAgainstProvider, InteractiveSilentRefreshReuseAndSignOut) {
  std::shared_ptr<TestBrowser::Log> log;
  ASSERT_NO_FATAL_FAILURE(Start("alice", kAliceOID, [&log](const OIDCFixture& idp) {
    auto browser = std::make_unique<TestBrowser>(idp.ca_pem(), "alice");
    log = browser->log();
    return browser;
  }));
  const Context ctx = Context::Background();

  Result<NativeIDResult> signed_in = provider_->BeginInteractive(ctx, Interactive());
  {
    std::lock_guard<std::mutex> hold(log->mu);
    ASSERT_TRUE(signed_in) << signed_in.error().Text() << " browser: " << log->failure << " line: "
                           << (log_.Lines().empty() ? "" : log_.Lines().back());
    EXPECT_EQ(log->failure, "");
    EXPECT_EQ(log->last_status, 200u);
    ASSERT_FALSE(log->urls.empty());
    // PKCE with S256 and a state, to the loopback redirect with the listener's port.
    EXPECT_NE(log->urls.front().find("code_challenge_method=S256"), std::string::npos);
    EXPECT_NE(log->urls.front().find("state="), std::string::npos);
    EXPECT_NE(log->urls.front().find("redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
    EXPECT_NE(log->urls.front().find("api%3A%2F%2F" + std::string(testing::kTestBackendID) + "%2Fp2p.connect"),
              std::string::npos);
  }
  const sealedAccountHandle expected{std::string(testing::kTestTenantID), std::string(kAliceOID),
                                     std::string(kAliceOID) + "." + std::string(testing::kTestTenantID)};
  EXPECT_EQ(signed_in->Account, expected);
  EXPECT_EQ(signed_in->Custody.generation, 3u);
  // The provider's ID token carries the tenant and object ids in the forms the claims reader
  // accepts.
  Result<IDTokenClaims> claims = parseIDToken(signed_in->IDToken.View(), SystemClock().Now(), testing::kTestTenantID);
  ASSERT_TRUE(claims) << claims.error().Text();
  EXPECT_EQ(claims->tenantID, testing::kTestTenantID);
  EXPECT_EQ(claims->objectID, kAliceOID);
  EXPECT_EQ(claims->label, "alice");
  EXPECT_GT(claims->expiry, SystemClock().Now());

  // The cache is one sealed private file, and the tokens are not in it in the clear.
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string sealed = ReadAll(CachePath());
  std::string id_token(AsText(signed_in->IDToken.View()));
  EXPECT_EQ(sealed.find(id_token.substr(0, 40)), std::string::npos);
  EXPECT_EQ(sealed.find(std::string(kAliceOID)), std::string::npos);

  // The backend access token, from the cache.
  ResourceTokenRequest access{TestEpoch(), NewAttempt(), SystemClock().Now() + std::chrono::seconds(60), expected, {3}};
  Result<NativeAccessResult> at = provider_->AcquireAccessToken(ctx, access);
  ASSERT_TRUE(at) << at.error().Text();
  EXPECT_FALSE(at->AccessToken.empty());
  EXPECT_GT(at->ExpiresAt, SystemClock().Now());

  // A forced silent refresh redeems the refresh token at the provider and stores the rotated one.
  std::string before_refresh = ReadAll(CachePath());
  Result<NativeIDResult> refreshed = provider_->AcquireBackendIDToken(ctx, Silent(expected, true));
  ASSERT_TRUE(refreshed) << refreshed.error().Text() << " " << idp_->Output();
  EXPECT_EQ(refreshed->Account, expected);
  EXPECT_NE(ReadAll(CachePath()), before_refresh);

  // The cache as it was before the refresh holds the refresh token already redeemed: the provider
  // refuses it with invalid_grant, which the caller sees as a lapsed session.
  {
    std::ofstream(CachePath(), std::ios::binary | std::ios::trunc) << before_refresh;
  }
  log_.Lines();
  Result<NativeIDResult> reused = provider_->AcquireBackendIDToken(ctx, Silent(expected, true));
  ASSERT_FALSE(reused);
  EXPECT_TRUE(Is(reused.error(), ErrSessionLapsed())) << reused.error().Text();
  std::vector<std::string> lines = log_.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=acquire category=session code=INTERACTION_REQUIRED");

  // Sign-out removes the account from the cache, with no call to the provider.
  SignOutRequest out{TestEpoch(), {}, expected, {9}};
  Result<PurgeReceipt> receipt = provider_->SignOut(ctx, out);
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_TRUE(receipt->Complete);
  EXPECT_EQ(receipt->ProductCacheGeneration, 9u);
  Result<NativeIDResult> after = provider_->AcquireBackendIDToken(ctx, Silent(expected, false));
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrSessionLapsed()));
  EXPECT_EQ(log_.Lines().back(),
            "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=account_lookup category=session code=SESSION_LAPSED");
  // No line carries a token or an account.
  for (const std::string& line : log_.Lines()) {
    EXPECT_EQ(line.find(std::string(kAliceOID)), std::string::npos);
    EXPECT_EQ(line.find(id_token.substr(0, 20)), std::string::npos);
  }
}

// Refreshes of one account that overlap (the sign-in's own and a backend token's, as their tokens
// expire together) redeem each refresh token once: the provider rotates refresh tokens and refuses
// one presented again, which would lapse a session that nothing was wrong with.
TEST_F(SignInAgainstProvider, OverlappingRefreshesRedeemEachRefreshTokenOnce) {
  ASSERT_NO_FATAL_FAILURE(StartAlice());
  const Context ctx = Context::Background();
  Result<NativeIDResult> signed_in = provider_->BeginInteractive(ctx, Interactive());
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  const sealedAccountHandle account = signed_in->Account;

  for (int round = 0; round < 3; ++round) {
    constexpr int kCallers = 3;
    std::latch start(kCallers);
    std::vector<std::optional<Status>> outcomes(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        SilentRequest request = Silent(account, true);
        start.arrive_and_wait();
        Result<NativeIDResult> r = provider_->AcquireBackendIDToken(ctx, request);
        outcomes[i] = r ? Ok() : Status(Fail(r.error()));
      });
    }
    for (std::thread& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
      ASSERT_TRUE(outcomes[i].has_value());
      EXPECT_TRUE(*outcomes[i]) << "round " << round << " caller " << i << ": " << outcomes[i]->error().Text();
    }
  }
}

// A refreshed result the identity runtime refuses leaves the account signed in: the provider
// rotated the refresh token the refresh presented, so the one it gave stays (the earlier one,
// presented again, would end the grant). Once the account is signed out, no refusal brings it
// back.
std::map<std::string, std::string> CachedRefreshTokens(const std::string& data_dir, platform::DataProtection& protection);

TEST_F(SignInAgainstProvider, ARefusedRefreshLeavesTheAccountSignedIn) {
  ASSERT_NO_FATAL_FAILURE(StartAlice());
  const Context ctx = Context::Background();
  Result<NativeIDResult> signed_in = provider_->BeginInteractive(ctx, Interactive());
  ASSERT_TRUE(signed_in) << signed_in.error().Text();
  const sealedAccountHandle account = signed_in->Account;

  for (int round = 0; round < 2; ++round) {
    Result<NativeIDResult> refused = provider_->AcquireBackendIDToken(ctx, Silent(account, true));
    ASSERT_TRUE(refused) << "round " << round << ": " << refused.error().Text() << " " << idp_->Output();
    provider_->RefuseResult(ctx, *refused);
    Result<NativeIDResult> served = provider_->AcquireBackendIDToken(ctx, Silent(account, false));
    ASSERT_TRUE(served) << "round " << round << ": " << served.error().Text();
  }
  Result<NativeIDResult> refreshed = provider_->AcquireBackendIDToken(ctx, Silent(account, true));
  ASSERT_TRUE(refreshed) << refreshed.error().Text() << " " << idp_->Output();
  EXPECT_EQ(refreshed->Account, account);

  // Once signed out, refusing a result handed out before brings none of its tokens back.
  Result<PurgeReceipt> receipt = provider_->SignOut(ctx, SignOutRequest{TestEpoch(), {}, account, {5}});
  ASSERT_TRUE(receipt) << receipt.error().Text();
  provider_->RefuseResult(ctx, *refreshed);
  provider_->RefuseResult(ctx, *signed_in);
  platform::DataProtection protection(root_->roots());
  EXPECT_TRUE(CachedRefreshTokens(data_dir_, protection).empty());
}

TEST_F(SignInAgainstProvider, DeclinedConsentIsACancelledAttempt) {
  ASSERT_NO_FATAL_FAILURE(Start("bob", kBobOID, [](const OIDCFixture& idp) {
    return std::make_unique<TestBrowser>(idp.ca_pem(), "bob", true);  // declines
  }));
  Result<NativeIDResult> r = provider_->BeginInteractive(Context::Background(), Interactive());
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAttemptCancelled())) << r.error().Text();
  EXPECT_EQ(log_.Lines().back(),
            "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=acquire category=cancelled code=ACCESS_DENIED");
}

// Where a browser stand-in sends the redirect: the listener's port in the sign-in URL's
// redirect URI, and the attempt's state (none when the URL has none); none without a redirect
// URI.
struct Redirect {
  uint16_t port = 0;
  std::optional<std::string> state;
};
std::optional<Redirect> RedirectOf(const std::string& url) {
  const std::string port_key = "redirect_uri=http%3A%2F%2Flocalhost%3A";
  std::size_t at = url.find(port_key);
  if (at == std::string::npos) return std::nullopt;
  Redirect r;
  r.port = static_cast<uint16_t>(std::stoi(url.substr(at + port_key.size())));
  std::size_t st = url.find("&state=");
  if (st != std::string::npos) r.state = url.substr(st + 7, url.find('&', st + 7) - st - 7);
  return r;
}

// Connects fd to the IPv4 loopback at port: connect's result.
int ConnectLoopback(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// One raw request to the redirect listener; the reply's status line, or "refused".
std::string RawGet(int family, uint16_t port, const std::string& target) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  int rc;
  if (family == AF_INET) {
    rc = ConnectLoopback(fd, port);
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_loopback;
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd);
    return "refused";
  }
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return reply.substr(0, reply.find("\r\n"));
}

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Reaches the listener with requests that are not this sign-in's redirect before the real
// browser goes: each is answered and the listener keeps waiting.
class MeddlingBrowser final : public SystemBrowser {
 public:
  explicit MeddlingBrowser(std::unique_ptr<TestBrowser> real) : real_(std::move(real)) {}
  Status Open(const Context& ctx, const std::string& url) override {
    std::optional<Redirect> redirect = RedirectOf(url);
    if (!redirect) return Fail(Error::New("no redirect URI"));
    port = redirect->port;
    // The listener answers once the sign-in waits for its redirect, after this call.
    thread_ = std::thread([this, ctx, url] {
      replies.push_back(RawGet(AF_INET, port, "/?code=stolen&state=wrong"));
      replies.push_back(RawGet(AF_INET, port, "/favicon.ico"));
      replies.push_back(RawGet(AF_INET, port, "/?code=stolen"));
      if (HasIPv6Loopback()) replies.push_back(RawGet(AF_INET6, port, "/?code=stolen&state=wrong&state=x"));
      (void)real_->Open(ctx, url);
    });
    return Ok();
  }
  ~MeddlingBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  // Read after the sign-in returned: by then the thread has sent everything it sends.
  uint16_t port = 0;
  std::vector<std::string> replies;
  std::thread thread_;

 private:
  std::unique_ptr<TestBrowser> real_;
};

TEST_F(SignInAgainstProvider, TheListenerTakesOnlyItsOwnRedirectOnce) {
  MeddlingBrowser* seen = nullptr;
  ASSERT_NO_FATAL_FAILURE(Start("alice", kAliceOID, [&seen](const OIDCFixture& idp) {
    auto meddler = std::make_unique<MeddlingBrowser>(std::make_unique<TestBrowser>(idp.ca_pem(), "alice"));
    seen = meddler.get();
    return meddler;
  }));
  Result<NativeIDResult> r = provider_->BeginInteractive(Context::Background(), Interactive());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Account.objectID, kAliceOID);
  seen->thread_.join();
  std::vector<std::string> want = {"HTTP/1.1 400 Bad Request", "HTTP/1.1 404 Not Found", "HTTP/1.1 400 Bad Request"};
  if (HasIPv6Loopback()) want.push_back("HTTP/1.1 400 Bad Request");
  EXPECT_EQ(seen->replies, want);
  // One use: the port no longer listens on either address.
  EXPECT_EQ(RawGet(AF_INET, seen->port, "/"), "refused");
  if (HasIPv6Loopback()) {
    EXPECT_EQ(RawGet(AF_INET6, seen->port, "/"), "refused");
  }
}

// A browser that never comes back: the attempt ends at its deadline, and the listener with it.
class SilentBrowser final : public SystemBrowser {
 public:
  Status Open(const Context&, const std::string&) override { return Ok(); }
};

TEST_F(SignInAgainstProvider, AttemptEndsAtItsDeadlineWithoutARedirect) {
  ASSERT_NO_FATAL_FAILURE(Start("alice", kAliceOID, [](const OIDCFixture&) { return std::make_unique<SilentBrowser>(); }));
  InteractiveRequest req = Interactive();
  req.Deadline = SystemClock().Now() + std::chrono::milliseconds(300);
  Result<NativeIDResult> r = provider_->BeginInteractive(Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrAttemptCancelled())) << r.error().Text();
  EXPECT_EQ(log_.Lines().back(),
            "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=finish category=cancelled code=ATTEMPT_CANCELLED");
}

// ---- The scripted provider: each failure the classification knows, end to end -------------------

// A cache that names one account, so that a silent call goes to the token endpoint.
struct SeededCache {
  sealedAccountHandle account{std::string(testing::kTestTenantID), std::string(kAliceOID),
                              std::string(kAliceOID) + "." + std::string(testing::kTestTenantID)};
};

class SignInAgainstScript : public SignInAgainstProvider {
 protected:
  // Writes a cache holding one account with an expired access token.
  void Seed() {
    platform::DataProtection protection(root_->roots());
    auto cache = SealedTokenCacheIn(data_dir_ + "/identity", protection);
    ASSERT_TRUE(cache);
    struct Fixed final : CacheMarshaler {
      std::string text;
      Result<Secret> Marshal() override { return Secret(AsBytes(text)); }
    } fixed;
    const SeededCache seed;
    fixed.text = "{\"version\":1,\"accounts\":[{\"homeAccountId\":\"" + seed.account.sdkIdentifier +
                 "\",\"tenantId\":\"" + seed.account.tenantID + "\",\"objectId\":\"" + seed.account.objectID +
                 "\",\"refreshToken\":\"rt-1\",\"idToken\":\"a.b.c\",\"idTokenExpiresOn\":1,\"accessToken\":\"\","
                 "\"accessTokenExpiresOn\":1,\"scopes\":[]}]}";
    ASSERT_TRUE((*cache)->Export(Context::Background(), fixed));
  }
};

TEST_F(SignInAgainstScript, FailuresReachTheCallerClassified) {
  const std::string scope = "api://" + std::string(testing::kTestBackendID) + "/p2p.connect";
  struct Case {
    std::string name;
    std::vector<ScriptedReply> replies;
    std::optional<Error> want;
    std::string code;
    int token_requests;
  };
  const std::string ok_body_prefix = "{\"access_token\":\"at\",\"token_type\":\"Bearer\",\"expires_in\":3600,";
  // A good reply whose ID token has these claims set over the usual ones.
  auto with = [&](std::string_view claims) {
    return ok_body_prefix + "\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID-WITH:" +
           std::string(kAliceOID) + ":" + encoding::Base64UrlEncode(AsBytes(claims)) + "@\"}";
  };
  const std::vector<Case> cases = {
      {"503 retried three times", {{503, "busy"}}, ErrProviderUnavailable(), "HTTP_503", 3},
      {"429 whatever its body", {{429, "{\"error\":\"invalid_grant\"}"}}, ErrProviderUnavailable(), "HTTP_429", 3},
      {"503 then success", {{503, ""}, {200, ok_body_prefix + "\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@\"}"}},
       std::nullopt, "", 2},
      {"invalid_grant with a provider code",
       {{400, "{\"error\":\"invalid_grant\",\"error_codes\":[70008]}"}}, ErrSessionLapsed(), "AADSTS70008", 1},
      {"invalid_grant with a small code", {{400, "{\"error\":\"invalid_grant\",\"error_codes\":[9999]}"}},
       ErrSessionLapsed(), "INTERACTION_REQUIRED", 1},
      {"invalid_client", {{401, "{\"error\":\"invalid_client\"}"}}, ErrRecoveryRequired(), "OAUTH_INVALID_CLIENT", 1},
      {"declined backend scope", {{200, ok_body_prefix + "\"scope\":\"openid offline_access\"}"}}, ErrSessionLapsed(),
       "MISSING_REQUIRED_SCOPE", 1},
      {"body cut inside its JSON", {{200, "{\"access_token\":\"at\",\"exp"}}, ErrProviderUnavailable(),
       "TRUNCATED_RESPONSE", 3},
      {"connection closed inside the body", {{200, ok_body_prefix + "\"scope\":\"x\"}", 10}},
       ErrProviderUnavailable(), "TRUNCATED_RESPONSE", 3},
      {"empty body", {{200, ""}}, ErrProviderUnavailable(), "TRUNCATED_RESPONSE", 3},
      {"no access token", {{200, "{\"token_type\":\"Bearer\",\"expires_in\":3600}"}}, ErrRecoveryRequired(),
       "MISSING_ACCESS_TOKEN", 1},
      {"no expiry", {{200, "{\"access_token\":\"at\",\"token_type\":\"Bearer\"}"}}, ErrRecoveryRequired(),
       "MISSING_TOKEN_EXPIRY", 1},
      {"not JSON", {{200, "<html>"}}, ErrRecoveryRequired(), "SDK_JSON_DECODE", 1},
      {"reply past its bound", {{200, ok_body_prefix + "\"pad\":\"" + std::string(70'000, 'p') + "\"}"}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"error body past its bound", {{400, "{\"pad\":\"" + std::string(70'000, 'p') + "\",\"error\":\"invalid_grant\"}"}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"an ID token for another client", {{200, ok_body_prefix + "\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID-AUD:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@\"}"}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"an ID token of another issuer", {{200, ok_body_prefix + "\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID-ISS:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d@\"}"}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"another account's ID token", {{200, ok_body_prefix + "\"scope\":\"openid offline_access " + scope + "\",\"id_token\":\"@ID:1b2c3d4e-5f6a-4b7c-9d8e-0f1a2b3c4d5e@\"}"}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"an audience list naming another party too", {{200, with(R"({"aud":["@client@","another-client"]})")}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"an audience list holding a number", {{200, with(R"({"aud":["@client@",5]})")}}, ErrRecoveryRequired(),
       "SDK_ERROR", 1},
      {"an authorized party other than the client", {{200, with(R"({"azp":"another-client"})")}},
       ErrRecoveryRequired(), "SDK_ERROR", 1},
      {"the client as audience list and authorized party", {{200, with(R"({"aud":["@client@"],"azp":"@client@"})")}},
       std::nullopt, "", 1},
      {"not valid before an hour from now", {{200, with(R"({"nbf":{"fromNow":3600}})")}}, ErrRecoveryRequired(),
       "SDK_ERROR", 1},
      {"issued an hour from now", {{200, with(R"({"iat":{"fromNow":3600}})")}}, ErrRecoveryRequired(), "SDK_ERROR",
       1},
      {"not valid before and issued within the allowed skew",
       {{200, with(R"({"nbf":{"fromNow":120},"iat":{"fromNow":120}})")}}, std::nullopt, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto idp = OIDCFixture::Scripted(c.replies);
    ASSERT_TRUE(idp->started());
    Seed();
    std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<SilentBrowser>());
    ASSERT_TRUE(provider);
    Result<NativeIDResult> r = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), *c.want)) << r.error().Text();
      ASSERT_FALSE(log_.Lines().empty());
      EXPECT_NE(log_.Lines().back().find(" code=" + c.code), std::string::npos) << log_.Lines().back();
    }
    EXPECT_EQ(idp->TokenRequests(), c.token_requests);
  }
}

TEST_F(SignInAgainstScript, SignOutRemovesTheAccountWithoutAProviderCall) {
  auto idp = OIDCFixture::Scripted({{500, ""}});
  ASSERT_TRUE(idp->started());
  Seed();
  std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<SilentBrowser>());
  ASSERT_TRUE(provider);
  Result<PurgeReceipt> receipt = provider->SignOut(Context::Background(), SignOutRequest{TestEpoch(), {}, SeededCache().account, {4}});
  ASSERT_TRUE(receipt) << receipt.error().Text();
  EXPECT_TRUE(receipt->Complete);
  EXPECT_EQ(receipt->ProductCacheGeneration, 4u);
  EXPECT_EQ(idp->TokenRequests(), 0);
  // The sealed file stays, without the account.
  struct stat st {};
  ASSERT_EQ(::stat(CachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  Result<NativeIDResult> after = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().SameAs(ErrSessionLapsed()));
  EXPECT_EQ(idp->TokenRequests(), 0);
}

TEST_F(SignInAgainstScript, AuthorityWhoseDiscoveryNamesAnotherIssuerIsRefused) {
  auto idp = OIDCFixture::Scripted({{500, ""}}, "{\"issuer\":\"https://elsewhere.test\","
                                                "\"authorization_endpoint\":\"https://elsewhere.test/auth\","
                                                "\"token_endpoint\":\"https://elsewhere.test/token\"}");
  ASSERT_TRUE(idp->started());
  Seed();
  std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<SilentBrowser>());
  ASSERT_TRUE(provider);
  Result<NativeIDResult> r = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrRecoveryRequired()));
  EXPECT_NE(log_.Lines().back().find("code=AUTHORITY_METADATA_INVALID"), std::string::npos) << log_.Lines().back();
  EXPECT_EQ(idp->TokenRequests(), 0);
}

// Reads the sealed cache: each account's home id and the text of its `member`.
std::map<std::string, std::string> CachedMember(const std::string& data_dir, platform::DataProtection& protection,
                                                const std::string& member) {
  std::map<std::string, std::string> out;
  auto cache = SealedTokenCacheIn(data_dir + "/identity", protection);
  EXPECT_TRUE(cache);
  if (!cache) return out;
  struct Reader final : CacheUnmarshaler {
    std::string text;
    Status Unmarshal(ByteView bytes) override {
      text.assign(AsText(bytes));
      return Ok();
    }
  } reader;
  EXPECT_TRUE((*cache)->Replace(Context::Background(), reader));
  if (reader.text.empty()) return out;
  Result<json::Value> doc = json::DecodeStrict(
      reader.text, json::Limits(1 << 20, 8, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  EXPECT_TRUE(doc);
  if (!doc) return out;
  if (const json::Value* accounts = doc->Find("accounts")) {
    for (const json::Value& a : *accounts->if_array()) {
      out[*a.Find("homeAccountId")->if_string()] = *a.Find(member)->if_string();
    }
  }
  return out;
}

// Each account's home id and refresh token.
std::map<std::string, std::string> CachedRefreshTokens(const std::string& data_dir, platform::DataProtection& protection) {
  return CachedMember(data_dir, protection, "refreshToken");
}

// A silent refresh whose reply the client's own checks refuse keeps the refresh token the
// provider rotated in that reply, for the signed-in account alone, and nothing else of it: the
// one presented is spent, and the next refresh presents the rotated one. Twice in a row, then a
// good reply.
TEST_F(SignInAgainstScript, ARefreshRefusedByItsOwnChecksKeepsTheRotatedRefreshToken) {
  const std::string scope = "api://" + std::string(testing::kTestBackendID) + "/p2p.connect";
  // A reply rotating the refresh token to `refresh`, for a request presenting `presented`, whose ID
  // token is `id_token`.
  auto reply = [&](const std::string& presented, const std::string& refresh, const std::string& id_token) {
    return ScriptedReply{200,
                         "{\"access_token\":\"at-" + refresh + "\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                         "\"scope\":\"openid offline_access " + scope + "\",\"refresh_token\":\"" + refresh +
                             "\",\"id_token\":\"" + id_token + "\"}",
                         std::nullopt, presented};
  };
  auto with = [](std::string_view claims) {
    return "@ID-WITH:" + std::string(kAliceOID) + ":" + encoding::Base64UrlEncode(AsBytes(claims)) + "@";
  };
  const struct {
    const char* name;
    std::string id_token;
  } forms[] = {
      {"issued an hour from now", with(R"({"iat":{"fromNow":3600}})")},
      {"not valid before an hour from now", with(R"({"nbf":{"fromNow":3600}})")},
      {"an audience list naming another party too", with(R"({"aud":["@client@","another-client"]})")},
      {"an authorized party other than the client", with(R"({"azp":"another-client"})")},
      {"another issuer", "@ID-ISS:" + std::string(kAliceOID) + "@"},
      {"another tenant", with(R"({"tid":"4d5e6f7a-8b9c-4dae-8f01-2b3c4d5e6f7a"})")},
      {"another account", "@ID:" + std::string(kBobOID) + "@"},
  };
  platform::DataProtection protection(root_->roots());
  const std::string home = SeededCache().account.sdkIdentifier;
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto idp = OIDCFixture::Scripted({reply("rt-1", "rt-2", form.id_token), reply("rt-2", "rt-3", form.id_token),
                                      reply("rt-3", "rt-4", "@ID:" + std::string(kAliceOID) + "@")});
    ASSERT_TRUE(idp->started());
    Seed();
    std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<SilentBrowser>());
    ASSERT_TRUE(provider);
    for (const char* rotated : {"rt-2", "rt-3"}) {
      Result<NativeIDResult> refused =
          provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
      ASSERT_FALSE(refused) << "accepted";
      EXPECT_TRUE(Is(refused.error(), ErrRecoveryRequired())) << refused.error().Text();
      // The rotated refresh token, for the signed-in account only; its ID and access tokens
      // are the seeded ones.
      EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, rotated}}));
      EXPECT_EQ(CachedMember(data_dir_, protection, "idToken"), (std::map<std::string, std::string>{{home, "a.b.c"}}));
      EXPECT_EQ(CachedMember(data_dir_, protection, "accessToken"), (std::map<std::string, std::string>{{home, ""}}));
    }
    Result<NativeIDResult> refreshed =
        provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
    EXPECT_TRUE(refreshed) << refreshed.error().Text();
    if (!refreshed) continue;
    EXPECT_EQ(refreshed->Account, SeededCache().account);
    EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, "rt-4"}}));
    EXPECT_EQ(CachedMember(data_dir_, protection, "accessToken"), (std::map<std::string, std::string>{{home, "at-rt-4"}}));
    EXPECT_EQ(idp->TokenRequests(), 3);
  }
}

// A browser that first reaches the listener with a redirect of another state and notes the line
// the attempt wrote for it, then lets the real browser go.
class WrongStateFirstBrowser final : public SystemBrowser {
 public:
  WrongStateFirstBrowser(diag::RecordingSink& log, std::unique_ptr<TestBrowser> real)
      : log_(log), real_(std::move(real)) {}
  Status Open(const Context& ctx, const std::string& url) override {
    std::optional<Redirect> redirect = RedirectOf(url);
    if (!redirect) return Fail(Error::New("no redirect URI"));
    const uint16_t port = redirect->port;
    thread_ = std::thread([this, ctx, port, url] {
      const std::size_t before = log_.Lines().size();
      wrong_reply = RawGet(AF_INET, port, "/?code=stolen&state=wrong");
      // Reported before the request was answered.
      std::vector<std::string> lines = log_.Lines();
      if (lines.size() > before) reported = lines[before];
      (void)real_->Open(ctx, url);
    });
    return Ok();
  }
  ~WrongStateFirstBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  // Read after the thread is joined.
  std::string wrong_reply, reported;
  std::thread thread_;

 private:
  diag::RecordingSink& log_;
  std::unique_ptr<TestBrowser> real_;
};

// A redirect of another state is reported at once while the sign-in waits for its own, and the
// sign-in then completes.
TEST_F(SignInAgainstScript, AWrongStateIsReportedAtOnceAndTheSignInWaitsOn) {
  auto idp = OIDCFixture::Scripted({{200, "{\"access_token\":\"at\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                                          "\"refresh_token\":\"rt-9\",\"id_token\":\"@ID:" +
                                              std::string(kAliceOID) + "@\"}"}});
  ASSERT_TRUE(idp->started());
  auto real = std::make_unique<TestBrowser>(idp->ca_pem(), "");
  std::shared_ptr<TestBrowser::Log> real_log = real->log();
  auto browser = std::make_unique<WrongStateFirstBrowser>(log_, std::move(real));
  WrongStateFirstBrowser* seen = browser.get();
  std::unique_ptr<SignInProvider> provider = Make(*idp, std::move(browser));
  ASSERT_TRUE(provider);
  Result<NativeIDResult> r = provider->BeginInteractive(Context::Background(), Interactive());
  seen->thread_.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(seen->wrong_reply, "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(seen->reported,
            "KIV_CONNECT_SIGNIN_FAILURE operation=interactive stage=redirect_state category=identity_provider "
            "code=SDK_ERROR");
  std::lock_guard<std::mutex> hold(real_log->mu);
  EXPECT_EQ(real_log->failure, "");
  EXPECT_EQ(real_log->last_status, 200u);  // the listener's answer to the right redirect
}

// A result the identity runtime refuses takes back what its attempt wrote to the cache, and only
// that: a first sign-in leaves no account, a refresh leaves the account as it was before it (but
// for the rotated refresh token), and a result the cache served as it was removes nothing.
TEST_F(SignInAgainstScript, ARefusedResultTakesBackItsAttemptsWriteOnly) {
  const std::string scope = "api://" + std::string(testing::kTestBackendID) + "/p2p.connect";
  auto reply = [&](const std::string& refresh) {
    return ScriptedReply{200, "{\"access_token\":\"at-" + refresh + "\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                              "\"scope\":\"openid offline_access " + scope + "\",\"refresh_token\":\"" + refresh +
                              "\",\"id_token\":\"@ID:" + std::string(kAliceOID) + "@\"}"};
  };
  auto idp = OIDCFixture::Scripted({reply("rt-9"), reply("rt-2")});
  ASSERT_TRUE(idp->started());
  platform::DataProtection protection(root_->roots());
  const std::string home = SeededCache().account.sdkIdentifier;
  {
    std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<TestBrowser>(idp->ca_pem(), ""));
    ASSERT_TRUE(provider);
    Result<NativeIDResult> signed_in = provider->BeginInteractive(Context::Background(), Interactive());
    ASSERT_TRUE(signed_in) << signed_in.error().Text();
    EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, "rt-9"}}));
    provider->RefuseResult(Context::Background(), *signed_in);
    EXPECT_TRUE(CachedRefreshTokens(data_dir_, protection).empty());
  }

  Seed();
  std::unique_ptr<SignInProvider> provider = Make(*idp, std::make_unique<SilentBrowser>());
  ASSERT_TRUE(provider);
  Result<NativeIDResult> refreshed = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, true));
  ASSERT_TRUE(refreshed) << refreshed.error().Text();
  EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, "rt-2"}}));
  Result<NativeIDResult> served = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, false));
  ASSERT_TRUE(served) << served.error().Text();
  EXPECT_EQ(idp->TokenRequests(), 2);  // served from the cache
  provider->RefuseResult(Context::Background(), *served);
  EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, "rt-2"}}));
  // The account as it was before the refresh, but for the refresh token the provider rotated.
  provider->RefuseResult(Context::Background(), *refreshed);
  EXPECT_EQ(CachedRefreshTokens(data_dir_, protection), (std::map<std::string, std::string>{{home, "rt-2"}}));
  Result<NativeIDResult> again = provider->AcquireBackendIDToken(Context::Background(), Silent(SeededCache().account, false));
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(idp->TokenRequests(), 3);  // the seeded entry's expired tokens came back, not the refused ones
}

// ---- The listener out of descriptors ---------------------------------------------------------

// The scripted provider redeeming one code for tokens whose ID token names alice.
std::unique_ptr<OIDCFixture> ScriptedRedeemingOneCode() {
  return OIDCFixture::Scripted({{200, "{\"access_token\":\"at\",\"token_type\":\"Bearer\",\"expires_in\":3600,"
                                      "\"refresh_token\":\"rt\",\"id_token\":\"@ID:" +
                                          std::string(kAliceOID) + "@\"}"}});
}

// Runs `run` in a child process (whose descriptor limit it may lower) and expects it to say no
// failure; the child's failure goes to standard error.
void PassesInAChild(const std::function<std::string()>& run) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string failure = run();
    if (!failure.empty()) std::fprintf(stderr, "child: %s\n", failure.c_str());
    std::fflush(stderr);
    ::_exit(failure.empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's failure is on standard error";
}

// A browser stand-in whose visit runs on a thread of its own, with the listener's port and the
// sign-in's state from the URL it is handed; what it saw is read once the thread is joined.
class ThreadedBrowser final : public SystemBrowser {
 public:
  using Visit = void (*)(ThreadedBrowser& self, uint16_t port, const std::string& state);
  ThreadedBrowser(FakeClock& clock, Visit visit) : clock(clock), visit_(visit) {}
  Status Open(const Context&, const std::string& url) override {
    std::optional<Redirect> redirect = RedirectOf(url);
    if (!redirect || !redirect->state) return Fail(Error::New("no redirect URI or state"));
    thread_ = std::thread([this, port = redirect->port, state = *redirect->state] { visit_(*this, port, state); });
    return Ok();
  }
  ~ThreadedBrowser() override {
    if (thread_.joinable()) thread_.join();
  }
  FakeClock& clock;
  std::string failure;  // read after the thread is joined
  std::string reply;
  std::thread thread_;

 private:
  Visit visit_;
};

// An interactive sign-in on a fake clock of its own, whose browser makes `visit`; the provider is
// made by `make` from that browser. What the visit saw, read once its thread is joined, and the
// sign-in's result; `failure` also says a provider not made.
struct Visited {
  std::string failure, reply;
  std::optional<Result<NativeIDResult>> result;
};
using MakeProvider = std::function<std::unique_ptr<SignInProvider>(std::unique_ptr<SystemBrowser>)>;
Visited SignInVisited(const MakeProvider& make, ThreadedBrowser::Visit visit) {
  Visited v;
  FakeClock clock(Time::FromUnixSeconds(SystemClock().Now().UnixSeconds()));
  auto browser = std::make_unique<ThreadedBrowser>(clock, visit);
  ThreadedBrowser* seen = browser.get();
  std::unique_ptr<SignInProvider> provider = make(std::move(browser));
  if (!provider) {
    v.failure = "no provider";
    return v;
  }
  InteractiveRequest req{TestEpoch(), NewAttempt(), clock.Now() + std::chrono::seconds(60), {3}};
  v.result = provider->BeginInteractive(Context::Background(clock), req);
  seen->thread_.join();
  v.failure = seen->failure;
  v.reply = seen->reply;
  return v;
}

// The start both starving visits share: the listener answers a first request (so the sign-in
// waits for its redirect), then the socket the redirect goes on is made while descriptors are
// there, and `lowest` is the lowest descriptor number free then. -1, with b.failure, otherwise.
int ReadyToStarve(ThreadedBrowser& b, uint16_t port, int& lowest) {
  if (RawGet(AF_INET, port, "/favicon.ico") != "HTTP/1.1 404 Not Found") {
    b.failure = "the listener did not answer";
    return -1;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  lowest = ::dup(0);
  if (fd < 0 || lowest < 0) {
    b.failure = "no descriptor for the test";
    if (fd >= 0) ::close(fd);
    return -1;
  }
  ::close(lowest);
  return fd;
}

// Sets the process's descriptor limit to `limit`; the limit before.
rlimit LimitDescriptors(rlim_t limit) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = limit;
  ::setrlimit(RLIMIT_NOFILE, &low);
  return old;
}

std::string RedirectRequest(const std::string& state) {
  return "GET /?code=c-1&state=" + state + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

// The first line of what the listener answers on fd, read until it closes the connection.
std::string StatusLine(int fd) {
  std::string reply;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<std::size_t>(n));
  return reply.substr(0, reply.find("\r\n"));
}

// A browser that finds the listener when the process has no descriptor left: it lowers the
// process's descriptor limit to what is open and connects with a socket made before, so the
// listener's accept fails with EMFILE. It looks for the listener's wait on the clock (a timer
// more than were pending), then gives the limit back, moves the clock on and sends the redirect.
void StarveThenRedirect(ThreadedBrowser& b, uint16_t port, const std::string& state) {
  int lowest = 0;
  const int fd = ReadyToStarve(b, port, lowest);
  if (fd < 0) return;
  const size_t pending = b.clock.PendingTimers();
  const rlimit old = LimitDescriptors(static_cast<rlim_t>(lowest));
  int rc = ConnectLoopback(fd, port);
  const bool waited = rc == 0 && b.clock.WaitForTimers(pending + 1);
  ::setrlimit(RLIMIT_NOFILE, &old);
  if (rc != 0) b.failure = "connect failed";
  if (rc == 0 && !waited) b.failure = "the listener out of descriptors did not wait on the clock";
  b.clock.Advance(std::chrono::seconds(1));
  const std::string req = RedirectRequest(state);
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  b.reply = StatusLine(fd);
  ::close(fd);
}

// A browser whose redirect reaches the listener when the process has one descriptor left: the
// accepted connection takes it, and the redirect must still be read and answered. When it is
// not, the attempt is ended on the clock past its deadline.
void RedirectOnTheLastDescriptor(ThreadedBrowser& b, uint16_t port, const std::string& state) {
  int lowest = 0;
  const int fd = ReadyToStarve(b, port, lowest);
  if (fd < 0) return;
  const std::string req = RedirectRequest(state);
  // One descriptor left: the accepted connection's.
  const rlimit old = LimitDescriptors(static_cast<rlim_t>(lowest) + 1);
  int rc = ConnectLoopback(fd, port);
  if (rc == 0) {
    (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    b.reply = StatusLine(fd);
  }
  ::setrlimit(RLIMIT_NOFILE, &old);
  ::close(fd);
  if (rc != 0) b.failure = "connect failed";
  if (b.reply != "HTTP/1.1 200 OK") b.clock.Advance(std::chrono::seconds(120));
}

TEST_F(SignInAgainstScript, TheRedirectOnTheLastDescriptorIsServed) {
  PassesInAChild([&]() -> std::string {
    auto idp = ScriptedRedeemingOneCode();
    if (!idp->started()) return "the scripted provider did not start";
    Visited v = SignInVisited([&](std::unique_ptr<SystemBrowser> b) { return Make(*idp, std::move(b)); },
                              &RedirectOnTheLastDescriptor);
    if (!v.failure.empty()) return v.failure;
    if (v.reply != "HTTP/1.1 200 OK") return "the redirect was answered \"" + v.reply + "\"";
    return "";
  });
}

// A browser stand-in that first holds a connection open without a request, then sends the
// redirect on a second one once the first was let go.
constexpr Duration kIdleBound = std::chrono::seconds(10);
void IdleThenRedirect(ThreadedBrowser& b, uint16_t port, const std::string& state) {
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const size_t pending = b.clock.PendingTimers();
  if (idle < 0 || ConnectLoopback(idle, port) != 0) {
    b.failure = "connect failed";
    b.clock.Advance(std::chrono::seconds(120));
    return;
  }
  // The listener reads it under its bound; just short of the bound it still holds it.
  if (!b.clock.WaitForTimers(pending + 1)) {
    b.failure = "no bound on the idle connection";
    b.clock.Advance(std::chrono::seconds(120));
    ::close(idle);
    return;
  }
  b.clock.Advance(kIdleBound - std::chrono::seconds(1));
  pollfd p{idle, POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) b.failure = "the idle connection was let go before its bound";
  b.clock.Advance(std::chrono::seconds(1));
  char byte = 0;
  if (::recv(idle, &byte, 1, 0) != 0) b.failure = "the idle connection was not closed at its bound";
  ::close(idle);
  std::string got = RawGet(AF_INET, port, "/?code=c-1&state=" + state);
  b.reply = got;
  if (b.reply != "HTTP/1.1 200 OK") b.clock.Advance(std::chrono::seconds(120));
}

TEST_F(SignInAgainstScript, AConnectionWithoutARequestIsLetGoAtItsBound) {
  auto idp = ScriptedRedeemingOneCode();
  ASSERT_TRUE(idp->started());
  Visited v = SignInVisited([&](std::unique_ptr<SystemBrowser> b) { return Make(*idp, std::move(b)); }, &IdleThenRedirect);
  EXPECT_EQ(v.failure, "");
  EXPECT_EQ(v.reply, "HTTP/1.1 200 OK");
  EXPECT_EQ(idp->TokenRequests(), 1);
}

// Out of descriptors, the listener backs off on the clock instead of accepting again at once
// (which spins until the attempt ends); once descriptors are back, the redirect is taken and its
// code redeemed. Run in a child process, whose descriptor limit the browser lowers.
TEST_F(SignInAgainstScript, AListenerOutOfDescriptorsWaitsOnTheClock) {
  PassesInAChild([&]() -> std::string {
    auto idp = ScriptedRedeemingOneCode();
    if (!idp->started()) return "the scripted provider did not start";
    Visited v = SignInVisited([&](std::unique_ptr<SystemBrowser> b) { return Make(*idp, std::move(b)); },
                              &StarveThenRedirect);
    if (!v.failure.empty()) return v.failure;
    if (v.reply != "HTTP/1.1 200 OK") return "the redirect was answered " + v.reply;
    // The redirect's code went on to the token endpoint (the scripted ID token carries no
    // nonce, so the sign-in itself is refused after that).
    if (idp->TokenRequests() != 1) return "the code was not redeemed";
    const Result<NativeIDResult>& r = *v.result;
    if (r || !Is(r.error(), ErrRecoveryRequired())) return "not the refusal of the scripted ID token";
    return "";
  });
}

}  // namespace
}  // namespace kiv::clients::signin
