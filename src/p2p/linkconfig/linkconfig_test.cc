#include "p2p/linkconfig/linkconfig.h"

#include <gtest/gtest.h>

namespace kiv::p2p::linkconfig {
namespace {

// A lease key of 32 bytes in standard base64.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

std::string Config(std::string extra) {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":"wss://s.example:443/ws","stateDir":"/state",)"
         R"("targets":{"rdp":3389,"vnc":5900},"enabledTargets":["rdp"],)"
         R"("lease":{"issuer":"broker","kid":"k1","pubBase64":")" +
         std::string(kKey) + "\"}" + extra + "}";
}

TEST(LinkConfig, ResolvesDefaultsAndTheBaseline) {
  Result<resolvedConfig> r = loadConfigData(Config(""), "machine-pair", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StateDir, "/state");
  EXPECT_EQ(r->Environment, "prod");
  EXPECT_EQ(r->ApprovalPolicy, "off");
  EXPECT_EQ(r->Baseline, ServingBaseline::kLegacyM1C);
  ASSERT_TRUE(r->Serving.Targets);
  EXPECT_EQ(r->Serving.Targets->ports.at("vnc"), 5900);
}

TEST(LinkConfig, RefusesWhatTheLinkCannotRunOn) {
  struct Case {
    std::string name, bytes;
    bool console = false;
  };
  const std::string lease_ok = R"("lease":{"issuer":"broker","kid":"k1","pubBase64":")" + std::string(kKey) + "\"}";
  std::vector<Case> cases = {
      {"unknown member", Config(R"(,"extra":1)")},
      {"duplicate member", Config(R"(,"stateDir":"/other")")},
      {"case-folded duplicate", Config(R"(,"StateDir":"/other")")},
      {"baseline", R"({"servingBaseline":"m2","signalUrl":"wss://x/ws","stateDir":"/s",)" + lease_ok + "}"},
      {"environment", Config(R"(,"environment":"staging")")},
      {"no signal url", R"({"stateDir":"/s",)" + lease_ok + "}"},
      {"no state dir", R"({"signalUrl":"wss://x/ws",)" + lease_ok + "}"},
      {"no lease", R"({"signalUrl":"wss://x/ws","stateDir":"/s"})"},
      {"short key", R"({"signalUrl":"wss://x/ws","stateDir":"/s","lease":{"issuer":"b","kid":"k","pubBase64":"AAEC"}})"},
      {"url-safe key", R"({"signalUrl":"wss://x/ws","stateDir":"/s","lease":{"issuer":"b","kid":"k","pubBase64":"-_-_AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})"},
      {"previous kid alone",
       R"({"signalUrl":"wss://x/ws","stateDir":"/s","lease":{"issuer":"b","kid":"k","previousKid":"k0","pubBase64":")" +
           std::string(kKey) + "\"}}"},
      {"approval policy", Config(R"(,"approvalPolicy":"maybe")")},
      {"enabled target not listed", R"({"signalUrl":"wss://x/ws","stateDir":"/s","enabledTargets":["rdp"],)" + lease_ok + "}"},
      {"port range", R"({"signalUrl":"wss://x/ws","stateDir":"/s","targets":{"rdp":70000},)" + lease_ok + "}"},
      {"v3 not an object", Config(R"(,"v3":[])")},
      {"console without principal", Config(""), true},
      {"trailing data", Config("") + " {}"},
  };
  for (const Case& c : cases) {
    Result<resolvedConfig> r = loadConfigData(c.bytes, "machine-pair", c.console);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text().rfind("kiv-link: config machine-pair: ", 0), 0u) << c.name << ": " << r.error().Text();
  }
}

TEST(LinkConfig, AbsentBaselineIsNotLegacy) {
  Result<resolvedConfig> r = loadConfigData(
      R"({"signalUrl":"wss://x/ws","stateDir":"/s","lease":{"issuer":"b","kid":"k","pubBase64":")" + std::string(kKey) +
          "\"}}",
      "n", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Baseline, ServingBaseline::kAbsent);
  Result<resolvedConfig> console =
      loadConfigData(Config(R"(,"principal":"owner","authSecretFile":"/s/auth")"), "n", true);
  EXPECT_TRUE(console) << console.error().Text();
}

}  // namespace
}  // namespace kiv::p2p::linkconfig
