#include "clients/identity/requests.h"

#include <cstdio>
#include <cstdlib>

#include "base/json/json.h"
#include "base/json/record.h"
#include "clients/signin/errors.h"

namespace kiv::clients::identity {

namespace se = signin;

KIV_DEFINE_SENTINEL(ErrNativeFailure, "native identity failure")
KIV_DEFINE_SENTINEL(ErrActivationTrailingJSON, "activation config has trailing JSON")
KIV_DEFINE_SENTINEL(ErrActivationClientID, "clientId is not the registered Kiv Connect application")
KIV_DEFINE_SENTINEL(ErrActivationAuthority, "authority is not the exact Kiv Connect CIAM authority")
KIV_DEFINE_SENTINEL(ErrActivationRedirectURI,
                    "redirectUri does not match http://localhost (the loopback redirect, any port)")
KIV_DEFINE_SENTINEL(ErrNativeIDResultNotSerializable, "NativeIDResult is not serializable")
KIV_DEFINE_SENTINEL(ErrNativeAccessResultNotSerializable, "NativeAccessResult is not serializable")

Error NewNativeFailure(NativeFailure failure) { return ErrNativeFailure().WithPayload(std::move(failure)); }

uint8_t classifyNativeFailure(const std::optional<Error>& err, acquisitionMode mode) {
  if (!err) return 1;
  const Error& e = *err;
  if (Is(e, Canceled())) return 3;
  if (Is(e, DeadlineExceeded())) return 5;
  if (Is(e, se::ErrSessionLapsed()) || Is(e, se::ErrSignInAgain())) return 2;
  if (Is(e, se::ErrProviderUnavailable()) || Is(e, se::ErrAttemptTimedOut())) return 5;
  if (Is(e, se::ErrAttemptCancelled())) return 3;
  if (Is(e, se::ErrSignInInProgress())) return 4;
  const NativeFailure* f = As<NativeFailure>(e);
  if (!f) return 1;
  const bool is_public = f->Domain == kPublicErrorDomain;
  const bool is_internal = f->Domain == kInternalErrorDomain;
  if (f->OAuthError == "invalid_grant" || f->OAuthError == "interaction_required") return 2;
  if (f->AADSTSCode == "AADSTS700082") return 2;
  if ((is_public && f->Code == -50002) || (is_internal && f->Code == -42004)) return 2;
  if ((is_public && f->Code == -50005) || (is_internal && f->Code == -42401)) return 3;
  if (f->OAuthError == "access_denied" && mode == interactiveMode) return 3;
  if (is_internal && f->Code == -42402) return 4;
  if (f->Domain == kURLErrorDomain) {
    for (int64_t code : {-1009, -1006, -1005, -1004, -1003, -1001}) {
      if (f->Code == code) return 5;
    }
  }
  if (f->HTTPStatus == 429 || (f->HTTPStatus >= 500 && f->HTTPStatus <= 599)) return 5;
  return 1;
}

// ---- Activation configuration -------------------------------------------------------------------------

const json::Table<SignInActivationConfiguration>& SignInActivationConfiguration::JsonTable() {
  using C = SignInActivationConfiguration;
  static const json::Table<C> table{{
      json::Required("clientId", &C::ClientID),
      json::Required("authority", &C::Authority),
      json::Required("redirectUri", &C::RedirectURI),
  }};
  return table;
}

namespace {

// The configuration the program carries.
constexpr std::string_view kEmbeddedActivation =
    R"({"clientId":"kiv-connect-desktop","authority":"https://login.brimwater.com/kiv-connect/v2.0",)"
    R"("redirectUri":"http://localhost"})";

bool WhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of text ends (text.size() when it does not close).
std::size_t EndOfFirstValue(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && WhiteSpace(text[i])) ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

}  // namespace

Result<SignInActivationConfiguration> parseSignInActivationConfiguration(std::string_view text) {
  // A second value after the first is its own error, told apart before the strict decoding.
  const std::size_t end = EndOfFirstValue(text);
  for (std::size_t i = end; i < text.size(); ++i) {
    if (!WhiteSpace(text[i])) return Fail(ErrActivationTrailingJSON());
  }
  const json::Limits limits(65536, 2, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel0});
  Result<json::Value> value = json::DecodeStrict(text.substr(0, end), limits);
  if (!value) return Fail(value.error());
  Result<SignInActivationConfiguration> c = json::FromValue<SignInActivationConfiguration>(*value);
  if (!c) return Fail(c.error());
  if (c->ClientID != kConfiguredClientID) return Fail(ErrActivationClientID());
  if (c->Authority != kConfiguredAuthority) return Fail(ErrActivationAuthority());
  if (c->RedirectURI != kConfiguredRedirectURI) return Fail(ErrActivationRedirectURI());
  return c;
}

SignInActivationConfiguration mustParseSignInActivationConfiguration(std::string_view text) {
  Result<SignInActivationConfiguration> c = parseSignInActivationConfiguration(text);
  if (!c) {
    std::fprintf(stderr, "invalid embedded Kiv Connect SignIn activation configuration: %s\n",
                 c.error().Text().c_str());
    std::fflush(stderr);
    std::abort();
  }
  return *c;
}

const SignInActivationConfiguration& ActivationConfiguration() {
  static const SignInActivationConfiguration parsed = mustParseSignInActivationConfiguration(kEmbeddedActivation);
  return parsed;
}

namespace {
// Parsed while the program starts, before anything of the identity runtime runs.
[[maybe_unused]] const SignInActivationConfiguration& parsed_at_start = ActivationConfiguration();
}  // namespace

std::string_view ActivationClientID() { return ActivationConfiguration().ClientID; }

// ---- Request records ------------------------------------------------------------------------------

std::pair<std::string, std::string> NativeAccountCoordinates(const se::SilentRequest& r) {
  return {r.Account.tenantID, r.Account.objectID};
}
std::pair<std::string, std::string> NativeAccountCoordinates(const se::SignOutRequest& r) {
  return {r.Account.tenantID, r.Account.objectID};
}
std::pair<std::string, std::string> NativeAccountCoordinates(const se::ResourceTokenRequest& r) {
  return {r.Account.tenantID, r.Account.objectID};
}
std::string NativeSDKAccountIdentifier(const se::SilentRequest& r) { return r.Account.sdkIdentifier; }
std::string NativeSDKAccountIdentifier(const se::SignOutRequest& r) { return r.Account.sdkIdentifier; }
std::string NativeSDKAccountIdentifier(const se::ResourceTokenRequest& r) { return r.Account.sdkIdentifier; }
uint64_t NativeCustodyGeneration(const se::InteractiveRequest& r) { return r.CustodyPermit.generation; }
uint64_t NativeCustodyGeneration(const se::SilentRequest& r) { return r.CustodyPermit.generation; }
uint64_t NativeCustodyGeneration(const se::SignOutRequest& r) { return r.CustodyPermit.generation; }
uint64_t NativeCustodyGeneration(const se::ResourceTokenRequest& r) { return r.CustodyPermit.generation; }

std::string TextOf(const se::NativeIDResult&) { return "NativeIDResult{redacted}"; }
std::string TextOf(const se::NativeAccessResult&) { return "NativeAccessResult{redacted}"; }
Result<std::string> MarshalJSON(const se::NativeIDResult&) { return Fail(ErrNativeIDResultNotSerializable()); }
Result<std::string> MarshalJSON(const se::NativeAccessResult&) { return Fail(ErrNativeAccessResultNotSerializable()); }

// ---- Admission diagnostics ----------------------------------------------------------------------------

uint8_t AdmissionDiagnosticCause(const std::optional<Error>& err) {
  if (!err) return 0;
  const Error& e = *err;
  if (Is(e, se::ErrCustodyUnavailable())) return 22;
  if (Is(e, se::ErrSignInAgain())) return 23;
  if (Is(e, se::ErrProviderUnavailable()) || Is(e, se::ErrAttemptTimedOut()) || Is(e, DeadlineExceeded())) return 24;
  if (Is(e, se::ErrSessionLapsed())) return 7;
  if (Is(e, se::ErrPurgePending())) return 25;
  if (Is(e, se::ErrAttemptCancelled()) || Is(e, Canceled())) return 25;
  return 27;
}

}  // namespace kiv::clients::identity
