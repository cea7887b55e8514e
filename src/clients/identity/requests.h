// The identity runtime's side of its contract with the identity provider: the typed failure of
// the native authentication library and the classification of any provider error into one of five
// classes; the activation configuration embedded in the program; the accessors and redaction of
// the request and result records the coordinator hands to the provider's adapter; the refresh
// rule of ID tokens; and the numeric causes of the admission diagnostics.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock/clock.h"
#include "base/error/error.h"
#include "base/json/record.h"
#include "clients/identity/coordinator_ports.h"
#include "clients/signin/records.h"

namespace kiv::clients::identity {


// ---- Native failures ---------------------------------------------------------------------------------

// What the native authentication library reported; carried by an error whose text is always
// "native identity failure".
struct NativeFailure {
  std::string Domain;
  int64_t Code = 0;
  std::string OAuthError;
  std::string AADSTSCode;
  int HTTPStatus = 0;
};
const Error& ErrNativeFailure();  // "native identity failure"
Error NewNativeFailure(NativeFailure failure);

// The error domains of the authentication library the sign-in provider wraps.
inline constexpr std::string_view kPublicErrorDomain = "KivSignInErrorDomain";
inline constexpr std::string_view kInternalErrorDomain = "KivSignInInternalErrorDomain";
inline constexpr std::string_view kURLErrorDomain = "NSURLErrorDomain";

// 1 recovery required, 2 session lapsed, 3 cancelled, 4 sign-in in progress, 5 temporarily
// unavailable. `err` none is class 1.
uint8_t classifyNativeFailure(const std::optional<Error>& err, acquisitionMode mode);

// ---- Activation configuration -------------------------------------------------------------------------

struct SignInActivationConfiguration {
  std::string ClientID;
  std::string Authority;
  std::string RedirectURI;
  static const json::Table<SignInActivationConfiguration>& JsonTable();
};

// The deployment's values; the embedded text must name exactly these.
inline constexpr std::string_view kConfiguredClientID = "kiv-connect-desktop";
inline constexpr std::string_view kConfiguredAuthority = "https://login.brimwater.com/kiv-connect/v2.0";
inline constexpr std::string_view kConfiguredRedirectURI = "http://localhost";
// The tenant of the deployment's identity provider: every accepted account carries it.
inline constexpr std::string_view kConfiguredTenantID = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";

const Error& ErrActivationTrailingJSON();     // "activation config has trailing JSON"
const Error& ErrActivationClientID();         // "clientId is not the registered Kiv Connect application"
const Error& ErrActivationAuthority();        // "authority is not the exact Kiv Connect CIAM authority"
const Error& ErrActivationRedirectURI();      // "redirectUri does not match http://localhost (...)"

Result<SignInActivationConfiguration> parseSignInActivationConfiguration(std::string_view text);
// Stops the process with "invalid embedded Kiv Connect SignIn activation configuration: " and the
// error's text when the text does not parse.
SignInActivationConfiguration mustParseSignInActivationConfiguration(std::string_view text);
// The embedded configuration, parsed when the program starts, and its client id alone.
const SignInActivationConfiguration& ActivationConfiguration();
std::string_view ActivationClientID();

// ---- Request records ------------------------------------------------------------------------------

// The account's tenant id and object id, and its library identifier.
std::pair<std::string, std::string> NativeAccountCoordinates(const signin::SilentRequest& request);
std::pair<std::string, std::string> NativeAccountCoordinates(const signin::SignOutRequest& request);
std::pair<std::string, std::string> NativeAccountCoordinates(const signin::ResourceTokenRequest& request);
std::string NativeSDKAccountIdentifier(const signin::SilentRequest& request);
std::string NativeSDKAccountIdentifier(const signin::SignOutRequest& request);
std::string NativeSDKAccountIdentifier(const signin::ResourceTokenRequest& request);
uint64_t NativeCustodyGeneration(const signin::InteractiveRequest& request);
uint64_t NativeCustodyGeneration(const signin::SilentRequest& request);
uint64_t NativeCustodyGeneration(const signin::SignOutRequest& request);
uint64_t NativeCustodyGeneration(const signin::ResourceTokenRequest& request);

// The results' text forms ("NativeIDResult{redacted}", "NativeAccessResult{redacted}") and their
// JSON, which is always refused.
std::string TextOf(const signin::NativeIDResult& result);
std::string TextOf(const signin::NativeAccessResult& result);
const Error& ErrNativeIDResultNotSerializable();      // "NativeIDResult is not serializable"
const Error& ErrNativeAccessResultNotSerializable();  // "NativeAccessResult is not serializable"
Result<std::string> MarshalJSON(const signin::NativeIDResult& result);
Result<std::string> MarshalJSON(const signin::NativeAccessResult& result);

// ---- Admission diagnostics ----------------------------------------------------------------------------

// The refresh rule: true when the expiry is not later than now plus 5 minutes.
using signin::ShouldForceIDTokenRefresh;

// The cause number of an error (0 for none).
uint8_t AdmissionDiagnosticCause(const std::optional<Error>& err);

}  // namespace kiv::clients::identity
