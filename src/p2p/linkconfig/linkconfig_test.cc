#include "p2p/linkconfig/linkconfig.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/test_dir.h"

namespace kiv::p2p::linkconfig {
namespace {

using durable::testing::TestDir;
using durable::testing::WriteWhole;

// A lease key of 32 bytes in standard base64.
constexpr std::string_view kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
const std::string kLease = R"("lease":{"issuer":"broker","kid":"k1","pubBase64":")" + std::string(kKey) + "\"}";

std::string Config(std::string extra) {
  return R"({"servingBaseline":"legacy-m1c","signalUrl":"wss://s.example:443/ws","stateDir":"/state",)"
         R"("targets":{"rdp":3389,"vnc":5901},"enabledTargets":["vnc","rdp"],)" +
         kLease + extra + "}";
}
// The least a file needs, then the extra members.
std::string Least(std::string extra) { return R"({"signalUrl":"wss://x/ws","stateDir":"/s",)" + kLease + extra + "}"; }
std::string WithLease(std::string lease) { return R"({"signalUrl":"wss://x/ws","stateDir":"/s","lease":)" + lease + "}"; }

TEST(LinkConfig, ResolvesDefaultsTargetsAndTheBaseline) {
  Result<resolvedConfig> r = loadConfigData(Config(R"(,"stunUrls":["stun:a","stun:b"])"), "machine-pair", false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->StateDir, "/state");
  EXPECT_EQ(r->SignalURL, "wss://s.example:443/ws");
  EXPECT_EQ(r->Environment, "prod");
  EXPECT_EQ(r->ApprovalPolicy, "off");
  EXPECT_EQ(r->Baseline, ServingBaseline::kLegacyM1C);
  EXPECT_EQ(r->StunURLs, (std::vector<std::string>{"stun:a", "stun:b"}));
  EXPECT_EQ(r->Targets, (std::map<std::string, std::string>{{"rdp", "127.0.0.1:3389"}, {"vnc", "127.0.0.1:5901"}}));
  EXPECT_EQ(r->EnabledTargets.Names, (std::vector<std::string>{"rdp", "vnc"})) << "in the order rdp, vnc, stream";
  EXPECT_FALSE(r->EnabledTargets.Epoch.empty());
  EXPECT_EQ(r->Lease.Issuer, "broker");
  EXPECT_EQ(r->Lease.KID, "k1");
  EXPECT_EQ(r->Lease.Pub.size(), 32u);
  EXPECT_FALSE(r->Lease.Previous);
  EXPECT_FALSE(r->V3);
  EXPECT_FALSE(r->LegacyDevMode);
  EXPECT_TRUE(r->Token.empty());

  // Built-in ports; "stream" shares "shadow"'s 3390; "shadow" takes a port and is never enabled.
  Result<resolvedConfig> built_in =
      loadConfigData(R"({"signalURL":"wss://y/ws","stateDir":"/s",)" + kLease +
                         R"(,"targets":{"shadow":4000},"enabledTargets":["stream","rdp"]})",
                     "n", false);
  ASSERT_TRUE(built_in) << built_in.error().Text();
  EXPECT_EQ(built_in->Targets,
            (std::map<std::string, std::string>{{"rdp", "127.0.0.1:3389"}, {"stream", "127.0.0.1:3390"}}));
  EXPECT_EQ(built_in->Baseline, ServingBaseline::kAbsent);
  EXPECT_EQ(built_in->SignalURL, "wss://y/ws") << "names match without regard to case";
  Result<resolvedConfig> none = loadConfigData(Least(R"(,"enabledTargets":[])"), "n", false);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_TRUE(none->Targets.empty());
  EXPECT_TRUE(none->EnabledTargets.Names.empty());

  // The edition filter drops what the edition cannot serve before the snapshot is taken.
  Result<resolvedConfig> home = loadConfigData(Config(""), "n", false, [](const std::map<std::string, std::string>& in) {
    std::map<std::string, std::string> out = in;
    out.erase("rdp");
    return out;
  });
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(home->EnabledTargets.Names, (std::vector<std::string>{"vnc"}));
}

TEST(LinkConfig, RefusalTexts) {
  struct Case {
    std::string name, bytes;
    std::string want;  // the whole error text
    bool legacy_dev = false;
  };
  const std::string n = "kiv-link: config f.json: ";
  const std::string baseline = n + "baseline-config-invalid: servingBaseline selector is invalid";
  const std::string v3 = "kiv-link: v3-composition-incomplete: invalid v3 config";
  const std::string v3_refused =
      "ruri: serving baseline refused: v3-composition-incomplete (verified dev V3 dependencies are required until "
      "G-SV3)";
  const std::string short_key = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";  // 31 bytes
  const std::string other_key = "HxwdHhoZGBcWFRQTEhEQDw4NDAsKCQgHBgUEAwIBAAA=";
  const std::vector<Case> cases = {
      // The serving-baseline pre-scan.
      {"not JSON", "nope", baseline},
      {"empty file", "", baseline},
      {"top level array", "[1]", baseline},
      {"a value that is not well-formed", R"({"stateDir":tru})", baseline},
      {"baseline twice", Least(R"(,"servingBaseline":"v3","servingBaseline":"v3")"), baseline},
      {"baseline in another case", Least(R"(,"ServingBaseline":"v3")"), baseline},
      {"baseline null", Least(R"(,"servingBaseline":null)"), baseline},
      {"baseline unknown", Least(R"(,"servingBaseline":"m2")"), baseline},
      // The v3 pre-scan: no file name.
      {"v3 null", Least(R"(,"v3":null)"), v3},
      {"v3 not an object", Least(R"(,"v3":[])"), v3},
      {"V3 in another case", Least(R"(,"V3":{})"), v3},
      {"v3 twice", Least(R"(,"v3":{},"v3":{})"), v3},
      {"FrameKid", Least(R"(,"v3":{"FrameKid":"a"})"), v3},
      {"frameKid twice", Least(R"(,"v3":{"frameKid":"a","frameKid":"b"})"), v3},
      {"an unknown v3 member", Least(R"(,"v3":{"frame":"a"})"), v3},
      // The decode.
      {"unknown member", Config(R"(,"extra":1)"), "kiv-link: parse config f.json: json: unknown member at \"/extra\""},
      {"a port that is not an integer", Least(R"(,"targets":{"rdp":3389.5})"), "kiv-link: parse config f.json: "},
      {"duplicate member", Config(R"(,"stateDir":"/other")"), "kiv-link: parse config f.json: "},
      {"case-folded duplicate", Config(R"(,"StateDir":"/other")"), "kiv-link: parse config f.json: "},
      {"trailing value", Config("") + " {}", "kiv-link: parse config f.json: trailing bytes after object"},
      // The v3 member check.
      {"policy kid alone", Least(R"(,"v3":{"policyKid":"p"})"), v3_refused},
      {"policy key not canonical", Least(R"(,"v3":{"policyKid":"p","policyPubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh9=")"
                                         "}"),
       v3_refused},
      {"policy key all zero",
       Least(R"(,"v3":{"policyKid":"p","policyPubBase64":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})"), v3_refused},
      {"reauth over http", Least(R"(,"v3":{"reauthAuthorizationUrls":["http://a.example/auth"]})"), v3_refused},
      {"reauth with user", Least(R"(,"v3":{"reauthAuthorizationUrls":["https://u@a.example/auth"]})"), v3_refused},
      {"reauth with empty query", Least(R"(,"v3":{"reauthAuthorizationUrls":["https://a.example/auth?"]})"), v3_refused},
      {"reauth with fragment", Least(R"(,"v3":{"reauthAuthorizationUrls":["https://a.example/auth#x"]})"), v3_refused},
      {"reauth without host", Least(R"(,"v3":{"reauthAuthorizationUrls":["https:opaque"]})"), v3_refused},
      // The checks that follow.
      {"environment", Config(R"(,"environment":"staging")"),
       n + "environment must be \"prod\" or \"dev\", got \"staging\""},
      {"legacy-dev outside dev, before signalUrl", R"({"stateDir":"/s"})", n + "--legacy-dev requires environment=dev",
       true},
      {"empty object", "{}", n + "signalUrl is required"},
      {"no state dir", R"({"signalUrl":"wss://x/ws",)" + kLease + "}", n + "stateDir is required"},
      {"no lease", R"({"signalUrl":"wss://x/ws","stateDir":"/s"})", n + "lease.issuer is required"},
      {"no kid", WithLease(R"({"issuer":"b"})"), n + "lease.kid is required"},
      {"no key", WithLease(R"({"issuer":"b","kid":"k"})"), n + "lease.pubBase64 is required"},
      {"url-safe key", WithLease(R"({"issuer":"b","kid":"k","pubBase64":"-_-_AwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})"),
       n + "lease.pubBase64 is not valid base64: "},
      {"31-byte key", WithLease(R"({"issuer":"b","kid":"k","pubBase64":")" + short_key + "\"}"),
       n + "lease.pubBase64 decodes to 31 bytes, want 32"},
      {"previous kid alone", WithLease(R"({"issuer":"b","kid":"k","previousKid":"k0","pubBase64":")" + std::string(kKey) + "\"}"),
       n + "lease.previousKid and lease.previousPubBase64 must be given together"},
      {"previous kid equal to kid",
       WithLease(R"({"issuer":"b","kid":"k","previousKid":"k","previousPubBase64":")" + other_key +
                 R"(","pubBase64":")" + std::string(kKey) + "\"}"),
       n + "lease.previousKid must differ from lease.kid (duplicate kid)"},
      {"previous key short",
       WithLease(R"({"issuer":"b","kid":"k","previousKid":"k0","previousPubBase64":")" + short_key +
                 R"(","pubBase64":")" + std::string(kKey) + "\"}"),
       n + "lease.previousPubBase64 decodes to 31 bytes, want 32"},
      {"previous key not base64",
       WithLease(R"({"issuer":"b","kid":"k","previousKid":"k0","previousPubBase64":"***","pubBase64":")" +
                 std::string(kKey) + "\"}"),
       n + "lease.previousPubBase64 is not valid base64: "},
      {"approval policy", Config(R"(,"approvalPolicy":"maybe")"),
       n + "approvalPolicy must be \"off\", \"on\", or \"other-device\", got \"maybe\""},
      {"port 0", Least(R"(,"targets":{"rdp":0})"), n + "targets: invalid port 0 for tag \"rdp\""},
      {"port 65536", Least(R"(,"targets":{"rdp":65536})"), n + "targets: invalid port 65536 for tag \"rdp\""},
      {"unknown tag", Least(R"(,"targets":{"ssh":22})"),
       n + "targets: unknown tag \"ssh\" (must be one of rdp|vnc|shadow|stream)"},
      {"enabling shadow", Least(R"(,"enabledTargets":["shadow"])"),
       n + "enabledTargets: unknown target \"shadow\" (must be rdp|vnc|stream)"},
      {"duplicate targets", Least(R"(,"enabledTargets":["rdp","rdp"])"), n + "enabledTargets: duplicate target \"rdp\""},
      {"legacy-dev without principal", Least(R"(,"environment":"dev")"), n + "principal is required in --legacy-dev mode",
       true},
      {"legacy-dev without secret file", Least(R"(,"environment":"dev","principal":"p")"),
       n + "authSecretFile is required in --legacy-dev mode", true},
      {"legacy-dev secret file missing", Least(R"(,"environment":"dev","principal":"p","authSecretFile":"/no/such")"),
       n + "authSecretFile /no/such: ", true},
  };
  for (const Case& c : cases) {
    Result<resolvedConfig> r = loadConfigData(c.bytes, "f.json", c.legacy_dev);
    ASSERT_FALSE(r) << c.name;
    if (c.want.back() == ' ') {
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << c.name << ": " << r.error().Text();
    } else {
      EXPECT_EQ(r.error().Text(), c.want) << c.name;
    }
  }
}

TEST(LinkConfig, V3AndTrailingSpaceAndIgnoredLegacyMembers) {
  Result<resolvedConfig> v3 = loadConfigData(
      Least(R"(,"servingBaseline":"v3","v3":{"frameKid":"f","policyKid":"p","policyPubBase64":")" + std::string(kKey) +
            R"(","reauthAuthorizationUrls":["https://a.example:8443/auth"]})") +
          " \n\t\r",
      "n", false);
  ASSERT_TRUE(v3) << v3.error().Text();
  EXPECT_EQ(v3->Baseline, ServingBaseline::kV3);
  ASSERT_TRUE(v3->V3);
  EXPECT_EQ(v3->V3->FrameKid, "f");
  EXPECT_EQ(v3->V3->ReauthAuthorizationUrls, (std::vector<std::string>{"https://a.example:8443/auth"}));
  // Outside legacy-dev mode the secret file is never read.
  Result<resolvedConfig> ignored =
      loadConfigData(Least(R"(,"principal":"owner","authSecretFile":"/no/such/file")"), "n", false);
  ASSERT_TRUE(ignored) << ignored.error().Text();
  EXPECT_FALSE(ignored->LegacyDevMode);
  EXPECT_TRUE(ignored->Token.empty());
}

TEST(LinkConfig, LegacyDevTokenAndFiles) {
  TestDir dir;
  ASSERT_TRUE(WriteWhole(dir / "secret", " \n\x01\xab z\n"));
  ASSERT_TRUE(WriteWhole(dir / "blank", " \n\t"));
  const std::string dev = R"(,"environment":"dev","principal":"owner","authSecretFile":")";
  Result<resolvedConfig> r = loadConfigData(Least(dev + (dir / "secret") + "\""), "n", true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->LegacyDevMode);
  const std::string want = "dev-v1:01ab207a:owner";
  EXPECT_TRUE(r->Token.Equals(ByteView(reinterpret_cast<const std::byte*>(want.data()), want.size())));
  Result<resolvedConfig> blank = loadConfigData(Least(dev + (dir / "blank") + "\""), "n", true);
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "kiv-link: config n: authSecretFile " + (dir / "blank") + " is empty");

  // loadConfig names the file in every text.
  ASSERT_TRUE(WriteWhole(dir / "ruzozar.json", Least("")));
  Result<resolvedConfig> file = loadConfig(dir / "ruzozar.json", false);
  ASSERT_TRUE(file) << file.error().Text();
  EXPECT_EQ(file->StateDir, "/s");
  ASSERT_TRUE(WriteWhole(dir / "empty.json", "{}"));
  Result<resolvedConfig> empty = loadConfig(dir / "empty.json", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "kiv-link: config " + (dir / "empty.json") + ": signalUrl is required");
  Result<resolvedConfig> missing = loadConfig(dir / "missing.json", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text().rfind("kiv-link: read config " + (dir / "missing.json") + ": ", 0), 0u);
}

}  // namespace
}  // namespace kiv::p2p::linkconfig
