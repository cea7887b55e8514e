#include "clients/signin/idtoken.h"

#include <gtest/gtest.h>

#include "base/encoding/encoding.h"
#include "clients/signin/errors.h"

namespace kiv::clients::signin {
namespace {

constexpr std::string_view kTenant = "3c4d5e6f-7a8b-4c9d-ae0f-1a2b3c4d5e6f";
constexpr std::string_view kObject = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
const Time kNow = Time::FromUnixSeconds(1'800'000'000);

std::string B64(std::string_view s) { return encoding::Base64UrlEncode(AsBytes(s)); }

std::string Token(std::string_view payload, std::string_view header = R"({"alg":"RS256"})",
                  std::string_view signature = "c2ln") {
  return B64(header) + "." + B64(payload) + "." + std::string(signature);
}

std::string Claims(std::string extra = "", std::string exp = "1800000060") {
  return R"({"tid":")" + std::string(kTenant) + R"(","oid":")" + std::string(kObject) + R"(","exp":)" + exp + extra + "}";
}

TEST(ParseIDToken, AcceptsTheClaimsItChecks) {
  Result<IDTokenClaims> c = parseIDToken(AsBytes(Token(Claims(R"(,"name":"Alice")"))), kNow, kTenant);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->tenantID, kTenant);
  EXPECT_EQ(c->objectID, kObject);
  EXPECT_EQ(c->expiry, Time::FromUnixSeconds(1'800'000'060));
  EXPECT_EQ(c->label, "Alice");
  // Upper-case GUIDs are accepted after lower-casing; "exp" may be a string holding a number.
  std::string upper = R"({"tid":"3C4D5E6F-7A8B-4C9D-AE0F-1A2B3C4D5E6F","oid":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","exp":"1800000060"})";
  Result<IDTokenClaims> u = parseIDToken(AsBytes(Token(upper)), kNow, kTenant);
  ASSERT_TRUE(u) << u.error().Text();
  EXPECT_EQ(u->objectID, kObject);
  EXPECT_EQ(u->label, std::string(kTenant) + ":" + std::string(kObject));
}

TEST(ParseIDToken, RefusesMalformedTokens) {
  const std::string good = Token(Claims());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"32,769 bytes", good + "." + std::string(32'769 - good.size() - 1, 'a')},
      {"two parts", B64(R"({"alg":"x"})") + "." + B64(Claims())},
      {"four parts", good + ".x"},
      {"empty header", "." + B64(Claims()) + ".c2ln"},
      {"empty signature", B64(R"({"alg":"x"})") + "." + B64(Claims()) + "."},
      {"fill characters", B64(R"({"alg":"x"})") + "==." + B64(Claims()) + ".c2ln"},
      {"empty header object", Token(Claims(), "{}")},
      {"header not an object", Token(Claims(), "[1]")},
      {"payload twice tid", Token(Claims(R"(,"tid":")" + std::string(kTenant) + "\""))},
      {"repeated name in a nested object", Token(Claims(R"(,"x":{"a":1,"a":1})"))},
      {"a second value after the payload", Token(Claims() + "{}")},
      {"exp with a fraction", Token(Claims("", "1800000060.0"))},
      {"exp with an exponent", Token(Claims("", "18e8"))},
      {"negative exp", Token(Claims("", "-1"))},
      {"exp as a word", Token(Claims("", "\"soon\""))},
      {"exp past int64", Token(Claims("", "99999999999999999999"))},
      {"expired", Token(Claims("", "1799999999"))},
      {"expiring this very second", Token(Claims("", "1800000000"))},
      {"another tenant", Token(R"({"tid":"4c4d5e6f-7a8b-4c9d-ae0f-1a2b3c4d5e6f","oid":")" + std::string(kObject) + R"(","exp":1800000060})")},
      {"object id version 6", Token(R"({"tid":")" + std::string(kTenant) + R"(","oid":"0a1b2c3d-4e5f-6a6b-8c7d-9e0f1a2b3c4d","exp":1800000060})")},
      {"object id variant c", Token(R"({"tid":")" + std::string(kTenant) + R"(","oid":"0a1b2c3d-4e5f-4a6b-cc7d-9e0f1a2b3c4d","exp":1800000060})")},
      {"tid a number", Token(R"({"tid":1,"oid":")" + std::string(kObject) + R"(","exp":1800000060})")},
      {"name not a text", Token(Claims(R"(,"name":["x"])"))},
      {"emails not a list of texts", Token(Claims(R"(,"emails":[1])"))},
      {"payload of 16,385 bytes", Token(Claims(R"(,"pad":")" + std::string(16'385 - Claims().size() - 9, 'p') + "\""))},
  };
  for (const auto& [name, token] : cases) {
    SCOPED_TRACE(name);
    Result<IDTokenClaims> c = parseIDToken(AsBytes(token), kNow, kTenant);
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().SameAs(ErrInvalidIDToken())) << c.error().Text();
  }
  // A payload of exactly 16,384 bytes is within bounds.
  EXPECT_TRUE(parseIDToken(AsBytes(Token(Claims(R"(,"pad":")" + std::string(16'384 - Claims().size() - 9, 'p') + "\""))), kNow, kTenant));
  // The same names in different objects are allowed.
  EXPECT_TRUE(parseIDToken(AsBytes(Token(Claims(R"(,"x":{"tid":1},"y":{"tid":2})"))), kNow, kTenant));
}

TEST(FirstSafeAccountLabel, SkipsWhatIsNotSafeToShow) {
  EXPECT_EQ(firstSafeAccountLabel({"  UNKNOWN  ", "bob\t@example.test", "bob"}), "bob");
  EXPECT_EQ(firstSafeAccountLabel({" \u00a0Alice Smith\u3000"}), "Alice Smith");
  EXPECT_EQ(firstSafeAccountLabel({std::string(257, 'a'), std::string(256, 'b')}), std::string(256, 'b'));
  EXPECT_EQ(firstSafeAccountLabel({"c1 \xc2\x85 inside", "\xff\xfe", "", "ok"}), "ok");
  EXPECT_EQ(firstSafeAccountLabel({"   ", "unknown"}), "");
  // The labels of a token, in their order, and the fallback to the first of "emails".
  std::string payload = Claims(R"(,"name":" Unknown ","email":"a\tb","preferred_username":"pref","emails":["e@x"])");
  Result<IDTokenClaims> c = parseIDToken(AsBytes(Token(payload)), kNow, kTenant);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->label, "pref");
  Result<IDTokenClaims> e = parseIDToken(AsBytes(Token(Claims(R"(,"name":"unknown","emails":["e@x","f@x"])"))), kNow, kTenant);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->label, "e@x");
}

}  // namespace
}  // namespace kiv::clients::signin
