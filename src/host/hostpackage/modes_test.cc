#include "host/hostpackage/modes.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

namespace kiv::host::hostpackage {
namespace {

SignalDeployment Deployment() {
  return SignalDeployment{"signal.test", "stun.test", "https://signal.test",
                          "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="};
}

TEST(PreviewModes, ValidityAndFileNames) {
  struct Case {
    uint8_t value;
    bool valid;
    const char* state;
    const char* config;
    const char* origin;
    const char* profile;
  };
  const Case cases[] = {
      {0, true, "state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json", "native-windows-dev-slice1"},
      {1, true, "state-win-slice2", "native-shadow-config.json", "native-shadow-origin-v1.json",
       "native-windows-dev-slice2"},
      {2, true, "state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json",
       "kiv-host-native-macos-dev-s1"},
      {3, false, "state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json", "native-windows-dev-slice1"},
      {255, false, "state-win-slice1", "native-rdp-config.json", "native-rdp-origin-v1.json",
       "native-windows-dev-slice1"},
  };
  for (const Case& c : cases) {
    const Mode m{c.value};
    EXPECT_EQ(m.valid(), c.valid) << int(c.value);
    const ModeFiles f = FilesOf(m);
    EXPECT_EQ(f.state_folder, c.state) << int(c.value);
    EXPECT_EQ(f.config_file, c.config) << int(c.value);
    EXPECT_EQ(f.origin_file, c.origin) << int(c.value);
    EXPECT_EQ(f.profile, c.profile) << int(c.value);
  }
}

// The whole file of each mode, byte for byte: members sorted at every level, the targets of the
// mode, "&" escaped.
TEST(PreviewModes, ConnectorConfiguration) {
  SignalDeployment d = Deployment();
  d.lease_issuer = "https://signal.test/?a=1&b=<2>";
  const std::string lease =
      R"("lease":{"issuer":"https://signal.test/?a=1\u0026b=\u003c2\u003e","kid":"dev-1","pubBase64":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})";
  EXPECT_EQ(EncodeProfile(profileFor(kModeWindowsRDP, d)),
            R"({"approvalPolicy":"off","enabledTargets":["rdp"],"environment":"dev",)" + lease +
                R"(,"servingBaseline":"legacy-m1c","signalUrl":"wss://signal.test:443/ws","stateDir":"state-win-slice1",)"
                R"("stunUrls":["stun:stun.test:3478"],"targets":{"rdp":3389}})");
  EXPECT_EQ(EncodeProfile(profileFor(kModeConsole, d)),
            R"({"approvalPolicy":"off","enabledTargets":["rdp","stream"],"environment":"dev",)" + lease +
                R"(,"servingBaseline":"legacy-m1c","signalUrl":"wss://signal.test:443/ws","stateDir":"state-win-slice2",)"
                R"("stunUrls":["stun:stun.test:3478"],"targets":{"rdp":3391,"stream":3391}})");
  const std::string dev = EncodeProfile(profileFor(kModeDevelopment, d));
  EXPECT_NE(dev.find(R"("stateDir":"ruri")"), std::string::npos) << dev;
  EXPECT_NE(dev.find(R"("targets":{"rdp":3391,"stream":3391})"), std::string::npos) << dev;
  // "vnc" gets mode 0's configuration.
  EXPECT_EQ(EncodeProfile(profileFor(kModeVNC, d)), EncodeProfile(profileFor(kModeWindowsRDP, d)));
}

TEST(PreviewModes, OriginMarker) {
  EXPECT_EQ(OriginMarker(kModeWindowsRDP), R"({"v":1,"profile":"native-windows-dev-slice1"})");
  struct Case {
    const char* name;
    Mode mode;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"as written", kModeWindowsRDP, OriginMarker(kModeWindowsRDP), ""},
      {"members in the other order", kModeConsole, R"({"profile":"native-windows-dev-slice2","v":1})", ""},
      {"white space after", kModeWindowsRDP, OriginMarker(kModeWindowsRDP) + "\n", ""},
      {"another mode's", kModeConsole, OriginMarker(kModeWindowsRDP), "invalid origin marker"},
      {"v as 1.0", kModeWindowsRDP, R"({"v":1.0,"profile":"native-windows-dev-slice1"})",
       "invalid origin marker"},
      {"v as text", kModeWindowsRDP, R"({"v":"1","profile":"native-windows-dev-slice1"})",
       "invalid origin marker"},
      {"a third member", kModeWindowsRDP, R"({"v":1,"profile":"native-windows-dev-slice1","x":true})",
       "invalid origin marker"},
      {"v twice", kModeWindowsRDP, R"({"v":1,"v":1,"profile":"native-windows-dev-slice1"})",
       "invalid origin marker: duplicate member v"},
      {"null member", kModeWindowsRDP, R"({"v":1,"profile":null})", "invalid origin marker: null config value"},
      {"bare null", kModeWindowsRDP, "null", "invalid origin marker: null config value"},
      {"two values", kModeWindowsRDP, OriginMarker(kModeWindowsRDP) + "{}", "trailing origin marker data"},
  };
  for (const Case& c : cases) {
    Status s = CheckOriginMarker(c.mode, c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(s) << c.name << ": " << s.error().Text();
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_EQ(s.error().Text(), c.error) << c.name;
    }
  }
}

TEST(PreviewModes, StrictValue) {
  // The same name in two objects is no repeat; numbers keep their text.
  json::Tokenizer nested(R"({"v":1,"inner":{"v":2.50},"list":[true,"a"]})");
  Result<json::Value> v = strictValue(nested);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ(json::Encode(*v, json::WriteOptions{}), R"({"v":1,"inner":{"v":2.50},"list":[true,"a"]})");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"v":1,"v":2})", "duplicate member v"},
      {R"([1,[null]])", "null config value"},
      {R"({"a":{"b":{"b":1,"b":2}}})", "duplicate member b"},
  };
  for (const Case& c : cases) {
    json::Tokenizer decoder(c.text);
    Result<json::Value> r = strictValue(decoder);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().Text(), c.error) << c.text;
  }
  json::Tokenizer broken(R"({"v":)");
  Result<json::Value> b = strictValue(broken);
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), json::ErrSyntax())) << b.error().Text();
}

}  // namespace
}  // namespace kiv::host::hostpackage
