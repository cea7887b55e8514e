#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "base/timefmt/timefmt.h"
#include "clients/library/library.h"
#include "clients/library/library_testing.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::library {
namespace {

using testing::Credential;
using testing::SSHProfileJSON;

std::string Written(const profile::ConnectionProfile& p) {
  Result<std::string> text = json::EncodeCanonical(p);
  return text ? *text : "<unwritable>";
}

class SaveTest : public testing::LegacyVaultTest {
 protected:
  void SetUp() override {
    LegacyVaultTest::SetUp();
    if (HasFatalFailure()) return;
    credentials::Record key = Credential("key-1", "ssh-key");
    key.Metadata.Username = json::Field<std::string>("deploy");
    ASSERT_TRUE(PutCredential(key));
    credentials::Record rdp = Credential("rdp-1", "password");
    rdp.Metadata.Username = json::Field<std::string>("alice");
    ASSERT_TRUE(PutCredential(rdp));
    ASSERT_TRUE(PutCredential(Credential("vnc-1", "password")));
    generation_ = Raw("credential-generation").value_or("");
  }
  SSHProfileDraft SSHDraft() { return {"Bastion", "10.0.0.7", 2222, "key-1", "acceptNew", "openssh"}; }
  VNCProfileDraft VNCDraft() { return {"Lab", "10.0.0.8", 5901, "vnc-1", true, false, "disabled"}; }

  FakeClock clock_{*timefmt::Parse("2026-05-06T07:08:09.123Z")};
  std::string generation_;
};

TEST_F(SaveTest, CreatesAnSSHProfileOfTheFixedShape) {
  VaultEditor editor(store_.get());
  SaveResult r = SaveSSHWith(&editor, "", 0, SSHDraft(), clock_);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  ASSERT_TRUE(r.profile.SSH);
  const std::string id = r.profile.SSH->ID;
  EXPECT_EQ(id.size(), 26u);
  EXPECT_EQ(r.revision, 1u);
  EXPECT_EQ(Written(r.profile),
            "{\"id\":\"" + id +
                "\",\"schemaVersion\":1,\"provider\":\"ssh\",\"name\":\"Bastion\",\"folderId\":null,\"tags\":[],"
                "\"favorite\":false,\"target\":{\"kind\":\"direct\",\"host\":\"10.0.0.7\",\"port\":2222},"
                "\"promptPolicy\":\"ifMissing\",\"templateId\":null,\"settings\":{\"ssh\":{\"hostKeyPolicy\":\"acceptNew\","
                "\"knownHostsScope\":\"openssh\",\"keepalive\":{\"intervalS\":30,\"maxMissed\":3},"
                "\"agent\":{\"use\":false,\"forward\":false},\"sftp\":{\"enabled\":false,\"startDir\":\"\"}}},"
                "\"session\":{\"reconnect\":\"off\",\"onClose\":\"keep\"},\"automotive\":{\"exposed\":false,"
                "\"allowedActions\":[]},\"connectCount\":0,\"updatedAt\":\"2026-05-06T07:08:09.123Z\","
                "\"credential\":{\"credentialId\":\"key-1\"}}");
  VersionedLibrary stored = Load();
  EXPECT_EQ(stored.Revision, 1u);
  ASSERT_EQ(stored.Library.Profiles.size(), 1u);
  EXPECT_EQ(stored.Library.Profiles[0], r.profile);
  EXPECT_EQ(Raw("credential-generation"), generation_) << "a save never writes a credential";
  Result<resolver::SSH> resolved = resolver::Resolve(r.profile);
  ASSERT_TRUE(resolved) << resolved.error().Text();
}

TEST_F(SaveTest, CredentialFitnessPerProvider) {
  credentials::Record domain = Credential("dom", "password");
  domain.Metadata.Username = json::Field<std::string>("alice");
  domain.Metadata.Domain = json::Field<std::string>("CORP");
  ASSERT_TRUE(PutCredential(domain));
  credentials::Record null_domain = Credential("nulldom", "password");
  null_domain.Metadata.Username = json::Field<std::string>("alice");
  null_domain.Metadata.Domain = json::Field<std::string>::Null();
  ASSERT_TRUE(PutCredential(null_domain));
  credentials::Record null_user = Credential("nulluser", "password");
  null_user.Metadata.Username = json::Field<std::string>::Null();
  ASSERT_TRUE(PutCredential(null_user));
  credentials::Record expired = Credential("old", "password");
  expired.Metadata.ExpiresAt = json::Field<std::string>("2026-05-06T07:08:09.123Z");
  ASSERT_TRUE(PutCredential(expired));

  struct Case {
    std::string name;
    std::function<SaveResult()> save;
    const Error* want;  // null: saved
  };
  VaultEditor editor(store_.get());
  std::uint64_t revision = 0;
  auto ssh = [&](std::string credential) {
    SSHProfileDraft d = SSHDraft();
    d.CredentialID = std::move(credential);
    return SaveSSHWith(&editor, "", revision, d, clock_);
  };
  auto vnc = [&](std::string credential) {
    VNCProfileDraft d = VNCDraft();
    d.CredentialID = std::move(credential);
    return SaveVNCWith(&editor, "", revision, d, clock_);
  };
  auto rdp = [&](std::string credential) {
    return SaveRDPWith(&editor, "", revision, RDPProfileDraft{"R", "10.0.0.9", 3389, std::move(credential)}, clock_);
  };
  const std::vector<Case> cases = {
      {"ssh key with user", [&] { return ssh("key-1"); }, nullptr},
      {"ssh empty credential", [&] { return ssh(""); }, &ErrInvalidCredential()},
      {"ssh missing credential", [&] { return ssh("absent"); }, &ErrInvalidCredential()},
      {"ssh domain", [&] { return ssh("dom"); }, &ErrInvalidCredential()},
      {"ssh null domain", [&] { return ssh("nulldom"); }, nullptr},
      {"ssh no user", [&] { return ssh("vnc-1"); }, &ErrInvalidCredential()},
      {"ssh expired", [&] { return ssh("old"); }, &ErrInvalidCredential()},
      {"vnc password without user", [&] { return vnc("vnc-1"); }, nullptr},
      {"vnc user", [&] { return vnc("rdp-1"); }, &ErrInvalidCredential()},
      {"vnc null user", [&] { return vnc("nulluser"); }, &ErrInvalidCredential()},
      {"vnc key", [&] { return vnc("key-1"); }, &ErrInvalidCredential()},
      {"vnc expired", [&] { return vnc("old"); }, &ErrInvalidCredential()},
      {"rdp user", [&] { return rdp("rdp-1"); }, nullptr},
      {"rdp no user", [&] { return rdp("vnc-1"); }, &ErrInvalidCredential()},
      {"rdp key", [&] { return rdp("key-1"); }, &ErrInvalidCredential()},
  };
  for (const Case& c : cases) {
    SaveResult r = c.save();
    if (!c.want) {
      EXPECT_TRUE(r.status) << c.name << ": " << r.status.error().Text();
      EXPECT_EQ(r.revision, revision + 1) << c.name;
      ++revision;
    } else {
      EXPECT_TRUE(!r.status && Is(r.status.error(), *c.want)) << c.name;
      EXPECT_EQ(r.revision, 0u);
      EXPECT_EQ(r.profile, profile::ConnectionProfile{});
    }
    EXPECT_EQ(Load().Revision, revision) << c.name;
  }
}

TEST_F(SaveTest, VNCClipboardAndOuterChecks) {
  VaultEditor editor(store_.get());
  struct Case {
    std::string clipboard;
    std::string written;  // the clipboard block as stored
  };
  std::uint64_t revision = 0;
  for (const Case& c : std::vector<Case>{{"disabled", "{\"enabled\":false,\"files\":false}"},
                                         {"toLocal", "{\"enabled\":true,\"direction\":\"toLocal\",\"files\":false}"},
                                         {"both", "{\"enabled\":true,\"direction\":\"both\",\"files\":false}"}}) {
    VNCProfileDraft d = VNCDraft();
    d.Clipboard = c.clipboard;
    SaveResult r = SaveVNCWith(&editor, "", revision++, d, clock_);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(*json::EncodeCanonical(r.profile.VNC->Settings.Clipboard.value()), c.written);
    EXPECT_EQ(*json::EncodeCanonical(r.profile.VNC->Settings.VNC.value()),
              "{\"encryption\":\"require\",\"authMethods\":\"vncauth\",\"preferredEncodings\":[\"zrle\",\"copyrect\",\"raw\"],"
              "\"viewOnly\":false,\"shared\":true}");
  }
  VNCProfileDraft off = VNCDraft();
  off.Clipboard = "off";
  EXPECT_TRUE(Is(SaveVNCWith(&editor, "", revision, off, clock_).status.error(), ErrInvalidLibrary()));
  VNCProfileDraft spaced = VNCDraft();
  spaced.Host = "lab host";
  SaveResult refused = SaveVNCWith(&editor, "", revision, spaced, clock_);
  EXPECT_TRUE(Is(refused.status.error(), resolver::ErrInvalidVNCProfile())) << refused.status.error().Text();
  SSHProfileDraft badhost = SSHDraft();
  badhost.Host = "a b";
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "", revision, badhost, clock_).status.error(), ErrInvalidLibrary()));
  SSHProfileDraft badport = SSHDraft();
  badport.Port = 65536;
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "", revision, badport, clock_).status.error(), ErrInvalidLibrary()));
  SSHProfileDraft badname = SSHDraft();
  badname.Name = "";
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "", revision, badname, clock_).status.error(), ErrInvalidLibrary()));
  SSHProfileDraft badpolicy = SSHDraft();
  badpolicy.HostKeyPolicy = "never";
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "", revision, badpolicy, clock_).status.error(), resolver::ErrInvalidSSHProfile()));
  EXPECT_TRUE(Is(SaveSSHWith(nullptr, "", revision, SSHDraft(), clock_).status.error(), ErrInvalidLibrary()));
  EXPECT_EQ(Load().Revision, revision);
}

TEST_F(SaveTest, RevisionGuard) {
  VaultEditor editor(store_.get());
  ASSERT_TRUE(SaveSSHWith(&editor, "", 0, SSHDraft(), clock_).status);
  SaveResult second = SaveSSHWith(&editor, "", 0, SSHDraft(), clock_);
  EXPECT_TRUE(Is(second.status.error(), ErrRevisionConflict()));
  ASSERT_TRUE(PutRaw(kRevisionRecord, "9007199254740990"));
  SaveResult last = SaveSSHWith(&editor, "", 9007199254740990u, SSHDraft(), clock_);
  ASSERT_TRUE(last.status) << last.status.error().Text();
  EXPECT_EQ(last.revision, 9007199254740991u);
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "", 9007199254740991u, SSHDraft(), clock_).status.error(), ErrRevisionConflict()));
}

// An update replaces exactly its provider's members and keeps every other member as stored.
TEST_F(SaveTest, UpdateOverwritesOnlyItsMembers) {
  const std::string stored_ssh = SSHProfileJSON(
      "p-ssh", "key-1",
      R"(,"tags":["t"],"favorite":true,"color":"#112233","notes":"keep me","connectCount":7,)"
      R"("lastConnectedAt":"2026-01-01T00:00:00.000Z","settings":{"ssh":{"hostKeyPolicy":"prompt","knownHostsScope":"app",)"
      R"("agent":{"use":false,"forward":false},"sftp":{"enabled":false,"startDir":""},"scrollback":10000,"bell":"off"}})");
  const std::string stored_vnc =
      R"({"id":"p-vnc","schemaVersion":1,"provider":"vnc","name":"Old","tags":["t"],"favorite":true,
          "target":{"kind":"ruri","deviceId":"dev-1","tag":"vnc"},"promptPolicy":"ifMissing",
          "settings":{"vnc":{"encryption":"require","authMethods":"vncauth","preferredEncodings":["zrle","copyrect","raw"],
                             "shared":false,"viewOnly":false},
                      "clipboard":{"enabled":true,"direction":"both","files":false}},
          "session":{"reconnect":"off","onClose":"keep"},
          "automotive":{"exposed":false,"allowedActions":[]},"connectCount":3,
          "updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"vnc-1"}})";
  Seed({stored_ssh, stored_vnc}, {"t"});
  ASSERT_TRUE(PutCredential(Credential("vnc-2", "password")));
  VaultEditor editor(store_.get());

  SSHProfileDraft d = SSHDraft();
  SaveResult ssh = SaveSSHWith(&editor, "p-ssh", 1, d, clock_);
  ASSERT_TRUE(ssh.status) << ssh.status.error().Text();
  profile::ConnectionProfile expected = testing::ProfileOf(stored_ssh);
  profile::SSHConnectionProfile& e = *expected.SSH;
  e.Name = "Bastion";
  e.Target.Direct->Host = "10.0.0.7";
  e.Target.Direct->Port = 2222;
  e.Settings.SSH.mutable_value()->HostKeyPolicy = json::Field<std::string>("acceptNew");
  e.Settings.SSH.mutable_value()->KnownHostsScope = json::Field<std::string>("openssh");
  e.UpdatedAt = "2026-05-06T07:08:09.123Z";
  EXPECT_EQ(Written(ssh.profile), Written(expected));
  EXPECT_EQ(ssh.revision, 2u);

  VNCProfileDraft v = VNCDraft();
  v.Name = "New";
  v.Host = "ignored host with spaces";
  v.CredentialID = "vnc-2";
  v.ViewOnly = true;
  SaveResult vnc = SaveVNCWith(&editor, "p-vnc", 2, v, clock_);
  ASSERT_TRUE(vnc.status) << vnc.status.error().Text();
  profile::ConnectionProfile expected_vnc = testing::ProfileOf(stored_vnc);
  profile::VNCConnectionProfile& ev = *expected_vnc.VNC;
  ev.Name = "New";
  ev.Credential = json::Field<profile::CredentialRef>(profile::CredentialRef{"vnc-2"});
  ev.UpdatedAt = "2026-05-06T07:08:09.123Z";
  *ev.Settings.VNC.mutable_value() = NewVNCProfile("x", v, "").VNC->Settings.VNC.value();
  *ev.Settings.Clipboard.mutable_value() = NewVNCProfile("x", v, "").VNC->Settings.Clipboard.value();
  EXPECT_EQ(Written(vnc.profile), Written(expected_vnc)) << "the link target stays";
  VersionedLibrary after = Load();
  EXPECT_EQ(after.Revision, 3u);
  ASSERT_EQ(after.Library.Profiles.size(), 2u);
  EXPECT_EQ(Written(after.Library.Profiles[0]), Written(ssh.profile));
  EXPECT_EQ(Written(after.Library.Profiles[1]), Written(vnc.profile));
}

TEST_F(SaveTest, UpdateRefusals) {
  Seed({SSHProfileJSON("p-ssh", "key-1"),
        SSHProfileJSON("p-jump", "key-1",
                       R"(,"settings":{"ssh":{"agent":{"use":false},"sftp":{"enabled":false},"jumpHosts":["p-ssh"]}})")});
  const std::optional<std::string> before = Raw(kLibraryRecord);
  VaultEditor editor(store_.get());
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "p-jump", 1, SSHDraft(), clock_).status.error(), resolver::ErrUnsupportedSSHSetting()));
  EXPECT_TRUE(Is(SaveSSHWith(&editor, "p-none", 1, SSHDraft(), clock_).status.error(), ErrInvalidLibrary()));
  SaveResult wrong_provider =
      SaveRDPWith(&editor, "p-ssh", 1, RDPProfileDraft{"R", "10.0.0.9", 3389, "rdp-1"}, clock_);
  EXPECT_FALSE(wrong_provider.status) << "an SSH profile is not updated as RDP";
  EXPECT_EQ(Raw(kLibraryRecord), before);
  EXPECT_EQ(Raw(kRevisionRecord), "1");
}

}  // namespace
}  // namespace kiv::clients::library
