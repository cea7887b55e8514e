#include "p2p/linkcompose/compose.h"

#include <gtest/gtest.h>

#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "p2p/ruri/servingbaseline.h"

namespace kiv::p2p::linkcompose {
namespace {

constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kPrev = "HyAhIiMkJSYnKCkqKywtLi8wMTIzNDU2Nzg5Ojs8PT4=";

linkconfig::resolvedConfig Resolved(const std::string& extra_lease = "") {
  const std::string text = R"({"servingBaseline":"legacy-m1c","signalUrl":"wss://signal.example/ws",)"
                           R"("stunUrls":["stun:a.example:3478"],"stateDir":"/state","environment":"dev",)"
                           R"("targets":{"vnc":5900,"rdp":3389},"enabledTargets":["rdp"],"approvalPolicy":"on",)"
                           R"("lease":{"issuer":"KIVHostBroker","kid":"k1","pubBase64":")" +
                           std::string(kKey) + "\"" + extra_lease + "}}";
  Result<linkconfig::resolvedConfig> r = linkconfig::loadConfigData(text, "t", false);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : linkconfig::resolvedConfig{};
}

TEST(ComposeHostConfig, LegacyCarriesTheConfigurationKeyAndStore) {
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  ruri::PairedStore store;
  Result<ruri::HostConfig> c = composeHostConfigWithV3(
      key.secret_key, store, "/state/paired.json",
      Resolved(R"(,"previousKid":"k0","previousPubBase64":")" + std::string(kPrev) + "\""),
      ruri::ServingBaseline::kLegacyM1C);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ServingBaseline, ruri::ServingBaseline::kLegacyM1C);
  EXPECT_EQ(c->SignalURL, "wss://signal.example/ws");
  EXPECT_EQ(c->StunURLs, std::vector<std::string>{"stun:a.example:3478"});
  // Only the enabled targets carry an endpoint.
  EXPECT_EQ(c->Targets, (std::map<std::string, std::string>{{"rdp", "127.0.0.1:3389"}}));
  ASSERT_TRUE(c->EnabledTargets);
  ruri::EnabledTargetSnapshot snap = c->EnabledTargets->Snapshot();
  EXPECT_EQ(snap.EffectiveTargets(), std::vector<std::string>{"rdp"});
  EXPECT_EQ(snap.Endpoint("rdp"), "127.0.0.1:3389");
  EXPECT_FALSE(snap.Endpoint("vnc"));
  EXPECT_EQ(c->Lease.Issuer, "KIVHostBroker");
  EXPECT_EQ(c->Lease.KID, "k1");
  EXPECT_EQ(encoding::Base64Encode(c->Lease.Pub), kKey);
  ASSERT_TRUE(c->Lease.Previous);
  EXPECT_EQ(c->Lease.Previous->KID, "k0");
  EXPECT_EQ(encoding::Base64Encode(c->Lease.Previous->Pub), kPrev);
  EXPECT_EQ(c->ApprovalPolicy, "on");
  ASSERT_TRUE(c->HostPriv);
  EXPECT_TRUE(std::equal(c->HostPriv->View().begin(), c->HostPriv->View().end(), key.secret_key.View().begin(),
                         key.secret_key.View().end()));
  EXPECT_EQ(c->PairedPath, "/state/paired.json");
  // Nothing of v3.
  EXPECT_FALSE(c->AccessPolicy);
  EXPECT_FALSE(c->SessionAuthorizationSource);
  EXPECT_FALSE(c->V3Channel);
  EXPECT_TRUE(c->V3Admission.hostID.empty());
}

TEST(ComposeHostConfig, Refusals) {
  crypto::Ed25519KeyPair key = crypto::Ed25519Generate();
  struct Case {
    std::string name;
    ruri::ServingBaseline baseline;
    size_t key_size;
    std::string want;
  };
  const Case cases[] = {
      {"v3", ruri::ServingBaseline::kV3, 64,
       "ruri: serving baseline refused: v3-composition-incomplete (verified dev V3 dependencies are required until "
       "G-SV3)"},
      {"unspecified", ruri::ServingBaseline::kUnspecified, 64,
       "ruri: serving baseline refused: baseline-invalid (composition received an invalid baseline)"},
      {"short key", ruri::ServingBaseline::kLegacyM1C, 32, "ruri: host key must be 64 bytes"},
  };
  for (const Case& c : cases) {
    Secret k(key.secret_key.View().first(c.key_size));
    Result<ruri::HostConfig> got = composeHostConfigWithV3(k, {}, "/p", Resolved(), c.baseline);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Text(), c.want) << c.name;
  }
}

TEST(RuntimeHostMetadata, OSWordAndNormalisedName) {
  struct Case {
    std::string os;
    std::function<Result<std::string>()> name;
    std::string want_os, want_name;
  };
  const Case cases[] = {
      {"windows", [] { return Result<std::string>(std::string("  DESK   one ")); }, "windows", "DESK one"},
      {"darwin", [] { return Result<std::string>(std::string("mac")); }, "macos", "mac"},
      {"linux", [] { return Result<std::string>(std::string("box")); }, "linux", "box"},
      {"plan9", [] { return Result<std::string>(std::string("box")); }, "unknown", "box"},
      {"windows", [] { return Result<std::string>(Fail(Error::New("no name"))); }, "windows", ""},
      {"windows", [] { return Result<std::string>(std::string("bad\x01name")); }, "windows", ""},
      {"windows", nullptr, "windows", ""},
  };
  for (const Case& c : cases) {
    pairing::HostInfo info = runtimeHostMetadata(c.os, c.name);
    EXPECT_EQ(info.HostOS, c.want_os) << c.os;
    EXPECT_EQ(info.HostName, c.want_name) << c.os;
  }
}

}  // namespace
}  // namespace kiv::p2p::linkcompose
