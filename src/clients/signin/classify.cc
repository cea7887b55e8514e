#include "clients/signin/classify.h"

#include <re2/re2.h>

#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "clients/signin/errors.h"
#include "clients/signin/library.h"

namespace kiv::clients::signin {

KIV_DEFINE_SENTINEL(ErrUnexpectedEndOfInput, "unexpected end of input")
KIV_DEFINE_SENTINEL(ErrEndOfInput, "end of input")
KIV_DEFINE_SENTINEL(ErrNetwork, "sign-in: network error")

Error CallFailed(unsigned status, std::string body) {
  CallFailure failure{status, std::move(body)};
  return Error::New("sign-in: http call failed with status " + std::to_string(status)).WithPayload(std::move(failure));
}

Error DecodeFailed(const Error& inner) {
  return Error::Wrap("sign-in: reply did not decode: ", inner).WithPayload(DecodeFailure{});
}

namespace {

const RE2& ProviderCodePattern() {
  static const RE2 pattern("(AADSTS[0-9]{5,9})");
  return pattern;
}

Classification Triple(const Error& value, std::string category, std::string code) {
  return Classification{value, std::move(category), std::move(code)};
}

Classification Unknown() { return Triple(ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"); }

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The reply body's "error" and first "error_codes" value; none when the body is not such an
// object.
struct ErrorBody {
  std::string error;
  std::optional<int64_t> first_code;
};

std::optional<ErrorBody> ReadErrorBody(std::string_view body) {
  if (body.size() > kErrorBodyLimit) body = body.substr(0, kErrorBodyLimit);
  Result<json::Value> doc = json::DecodeStrict(body, json::Limits(kErrorBodyLimit, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel0}));
  if (!doc || !doc->is_object()) return std::nullopt;
  ErrorBody out;
  if (const json::Value* e = doc->Find("error")) {
    if (!e->is_string()) return std::nullopt;
    out.error = *e->if_string();
  }
  if (const json::Value* codes = doc->Find("error_codes")) {
    if (!codes->is_array()) return std::nullopt;
    for (const json::Value& c : *codes->if_array()) {
      Result<int64_t> v = c.ToInt64();
      if (!v) return std::nullopt;
      if (!out.first_code) out.first_code = *v;
    }
  }
  return out;
}

std::optional<Classification> FromCallFailure(const Error& err, const CallFailure& call) {
  if (call.status == 408 || call.status == 429 || (call.status >= 500 && call.status <= 599)) {
    return Triple(ErrProviderUnavailable(), "transient", "HTTP_" + std::to_string(call.status));
  }
  if (!call.body.empty()) {
    if (std::optional<ErrorBody> body = ReadErrorBody(call.body)) {
      Classification out = Unknown();
      const std::string& e = body->error;
      if (e == "server_error" || e == "temporarily_unavailable") {
        out = Triple(ErrProviderUnavailable(), "transient", "SERVER_UNAVAILABLE");
      } else if (e == "access_denied" || e == "invalid_scope" || e == "invalid_client" || e == "invalid_request" ||
                 e == "unauthorized_client") {
        out = Triple(ErrRecoveryRequired(), "configuration", "OAUTH_" + Upper(e));
      } else if (e == "invalid_grant" || e == "login_required" || e == "consent_required" ||
                 e == "interaction_required") {
        out = Triple(ErrSessionLapsed(), "session", "INTERACTION_REQUIRED");
      }
      if (body->first_code && *body->first_code >= 10'000 && *body->first_code <= 999'999'999) {
        out.code = "AADSTS" + std::to_string(*body->first_code);
      }
      Classification start = Unknown();
      if (out.category != start.category || out.code != start.code) return out;
    }
  }
  if (Is(err, ErrNetwork())) return Triple(ErrProviderUnavailable(), "transient", "NETWORK_ERROR");
  return std::nullopt;
}

}  // namespace

bool truncatedSignInResponse(const Error& err) { return Is(err, ErrUnexpectedEndOfInput()) || Is(err, ErrEndOfInput()); }

Classification classifySignInError(const std::optional<Error>& maybe) {
  if (!maybe) return Unknown();
  const Error& err = *maybe;
  if (Is(err, DeadlineExceeded())) return Triple(ErrAttemptTimedOut(), "cancelled", "CONTEXT_DEADLINE");
  if (Is(err, Canceled())) return Triple(ErrAttemptCancelled(), "cancelled", "CONTEXT_CANCELLED");
  if (Is(err, ErrRequiredScope())) return Triple(ErrSessionLapsed(), "session", "MISSING_REQUIRED_SCOPE");

  struct Known {
    const Error& value;
    const char* category;
    const char* code;
  };
  const Known known[] = {
      {ErrAttemptCancelled(), "cancelled", "ATTEMPT_CANCELLED"},
      {ErrAttemptTimedOut(), "cancelled", "CONTEXT_DEADLINE"},
      {ErrInvalidIDToken(), "validation", "INVALID_ID_TOKEN"},
      {ErrSessionLapsed(), "session", "SESSION_LAPSED"},
      {ErrProviderUnavailable(), "transient", "RETRYABLE_UNAVAILABLE"},
      {ErrSignInInProgress(), "conflict", "SIGN_IN_IN_PROGRESS"},
      {ErrCustodyUnavailable(), "custody", "CUSTODY_UNAVAILABLE"},
      {ErrRecoveryRequired(), "recovery", "RECOVERY_REQUIRED"},
  };
  for (const Known& k : known) {
    if (Is(err, k.value)) return Triple(k.value, k.category, k.code);
  }

  if (As<DecodeFailure>(err)) {
    if (truncatedSignInResponse(err)) return Triple(ErrProviderUnavailable(), "transient", "TRUNCATED_RESPONSE");
    return Triple(ErrRecoveryRequired(), "response", "SDK_JSON_DECODE");
  }
  if (truncatedSignInResponse(err)) return Triple(ErrProviderUnavailable(), "transient", "TRUNCATED_RESPONSE");
  if (const CallFailure* call = As<CallFailure>(err)) {
    if (std::optional<Classification> c = FromCallFailure(err, *call)) return *c;
  }

  const std::string& text = err.Text();
  if (Contains(text, "declined scopes are present: offline_access")) {
    return Triple(ErrRecoveryRequired(), "configuration", "DECLINED_SCOPE_OFFLINE_ACCESS");
  }
  if (Contains(text, "declined scopes are present:")) return Triple(ErrRecoveryRequired(), "configuration", "DECLINED_SCOPE");
  if (Contains(text, kMissingAccessTokenText)) return Triple(ErrRecoveryRequired(), "response", "MISSING_ACCESS_TOKEN");
  if (Contains(text, kMissingExpiryText)) return Triple(ErrRecoveryRequired(), "response", "MISSING_TOKEN_EXPIRY");
  if (Contains(text, kTenantDiscoveryText)) {
    return Triple(ErrRecoveryRequired(), "configuration", "AUTHORITY_METADATA_INVALID");
  }

  Classification out = Unknown();
  if (Contains(text, "AADSTS700082") || Contains(text, "invalid_grant") || Contains(text, "interaction_required") ||
      Contains(text, "no token found")) {
    out = Triple(ErrSessionLapsed(), "session", "SESSION_LAPSED");
  } else if (Contains(text, "access_denied") || Contains(text, "AADSTS50126")) {
    out = Triple(ErrAttemptCancelled(), "cancelled", "ACCESS_DENIED");
  } else if (Contains(text, "temporarily_unavailable") || Contains(text, "server_error")) {
    out = Triple(ErrProviderUnavailable(), "transient", "SERVER_UNAVAILABLE");
  } else if (Is(err, ErrNetwork())) {
    out = Triple(ErrProviderUnavailable(), "transient", "NETWORK_ERROR");
  }
  std::string found;
  if (RE2::PartialMatch(text, ProviderCodePattern(), &found)) out.code = found;
  return out;
}

std::string FailureLine(std::string_view operation, std::string_view stage, const Error& err) {
  Classification c = classifySignInError(err);
  std::string line = "KIV_CONNECT_SIGNIN_FAILURE operation=";
  line.append(operation).append(" stage=").append(stage).append(" category=").append(c.category);
  line.append(" code=").append(c.code);
  return line;
}

}  // namespace kiv::clients::signin
