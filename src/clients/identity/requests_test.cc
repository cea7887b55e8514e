#include "clients/identity/requests.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "clients/signin/errors.h"

namespace kiv::clients::identity {
namespace {

namespace se = signin;

NativeFailure Http(int status) {
  NativeFailure f;
  f.HTTPStatus = status;
  return f;
}
NativeFailure Domain(std::string_view domain, int64_t code) {
  NativeFailure f;
  f.Domain = std::string(domain);
  f.Code = code;
  return f;
}
NativeFailure OAuth(std::string_view error, int status = 0) {
  NativeFailure f;
  f.OAuthError = std::string(error);
  f.HTTPStatus = status;
  return f;
}

TEST(ClassifyNativeFailureTest, Table) {
  struct Case {
    std::string what;
    std::optional<Error> err;
    acquisitionMode mode;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"no error", std::nullopt, silentMode, 1},
      {"context cancelled", Error::Wrap("call: ", Canceled()), silentMode, 3},
      {"deadline", Error::Wrap("call: ", DeadlineExceeded()), interactiveMode, 5},
      {"session lapsed", se::ErrSessionLapsed(), silentMode, 2},
      {"sign in again", Error::Wrap("x: ", se::ErrSignInAgain()), silentMode, 2},
      {"provider unavailable", se::ErrProviderUnavailable(), silentMode, 5},
      {"wrapped time-out is class 5, not 1", Error::Wrap("provider: ", se::ErrAttemptTimedOut()), silentMode, 5},
      {"attempt cancelled", se::ErrAttemptCancelled(), silentMode, 3},
      {"sign-in in progress", se::ErrSignInInProgress(), silentMode, 4},
      {"unknown error", Error::New("disk on fire"), interactiveMode, 1},
      {"invalid_grant", NewNativeFailure(OAuth("invalid_grant", 400)), silentMode, 2},
      {"interaction_required", NewNativeFailure(OAuth("interaction_required")), silentMode, 2},
      {"AADSTS700082", NewNativeFailure(NativeFailure{"", 0, "", "AADSTS700082", 400}), silentMode, 2},
      {"public -50002", NewNativeFailure(Domain(kPublicErrorDomain, -50002)), silentMode, 2},
      {"internal -42004", NewNativeFailure(Domain(kInternalErrorDomain, -42004)), silentMode, 2},
      {"public -50005", NewNativeFailure(Domain(kPublicErrorDomain, -50005)), silentMode, 3},
      {"internal -42401", NewNativeFailure(Domain(kInternalErrorDomain, -42401)), silentMode, 3},
      {"internal -50002 is not the public rule", NewNativeFailure(Domain(kInternalErrorDomain, -50002)),
       silentMode, 1},
      {"access_denied interactive", NewNativeFailure(OAuth("access_denied")), interactiveMode, 3},
      {"access_denied silent", NewNativeFailure(OAuth("access_denied")), silentMode, 1},
      {"access_denied task refresh", NewNativeFailure(OAuth("access_denied")), taskRefreshMode, 1},
      {"access_denied silent with 503", NewNativeFailure(OAuth("access_denied", 503)), silentMode, 5},
      {"internal -42402", NewNativeFailure(Domain(kInternalErrorDomain, -42402)), silentMode, 4},
      {"URL -1009", NewNativeFailure(Domain(kURLErrorDomain, -1009)), silentMode, 5},
      {"URL -1001", NewNativeFailure(Domain(kURLErrorDomain, -1001)), silentMode, 5},
      {"URL -1002", NewNativeFailure(Domain(kURLErrorDomain, -1002)), silentMode, 1},
      {"HTTP 429", NewNativeFailure(Http(429)), silentMode, 5},
      {"HTTP 499", NewNativeFailure(Http(499)), silentMode, 1},
      {"HTTP 500", NewNativeFailure(Http(500)), silentMode, 5},
      {"HTTP 599", NewNativeFailure(Http(599)), silentMode, 5},
      {"HTTP 600", NewNativeFailure(Http(600)), silentMode, 1},
      {"wrapped failure", Error::Wrap("adapter: ", NewNativeFailure(Http(503))), silentMode, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classifyNativeFailure(c.err, c.mode), c.want) << c.what;
  }
  EXPECT_EQ(NewNativeFailure(Http(500)).Text(), "native identity failure");
  EXPECT_TRUE(Is(NewNativeFailure(Http(500)), ErrNativeFailure()));
}

constexpr std::string_view kGood =
    R"({"clientId":"kiv-connect-desktop","authority":"https://login.brimwater.com/kiv-connect/v2.0",)"
    R"("redirectUri":"http://localhost"})";

TEST(ActivationConfigurationTest, AcceptsOnlyTheExactConfiguredValues) {
  Result<SignInActivationConfiguration> good = parseSignInActivationConfiguration(std::string(kGood) + " \n");
  ASSERT_TRUE(good) << good.error().Text();
  EXPECT_EQ(good->RedirectURI, "http://localhost");
  EXPECT_EQ(ActivationClientID(), kConfiguredClientID);
  EXPECT_EQ(ActivationConfiguration().Authority, kConfiguredAuthority);

  auto with = [](std::string_view from, std::string_view to) {
    std::string s(kGood);
    return s.replace(s.find(from), from.size(), to);
  };
  struct Case {
    std::string what;
    std::string text;
    std::optional<Error> want;  // none: any decoding error
  };
  const std::vector<Case> cases = {
      {"second object", std::string(kGood) + "{}", ErrActivationTrailingJSON()},
      {"extra member", with("}", R"(,"tenant":"x"})"), std::nullopt},
      {"client id", with("kiv-connect-desktop", "kiv-connect-desktoP"), ErrActivationClientID()},
      {"authority", with("v2.0", "v2.0/"), ErrActivationAuthority()},
      {"redirect", with("http://localhost", "http://127.0.0.1"), ErrActivationRedirectURI()},
      {"not JSON", "{", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<SignInActivationConfiguration> r = parseSignInActivationConfiguration(c.text);
    ASSERT_FALSE(r);
    if (c.want) {
      EXPECT_TRUE(r.error().SameAs(*c.want)) << r.error().Text();
    }
  }
  EXPECT_TRUE(ErrActivationRedirectURI().Text().starts_with("redirectUri does not match "));
}

TEST(ActivationConfigurationDeathTest, ABadEmbeddedTextStopsTheProcess) {
  EXPECT_DEATH(mustParseSignInActivationConfiguration(std::string(kGood) + "{}"),
               "invalid embedded Kiv Connect SignIn activation configuration: activation config has trailing JSON");
}

TEST(AdmissionDiagnosticCauseTest, Table) {
  struct Case {
    std::string what;
    std::optional<Error> err;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, 0},
      {"custody inside another message", Error::Wrap("journal: ", se::ErrCustodyUnavailable()), 22},
      {"sign in again", se::ErrSignInAgain(), 23},
      {"provider unavailable", se::ErrProviderUnavailable(), 24},
      {"timed out", se::ErrAttemptTimedOut(), 24},
      {"deadline", DeadlineExceeded(), 24},
      {"lapsed", se::ErrSessionLapsed(), 7},
      {"purge pending", se::ErrPurgePending(), 25},
      {"attempt cancelled", se::ErrAttemptCancelled(), 25},
      {"unknown wrapping a cancellation", Error::Wrap("odd: ", Canceled()), 25},
      {"custody and lapse joined: custody first", Error::Join({se::ErrSessionLapsed(), se::ErrCustodyUnavailable()}),
       22},
      {"anything else", Error::New("other"), 27},
  };
  for (const Case& c : cases) EXPECT_EQ(AdmissionDiagnosticCause(c.err), c.want) << c.what;
}

TEST(RequestRecordsTest, AccessorsAndRedaction) {
  se::SilentRequest silent;
  silent.Account = {"tenant", "object", "sdk"};
  silent.CustodyPermit.generation = 7;
  EXPECT_EQ(NativeAccountCoordinates(silent), (std::pair<std::string, std::string>{"tenant", "object"}));
  EXPECT_EQ(NativeSDKAccountIdentifier(silent), "sdk");
  EXPECT_EQ(NativeCustodyGeneration(silent), 7u);
  se::InteractiveRequest interactive;
  interactive.CustodyPermit.generation = 9;
  EXPECT_EQ(NativeCustodyGeneration(interactive), 9u);

  se::NativeIDResult id;
  id.IDToken = Secret(AsBytes("eyJ.secret.token"));
  EXPECT_EQ(TextOf(id), "NativeIDResult{redacted}");
  EXPECT_TRUE(MarshalJSON(id).error().SameAs(ErrNativeIDResultNotSerializable()));
  se::NativeAccessResult access;
  EXPECT_EQ(TextOf(access), "NativeAccessResult{redacted}");
  EXPECT_EQ(MarshalJSON(access).error().Text(), "NativeAccessResult is not serializable");

  const Time now = Time::FromUnixSeconds(1'700'000'000);
  EXPECT_TRUE(ShouldForceIDTokenRefresh(now - std::chrono::seconds(1), now));
  EXPECT_TRUE(ShouldForceIDTokenRefresh(now + std::chrono::minutes(5), now));
  EXPECT_FALSE(ShouldForceIDTokenRefresh(now + std::chrono::minutes(5) + std::chrono::nanoseconds(1), now));
}

}  // namespace
}  // namespace kiv::clients::identity
