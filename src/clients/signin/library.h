// The public client of the identity provider as the sign-in provider sees it (`signInClient`),
// the values it hands back, and the kinds of failure it reports, which the failure
// classification tells apart.
#pragma once

#include <cstdint>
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
};

struct SilentOptions {
  LibraryAccount Account;
  // A claims request; a non-empty one forces a refresh at the token endpoint.
  std::string Claims;
};

struct InteractiveOptions {
  std::string RedirectURI;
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
