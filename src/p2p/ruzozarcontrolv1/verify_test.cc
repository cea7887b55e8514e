#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "p2p/ruzozarcontrolv1/contract.h"
#include "p2p/ruzozarcontrolv1/contract_testing.h"

namespace kiv::p2p::ruzozarcontrolv1 {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace)

Value Decoded(std::string_view doc) {
  auto v = DecodeFor(doc, kChannel);
  EXPECT_TRUE(v) << CodeOf(v.error()) << " " << doc;
  return v ? *v : Value();
}

std::string Check(const Value& v, std::uint64_t now, const VerifyContext& ctx) {
  Status s = Verify(v, now, ctx);
  return s ? "ok" : CodeOf(s.error());
}

// Each golden document verifies in its own direction, and its placeholder form signed by the
// matching key is the golden document, signature for signature.
TEST(ControlVerify, GoldenDocumentsVerifyAndSignBack) {
  SeedSigner connector(kConnectorSeedHex);
  SeedSigner server(kServerSeedHex);
  for (const GoldenDocument& d : kGoldenDocuments) {
    SCOPED_TRACE(d.name);
    const Value v = Decoded(d.json);
    EXPECT_EQ(Check(v, kNow + 2, GoldenContext(d)), "ok");
    const Value placeholder = Decoded(d.placeholder);
    auto signed_copy = Sign(placeholder, TestForms(), DirectionOf(d.kind) == Direction::kServerToHost ? &server : &connector);
    if (d.kind == kKindChallengeRequest) {
      ASSERT_FALSE(signed_copy);
      EXPECT_EQ(CodeOf(signed_copy.error()), "signature:SIGNER_BRANCH");
      continue;
    }
    ASSERT_TRUE(signed_copy) << CodeOf(signed_copy.error());
    EXPECT_EQ(signed_copy->Encode(), d.json);
    EXPECT_EQ(signed_copy->Raw(), d.json);
    EXPECT_EQ(Check(*signed_copy, kNow + 2, GoldenContext(d)), "ok");
    // The input is left as it was.
    EXPECT_EQ(placeholder.Encode(), d.placeholder);
  }
}

TEST(ControlVerify, TightenGetsTwoSignatures) {
  SeedSigner connector(kConnectorSeedHex);
  auto signed_copy = Sign(Decoded(Golden("tighten").placeholder), TestForms(), &connector);
  ASSERT_TRUE(signed_copy);
  EXPECT_EQ(connector.calls, 2);
  const json::Value* obs = signed_copy->Members()->Find("body")->Find("observation");
  EXPECT_EQ(*obs->Find("connectorSigBase64")->if_string(), kAbsentSig);
  EXPECT_EQ(*obs->Find("value")->Find("state")->if_string(), "absent");
  // A bad observation signature alone is found.
  const std::string forged = Edit(Golden("tighten").json, {"body", "observation", "connectorSigBase64"},
                                  json::Value(std::string(kSetSig)));
  EXPECT_EQ(Check(Decoded(forged), kNow, GoldenContext(Golden("tighten"))), "signature:SIGNATURE");
}

TEST(ControlVerify, SignRefusals) {
  const Value password = Decoded(Golden("password").placeholder);
  EXPECT_EQ(CodeOf(Sign(password, TestForms(), nullptr).error()), "signature:SIGNER");
  SeedSigner short_signer(kConnectorSeedHex, 1);
  EXPECT_EQ(CodeOf(Sign(password, TestForms(), &short_signer).error()), "signature:SIGNATURE");
  const Error own = Error::New("signer offline");
  struct FailingSigner : Signer {
    Error e;
    explicit FailingSigner(Error err) : e(std::move(err)) {}
    Result<Bytes> Sign(ByteView) override { return Fail(e); }
  } failing(own);
  auto s = Sign(password, TestForms(), &failing);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), own));
  EXPECT_EQ(CodeOf(Sign(Decoded(Golden("ack").placeholder), FormFuncs{}, &short_signer).error()),
            "schema:CANONICAL_UNAVAILABLE");
}

TEST(ControlVerify, Refusals) {
  struct Case {
    std::string_view what;
    std::string_view golden;
    std::string doc;  // empty: the golden document itself
    std::uint64_t now;
    std::function<void(VerifyContext&)> edit;
    std::string_view want;
  };
  auto none = [](VerifyContext&) {};
  const std::string other_host = "33x6gb4at4th75ryhdb8g6nbhfbg5ew0";
  const Case cases[] = {
      {"channel not canonical", "password", "", kNow, [](VerifyContext& c) { c.HostChannelID = "x"; }, "context:CHANNEL"},
      {"other channel", "password", "", kNow, [](VerifyContext& c) { c.HostChannelID = "AgICAgICAgICAgICAgICAg"; },
       "context:CHANNEL"},
      {"wrong direction", "password", "", kNow, [](VerifyContext& c) { c.Dir = Direction::kServerToHost; },
       "context:DIRECTION"},
      {"no direction", "result", "", kNow, [](VerifyContext& c) { c.Dir = Direction::kUnset; }, "context:DIRECTION"},
      {"value on another channel", "password",
       Edit(Golden("password").json, {"body", "value", "hostChannelId"}, json::Value("AgICAgICAgICAgICAgICAg")), kNow,
       none, "context:CHANNEL"},
      {"other host", "password", "", kNow, [&](VerifyContext& c) { c.HostID = other_host; }, "context:IDENTITY"},
      {"no host", "metadata", "", kNow, [](VerifyContext& c) { c.HostID.clear(); }, "context:IDENTITY"},
      {"other revision", "password", "", kNow, [](VerifyContext& c) { c.PolicyRevision = 8; }, "context:IDENTITY"},
      {"issued now", "password", "", kNow, none, "ok"},
      {"before issue", "password", "", kNow - 1, none, "context:TIME"},
      {"at expiry", "password", "", kNow + 60, none, "context:TIME"},
      {"tighten for another revision", "tighten", "", kNow, [](VerifyContext& c) { c.PolicyRevision = 10; },
       "context:TIGHTEN"},
      {"request without digest", "challenge-request", "", kNow, [](VerifyContext& c) { c.ObservationDigest.reset(); },
       "context:OBSERVATION"},
      {"request for another digest", "challenge-request", "", kNow,
       [](VerifyContext& c) { c.ObservationDigest = std::string(kChallengeDigest); }, "context:OBSERVATION"},
      {"request for another revision", "challenge-request", "", kNow, [](VerifyContext& c) { c.PolicyRevision = 8; },
       "context:OBSERVATION"},
      {"set before expiry", "set", "", kNow + 59, none, "ok"},
      {"set at expiry", "set", "", kNow + 60, none, "context:TRANSACTION"},
      {"set without transaction", "set", "", kNow, [](VerifyContext& c) { c.Transaction.reset(); },
       "context:TRANSACTION"},
      {"set before the binding is known", "set", "", kNow,
       [](VerifyContext& c) { c.Transaction->ReauthBindingDigestBase64.clear(); }, "context:TRANSACTION"},
      {"ack before relaxation expiry", "ack", "", kRelaxationExpiresAt - 1, none, "ok"},
      {"ack at relaxation expiry", "ack", "", kRelaxationExpiresAt, none, "context:ACK"},
      {"ack for another revision", "ack", "", kNow, [](VerifyContext& c) { c.PolicyRevision = 9; }, "context:ACK"},
      {"challenge of another transaction", "challenge", "", kNow,
       [](VerifyContext& c) { c.Transaction->ChallengeID = "CgoKCgoKCgoKCgoKCgoKCg"; }, "context:TRANSACTION"},
      {"challenge of another expiry", "challenge", "", kNow, [](VerifyContext& c) { c.Transaction->ExpiresAt += 1; },
       "context:TRANSACTION"},
      {"challenge whose digest differs", "challenge", "", kNow,
       [](VerifyContext& c) { c.Transaction->ChallengeDigestBase64 = std::string(kBindingDigest); },
       "context:TRANSACTION"},
      {"challenge without its form", "challenge", "", kNow, [](VerifyContext& c) { c.forms.ChallengeBytes = nullptr; },
       "schema:CANONICAL_UNAVAILABLE"},
      {"unknown kid", "challenge", "", kNow, [](VerifyContext& c) { c.ServerKeys.clear(); }, "signature:SIGNATURE"},
      {"short key", "challenge", "", kNow, [](VerifyContext& c) { c.ServerKeys.begin()->second.pop_back(); },
       "signature:SIGNATURE"},
      {"another query passes the URL check", "start",
       Edit(Golden("start").json, {"body", "value", "authorizationUrl"}, json::Value("https://account.example.test/reauth?x=1")),
       kNow + 1, none, "signature:SIGNATURE"},
      {"start URL on no allowed host", "start", "", kNow + 1,
       [](VerifyContext& c) { c.AllowedURLs = {"https://other.example.test/reauth"}; }, "context:URL"},
      {"start outside the transaction", "start", "", kNow + 1,
       [](VerifyContext& c) { c.Transaction->ChallengeDigestBase64 = std::string(kBindingDigest); },
       "context:TRANSACTION"},
      {"ready with an unknown binding", "ready", "", kNow + 2,
       [](VerifyContext& c) { c.Transaction->ReauthBindingDigestBase64.clear(); }, "ok"},
      {"ready with another binding", "ready", "", kNow + 2,
       [](VerifyContext& c) { c.Transaction->ReauthBindingDigestBase64 = std::string(kChallengeDigest); },
       "context:TRANSACTION"},
      {"state without verifier", "state", "", kNow, [](VerifyContext& c) { c.VerifySnapshot = nullptr; },
       "context:SNAPSHOT"},
      {"state of another host", "state", "", kNow, [&](VerifyContext& c) { c.HostID = other_host; },
       "context:SNAPSHOT"},
      {"state verifier decides", "state", "", kNow,
       [](VerifyContext& c) { c.VerifySnapshot = [](const auto&) -> Status { return Fail(MakeContractError("x", "Y")); }; },
       "x:Y"},
      {"result for another request", "result", "", kNow,
       [](VerifyContext& c) { c.RequestID = "Y2NjY2NjY2NjY2NjY2NjYw"; }, "context:RESULT"},
      {"result with a digest none was sent for", "result", "", kNow, [](VerifyContext& c) { c.ObservationDigest.reset(); },
       "context:RESULT"},
      {"result for another association", "result", "", kNow, [](VerifyContext& c) { c.AssociationGeneration = 4; },
       "context:RESULT"},
      {"result an hour later", "result", "", kNow + 3599, none, "ok"},
      {"result without lifetime", "result",
       Edit(Golden("result").json, {"body", "value", "expiresAt"}, json::Value(kNow)), kNow, none, "context:TTL"},
      {"result envelope for another request", "result",
       Edit(Golden("result").json, {"requestId"}, json::Value("Y2NjY2NjY2NjY2NjY2NjYw")), kNow, none, "context:RESULT"},
      {"forged signature", "password",
       Edit(Golden("password").json, {"body", "connectorSigBase64"}, json::Value(std::string(kSetSig))), kNow, none,
       "signature:SIGNATURE"},
      {"edited member", "password", Edit(Golden("password").json, {"body", "value", "passwordGeneration"}, json::Value(5)),
       kNow, none, "signature:SIGNATURE"},
  };
  for (const Case& c : cases) {
    const GoldenDocument& d = Golden(c.golden);
    VerifyContext ctx = GoldenContext(d);
    c.edit(ctx);
    EXPECT_EQ(Check(Decoded(c.doc.empty() ? d.json : c.doc), c.now, ctx), c.want) << c.what;
  }
  EXPECT_EQ(Check(Value(), kNow, GoldenContext(Golden("password"))), "context:CHANNEL");
}

TEST(ControlVerify, AllowedURLs) {
  const std::vector<std::string> allowed = {"https://account.example.test/reauth", "https://login.example.test:8443/a/b"};
  struct Case {
    std::string_view url;
    bool want;
  } cases[] = {
      {"https://account.example.test/reauth", true},
      {"https://account.example.test/reauth?ticket=1&x=%20", true},
      {"http://account.example.test/reauth", false},
      {"HTTPS://account.example.test/reauth", false},
      {"https://user@account.example.test/reauth", false},
      {"https://account.example.test/reauth#top", false},
      {"https://account.example.test/reauth/", false},
      {"https://account.example.test/other", false},
      {"https://evil.example.test/reauth", false},
      {"https://account.example.test:443/reauth", false},
      {"https://login.example.test:8443/a/b", true},
      {"https://login.example.test/a/b", false},
      {"https://account.example.test/re%61uth", false},
      {"https:///reauth", false},
      {"https:account.example.test/reauth", false},
      {"not a url", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowedURL(c.url, allowed), c.want) << c.url;
  // Entries with a query, user information or a fragment allow nothing.
  for (std::string entry : {"https://account.example.test/reauth?x=1", "https://u@account.example.test/reauth",
                            "https://account.example.test/reauth#f", "http://account.example.test/reauth"}) {
    EXPECT_FALSE(allowedURL("https://account.example.test/reauth", {entry})) << entry;
  }
}

}  // namespace
}  // namespace kiv::p2p::ruzozarcontrolv1
