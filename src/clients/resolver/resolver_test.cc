#include "clients/resolver/resolver.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"
#include "base/json/lenient.h"
#include "base/json/value.h"

namespace kiv::clients::resolver {
namespace {

using profile::ConnectionProfile;

const std::map<std::string, std::string> kBases = {
    {"ssh",
     R"({"id":"p-ssh","schemaVersion":1,"provider":"ssh","name":"S","folderId":null,"tags":[],
         "target":{"kind":"direct","host":"127.0.0.1","port":2222},"promptPolicy":"ifMissing","templateId":null,
         "settings":{"ssh":{"agent":{"use":false},"sftp":{"enabled":false}}},
         "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-ssh"}})"},
    {"vnc",
     R"({"id":"p-vnc","schemaVersion":1,"provider":"vnc","name":"V","tags":[],
         "target":{"kind":"direct","host":"vnc.example.org","port":5901},"promptPolicy":"ifMissing",
         "settings":{"vnc":{"encryption":"require","authMethods":"vncauth","preferredEncodings":["zrle","copyrect","raw"],
                            "shared":false,"viewOnly":true},
                     "clipboard":{"enabled":false,"files":false}},
         "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-vnc"}})"},
    {"vnc-link",
     R"({"id":"p-vl","schemaVersion":1,"provider":"vnc","name":"VL","tags":[],
         "target":{"kind":"ruri","deviceId":"dev-1","tag":"vnc"},"promptPolicy":"ifMissing",
         "settings":{"vnc":{}},
         "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-vl"}})"},
    {"rdp",
     R"({"id":"p-rdp","schemaVersion":1,"provider":"rdp","name":"R","tags":[],
         "target":{"kind":"direct","host":"10.0.0.5","port":3389},"promptPolicy":"ifMissing",
         "settings":{},"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-rdp"}})"},
    {"rdp-link",
     R"({"id":"p-rl","schemaVersion":1,"provider":"rdp","name":"RL","tags":[],
         "target":{"kind":"ruri","deviceId":"dev-2","tag":"rdp","lanFirst":false},"promptPolicy":"ifMissing",
         "settings":{"rdp":{}},"session":{"reconnect":"off","onClose":"keep"},
         "automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-rl"}})"},
    {"stream",
     R"({"id":"p-st","schemaVersion":2,"provider":"stream","name":"ST","tags":[],
         "target":{"kind":"ruri","deviceId":"dev-3","tag":"stream"},"promptPolicy":"ifMissing",
         "settings":{},"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
         "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential_source":"kiv-link-ephemeral-v1"})"},
};

// A merge patch: objects merge member by member, the text "<absent>" removes a member, anything
// else replaces.
void Merge(json::Value& into, const json::Value& patch) {
  if (!patch.is_object() || !into.is_object()) {
    into = patch;
    return;
  }
  for (const json::Member& m : *patch.if_object()) {
    json::Object& members = *into.if_object();
    auto it = std::find_if(members.begin(), members.end(), [&](const json::Member& x) { return x.name == m.name; });
    if (m.value.is_string() && *m.value.if_string() == "<absent>") {
      if (it != members.end()) members.erase(it);
    } else if (it != members.end()) {
      Merge(it->value, m.value);
    } else {
      members.push_back(m);
    }
  }
}

const json::Limits kLimits(1 << 20, 64, {json::DepthRule::Scalars::kDoNotCount, json::DepthRule::Root::kLevel1});

ConnectionProfile Make(const std::string& base, const std::string& patch) {
  Result<json::Value> doc = json::DecodeStrict(kBases.at(base), kLimits);
  EXPECT_TRUE(doc) << base;
  if (!patch.empty()) {
    Result<json::Value> p = json::DecodeStrict(patch, kLimits);
    EXPECT_TRUE(p) << patch;
    if (p) Merge(*doc, *p);
  }
  ConnectionProfile out;
  Status read = json::DecodeLenient(json::Encode(*doc, {}), out);
  EXPECT_TRUE(read) << base << " " << patch << ": " << (read ? "" : read.error().Text());
  return out;
}

template <class T>
std::string Outcome(const Result<T>& r) {
  return r ? "ok" : r.error().Text();
}

constexpr const char* kOK = "ok";
constexpr const char* kTU = "TARGET_UNAVAILABLE";
constexpr const char* kISSH = "INVALID_SSH_PROFILE";
constexpr const char* kUSSH = "UNSUPPORTED_SSH_SETTING";
constexpr const char* kIVNC = "INVALID_VNC_PROFILE";
constexpr const char* kUVNC = "UNSUPPORTED_VNC_SETTING";
constexpr const char* kSTR = "STREAM_CONFIGURATION_UNAVAILABLE";
constexpr const char* kRDPC = "RDP_CONFIGURATION_UNAVAILABLE: UNSUPPORTED_SSH_SETTING";
constexpr const char* kIRDP = "INVALID_RDP_PROFILE: INVALID_SSH_PROFILE";

struct Row {
  std::string base;
  std::string patch;  // merged into the base's JSON
  // Outcomes of Resolve, ResolveVNC, ResolveDirectRDP, ResolveRDPOverRuri, ResolveStreamOverRuri.
  std::vector<std::string> expected;
  std::function<void(ConnectionProfile&)> edit = nullptr;  // applied after the patch
};

TEST(ResolverTest, ProfileMutationsGiveOneOutcomePerOperation) {
  const std::vector<std::string> ssh = {kOK, kTU, kTU, kRDPC, kSTR};
  const std::vector<std::string> vnc = {kTU, kOK, kTU, kRDPC, kSTR};
  const std::vector<std::string> rdp = {kTU, kTU, kOK, kRDPC, kSTR};
  const std::vector<std::string> rdp_link = {kTU, kTU, kIRDP, kOK, kSTR};
  const std::vector<std::string> stream = {kTU, kTU, kTU, kRDPC, kOK};
  auto with = [](std::vector<std::string> v, std::size_t i, std::string s) {
    v[i] = std::move(s);
    return v;
  };
  const std::vector<Row> rows = {
      // SSH.
      {"ssh", "", ssh},
      {"ssh", R"({"deleted":null})", ssh},
      {"ssh", R"({"deleted":true})", with(ssh, 0, kISSH)},
      {"ssh", R"({"deleted":false})", ssh},
      {"ssh", R"({"folderId":"f-1"})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"templateId":"t-1"})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"securityPolicy":{}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"securityPolicy":null})", ssh},
      {"ssh", R"({"automotive":{"exposed":true}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"automotive":{"allowedActions":["open"]}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"promptPolicy":"always"})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":"<absent>"}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"agent":"<absent>"}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"agent":{"use":"<absent>"}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"agent":{"use":true}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"agent":{"forward":true}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"sftp":"<absent>"}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"sftp":{"startDir":"/srv"}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"never"}}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"settings":{"ssh":{"knownHostsScope":"system"}}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"settings":{"ssh":{"hostKeyPolicy":null,"knownHostsScope":null}}})", ssh},
      {"ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"strict","knownHostsScope":"openssh"}}})", ssh},
      {"ssh", R"({"settings":{"ssh":{"keepalive":{"intervalS":30}}}})", ssh},
      {"ssh", R"({"settings":{"ssh":{"keepalive":{"intervalS":31}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"cols":80}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"cols":"auto","scrollback":10000,"authOrder":["publickey","keyboard-interactive","password"]}}})", ssh},
      {"ssh", R"({"settings":{"ssh":{"authOrder":["password"]}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"font":{"family":"Mono"}}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"theme":"dark"}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"ssh":{"jumpHosts":["p-other"]}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"settings":{"clipboard":{}}})", ssh},
      {"ssh", R"({"settings":{"voice":null}})", ssh},
      {"ssh", R"({"settings":{"clipboard":{"enabled":true}}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"session":{"reconnectAttempts":5,"openIn":"tab","keepAwake":false}})", ssh},
      {"ssh", R"({"session":{"reconnectAttempts":4}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"session":{"reconnect":"auto"}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"session":{"onClose":"ask"}})", with(ssh, 0, kUSSH)},
      {"ssh", R"({"target":{"host":"bad host"}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"target":{"host":"::1"}})", ssh},
      {"ssh", R"({"target":{"host":"[::1]"}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"target":{"port":0}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"target":{"port":65536}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"credential":null})", with(ssh, 0, kISSH)},
      {"ssh", R"({"credential":"<absent>"})", with(ssh, 0, kISSH)},
      {"ssh", R"({"credential":{"credentialId":""}})", with(ssh, 0, kISSH)},
      {"ssh", R"({"target":{"kind":"ruri","deviceId":"d","tag":"ssh","host":"<absent>","port":"<absent>"}})", with(ssh, 0, kTU)},
      {"ssh", "", with(ssh, 0, kOK), [](ConnectionProfile& p) { p.SSH->Target.Direct->KindValue = "other"; }},
      // VNC, direct target.
      {"vnc", "", vnc},
      {"vnc", R"({"deleted":null})", with(vnc, 1, kIVNC)},
      {"vnc", R"({"deleted":true})", with(vnc, 1, kIVNC)},
      {"vnc", R"({"folderId":"f-1"})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"automotive":{"exposed":true}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"vnc":{"colorDepth":"24"}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"vnc":{"preferredEncodings":["raw"]}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"vnc":{"shared":"<absent>"}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"vnc":{}}})", vnc},  // a merge of nothing
      {"vnc", R"({"settings":{"vnc":"<absent>"}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"clipboard":{"enabled":true,"direction":"toLocal"}}})", vnc},
      {"vnc", R"({"settings":{"clipboard":{"enabled":true,"direction":"sideways"}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"clipboard":{"enabled":true,"direction":"toLocal","files":"<absent>"}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"clipboard":{"files":true}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"clipboard":"<absent>"}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"settings":{"display":{}}})", vnc},
      {"vnc", R"({"settings":{"display":{"mode":"fit-window"}}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"session":{"reconnectAttempts":5}})", with(vnc, 1, kUVNC)},
      {"vnc", R"({"target":{"port":70000}})", with(vnc, 1, kIVNC)},
      {"vnc", R"({"target":{"host":"a@b"}})", with(vnc, 1, kIVNC)},
      {"vnc", R"({"credential":null})", with(vnc, 1, kIVNC)},
      {"vnc", "", with(vnc, 1, kTU),
       [](ConnectionProfile& p) { p.VNC->Target.Ruri.emplace(profile::RuriTarget{"ruri", "d", "vnc", {}, {}}); }},
      {"vnc", "", with(with(vnc, 1, kTU), 0, kTU),
       [](ConnectionProfile& p) { p.SSH.emplace(profile::SSHConnectionProfile{}); }},
      // VNC over the link.
      {"vnc-link", "", vnc},
      {"vnc-link", R"({"deleted":null})", with(vnc, 1, kIVNC)},
      {"vnc-link", R"({"schemaVersion":2})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"target":{"lanFirst":true}})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"target":{"lanFirst":false}})", vnc},
      {"vnc-link", R"({"target":{"identity":{"principal":"u"}}})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"target":{"tag":"rdp"}})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"target":{"deviceId":""}})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"settings":{"clipboard":{}}})", with(vnc, 1, kUVNC)},
      {"vnc-link", R"({"settings":{"vnc":{"shared":true}}})", with(vnc, 1, kUVNC)},
      // RDP, direct target.
      {"rdp", "", rdp},
      {"rdp", R"({"deleted":null})", rdp},
      {"rdp", R"({"deleted":true})", with(rdp, 2, kIRDP)},
      {"rdp", R"({"settings":{"rdp":{}}})", with(rdp, 2, kRDPC)},
      {"rdp", R"({"settings":{"voice":null}})", with(rdp, 2, kRDPC)},
      {"rdp", R"({"session":{"openIn":"tab"}})", with(rdp, 2, kRDPC)},
      {"rdp", R"({"templateId":"t"})", with(rdp, 2, kRDPC)},
      {"rdp", R"({"credential":null})", with(rdp, 2, kIRDP)},
      {"rdp", R"({"target":{"host":"h#1"}})", with(rdp, 2, kIRDP)},
      // RDP over the link.
      {"rdp-link", "", rdp_link},
      {"rdp-link", R"({"settings":{"rdp":"<absent>"}})", rdp_link},
      {"rdp-link", R"({"settings":{"kiv":{}}})", rdp_link},
      {"rdp-link", R"({"settings":{"rdp":null}})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"settings":{"rdp":{"console":true}}})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"settings":{"display":{}}})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"deleted":null})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"deleted":false})", rdp_link},
      {"rdp-link", R"({"schemaVersion":2})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"credential":"<absent>"})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"session":{"keepAwake":false}})", with(rdp_link, 3, kRDPC)},
      {"rdp-link", R"({"target":{"tag":"vnc"}})", with(rdp_link, 3, kRDPC)},
      // Stream over the link.
      {"stream", "", stream},
      {"stream", R"({"repair_required":true})", with(stream, 4, kSTR)},
      {"stream", R"({"schemaVersion":1})", with(stream, 4, kSTR)},
      {"stream", R"({"credential_source":"stored"})", with(stream, 4, kSTR)},
      {"stream", R"({"settings":{"kiv":{}}})", with(stream, 4, kSTR)},
      {"stream", R"({"deleted":null})", with(stream, 4, kSTR)},
      {"stream", R"({"session":{"keepAwake":false}})", with(stream, 4, kSTR)},
      {"stream", R"({"automotive":{"exposed":true}})", with(stream, 4, kSTR)},
      {"stream", R"({"target":{"lanFirst":null}})", with(stream, 4, kSTR)},
  };
  for (const Row& row : rows) {
    ConnectionProfile p = Make(row.base, row.patch);
    if (row.edit) row.edit(p);
    const std::vector<std::string> got = {Outcome(Resolve(p)), Outcome(ResolveVNC(p)), Outcome(ResolveDirectRDP(p)),
                                          Outcome(ResolveRDPOverRuri(p)), Outcome(ResolveStreamOverRuri(p))};
    EXPECT_EQ(got, row.expected) << row.base << " " << row.patch;
  }
}

TEST(ResolverTest, RdpErrorsMatchTheSshErrorsTheyWrap) {
  EXPECT_TRUE(Is(ErrRDPConfigurationUnavailable(), ErrUnsupportedSSHSetting()));
  EXPECT_TRUE(Is(ErrInvalidRDPProfile(), ErrInvalidSSHProfile()));
  EXPECT_FALSE(Is(ErrUnsupportedSSHSetting(), ErrRDPConfigurationUnavailable()));
  Result<DirectRDP> r = ResolveDirectRDP(Make("rdp", R"({"deleted":true})"));
  EXPECT_TRUE(Is(r.error(), ErrInvalidRDPProfile()));
  EXPECT_TRUE(Is(r.error(), ErrInvalidSSHProfile()));
}

TEST(ResolverTest, ResultsCarryTheProfileParameters) {
  Result<SSH> ssh = Resolve(Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":null}}})"));
  ASSERT_TRUE(ssh);
  EXPECT_EQ(*ssh, (SSH{"p-ssh", "127.0.0.1", 2222, "cred-ssh", "prompt", "app", "xterm-256color"}));
  ssh = Resolve(Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"acceptNew","knownHostsScope":"openssh"}}})"));
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->HostKeyPolicy, "acceptNew");
  EXPECT_EQ(ssh->KnownHostsScope, "openssh");

  Result<VNC> link = ResolveVNC(Make("vnc-link", ""));
  ASSERT_TRUE(link);
  EXPECT_EQ(*link, (VNC{"dev-1", "p-vl", "", 0, "cred-vl", true, false, "disabled"}));
  Result<VNC> direct = ResolveVNC(Make("vnc", R"({"settings":{"clipboard":{"enabled":true,"direction":"toLocal"}}})"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, (VNC{"", "p-vnc", "vnc.example.org", 5901, "cred-vnc", false, true, "toLocal"}));

  Result<DirectRDP> rdp = ResolveDirectRDP(Make("rdp", ""));
  ASSERT_TRUE(rdp);
  EXPECT_EQ(*rdp, (DirectRDP{"10.0.0.5", 3389, "cred-rdp"}));
  Result<RuriRDP> over = ResolveRDPOverRuri(Make("rdp-link", ""));
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, (RuriRDP{"dev-2", "cred-rl"}));
  Result<std::string> stream = ResolveStreamOverRuri(Make("stream", ""));
  ASSERT_TRUE(stream);
  EXPECT_EQ(*stream, "dev-3");
}

// One SSHResolver over a run of profiles answers what Resolve answers for each: the kept verdict
// on the settings and session blocks is taken only for equal blocks, and never for the checks
// that come before them or for the parameters of the profile itself.
TEST(ResolverTest, SSHResolverAnswersWhatResolveAnswersOverARun) {
  const std::vector<ConnectionProfile> run = {
      Make("ssh", ""),
      Make("ssh", R"({"id":"p-2","target":{"host":"10.1.1.1","port":22}})"),  // same blocks, new parameters
      Make("ssh", R"({"session":{"reconnect":"always"}})"),                    // same settings, refused session
      Make("ssh", R"({"session":{"keepAwake":true}})"),                        // refused again, other session
      Make("ssh", ""),                                                         // back to the accepted blocks
      Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"strict"}}})"),       // same session, other policy
      Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"strict"}},"id":"p-3"})"),
      Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"sometimes"}}})"),    // invalid policy
      Make("ssh", R"({"settings":{"ssh":{"hostKeyPolicy":"sometimes"}},"folderId":"f-1"})"),  // envelope first
      Make("ssh", R"({"settings":{"ssh":{"agent":{"use":true}}}})"),
      Make("ssh", R"({"settings":{"ssh":{"agent":{"use":true}}},"id":""})"),  // head check first
      Make("ssh", R"({"settings":{"ssh":{"agent":{"use":true}}}})"),
      Make("ssh", R"({"settings":{"vnc":{"shared":true}}})"),
      Make("ssh", R"({"settings":{"vnc":{}}})"),
      Make("ssh", R"({"session":{"reconnectAttempts":5}})"),
      Make("ssh", R"({"session":{"reconnectAttempts":6}})"),
      Make("vnc", ""),
      Make("ssh", ""),
  };
  auto describe = [](const Result<SSH>& r) {
    if (!r) return r.error().Text();
    return r->ProfileID + " " + r->Host + ":" + std::to_string(r->Port) + " " + r->CredentialID + " " +
           r->HostKeyPolicy + " " + r->KnownHostsScope + " " + r->Term;
  };
  std::vector<std::string> each, forward, backward;
  for (const ConnectionProfile& p : run) each.push_back(describe(Resolve(p)));
  SSHResolver one;
  for (const ConnectionProfile& p : run) forward.push_back(describe(one.Resolve(p)));
  SSHResolver other;
  for (auto p = run.rbegin(); p != run.rend(); ++p) backward.insert(backward.begin(), describe(other.Resolve(*p)));
  std::vector<std::string> checked;
  SSHResolver third;
  for (std::size_t i = 0; i < run.size(); ++i) {
    Status c = third.Check(run[i]);
    checked.push_back(c ? std::string("ok") : c.error().Text());
    // Check and Resolve share the kept verdict: each answers what the other would.
    const std::string resolved = describe(third.Resolve(run[i]));
    EXPECT_EQ(resolved, each[i]) << i;
    const Result<SSH> plain = Resolve(run[i]);
    EXPECT_EQ(checked[i], plain ? "ok" : plain.error().Text()) << i;
  }
  EXPECT_EQ(forward, each);
  EXPECT_EQ(backward, each);
  // The run holds each outcome the memo could confuse.
  EXPECT_EQ(each[0], "p-ssh 127.0.0.1:2222 cred-ssh prompt app xterm-256color");
  EXPECT_EQ(each[1], "p-2 10.1.1.1:22 cred-ssh prompt app xterm-256color");
  EXPECT_EQ(each[2], kUSSH);
  EXPECT_EQ(each[5], "p-ssh 127.0.0.1:2222 cred-ssh strict app xterm-256color");
  EXPECT_EQ(each[7], kISSH);
  EXPECT_EQ(each[8], kUSSH);
  EXPECT_EQ(each[10], kISSH);
  EXPECT_EQ(each[13], each[0]);
  EXPECT_EQ(each[14], each[0]);
  EXPECT_EQ(each[15], kUSSH);
  EXPECT_EQ(each[16], kTU);
}

TEST(ResolverTest, ValidHost) {
  struct Case {
    std::string host;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"example.org", true},
      {"h", true},
      {std::string(253, 'a'), true},
      {std::string(254, 'a'), false},
      {"", false},
      {"2001:db8::1", true},
      {"::1", true},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"1.2.3.4:22", false},
      {"user@host", false},
      {"a b", false},
      {"a\u00a0b", false},
      {"a\u3000b", false},
      {"a\tb", false},
      {"a\x7f" "b", false},
      {"a\u0085b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a?b", false},
      {"a#b", false},
      {"a%b", false},
      {"b\xff", false},
      {"b\xc3\xa9.example", true},
      {"a!b~c", true},
      {"a\x1f" "b", false},
      {"a\u0080b", false},
      {"a\u009fb", false},
      {"a\u00a1b", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidHost(c.host), c.valid) << c.host;
}

}  // namespace
}  // namespace kiv::clients::resolver
