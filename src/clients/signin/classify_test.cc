#include "clients/signin/classify.h"

#include <gtest/gtest.h>

#include "clients/signin/errors.h"
#include "clients/signin/library.h"

namespace kiv::clients::signin {
namespace {

struct Row {
  std::string name;
  std::optional<Error> err;
  const Error& value;
  std::string category;
  std::string code;
};

Error Text(std::string text) { return Error::New(std::move(text)); }

TEST(ClassifySignInError, Table) {
  const std::string pad(70'000, 'x');
  const std::vector<Row> rows = {
      {"no error", std::nullopt, ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"},
      {"wrapped deadline wins over a later rule", Error::Wrap("invalid_grant: ", DeadlineExceeded()),
       ErrAttemptTimedOut(), "cancelled", "CONTEXT_DEADLINE"},
      {"cancellation", Error::Wrap("acquire: ", Canceled()), ErrAttemptCancelled(), "cancelled", "CONTEXT_CANCELLED"},
      {"required scope", Error::Wrap("silent: ", ErrRequiredScope()), ErrSessionLapsed(), "session",
       "MISSING_REQUIRED_SCOPE"},
      {"attempt cancelled", ErrAttemptCancelled(), ErrAttemptCancelled(), "cancelled", "ATTEMPT_CANCELLED"},
      {"attempt timed out", ErrAttemptTimedOut(), ErrAttemptTimedOut(), "cancelled", "CONTEXT_DEADLINE"},
      {"invalid ID token", ErrInvalidIDToken(), ErrInvalidIDToken(), "validation", "INVALID_ID_TOKEN"},
      {"session lapsed", ErrSessionLapsed(), ErrSessionLapsed(), "session", "SESSION_LAPSED"},
      {"provider unavailable", ErrProviderUnavailable(), ErrProviderUnavailable(), "transient", "RETRYABLE_UNAVAILABLE"},
      {"in progress", ErrSignInInProgress(), ErrSignInInProgress(), "conflict", "SIGN_IN_IN_PROGRESS"},
      {"custody, wrapped", Error::Wrap("cache: ", ErrCustodyUnavailable()), ErrCustodyUnavailable(), "custody",
       "CUSTODY_UNAVAILABLE"},
      {"recovery", ErrRecoveryRequired(), ErrRecoveryRequired(), "recovery", "RECOVERY_REQUIRED"},
      {"decode, truncated", DecodeFailed(ErrUnexpectedEndOfInput()), ErrProviderUnavailable(), "transient",
       "TRUNCATED_RESPONSE"},
      {"decode, other", DecodeFailed(Text("bad character")), ErrRecoveryRequired(), "response", "SDK_JSON_DECODE"},
      {"end of input itself", ErrEndOfInput(), ErrProviderUnavailable(), "transient", "TRUNCATED_RESPONSE"},
      {"HTTP 408", CallFailed(408, ""), ErrProviderUnavailable(), "transient", "HTTP_408"},
      {"HTTP 429 whatever its body", CallFailed(429, R"({"error":"invalid_grant"})"), ErrProviderUnavailable(),
       "transient", "HTTP_429"},
      {"HTTP 499", CallFailed(499, ""), ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"},
      {"HTTP 500", CallFailed(500, ""), ErrProviderUnavailable(), "transient", "HTTP_500"},
      {"HTTP 599", CallFailed(599, ""), ErrProviderUnavailable(), "transient", "HTTP_599"},
      {"HTTP 600", CallFailed(600, ""), ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"},
      {"invalid_grant with a provider code", CallFailed(400, R"({"error":"invalid_grant","error_codes":[70008]})"),
       ErrSessionLapsed(), "session", "AADSTS70008"},
      {"invalid_grant with a code below the range", CallFailed(400, R"({"error":"invalid_grant","error_codes":[9999]})"),
       ErrSessionLapsed(), "session", "INTERACTION_REQUIRED"},
      {"invalid_client", CallFailed(401, R"({"error":"invalid_client"})"), ErrRecoveryRequired(), "configuration",
       "OAUTH_INVALID_CLIENT"},
      {"access_denied in a reply body", CallFailed(400, R"({"error":"access_denied"})"), ErrRecoveryRequired(),
       "configuration", "OAUTH_ACCESS_DENIED"},
      {"server_error in a reply body", CallFailed(400, R"({"error":"server_error"})"), ErrProviderUnavailable(),
       "transient", "SERVER_UNAVAILABLE"},
      {"unknown error with only a code", CallFailed(400, R"({"error":"odd","error_codes":[50000]})"),
       ErrRecoveryRequired(), "identity_provider", "AADSTS50000"},
      {"body read to its bound", CallFailed(400, R"({"error":"invalid_grant"})" + std::string(70'000, ' ')),
       ErrSessionLapsed(), "session", "INTERACTION_REQUIRED"},
      {"member past the bound is not read", CallFailed(400, R"({"pad":")" + pad + R"(","error":"invalid_grant"})"),
       ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"},
      {"reply body unknown, network inner", CallFailed(400, "<html>").Because(ErrNetwork()), ErrProviderUnavailable(),
       "transient", "NETWORK_ERROR"},
      {"declined offline access", Text("token response failed because declined scopes are present: offline_access"),
       ErrRecoveryRequired(), "configuration", "DECLINED_SCOPE_OFFLINE_ACCESS"},
      {"declined scope", Text("token response failed because declined scopes are present: api://x/p2p.connect"),
       ErrRecoveryRequired(), "configuration", "DECLINED_SCOPE"},
      {"missing access token", Text("sign-in: response is missing access_token"), ErrRecoveryRequired(), "response",
       "MISSING_ACCESS_TOKEN"},
      {"missing expiry", Text("sign-in: expires_in and expires_on are both missing or invalid"), ErrRecoveryRequired(),
       "response", "MISSING_TOKEN_EXPIRY"},
      {"tenant discovery", Text("TenantDiscoveryResponse: bad"), ErrRecoveryRequired(), "configuration",
       "AUTHORITY_METADATA_INVALID"},
      {"AADSTS700082 text", Text("refresh token expired AADSTS700082"), ErrSessionLapsed(), "session", "AADSTS700082"},
      {"no token found", Text("sign-in: no token found for the account"), ErrSessionLapsed(), "session",
       "SESSION_LAPSED"},
      {"access_denied in a text", Text("sign-in: the authorization ended with access_denied"), ErrAttemptCancelled(),
       "cancelled", "ACCESS_DENIED"},
      {"AADSTS50126 replaces ACCESS_DENIED", Text("AADSTS50126: bad password"), ErrAttemptCancelled(), "cancelled",
       "AADSTS50126"},
      {"AADSTS900144 alone", Text("AADSTS900144: body must contain"), ErrRecoveryRequired(), "identity_provider",
       "AADSTS900144"},
      {"server_error text", Text("server_error"), ErrProviderUnavailable(), "transient", "SERVER_UNAVAILABLE"},
      {"network error", Error::Wrap("dial: ", ErrNetwork()), ErrProviderUnavailable(), "transient", "NETWORK_ERROR"},
      {"unknown", Text("something else"), ErrRecoveryRequired(), "identity_provider", "SDK_ERROR"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Classification c = classifySignInError(row.err);
    EXPECT_TRUE(c.value.SameAs(row.value)) << c.value.Text();
    EXPECT_EQ(c.category, row.category);
    EXPECT_EQ(c.code, row.code);
  }
}

TEST(ClassifySignInError, TruncationIsSeenThroughWraps) {
  EXPECT_TRUE(truncatedSignInResponse(Error::Wrap("read: ", ErrUnexpectedEndOfInput())));
  EXPECT_TRUE(truncatedSignInResponse(ErrEndOfInput()));
  EXPECT_FALSE(truncatedSignInResponse(Error::New("unexpected end of input")));  // same text, not the value
}

TEST(SignInFailureLine, CarriesExactlyFourValues) {
  std::string line = FailureLine("silent", "acquire", CallFailed(400, R"({"error":"invalid_grant","error_codes":[70008]})"));
  EXPECT_EQ(line, "KIV_CONNECT_SIGNIN_FAILURE operation=silent stage=acquire category=session code=AADSTS70008");
}

}  // namespace
}  // namespace kiv::clients::signin
