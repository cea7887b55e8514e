#include "clients/desktop/profile_summaries.h"

#include <string>

#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "clients/credentials/records.h"
#include "clients/library/library.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

profile::ConnectionProfile Parse(const std::string& text) {
  profile::ConnectionProfile out;
  Status read = json::DecodeLenient(text, out);
  EXPECT_TRUE(read) << (read ? "" : read.error().Text());
  return out;
}

std::string Tail(const std::string& credential) {
  return R"("session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
    "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
         (credential.empty() ? std::string() : R"(,"credential":{"credentialId":")" + credential + R"("})") + "}";
}

profile::ConnectionProfile VNC(const std::string& target, const std::string& settings,
                               const std::string& credential = "cred-vnc", const std::string& name = "V") {
  return Parse(R"({"id":"p-vnc","schemaVersion":1,"provider":"vnc","name":")" + name + R"(","tags":[],"target":)" +
               target + R"(,"promptPolicy":"ifMissing","settings":)" + settings + "," + Tail(credential));
}
profile::ConnectionProfile RDP(const std::string& target, const std::string& credential, const std::string& name) {
  return Parse(R"({"id":"p-rdp","schemaVersion":1,"provider":"rdp","name":")" + name + R"(","tags":[],"target":)" +
               target + R"(,"promptPolicy":"ifMissing","settings":{"rdp":{}},)" + Tail(credential));
}

constexpr const char* kDirectVNC = R"({"kind":"direct","host":"vnc.example.org","port":5901})";

CredentialsByID Credentials() {
  CredentialsByID out;
  profile::CredentialMetadata vnc;
  vnc.ID = "cred-vnc";
  vnc.Kind = std::string(credentials::kKindPassword);
  out[vnc.ID] = vnc;
  profile::CredentialMetadata rdp = vnc;
  rdp.ID = "cred-rdp";
  rdp.Username = json::Field<std::string>("alice");
  out[rdp.ID] = rdp;
  return out;
}

const Time kNow = Time{} + std::chrono::hours(24 * 365 * 56);

TEST(ProfileSummaries, RDPSummariesAreUnavailableWithTheirCodeAndLinkShape) {
  struct Row {
    const char* name;
    profile::ConnectionProfile p;
    std::string host, transport, code, username;
    std::int64_t port;
  };
  const Row rows[] = {
      {"link target without a name", RDP(R"({"kind":"ruri","deviceId":"dev-2","tag":"rdp","lanFirst":false})",
                                         "cred-rdp", ""),
       "Windows RDP through KIV Ruri", "ruri", "RDP_CONFIGURATION_UNAVAILABLE", "alice", 3389},
      {"direct with a usable credential", RDP(R"({"kind":"direct","host":"10.0.0.5","port":3390})", "cred-rdp", "R"),
       "10.0.0.5", "", "RDP_CONFIGURATION_UNAVAILABLE", "alice", 3390},
      {"without a credential", RDP(R"({"kind":"direct","host":"","port":3389})", "", "R"), "invalid target", "",
       "CREDENTIAL_UNAVAILABLE", "", 3389},
      {"a VNC credential has no user name", RDP(R"({"kind":"direct","host":"10.0.0.5","port":3389})", "cred-vnc", "R"),
       "10.0.0.5", "", "CREDENTIAL_UNAVAILABLE", "", 3389},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.p.RDP);
    // The availability flag of RDP is never set in this system.
    v2::DesktopRdpProfileSummary s = projectRDPProfile(row.p, Credentials(), false, kNow);
    EXPECT_EQ(s.Provider, "rdp");
    EXPECT_FALSE(s.Available);
    EXPECT_EQ(s.UnavailableCode, row.code);
    EXPECT_EQ(s.Host, row.host);
    EXPECT_EQ(s.Port, row.port);
    EXPECT_EQ(s.Transport, row.transport);
    EXPECT_EQ(s.Username, row.username);
  }
}

TEST(ProfileSummaries, VNCSummaryTakesResolvedSettingsAndStoredOnesOnlyWhenResolutionFails) {
  struct Row {
    const char* name;
    profile::ConnectionProfile p;
    bool available;
    bool want_available;
    std::string code, clipboard;
    bool view_only, shared;
  };
  const auto draft = [](bool shared, bool view_only, const char* clipboard, const char* credential = "cred-vnc") {
    return library::NewVNCProfile(
        "p-vnc", library::VNCProfileDraft{"V", "vnc.example.org", 5901, credential, shared, view_only, clipboard},
        "2026-03-02T10:00:00.000Z");
  };
  profile::ConnectionProfile unsupported = draft(false, true, "disabled");
  unsupported.VNC->Settings.VNC.mutable_value()->Encryption = json::Field<std::string>("none");
  profile::ConnectionProfile stored_direction = draft(true, false, "disabled");
  stored_direction.VNC->Settings.Clipboard.mutable_value()->Direction = json::Field<std::string>("toLocal");
  const Row rows[] = {
      {"view-only, resolved", draft(false, true, "disabled"), true, true, "", "disabled", true, false},
      {"unsupported setting keeps the stored values", unsupported, true, false, "VNC_CONFIGURATION_UNAVAILABLE",
       "disabled", true, false},
      // The resolver refuses a direction beside a disabled clipboard; the stored block shows "disabled".
      {"clipboard direction with the clipboard off", stored_direction, true, false, "VNC_CONFIGURATION_UNAVAILABLE",
       "disabled", false, true},
      {"clipboard to the local side", draft(true, false, "toLocal"), true, true, "", "toLocal", false, true},
      {"VNC not available", draft(true, false, "disabled"), false, false, "VNC_CONFIGURATION_UNAVAILABLE", "disabled",
       false, true},
      {"RDP credential", draft(true, false, "disabled", "cred-rdp"), true, false, "CREDENTIAL_UNAVAILABLE", "disabled",
       false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(row.p.VNC);
    v2::DesktopVncProfileSummary s = projectVNCProfile(row.p, Credentials(), row.available, kNow);
    EXPECT_EQ(s.Available, row.want_available);
    EXPECT_EQ(s.UnavailableCode, row.code);
    EXPECT_EQ(s.Clipboard, row.clipboard);
    EXPECT_EQ(s.ViewOnly, row.view_only);
    EXPECT_EQ(s.Shared, row.shared);
    EXPECT_EQ(s.Encryption, "require");
    EXPECT_EQ(s.Authentication, "vncAuth");
    EXPECT_EQ(s.CertificateVerification, "system");
    EXPECT_EQ(s.Host, "vnc.example.org");
    EXPECT_EQ(s.Port, 5901);
  }
  v2::DesktopVncProfileSummary link =
      projectVNCProfile(VNC(R"({"kind":"ruri","deviceId":"dev-1","tag":"vnc"})", R"({"vnc":{"encryption":"require","authMethods":"vncauth"}})", "cred-vnc", ""),
                        Credentials(), true, kNow);
  EXPECT_EQ(link.Host, "VNC");
  EXPECT_EQ(link.Port, 5900);
  EXPECT_EQ(link.Transport, "ruri");
}

TEST(ProfileSummaries, StreamCodes) {
  profile::ConnectionProfile p = Parse(
      R"({"id":"p-st","schemaVersion":2,"provider":"stream","name":"ST","tags":[],
      "target":{"kind":"ruri","deviceId":"dev-3","tag":"stream"},"promptPolicy":"ifMissing",
      "settings":{},"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
      "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential_source":"kiv-link-ephemeral-v1"})");
  ASSERT_TRUE(p.Stream);
  EXPECT_EQ(streamProfileUnavailableCode(p, true, false), "");
  EXPECT_EQ(streamProfileUnavailableCode(p, false, false), "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE");
  EXPECT_EQ(streamProfileUnavailableCode(p, true, true), "STREAM_CREDENTIAL_UNSUPPORTED");
  v2::DesktopStreamProfileSummary s = projectStreamProfile(p, false, false);
  EXPECT_EQ(s.ID, "p-st");
  EXPECT_EQ(s.Name, "ST");
  EXPECT_EQ(s.HostName, "ST");
  EXPECT_EQ(s.Provider, "stream");
  EXPECT_EQ(s.Transport, "ruri");
  EXPECT_EQ(s.CredentialSource, "kiv-link-ephemeral-v1");
  EXPECT_FALSE(s.Available);
  EXPECT_EQ(s.UnavailableCode, "STREAM_CREDENTIAL_CUSTODY_NATIVE_UNAVAILABLE");
}

TEST(ProfileSummaries, PairingBadges) {
  profile::LibrarySnapshot library;
  for (const char* device : {"dev-a", "dev-b", "dev-c", "dev-d"}) {
    library.Profiles.push_back(
        VNC(std::string(R"({"kind":"ruri","deviceId":")") + device + R"(","tag":"vnc"})", R"({"vnc":{"encryption":"require","authMethods":"vncauth"}})"));
    // Each profile its own id.
    library.Profiles.back().VNC->ID = std::string("p-") + device;
  }
  library.Profiles.push_back(VNC(kDirectVNC, R"({"vnc":{"encryption":"require","authMethods":"vncauth"}})"));
  const std::string host_a(32, 'a'), host_b = std::string(24, 'b') + "12345678";
  std::map<std::string, PairingDisplayMetadata> by_device = {
      {"dev-a", {"user-1", host_a, "  Office PC ", 1709622489, 3}},
      {"dev-b", {"user-1", host_b, "office pc", 1709622490, 5}},
      {"dev-c", {"user-1", std::string(31, 'c'), "Other", 1709622489, 1}},
      {"dev-d", {"user-2", std::string(32, 'd'), "Office PC", 1709622489, 9}},
  };
  std::map<std::string, v2::DesktopRuriPairing> badges = projectRuriPairingPins("user-1", by_device, library);
  ASSERT_EQ(badges.size(), 2u) << "a 31-character host id and another principal give no badge";
  ASSERT_TRUE(badges.count("p-dev-a"));
  ASSERT_TRUE(badges.count("p-dev-b"));
  EXPECT_TRUE(badges["p-dev-a"].Older);
  EXPECT_FALSE(badges["p-dev-b"].Older);
  EXPECT_EQ(badges["p-dev-a"].PairedAt, "2024-03-05T07:08:09Z");
  EXPECT_EQ(badges["p-dev-b"].HostSuffix, "12345678");
}

}  // namespace
}  // namespace kiv::clients::desktop
