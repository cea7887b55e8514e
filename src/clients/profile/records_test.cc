#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/profile/records_testing.h"

#include "base/clock/thread_time_testing.h"
#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/pointer.h"
#include "clients/profile/library.h"
#include "clients/profile/sync.h"

namespace kiv::clients::profile {
namespace {

template <class T>
std::string ReadError(std::string_view text) {
  T out{};
  Status s = json::DecodeLenient(text, out);
  return s ? std::string("(none)") : s.error().Text();
}

const char* const kProfileFixtures[] = {
    "profile-rdp.json",     "profile-vnc.json",   "profile-ssh.json",        "profile-stream.json",
    "profile-stream-v1.json", "profile-proxmox.json", "profile-avd.json", "profile-windows365.json",
};

// Which branch a profile union holds, by its field name.
template <class U>
std::string BranchOf(const U& u) {
  std::vector<std::string> set;
  if (u.RDP) set.push_back("RDP");
  if (u.VNC) set.push_back("VNC");
  if (u.SSH) set.push_back("SSH");
  if (u.Stream) set.push_back("Stream");
  if (u.Proxmox) set.push_back("Proxmox");
  if (u.AVD) set.push_back("AVD");
  if (u.Windows365) set.push_back("Windows365");
  if (u.NativePredecessorStream) set.push_back("NativePredecessorStream");
  std::string out;
  for (const std::string& s : set) out += (out.empty() ? "" : "+") + s;
  return out;
}

TEST(ProfileRecords, CorpusRoundTripsByteForByte) {
  const char* const branches[] = {"RDP", "VNC", "SSH", "Stream", "NativePredecessorStream",
                                  "Proxmox", "AVD", "Windows365"};
  for (std::size_t i = 0; i < std::size(kProfileFixtures); ++i) {
    SCOPED_TRACE(kProfileFixtures[i]);
    std::string bytes = Fixture(kProfileFixtures[i]);
    ConnectionProfile p = Decode<ConnectionProfile>(bytes);
    EXPECT_EQ(BranchOf(p), branches[i]);
    std::string out = Encode(p);
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(Decode<ConnectionProfile>(out), p);
  }
  std::string snapshot = Fixture("library-snapshot.json");
  LibrarySnapshot lib = Decode<LibrarySnapshot>(snapshot);
  EXPECT_EQ(lib.Profiles.size(), 8u);
  EXPECT_EQ(Encode(lib), snapshot);
  EXPECT_EQ(Decode<LibrarySnapshot>(Encode(lib)), lib);
}

// The edge cases of the three-state member, the scalar forms and the blocks, each as
// (record, input, written back or the read error).
TEST(ProfileRecords, BlockEdgeCases) {
  struct Case {
    const char* what;
    std::string (*run)(std::string_view in);
    const char* in;
    const char* want;
  };
  auto settings = [](std::string_view in) {
    SettingsDoc d;
    Status s = json::DecodeLenient(in, d);
    if (!s) return "error: " + s.error().Text();
    Result<std::string> out = json::EncodeCanonical(d);
    return out ? *out : "write error: " + out.error().Text();
  };
  auto safe = [](std::string_view in) {
    SafeSettingsDoc d;
    Status s = json::DecodeLenient(in, d);
    if (!s) return "error: " + s.error().Text();
    Result<std::string> out = json::EncodeCanonical(d);
    return out ? *out : "write error: " + out.error().Text();
  };
  const Case cases[] = {
      {"empty document", settings, "{}", "{}"},
      {"display null", settings, R"({"display": null})", R"({"display":null})"},
      {"display empty", settings, R"({"display": {}})", R"({"display":{}})"},
      {"display mode null", settings, R"({"display": {"mode": null}})", R"({"display":{"mode":null}})"},
      {"colorDepth 32.0", settings, R"({"display":{"colorDepth":32.0}})", R"({"display":{"colorDepth":32}})"},
      {"colorDepth 32.5", settings, R"({"display":{"colorDepth":32.5}})",
       "error: JSON number is not mathematically integral"},
      {"out-of-contract values read", settings, R"({"display":{"colorDepth":12,"scaling":"110"}})",
       R"({"display":{"colorDepth":12,"scaling":"110"}})"},
      {"wrong kind", settings, R"({"display":{"smartSizing":"yes"}})", "error: json: wrong type: string"},
      {"gateway credential null", settings, R"({"gateway":{"credential":null}})",
       R"({"gateway":{"credential":null}})"},
      {"gateway primary", settings, R"({"gateway":{"credential":{"mode":"primary"}}})",
       R"({"gateway":{"credential":{"mode":"primary"}}})"},
      {"gateway explicit", settings,
       R"({"gateway":{"credential":{"credential":{"credentialId":"c1"},"mode":"credential"}}})",
       R"({"gateway":{"credential":{"mode":"credential","credential":{"credentialId":"c1"}}}})"},
      {"gateway Primary", settings, R"({"gateway":{"credential":{"mode":"Primary"}}})",
       "error: unknown GatewayCredential branch"},
      {"gateway empty", settings, R"({"gateway":{"credential":{}}})", "error: missing discriminator"},
      {"port as text", settings, R"({"gateway":{"port":"443"}})", "error: not a JSON number"},
      {"port out of contract", settings, R"({"gateway":{"port":70000}})", R"({"gateway":{"port":70000}})"},
      {"rdp timeouts keep readMs", settings, R"({"rdp":{"timeouts":{"connectMs":15000,"readMs":5}}})",
       R"({"rdp":{"timeouts":{"connectMs":15000,"readMs":5}}})"},
      {"empty usb devices", settings, R"({"redirect":{"usb":{"enabled":true,"devices":[]}}})",
       R"({"redirect":{"usb":{"enabled":true,"devices":[]}}})"},
      {"drive name absent and null", settings, R"({"redirect":{"drives":[{"path":"a"},{"path":"b","name":null}]}})",
       R"({"redirect":{"drives":[{"path":"a"},{"path":"b","name":null}]}})"},
      {"gfx false is written", settings, R"({"rdp":{"gfx":false}})", R"({"rdp":{"gfx":false}})"},
      {"jpegQuality off", settings, R"({"vnc":{"jpegQuality":"off"}})", R"({"vnc":{"jpegQuality":"off"}})"},
      {"jpegQuality 5", settings, R"({"vnc":{"jpegQuality":5}})", R"({"vnc":{"jpegQuality":5}})"},
      {"jpegQuality 7.0", settings, R"({"vnc":{"jpegQuality":7.0}})", R"({"vnc":{"jpegQuality":7}})"},
      {"jpegQuality null", settings, R"({"vnc":{"jpegQuality":null}})", R"({"vnc":{"jpegQuality":null}})"},
      {"jpegQuality OFF", settings, R"({"vnc":{"jpegQuality":"OFF"}})", "error: expected integer or off"},
      {"jpegQuality \"7\"", settings, R"({"vnc":{"jpegQuality":"7"}})", "error: expected integer or off"},
      {"jpegQuality true", settings, R"({"vnc":{"jpegQuality":true}})", "error: expected integer or off"},
      {"jpegQuality 7.5", settings, R"({"vnc":{"jpegQuality":7.5}})", "error: expected integer or off"},
      {"cols auto rows 40", settings, R"({"ssh":{"cols":"auto","rows":40}})", R"({"ssh":{"cols":"auto","rows":40}})"},
      {"cols on", settings, R"({"ssh":{"cols":"on"}})", "error: expected integer or auto"},
      {"localeEnv sorted", settings, R"({"ssh":{"localeEnv":{"LC_ALL":"C","LANG":"en"}}})",
       R"({"ssh":{"localeEnv":{"LANG":"en","LC_ALL":"C"}}})"},
      {"font size 10.5", settings, R"({"ssh":{"font":{"family":"Mono","size":10.5}}})",
       "error: JSON number is not mathematically integral"},
      {"font size 11.0", settings, R"({"ssh":{"font":{"family":"Mono","size":11.0}}})",
       R"({"ssh":{"font":{"family":"Mono","size":11}}})"},
      {"gamepad enabled always written", settings, R"({"kiv":{"gamepad":{"profile":"default"}}})",
       R"({"kiv":{"gamepad":{"enabled":null,"profile":"default"}}})"},
      {"spice proxyOverride always written", settings,
       R"({"proxmox":{"spice":{"handler":"remote-viewer","fullscreen":false}}})",
       R"({"proxmox":{"spice":{"handler":"remote-viewer","proxyOverride":null,"fullscreen":false}}})"},
      {"zoomFactor", settings, R"({"kiv":{"focus":{"enabled":true,"zoomFactor":2.0,"follow":"caret"}}})",
       R"({"kiv":{"focus":{"enabled":true,"zoomFactor":2,"follow":"caret"}}})"},
      {"block a provider may not carry is read", settings, R"({"kiv":{"viewOnly":true},"gateway":{}})",
       R"({"gateway":{},"kiv":{"viewOnly":true}})"},
      {"safe: monitor ids dropped", safe, R"({"display":{"monitors":{"mode":"selected","ids":["m1"]}}})",
       R"({"display":{"monitors":{"mode":"selected"}}})"},
      {"safe: tunnel profile dropped", safe, R"({"vnc":{"sshTunnel":{"profileId":"p1"}}})",
       R"({"vnc":{"sshTunnel":{}}})"},
      {"safe: no tunnel", safe, R"({"vnc":{"viewOnly":true}})", R"({"vnc":{"viewOnly":true}})"},
      {"safe: VNC tcpAckMs dropped", safe, R"({"vnc":{"timeouts":{"connectMs":1,"tcpAckMs":2,"readMs":3}}})",
       R"({"vnc":{"timeouts":{"connectMs":1,"readMs":3}}})"},
      {"safe: proxyCommand and localeEnv dropped", safe,
       R"({"ssh":{"term":"x","proxyCommand":"nc","localeEnv":{"LANG":"C"},"shell":null}})",
       R"({"ssh":{"term":"x","shell":null}})"},
      {"safe: customPath dropped", safe,
       R"({"proxmox":{"spice":{"handler":"custom","customPath":"/x","proxyOverride":"p","fullscreen":true}}})",
       R"({"proxmox":{"spice":{"handler":"custom","proxyOverride":"p","fullscreen":true}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(c.in), c.want) << c.what;
  }
}

TEST(ProfileRecords, ScalarForms) {
  // The integer-or-keyword forms refuse to write a state with both or neither.
  IntegerOrAuto both;
  both.Integer.emplace(3);
  both.Auto = true;
  EXPECT_EQ(json::EncodeCanonical(both).error().Text(), "invalid integer-or-auto");
  EXPECT_EQ(json::EncodeCanonical(IntegerOrAuto{}).error().Text(), "invalid integer-or-auto");
  EXPECT_EQ(json::EncodeCanonical(IntegerOrOff{}).error().Text(), "invalid integer-or-off");
  IntegerOrOff off;
  off.Off = true;
  EXPECT_EQ(*json::EncodeCanonical(off), "\"off\"");
  EXPECT_EQ(json::EncodeCanonical(GatewayCredential{}).error().Text(), "invalid GatewayCredential union");
  GatewayCredential two;
  two.Primary.emplace();
  two.Explicit.emplace();
  EXPECT_EQ(json::EncodeCanonical(two).error().Text(), "invalid GatewayCredential union");

  // The opaque object: only an object, written back as it came.
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"({ "a": [1, 2] })", R"({ "a": [1, 2] })"},
      {"[1]", "error: json: wrong type: non-object"},
      {"\"x\"", "error: json: wrong type: non-object"},
      {"5", "error: json: wrong type: non-object"},
      {"true", "error: json: wrong type: non-object"},
  };
  for (const Case& c : cases) {
    OpaqueObject o;
    Status s = json::DecodeLenient(c.in, o);
    std::string got = s ? *json::EncodeCanonical(o) : "error: " + s.error().Text();
    EXPECT_EQ(got, c.want) << c.in;
  }
  OpaqueObject empty;
  EXPECT_EQ(*json::EncodeCanonical(empty), "{}");
  EXPECT_EQ(empty.Bytes(), "");
  // An opaque member read from null is the explicit null, not an error.
  RuriTarget t = Decode<RuriTarget>(R"({"kind":"ruri","identity":null})");
  EXPECT_TRUE(t.Identity.is_null());
}

// Every union picks its branch by its discriminator, and refuses a wrong or missing one.
TEST(ProfileRecords, UnionsByDiscriminator) {
  struct Case {
    const char* what;
    std::string (*run)(std::string_view);
    const char* in;
    const char* want;  // the branch, or the error text
  };
  auto profile = [](std::string_view in) {
    ConnectionProfile p;
    Status s = json::DecodeLenient(in, p);
    return s ? BranchOf(p) : s.error().Text();
  };
  auto safe = [](std::string_view in) {
    SafeConnectionProfile p;
    Status s = json::DecodeLenient(in, p);
    return s ? BranchOf(p) : s.error().Text();
  };
  auto tmpl = [](std::string_view in) {
    Template p;
    Status s = json::DecodeLenient(in, p);
    return s ? BranchOf(p) : s.error().Text();
  };
  auto safe_tmpl = [](std::string_view in) {
    SafeTemplate p;
    Status s = json::DecodeLenient(in, p);
    return s ? BranchOf(p) : s.error().Text();
  };
  auto target = [](std::string_view in) {
    Target t;
    Status s = json::DecodeLenient(in, t);
    return s ? t.Kind() : s.error().Text();
  };
  auto safe_target = [](std::string_view in) {
    SafeTarget t;
    Status s = json::DecodeLenient(in, t);
    return s ? t.Kind() : s.error().Text();
  };
  auto resource = [](std::string_view in) -> std::string {
    BrokerResource r;
    Status s = json::DecodeLenient(in, r);
    if (!s) return s.error().Text();
    if (r.AVD) return "AVD";
    if (r.Windows365) return "Windows365";
    if (r.Proxmox) return r.Proxmox->VM ? "Proxmox VM " + r.Proxmox->VM->Type : "Proxmox Node";
    return "none";
  };
  auto overlay = [](std::string_view in) -> std::string {
    ProviderFolderOverlay o;
    Status s = json::DecodeLenient(in, o);
    if (!s) return s.error().Text();
    return o.Proxmox ? "Proxmox" : o.AVD ? "AVD" : o.Windows365 ? "Windows365" : "none";
  };
  auto broker = [](std::string_view in) -> std::string {
    SafeBrokerProfile b;
    Status s = json::DecodeLenient(in, b);
    if (!s) return s.error().Text();
    return b.Proxmox ? "Proxmox" : b.AVD ? "AVD" : b.Windows365 ? "Windows365" : "none";
  };
  auto record = [](std::string_view in) -> std::string {
    SyncRecord r;
    Status s = json::DecodeLenient(in, r);
    std::string branch = r.Profile ? "Profile" : r.Folder ? "Folder" : r.Tag ? "Tag"
                       : r.Favorite ? "Favorite" : r.Template ? "Template" : r.Broker ? "Broker"
                       : r.CredentialMetadata ? "CredentialMetadata"
                       : r.ProviderFolderOverlay ? "ProviderFolderOverlay" : "none";
    return s ? branch : s.error().Text() + " (" + branch + ")";
  };
  const Case cases[] = {
      {"rdp", profile, R"({"provider":"rdp"})", "RDP"},
      {"rdp whatever its version", profile, R"({"provider":"rdp","schemaVersion":7})", "RDP"},
      {"vnc", profile, R"({"provider":"vnc"})", "VNC"},
      {"ssh", profile, R"({"provider":"ssh"})", "SSH"},
      {"proxmox", profile, R"({"provider":"proxmox"})", "Proxmox"},
      {"avd", profile, R"({"provider":"avd"})", "AVD"},
      {"windows365", profile, R"({"provider":"windows365"})", "Windows365"},
      {"stream 2", profile, R"({"provider":"stream","schemaVersion":2})", "Stream"},
      {"stream 2.0", profile, R"({"provider":"stream","schemaVersion":2.0})", "Stream"},
      {"stream 20e-1", profile, R"({"provider":"stream","schemaVersion":20e-1})", "Stream"},
      {"stream 1", profile, R"({"provider":"stream","schemaVersion":1})", "NativePredecessorStream"},
      {"stream 3", profile, R"({"provider":"stream","schemaVersion":3})", "invalid Stream schema version"},
      {"stream 1.5", profile, R"({"provider":"stream","schemaVersion":1.5})", "invalid Stream schema version"},
      {"stream \"2\"", profile, R"({"provider":"stream","schemaVersion":"2"})", "invalid Stream schema version"},
      {"stream no version", profile, R"({"provider":"stream"})", "invalid Stream schema version"},
      {"provider null", profile, R"({"provider":null})", "unknown ConnectionProfile branch"},
      {"provider empty", profile, R"({"provider":""})", "unknown ConnectionProfile branch"},
      {"provider RDP", profile, R"({"provider":"RDP"})", "unknown ConnectionProfile branch"},
      {"provider 5", profile, R"({"provider":5})", "invalid discriminator"},
      {"provider []", profile, R"({"provider":[]})", "invalid discriminator"},
      {"no provider", profile, R"({"id":"x"})", "missing discriminator"},
      {"provider in capitals only", profile, R"({"PROVIDER":"rdp"})", "missing discriminator"},
      {"not an object", profile, R"([1])", "json: wrong type: array"},
      {"a branch's own error", profile, R"({"provider":"rdp","connectCount":1.5})",
       "JSON number is not mathematically integral"},
      {"safe stream 2", safe, R"({"provider":"stream","schemaVersion":2})", "Stream"},
      {"safe stream 1", safe, R"({"provider":"stream","schemaVersion":1})", "NativePredecessorStream"},
      {"safe unknown", safe, R"({"provider":"rdp2"})", "unknown SafeConnectionProfile branch"},
      {"safe stream 4", safe, R"({"provider":"stream","schemaVersion":4})", "invalid Stream schema version"},
      {"template ssh any version", tmpl, R"({"provider":"ssh","schemaVersion":9})", "SSH"},
      {"template stream 2", tmpl, R"({"provider":"stream","schemaVersion":2})", "Stream"},
      {"template stream 1", tmpl, R"({"provider":"stream","schemaVersion":1})", "NativePredecessorStream"},
      {"template unknown", tmpl, R"({"provider":"x"})", "unknown Template branch"},
      {"template stream 0", tmpl, R"({"provider":"stream","schemaVersion":0})", "invalid Stream schema version"},
      {"safe template unknown", safe_tmpl, R"({"provider":"x"})", "unknown SafeTemplate branch"},
      {"target direct", target, R"({"kind":"direct","host":"h","port":1})", "direct"},
      {"target ruri", target, R"({"kind":"ruri"})", "ruri"},
      {"target broker", target, R"({"kind":"broker","resource":{"cloudPcId":"c"}})", "broker"},
      {"target Direct", target, R"({"kind":"Direct"})", "unknown Target branch"},
      {"target no kind", target, R"({"host":"h"})", "missing discriminator"},
      {"target kind 1", target, R"({"kind":1})", "invalid discriminator"},
      {"target port text", target, R"({"kind":"direct","port":"22"})", "not a JSON number"},
      {"safe target unknown", safe_target, R"({"kind":"x"})", "unknown SafeTarget branch"},
      {"safe target ruri", safe_target, R"({"kind":"ruri","identity":{"a":1}})", "ruri"},
      {"resource AVD by workspaceId", resource, R"({"workspaceId":null})", "AVD"},
      {"resource both ids: AVD", resource, R"({"cloudPcId":"c","workspaceId":"w"})", "AVD"},
      {"resource Windows 365", resource, R"({"cloudPcId":"c","kind":"cloudPc"})", "Windows365"},
      {"resource node", resource, R"({"type":"node","node":"n"})", "Proxmox Node"},
      {"resource qemu", resource, R"({"type":"qemu","node":"n","vmid":1})", "Proxmox VM qemu"},
      {"resource lxc", resource, R"({"type":"lxc","node":"n","vmid":2})", "Proxmox VM lxc"},
      {"resource only node", resource, R"({"node":"n"})", "missing discriminator"},
      {"resource bad type", resource, R"({"type":"vm"})", "unknown ProxmoxResource branch"},
      {"overlay proxmox", overlay, R"({"provider":"proxmox"})", "Proxmox"},
      {"overlay avd", overlay, R"({"provider":"avd"})", "AVD"},
      {"overlay windows365", overlay, R"({"provider":"windows365"})", "Windows365"},
      {"overlay rdp", overlay, R"({"provider":"rdp"})", "unknown ProviderFolderOverlay branch"},
      {"broker proxmox", broker, R"({"provider":"proxmox","cache":{"x":1}})", "Proxmox"},
      {"broker avd", broker, R"({"provider":"avd"})", "AVD"},
      {"broker windows365", broker, R"({"provider":"windows365"})", "Windows365"},
      {"broker rdp", broker, R"({"provider":"rdp"})", "unknown SafeBrokerProfile branch"},
      {"record profile", record, R"({"type":"profile","doc":{"provider":"ssh"}})", "Profile"},
      {"record folder", record, R"({"type":"folder","doc":{}})", "Folder"},
      {"record tag", record, R"({"type":"tag","doc":null})", "Tag"},
      {"record favorite", record, R"({"type":"favorite"})", "Favorite"},
      {"record template", record, R"({"type":"template","doc":{"provider":"vnc"}})", "Template"},
      {"record broker", record, R"({"type":"broker","doc":{"provider":"avd"}})", "Broker"},
      {"record credentialMetadata", record, R"({"type":"credentialMetadata"})", "CredentialMetadata"},
      {"record providerFolderOverlay", record, R"({"type":"providerFolderOverlay","doc":{"provider":"avd"}})",
       "ProviderFolderOverlay"},
      {"record Tag", record, R"({"type":"Tag"})", "unknown SyncRecord branch (none)"},
      {"record type null", record, R"({"type":null})", "unknown SyncRecord branch (none)"},
      {"record type 7", record, R"({"type":7})", "invalid discriminator (none)"},
      {"record no type", record, R"({"id":"x"})", "missing discriminator (none)"},
      {"record whose doc fails stays attached", record, R"({"type":"profile","doc":{"provider":"x"}})",
       "unknown SafeConnectionProfile branch (Profile)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(c.in), c.want) << c.what << ": " << c.in;
  }
}

TEST(ProfileRecords, UnionsWriteExactlyOneBranch) {
  EXPECT_EQ(json::EncodeCanonical(ConnectionProfile{}).error().Text(), "invalid union state");
  ConnectionProfile two;
  two.RDP.emplace();
  two.SSH.emplace();
  EXPECT_EQ(json::EncodeCanonical(two).error().Text(), "invalid union state");
  EXPECT_EQ(json::EncodeCanonical(Template{}).error().Text(), "invalid union state");
  EXPECT_EQ(json::EncodeCanonical(ProviderFolderOverlay{}).error().Text(), "invalid union state");
  EXPECT_EQ(json::EncodeCanonical(SafeConnectionProfile{}).error().Text(),
            "invalid SafeConnectionProfile union");
  EXPECT_EQ(json::EncodeCanonical(SafeTemplate{}).error().Text(), "invalid SafeTemplate union");
  EXPECT_EQ(json::EncodeCanonical(SafeBrokerProfile{}).error().Text(), "invalid SafeBrokerProfile union");
  EXPECT_EQ(json::EncodeCanonical(Target{}).error().Text(), "invalid Target union");
  EXPECT_EQ(json::EncodeCanonical(SafeTarget{}).error().Text(), "invalid SafeTarget union");
  EXPECT_EQ(json::EncodeCanonical(BrokerResource{}).error().Text(), "invalid BrokerResource union");
  EXPECT_EQ(json::EncodeCanonical(ProxmoxResource{}).error().Text(), "invalid ProxmoxResource union");
  ProxmoxResource both;
  both.VM.emplace();
  both.Node.emplace();
  EXPECT_EQ(json::EncodeCanonical(both).error().Text(), "invalid ProxmoxResource union");
  EXPECT_EQ(json::EncodeCanonical(SyncRecord{}).error().Text(), "invalid SyncRecord union");
  SyncRecord r2;
  r2.Tag.emplace();
  r2.Folder.emplace();
  EXPECT_EQ(json::EncodeCanonical(r2).error().Text(), "invalid SyncRecord union");
  // A nested union's error fails the whole record; an empty library writes six empty lists.
  LibrarySnapshot lib;
  EXPECT_EQ(*json::EncodeCanonical(lib),
            R"({"profiles":[],"folders":[],"tags":[],"favorites":[],"templates":[],"providerFolderOverlays":[]})");
  lib.Profiles.emplace_back();
  EXPECT_EQ(json::EncodeCanonical(lib).error().Text(), "invalid union state");
  SyncBlobV1 blob;
  EXPECT_EQ(*json::EncodeCanonical(blob), R"({"v":0,"generatedAt":"","deviceId":"","libraryVersion":0,"records":[]})");
  // Kind reads only which branch is set.
  Target t;
  EXPECT_EQ(t.Kind(), "");
  t.Direct.emplace().KindValue = "ruri";
  EXPECT_EQ(t.Kind(), "direct");
}

TEST(ProfileRecords, ProfileMembers) {
  // folderId and templateId absent are written as null; unknown members disappear.
  ConnectionProfile p = Decode<ConnectionProfile>(R"({"provider":"rdp","extra":1,"target":{"kind":"direct"},"settings":{"kiv":{}}})");
  std::string out = Encode(p);
  EXPECT_NE(out.find(R"("folderId":null)"), std::string::npos);
  EXPECT_NE(out.find(R"("templateId":null)"), std::string::npos);
  EXPECT_EQ(out.find("extra"), std::string::npos);
  // A version-2 stream profile ignores "credential" and the blocks outside its eight; a
  // version-1 one keeps them.
  ConnectionProfile v2 = Decode<ConnectionProfile>(
      R"({"provider":"stream","schemaVersion":2,"target":{"kind":"direct"},"credential":{"credentialId":"c"},"settings":{"rdp":{},"gateway":{},"kiv":{}}})");
  std::string v2out = Encode(v2);
  EXPECT_EQ(v2out.find("credential\""), std::string::npos) << v2out;
  EXPECT_EQ(v2out.find("rdp"), std::string::npos) << v2out;
  EXPECT_NE(v2out.find(R"("settings":{"kiv":{}})"), std::string::npos) << v2out;
  EXPECT_EQ(v2out.find("repair_required"), std::string::npos) << v2out;
  ConnectionProfile v1 = Decode<ConnectionProfile>(
      R"({"provider":"stream","schemaVersion":1,"target":{"kind":"direct"},"credential":{"credentialId":"c"},"settings":{"rdp":{},"gateway":{}}})");
  std::string v1out = Encode(v1);
  EXPECT_NE(v1out.find(R"("settings":{"gateway":{},"rdp":{}})"), std::string::npos) << v1out;
  EXPECT_NE(v1out.find(R"("credential":{"credentialId":"c"})"), std::string::npos) << v1out;
  // A record that breaks the provider invariant decodes into the branch its members name.
  ConnectionProfile odd;
  odd.RDP.emplace().Provider = "ssh";
  odd.RDP->Target.Direct.emplace().KindValue = "direct";
  EXPECT_EQ(BranchOf(Decode<ConnectionProfile>(Encode(odd))), "SSH");
  // Folders, overlays and tags: always-written and omitted members.
  Folder f = Decode<Folder>(R"({"id":"f"})");
  std::string fout = Encode(f);
  EXPECT_NE(fout.find(R"("parentId":null)"), std::string::npos);
  EXPECT_EQ(fout.find("deleted"), std::string::npos);
  EXPECT_EQ(Encode(Decode<Folder>(R"({"defaults":{"ssh":{}}})")).find(R"("defaults":{"ssh":{}})") != std::string::npos, true);
  EXPECT_EQ(Encode(Decode<ProviderFolderOverlay>(R"({"provider":"avd"})")).find("mountFolderId"), std::string::npos);
  EXPECT_NE(Encode(Decode<ProviderFolderOverlay>(R"({"provider":"avd","mountFolderId":null})")).find(R"("mountFolderId":null)"),
            std::string::npos);
  CredentialMetadata cm = Decode<CredentialMetadata>(
      R"({"id":"c","name":"n","kind":"api-token","updatedAt":"2026-01-01T00:00:00.000Z"})");
  EXPECT_EQ(Encode(cm), R"({"id":"c","name":"n","kind":"api-token","updatedAt":"2026-01-01T00:00:00.000Z"})");
  // A snapshot whose second profile has an unknown provider fails as a whole; two tags of one
  // name do not.
  EXPECT_EQ(ReadError<LibrarySnapshot>(R"({"profiles":[{"provider":"rdp"},{"provider":"telnet"}]})"),
            "unknown ConnectionProfile branch");
  EXPECT_EQ(ReadError<LibrarySnapshot>(R"({"tags":[{"name":"a"},{"name":"a"}]})"), "(none)");
}

TEST(ProfileRecords, SyncRecordMembers) {
  SyncRecord tomb;
  auto& t = tomb.Tag.emplace();
  t.Type = "tag";
  t.ID = "prod";
  t.Revision.WallTime = "2026-01-01T00:00:00.000Z";
  t.Deleted = true;
  t.Doc.SetNull();
  EXPECT_EQ(Encode(tomb),
            R"({"type":"tag","id":"prod","revision":{"wallTime":"2026-01-01T00:00:00.000Z","counter":0,"actorId":""},"deleted":true,"doc":null})");
  SyncRecord live;
  auto& f = live.Favorite.emplace();
  f.Type = "favorite";
  f.Doc.Set(SyncFavorite{"p1", 2, "x"});
  RestoreGrant g;
  g.GrantID = "g1";
  f.Restore.Set(g);
  EXPECT_EQ(Encode(live),
            R"({"type":"favorite","id":"","revision":{"wallTime":"","counter":0,"actorId":""},"deleted":false,)"
            R"("restore":{"tombstoneRevision":{"wallTime":"","counter":0,"actorId":""},"grantId":"g1"},)"
            R"("doc":{"profileId":"p1","sort":2,"updatedAt":"x"}})");
  // The type member is written as held, not from the branch.
  f.Type = "other";
  EXPECT_NE(Encode(live).find(R"("type":"other")"), std::string::npos);
}

// The members that stay on the device, by safe and sync form: present in the full record's
// bytes, absent from the projection, and every other member carried over byte for byte.
TEST(ProfileRecords, SafeAndSyncFormsDropExactlyTheLocalMembers) {
  struct Case {
    const char* fixture;
    std::vector<const char*> dropped;  // JSON pointers into the full document
  };
  const Case cases[] = {
      {"profile-rdp.json", {"/securityPolicy", "/settings/display/monitors/ids"}},
      {"profile-vnc.json", {"/target/identity", "/settings/display/monitors/ids", "/settings/vnc/sshTunnel/profileId"}},
      {"profile-ssh.json", {"/settings/ssh/proxyCommand", "/settings/ssh/localeEnv"}},
      {"profile-stream.json", {"/target/identity", "/settings/display/monitors/ids"}},
      {"profile-stream-v1.json", {"/settings/display/monitors/ids"}},
      {"profile-proxmox.json", {"/settings/ssh/localeEnv", "/settings/proxmox/spice/customPath"}},
      {"profile-avd.json", {}},
  };
  auto expected = [](const std::string& full, const std::vector<const char*>& dropped, const char* prefix) {
    json::Limits limits(1 << 20, 64, json::DepthRule{json::DepthRule::Scalars::kCount, json::DepthRule::Root::kLevel1});
    Result<json::Value> v = json::DecodeStrict(full, limits);
    EXPECT_TRUE(v.has_value());
    for (const char* p : dropped) {
      std::string pointer = std::string(prefix) + p;
      std::size_t slash = pointer.rfind('/');
      json::Value* parent = const_cast<json::Value*>(json::Resolve(*v, pointer.substr(0, slash)));
      EXPECT_NE(parent, nullptr) << pointer;
      if (!parent) continue;
      json::Object* o = parent->if_object();
      if (!o) continue;
      EXPECT_NE(o, nullptr) << pointer;
      std::string name = pointer.substr(slash + 1);
      std::size_t before = o->size();
      o->erase(std::remove_if(o->begin(), o->end(), [&](const json::Member& m) { return m.name == name; }),
               o->end());
      EXPECT_EQ(o->size(), before - 1) << pointer << " is not in the full document";
    }
    return json::Encode(*v, json::WriteOptions{true, true, true});
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::string full = Encode(Decode<ConnectionProfile>(Fixture(c.fixture)));
    // The safe profile: encode the full record, read the bytes as the safe one.
    SafeConnectionProfile safe = Decode<SafeConnectionProfile>(full);
    EXPECT_EQ(Encode(safe), expected(full, c.dropped, ""));
    // The sync form carries the safe profile as its document.
    std::string record = R"({"type":"profile","id":"x","revision":{"wallTime":"w","counter":1,"actorId":"a"},"deleted":false,"doc":)" +
                         full + "}";
    std::string sync = Encode(Decode<SyncRecord>(record));
    EXPECT_EQ(sync, expected(record, c.dropped, "/doc"));
  }
  // Folders: the defaults' local members go; the sync folder has no "deleted" either.
  std::string snapshot = Fixture("library-snapshot.json");
  LibrarySnapshot lib = Decode<LibrarySnapshot>(snapshot);
  std::string folder = Encode(lib.Folders[0]);
  EXPECT_EQ(Encode(Decode<SafeFolder>(folder)),
            expected(folder, {"/defaults/rdp/display/monitors/ids", "/defaults/ssh/ssh/proxyCommand"}, ""));
  // Overlays: the sync form's defaults are safe documents.
  std::string overlay = Encode(lib.ProviderFolderOverlays[0]);
  std::string overlay_record =
      R"({"type":"providerFolderOverlay","id":"o-1","revision":{"wallTime":"w","counter":1,"actorId":"a"},"deleted":false,"doc":)" +
      overlay + "}";
  EXPECT_EQ(Encode(Decode<SyncRecord>(overlay_record)),
            expected(overlay_record,
                     {"/defaults/proxmox/display/monitors/ids", "/defaults/proxmox/vnc/sshTunnel/profileId",
                      "/defaults/proxmox/ssh/proxyCommand", "/defaults/proxmox/ssh/localeEnv",
                      "/defaults/proxmox/proxmox/spice/customPath"},
                     "/doc"));
  // Brokers: the discovery cache goes, and a link endpoint's identity with it.
  std::string broker =
      R"({"id":"b","schemaVersion":1,"provider":"proxmox","name":"pve","endpoint":{"apiUrl":"https://pve:8006",)"
      R"("certPolicy":"pinFirst","pinnedCertificateFingerprint":null,"realm":"pam","target":{"kind":"ruri","deviceId":"d",)"
      R"("tag":"pve-api","identity":{"hostId":"h"}},"inventory":{"cacheTtlMin":5,"showTemplates":false,"showStopped":true,)"
      R"("groupBy":"node"}},"cache":{"cachedAt":null,"lastSyncedAt":null,"sync":{"state":"idle"},"snapshot":null},)"
      R"("updatedAt":"2026-01-01T00:00:00.000Z","credentials":{"ticketCredential":null,"tokenCredential":{"credentialId":"t"}}})";
  ProxmoxBrokerProfile full_broker = Decode<ProxmoxBrokerProfile>(broker);
  EXPECT_EQ(Encode(full_broker), broker);
  EXPECT_EQ(Encode(Decode<SafeBrokerProfile>(broker)), expected(broker, {"/cache", "/endpoint/target/identity"}, ""));
}

}  // namespace
}  // namespace kiv::clients::profile

namespace kiv::clients::profile {
namespace {

// An absent block costs a pointer, not the block: a document of many small records takes memory
// by what it says, not by what its types could hold.
TEST(ProfileHostile, AbsentBlocksCostAPointer) {
  static_assert(sizeof(Field<RdpSettings>) <= 16);
  // A block of at most json::kFieldInlineBytes stays inline; every larger one is a pointer.
  static_assert(sizeof(SettingsDoc) <= 13 * (json::kFieldInlineBytes + 8));
  static_assert(sizeof(SettingsDoc) < sizeof(RdpSettings));
  static_assert(sizeof(FolderDefaults) <= 7 * 16);
  static_assert(sizeof(SyncRecord) <= 8 * sizeof(void*));
  EXPECT_LE(sizeof(ConnectionProfile), 8 * sizeof(void*));
}

// The reading thread's own processor time, so that a loaded machine does not add to the reader's
// cost.
double SecondsToRead(const std::string& text, const char* want_error) {
  const double start = kiv::testing::ThreadSeconds();
  SyncBlobV1 blob;
  Status s = json::DecodeLenient(text, blob);
  if (want_error) {
    EXPECT_FALSE(s);
    if (!s) {
      EXPECT_TRUE(s.error().Text().find(want_error) != std::string::npos) << s.error().Text();
    }
  } else {
    EXPECT_TRUE(s) << s.error().Text();
  }
  return kiv::testing::ThreadSeconds() - start;
}

// Doubling a hostile blob (many tiny records, huge member counts, long strings, nesting up to the
// limit) at most roughly doubles what reading it costs; nesting past the limit is refused.
TEST(ProfileHostile, SyncBlobCostFollowsSize) {
  struct Shape {
    const char* what;
    std::string (*make)(std::size_t n);
    const char* error;
    std::size_t n = 20000;
  };
  const Shape shapes[] = {
      {"many folder records",
       [](std::size_t n) {
         std::string s = R"({"records":[)";
         for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"({"type":"folder","doc":{"defaults":{}}})";
         return s + "]}";
       },
       nullptr, 8000},  // eight times as many stays within a list's 65,536 elements
      {"many unknown members in one document",
       [](std::size_t n) {
         std::string s = R"({"records":[{"type":"profile","doc":{"provider":"ssh","target":{"kind":"direct"})";
         for (std::size_t i = 0; i < n; ++i) s += ",\"m" + std::to_string(i) + "\":0";
         return s + "}}]}";
       },
       nullptr},
      {"one member repeated", [](std::size_t n) {
         std::string s = R"({"records":[{"type":"tag","doc":{)";
         for (std::size_t i = 0; i < n; ++i) s += std::string(i ? "," : "") + R"("NAME":"x")";
         return s + "}}]}";
       },
       nullptr},
      {"a long string", [](std::size_t n) { return R"({"deviceId":")" + std::string(n * 40, 'x') + "\"}"; }, nullptr},
      {"deep nesting in an ignored member",
       [](std::size_t n) { return "{\"x\":" + std::string(n, '[') + std::string(n, ']') + "}"; }, "too deep"},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.what);
    const std::size_t n = shape.n;
    // The best of three readings of each size, so a moment the machine spends elsewhere is not
    // taken for the reader's own cost.
    auto best = [&](const std::string& text) {
      double t = SecondsToRead(text, shape.error);
      for (int i = 0; i < 2; ++i) t = std::min(t, SecondsToRead(text, shape.error));
      return t;
    };
    double small = best(shape.make(n));
    double large = best(shape.make(n * 8));
    EXPECT_LT(large, small * 24 + 0.05) << small << " " << large;
  }
}

}  // namespace
}  // namespace kiv::clients::profile

#include "clients/profile/roundtrip_fuzz_testing.h"

namespace kiv::clients::profile {
namespace {

// Branch members are matched without regard to case, the later winning, so a case variant of the
// discriminator would become the branch's own "provider" or "type" and the record would say
// another branch (or none) than the one it was read into: such a document is refused.
TEST(UnionDiscriminator, ACaseVariantNamingAnotherTextIsRefused) {
  std::string rdp = Fixture("profile-rdp.json");
  ASSERT_FALSE(rdp.empty());
  const std::string body = rdp.substr(0, rdp.size() - 1);
  const std::string tag =
      R"({"type":"tag","id":"t1","revision":{"wallTime":"2026-03-01T09:15:00.250Z","counter":1,)"
      R"("actorId":"a"},"deleted":false,"doc":{"name":"t1","updatedAt":"2026-03-01T09:15:00.250Z"})";
  struct Case {
    std::string in;
    bool sync;  // a sync record, else a connection profile
    bool ok;
  };
  const Case cases[] = {
      {body + R"(,"PROVIDER":"vnc"})", false, false},
      {body + R"(,"Provider":"rdp"})", false, true},
      {body + R"(,"Provider":null})", false, false},
      {R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"stream"})", false, false},
      {R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"bogus"})", false, false},
      {tag + R"(,"TYPE":"profile"})", true, false},
      {tag + R"(,"Type":"tag"})", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    ConnectionProfile p{};
    SyncRecord r{};
    Status s = c.sync ? json::DecodeLenient(c.in, r) : json::DecodeLenient(c.in, p);
    if (!c.ok) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), "invalid discriminator");
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    if (c.sync) {
      ASSERT_TRUE(r.Tag);
      EXPECT_EQ(r.Tag->Type, "tag");
      Result<std::string> out = json::EncodeCanonical(r);
      ASSERT_TRUE(out);
      SyncRecord q{};
      ASSERT_TRUE(json::DecodeLenient(*out, q));
      EXPECT_TRUE(q.Tag);
    } else {
      ASSERT_TRUE(p.RDP);
      EXPECT_EQ(p.RDP->Provider, "rdp");
      Result<std::string> out = json::EncodeCanonical(p);
      ASSERT_TRUE(out);
      ConnectionProfile q{};
      ASSERT_TRUE(json::DecodeLenient(*out, q));
      EXPECT_TRUE(q.RDP);
    }
  }
}

// The fuzz targets' round trip on inputs of this kind (the profile one was 60 bytes) used to abort.
TEST(UnionDiscriminator, FuzzRoundTripHoldsAgainstACaseVariant) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        CheckSettles<ConnectionProfile>(
            R"({"provider":"ssh","target":{"kind":"direct"},"PROVIDER":"x"})");
        CheckSettles<SyncBlobV1>(
            R"({"records":[{"type":"tag","doc":{"name":"t","updatedAt":"x"},"TYPE":"x"}]})");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kiv::clients::profile

#include <sys/resource.h>

namespace kiv::clients::profile {
namespace {

long PeakBytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss * 1024L;
}

// A folder is a whole record however short its text: a list of "{}" cost over a hundred times
// its text, and a list of elements refused at the first one cost a folder per element before
// the refusal. Lists are held to 65,536 elements and grow by what was read, so what such a
// document costs is its index and text. The smaller document runs first: the peak only grows.
TEST(LibraryHostile, ListsOfTinyFoldersCostAFewTimesTheirText) {
  auto folders = [](std::size_t n, const char* element) {
    std::string text = R"({"folders":[)";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + element;
    return text + "]}";
  };
  struct Case {
    std::string text;
    const char* err;
    long factor;  // the peak may grow by at most this many times the text
  };
  const Case cases[] = {
      {folders(1u << 16, "0"), "json: wrong type: number", 100},  // 128 KiB
      {folders(1u << 18, "{}"), "json: document too large", 32},  // 768 KiB
  };
  for (const Case& c : cases) {
    long before = PeakBytes();
    LibrarySnapshot snapshot;
    Status s = json::DecodeLenient(c.text, snapshot);
    long grown = PeakBytes() - before;
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text().rfind(c.err, 0), 0u) << s.error().Text();
    EXPECT_LE(grown, c.factor * static_cast<long>(c.text.size())) << c.text.size() << " bytes of text";
  }
  // Within the element cap, 65,536 folders of "{}" would hold over a hundred times their text:
  // the decoded-size budget refuses them.
  LibrarySnapshot snapshot;
  EXPECT_TRUE(Is(json::DecodeLenient(folders(1u << 16, "{}"), snapshot).error(), json::ErrTooLarge()));
}

// Reads `text` as a T within its own document, so that what its records hold can be read off.
template <class T>
struct Accounted {
  Status read;
  std::size_t decoded = 0;  // what the records read hold, as the reader counts it
  std::size_t budget = 0;
};
template <class T>
Accounted<T> ReadAccounted(const std::string& text, T& out) {
  Result<json::LenientDocument> doc = json::LenientDocument::Parse(text, {});
  if (!doc) return {Fail(doc.error())};
  Status s = json::ReadLenient(doc->root(), out);
  return {s, doc->decoded_bytes(), doc->max_decoded_bytes()};
}

// A profile is a whole record (over a kilobyte) however short its text: 65,536 profiles of
// {"provider":"rdp"} in 1.2 MB held about 70 times their text, within the element cap. The
// records read from a document are bounded by their size: the reader stops at the profile whose
// record would pass 16 times the text, having counted no more than that.
TEST(LibraryHostile, TinyProfilesAreBoundedByWhatTheirRecordsHold) {
  std::string text = R"({"profiles":[)";
  for (std::size_t i = 0; i < (1u << 16); ++i) text += std::string(i ? "," : "") + R"({"provider":"rdp"})";
  text += "]}";
  LibrarySnapshot snapshot;
  Accounted<LibrarySnapshot> a = ReadAccounted(text, snapshot);
  ASSERT_FALSE(a.read);
  EXPECT_TRUE(Is(a.read.error(), json::ErrTooLarge())) << a.read.error().Text();
  EXPECT_EQ(a.budget, json::kDecodedBytesPerTextByte * text.size());
  EXPECT_LE(a.decoded, a.budget);
  // The list's room and the profiles before the refusal were counted: nearly the whole budget.
  EXPECT_GT(a.decoded + sizeof(RDPConnectionProfile), a.budget);
  // A short document may fill records up to the budget's floor: 512 of them read.
  const std::string few = text.substr(0, 13 + 512 * 19 - 1) + "]}";
  LibrarySnapshot fewer;
  Accounted<LibrarySnapshot> b = ReadAccounted(few, fewer);
  ASSERT_TRUE(b.read) << b.read.error().Text();
  EXPECT_EQ(fewer.Profiles.size(), 512u);
  EXPECT_EQ(b.budget, json::kMinDecodedBytes);
  EXPECT_GE(b.decoded, 512 * (sizeof(ConnectionProfile) + sizeof(RDPConnectionProfile)));
}

// Ordinary records hold a few times their text: a library of 1,000 profiles of every provider
// reads well within the budget.
TEST(LibraryHostile, ALargeLibraryOfOrdinaryProfilesReads) {
  const char* const fixtures[] = {"profile-rdp.json", "profile-vnc.json", "profile-ssh.json", "profile-stream.json",
                                  "profile-proxmox.json", "profile-avd.json", "profile-windows365.json"};
  std::string text = R"({"profiles":[)";
  for (std::size_t i = 0; i < 1000; ++i) text += (i ? "," : "") + Fixture(fixtures[i % 7]);
  text += "]}";
  LibrarySnapshot snapshot;
  Accounted<LibrarySnapshot> a = ReadAccounted(text, snapshot);
  ASSERT_TRUE(a.read) << a.read.error().Text();
  EXPECT_EQ(snapshot.Profiles.size(), 1000u);
  EXPECT_LE(a.decoded, 4 * text.size()) << a.decoded << " of " << text.size() << " bytes of text";
}

// A map holds an entry per member however short the member's text, so a localeEnv of tiny
// members cost many times its text. Maps are held to 65,536 members like lists, refused at the
// first member too many before any is read, so what a refused one costs is its index and text.
// The refused document runs first: the peak only grows.
TEST(LibraryHostile, MapsOfTinyMembersCostAFewTimesTheirText) {
  auto env = [](std::size_t n) {
    std::string text = R"({"localeEnv":{)";
    for (std::size_t i = 0; i < n; ++i) text += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\":\"\"";
    return text + "}}";
  };
  const std::string big = env(1u << 18);  // 2.6 MB
  long before = PeakBytes();
  SshSettings refused;
  Status s = json::DecodeLenient(big, refused);
  long grown = PeakBytes() - before;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text().rfind("json: document too large at byte ", 0), 0u) << s.error().Text();
  // The index alone (an entry per value, its list doubling as it grows) comes to about 11 times
  // the text; the map's entries would double that.
  EXPECT_LE(grown, 15 * static_cast<long>(big.size())) << big.size() << " bytes of text";

  SshSettings over;
  EXPECT_TRUE(Is(json::DecodeLenient(env(65537), over).error(), json::ErrTooLarge()));
  SshSettings most;
  ASSERT_TRUE(json::DecodeLenient(env(65536), most));
  ASSERT_TRUE(most.LocaleEnv.has_value());
  EXPECT_EQ(most.LocaleEnv.value().size(), 65536u);
}

// The element cap holds one list to 65,536 elements, but a document holds many lists: the
// same tiny elements spread over the forwarding lists of a few profiles are all accepted and
// cost as many times their text as one uncapped list did (85 such profiles fit the reader's
// 16 MiB and took about 600 MB). What a document within the reader's limits costs stays a few
// times its text however its elements are spread.
TEST(LibraryHostile, TinyElementsSpreadOverManyListsCostAFewTimesTheirText) {
  std::string forwards;
  for (std::size_t i = 0; i < (1u << 16); ++i) forwards += i ? ",{}" : "{}";
  const std::string profile = R"({"provider":"ssh","settings":{"ssh":{"local":[)" + forwards + "]}}}";
  std::string text = R"({"profiles":[)";
  for (int i = 0; i < 16; ++i) text += (i ? "," : "") + profile;
  text += "]}";  // 3 MB
  long before = PeakBytes();
  LibrarySnapshot snapshot;
  Status s = json::DecodeLenient(text, snapshot);
  long grown = PeakBytes() - before;
  EXPECT_LE(grown, 32 * static_cast<long>(text.size()))
      << text.size() << " bytes of text; " << (s ? "accepted" : s.error().Text());
}

// Texts of every awkward kind are written once canonically and then stay byte for byte.
TEST(LenientWriting, AwkwardTextsSettleAfterOneWriting) {
  const std::string names[] = {
      R"("a\/b")", R"("\u0001\u001f\u007f")", R"("<>&\u2028\u2029")", "\"\xe2\x80\xa8\"",
      R"("\ud800x")", R"("\udc00\ud800")", R"("\ud83d\ude00")", "\"\xff\xfe\"", "\"\xed\xa0\x80\"",
      R"("\"\\\b\f\n\r\t")", "\"\xc0\xaf\"", R"("\u0000")",
  };
  for (const std::string& n : names) {
    std::string in = R"({"name":)" + n + R"(,"updatedAt":"2026-03-01T09:15:00.250Z"})";
    Tag t;
    Status s = json::DecodeLenient(in, t);
    ASSERT_TRUE(s) << n << ": " << s.error().Text();
    std::string once = Encode(t);
    Tag u;
    ASSERT_TRUE(json::DecodeLenient(once, u)) << once;
    EXPECT_EQ(u, t) << n;
    EXPECT_EQ(Encode(u), once) << n;
    EXPECT_EQ(once.find_first_of("<>&"), std::string::npos) << once;
    EXPECT_EQ(once.find("\xe2\x80\xa8"), std::string::npos) << once;
  }
}

}  // namespace
}  // namespace kiv::clients::profile
