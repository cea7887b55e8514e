// The public client of the identity provider: an OpenID Connect relying party without a secret,
// over HTTPS, keeping its accounts and tokens in the sealed token cache.
//
// - Interactive sign-in: the authorization code flow with PKCE (S256) and a random state,
//   redirected to a one-use listener on 127.0.0.1 (and ::1 where present) at an ephemeral port,
//   given as "http://localhost:<port>"; the authorization URL is handed to the system browser.
// - Silent acquisition: a cached access token that covers the scopes and lasts 5 more minutes is
//   returned as it is; otherwise, or when a claims request forces it, the refresh token is
//   redeemed and the rotated one stored.
// - The provider's endpoints come from its discovery document, whose issuer must be the
//   authority itself; the first document read is kept. The ID token is taken from the token endpoint's TLS-authenticated reply;
//   its issuer and audience are checked (this client the one audience, and the authorized party
//   when one is named), "nbf" and "iat" may lie no more than kClockSkew ahead, its claims read.
// - A sign-in the identity runtime then refuses is undone in the cache by Retract.
//
// Every reply is bounded (64 KiB); token material lives in wiped buffers and never reaches a log.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/diag/sink.h"
#include "clients/signin/library.h"
#include "clients/signin/provider.h"
#include "clients/signin/tokencache.h"
#include "p2p/outbound/http.h"

namespace kiv::json {
class Value;
}  // namespace kiv::json

namespace kiv::clients::signin {

// Opens a URL in the user's browser. The production one runs xdg-open.
class SystemBrowser {
 public:
  virtual ~SystemBrowser() = default;
  virtual Status Open(const Context& ctx, const std::string& url) = 0;
};
std::unique_ptr<SystemBrowser> NewXdgOpenBrowser();

struct OIDCSettings {
  std::string authority;  // the issuer URL, https
  std::string client_id;
  // Trust roots of the provider's TLS certificate (PEM); none takes the system's.
  std::optional<std::string> trust_roots_pem;
};

class OIDCClient final : public signInClient {
 public:
  OIDCClient(OIDCSettings settings, std::unique_ptr<sealedTokenCache> cache, std::unique_ptr<SystemBrowser> browser);
  ~OIDCClient() override;

  Result<std::vector<LibraryAccount>> Accounts(const Context& ctx) override;
  Result<AuthResult> AcquireTokenInteractive(const Context& ctx, const std::vector<std::string>& scopes,
                                             const InteractiveOptions& options) override;
  Result<AuthResult> AcquireTokenSilent(const Context& ctx, const std::vector<std::string>& scopes,
                                        const SilentOptions& options) override;
  Status RemoveAccount(const Context& ctx, const LibraryAccount& account) override;
  Status Retract(const Context& ctx, const AuthResult& result) override;

  static constexpr std::size_t kReplyLimit = 65'536;
  // How far an ID token's "nbf" or "iat" may lie ahead of this machine's clock.
  static constexpr std::chrono::seconds kClockSkew{300};

  struct Cached;
  struct Endpoints;

 private:
  Result<Endpoints> Discover(const Context& ctx);
  // `nonce` is the interactive request's, which the ID token must carry; none for a refresh.
  Result<AuthResult> Redeem(const Context& ctx, const Endpoints& endpoints, std::string form,
                            const std::vector<std::string>& scopes, const Cached* previous, const std::string* nonce);

  // The checks of a token reply; the account's entry it makes.
  Result<Cached> CheckReply(const Context& ctx, const json::Value& doc, const std::string* refresh,
                            const std::vector<std::string>& scopes, const Cached* previous,
                            const std::string* nonce) const;
  // A refused refresh's rotated refresh token, stored for the account presenting the spent one.
  void KeepRotatedRefresh(const Context& ctx, const std::string& home, Secret rotated);

  OIDCSettings settings_;
  std::unique_ptr<sealedTokenCache> cache_;
  std::unique_ptr<SystemBrowser> browser_;
  p2p::outbound::HttpClient http_;
  // Serialises the cache's load, change and store within the process.
  std::mutex mu_;
  // The last write of each account, by home-account id, until it is retracted or the account
  // removed: what a refused acquisition's Retract undoes (guarded by mu_).
  struct Written;
  uint64_t writes_ = 0;
  std::map<std::string, std::unique_ptr<Written>> written_;
  // One caller at a time presents an account's refresh token: the provider rotates refresh
  // tokens, and one presented again (two callers having read the same from the cache) is refused
  // and may end the whole grant. A caller waits for its turn before it reads the cache, so it
  // reads what the refresh before it stored; a removal waits for a refresh that would store the
  // account again. TakeTurn fails with the context's error when the context stops first.
  Status TakeTurn(const Context& ctx, const std::string& account);
  void EndTurn(const std::string& account);
  struct Turn;  // a turn taken, ended however the caller returns
  std::mutex turns_mu_;
  std::condition_variable_any turns_cv_;
  std::set<std::string> turns_;  // guarded by turns_mu_
  // The endpoints of the first discovery that succeeded, kept for the client's life.
  std::mutex endpoints_mu_;
  std::unique_ptr<Endpoints> endpoints_;
};

// The settings of the sign-in provider.
struct SignInSettings {
  OIDCSettings oidc;
  std::string backend_application_id;
  platform::DataProtection protection;
  std::unique_ptr<SystemBrowser> browser;  // null: xdg-open
  diag::Sink* failure_log = nullptr;       // null: standard error
};

// The provider over the sealed token cache of the data root: ErrCustodyUnavailable when the cache
// cannot be set up, ErrContractUnavailable when the settings are refused.
Result<std::unique_ptr<SignInProvider>> NewSignInProvider(SignInSettings settings);

}  // namespace kiv::clients::signin
