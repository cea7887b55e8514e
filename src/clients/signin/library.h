// The public client of the identity provider as the sign-in provider sees it (`signInClient`),
// the values it hands back, and the kinds of failure it reports, which the failure
// classification tells apart.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/context/context.h"
#include "base/error/error.h"
#include "base/secret/secret.h"

namespace kiv::clients::signin {

// An account of the token cache, filed under its home-account identifier.
struct LibraryAccount {
  std::string home_account_id;
};

// What one acquisition gives.
struct AuthResult {
  LibraryAccount Account;
  Secret IDToken;              // the raw ID token
  std::string ObjectID;        // its object-id claim
  std::string TenantID;        // its tenant-id claim
  int64_t id_token_expires_on = 0;  // its expiry, seconds since 1970
  Secret AccessToken;
  Time access_token_expires_on;
  std::vector<std::string> granted_scopes;
  // The token-cache write this acquisition made (a redemption at the token endpoint), which
  // Retract undoes; 0 when it wrote nothing (tokens taken from the cache as they were).
  uint64_t written = 0;
};

struct SilentOptions {
  LibraryAccount Account;
  // A claims request; a non-empty one forces a refresh at the token endpoint.
  std::string Claims;
};

struct InteractiveOptions {
  std::string RedirectURI;
  // Told at once when a request reaches the redirect listener without this sign-in's state (a
  // wrong, missing or repeated one); the sign-in keeps waiting for its own redirect. May be empty.
  std::function<void(const Error&)> state_mismatch;
};

class signInClient {
 public:
  virtual ~signInClient() = default;
  virtual Result<std::vector<LibraryAccount>> Accounts(const Context& ctx) = 0;
  virtual Result<AuthResult> AcquireTokenInteractive(const Context& ctx, const std::vector<std::string>& scopes,
                                                     const InteractiveOptions& options) = 0;
  virtual Result<AuthResult> AcquireTokenSilent(const Context& ctx, const std::vector<std::string>& scopes,
                                                const SilentOptions& options) = 0;
  virtual Status RemoveAccount(const Context& ctx, const LibraryAccount& account) = 0;
  // Undoes the cache write of the acquisition that gave `result` (its `written`), when the cache
  // still holds what that write stored: the account's entry goes back to what it was before
  // (none for a first sign-in), except that a refresh keeps the refresh token it was given, the
  // one it presented being spent at the provider. Anything else is left alone: a write this client did not make, a
  // later write, or a result taken from the cache.
  virtual Status Retract(const Context& ctx, const AuthResult& result) = 0;
};

// ---- Failure kinds of the library -------------------------------------------------------------

// The input ended where more was expected: "unexpected end of input" inside a value, "end of
// input" before any.
const Error& ErrUnexpectedEndOfInput();
const Error& ErrEndOfInput();
// The provider could not be reached, or the connection failed before a whole reply arrived.
const Error& ErrNetwork();

// Carried by an error whose HTTP call to the provider got a reply it did not accept: the status
// and the body as received (at most the library's reply bound).
struct CallFailure {
  unsigned status = 0;
  std::string body;
};
// Carried by an error whose reply could not be decoded as the JSON the library expected; the
// decoder's own error is the error's cause.
struct DecodeFailure {};

// The error of an HTTP call that got a reply of `status` with `body`.
Error CallFailed(unsigned status, std::string body);
// The error of a reply that did not decode; `inner` stays in the chain.
Error DecodeFailed(const Error& inner);

// The library's wording of its conditions, which the classification reads.
inline constexpr std::string_view kDeclinedScopesText = "token response failed because declined scopes are present:";
inline constexpr std::string_view kMissingAccessTokenText = "response is missing access_token";
inline constexpr std::string_view kMissingExpiryText = "expires_in and expires_on are both missing or invalid";
inline constexpr std::string_view kTenantDiscoveryText = "TenantDiscoveryResponse:";

}  // namespace kiv::clients::signin
