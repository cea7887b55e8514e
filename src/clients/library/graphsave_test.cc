#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "base/timefmt/timefmt.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/library/library.h"
#include "clients/library/library_testing.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::library {
namespace {

using testing::SSHProfileJSON;

profile::CredentialMetadata Metadata(std::string id, std::string_view kind, std::optional<std::string> user) {
  profile::CredentialMetadata m;
  m.ID = std::move(id);
  m.Name = "cred";
  m.Kind = std::string(kind);
  m.UpdatedAt = "2026-03-02T10:00:00.000Z";
  if (user) m.Username = json::Field<std::string>(*user);
  return m;
}

class GraphSaveTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(contract::InitializeContracts());
    Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(dir_ + "/graph", AsBytes("graph seed"));
    ASSERT_TRUE(scope);
    accountgraph::ManagedOptions options;
    options.vault = vault::testing::kCheap;
    Result<accountgraph::Access> access = accountgraph::CreateManagedGraph(
        *scope, AsBytes("graph save passphrase"), accountgraph::EmptyGraph(scope->ScopeKey()), options);
    ASSERT_TRUE(access) << access.error().Text();
    access_ = std::move(*access);
    editor_ = access_.GraphEditor.get();
  }
  void TearDown() override {
    if (access_.Store) (void)access_.Store->Close();
  }
  profile::LibrarySnapshot Library() {
    Result<accountgraph::LibraryRead> r = access_.LibraryView->Library();
    EXPECT_TRUE(r);
    return r ? r->Library : profile::LibrarySnapshot{};
  }
  std::uint64_t Generation() {
    Result<accountgraph::LibraryRead> r = access_.LibraryView->Library();
    return r ? r->Generation : ~std::uint64_t{0};
  }
  const profile::ConnectionProfile* Find(const profile::LibrarySnapshot& s, std::string_view id) {
    for (const profile::ConnectionProfile& p : s.Profiles) {
      if (profile::ConnectionProfileMetadataOf(&p)->ID == id) return &p;
    }
    return nullptr;
  }

  FakeClock clock_{*timefmt::Parse("2026-05-06T07:08:09.123Z")};
  accountgraph::Access access_;
  accountgraph::GraphEditor* editor_ = nullptr;
};

const SSHProfileDraft kSSH{"Bastion", "10.0.0.7", 22, "", "prompt", "app"};

TEST_F(GraphSaveTest, SSHWithoutCredentialStoresANullCredential) {
  GraphSaveResult r = SaveSSHGraph(editor_, "", 0, profile::CredentialMetadata{}, kSSH, clock_);
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.generation, 1u);
  ASSERT_TRUE(r.profile.SSH);
  EXPECT_TRUE(r.profile.SSH->Credential.is_null());
  profile::LibrarySnapshot s = Library();
  ASSERT_EQ(s.Profiles.size(), 1u);
  Result<std::string> stored = json::EncodeCanonical(s.Profiles[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->find(kAuthoringCredential), std::string::npos) << "the placeholder is never stored";
  EXPECT_NE(stored->find("\"credential\":null"), std::string::npos);
}

TEST_F(GraphSaveTest, OuterChecksRefuseBeforeTheEditor) {
  const profile::CredentialMetadata c2 = Metadata("c2", "password", "alice");
  struct Case {
    std::string name;
    std::function<GraphSaveResult()> save;
    const Error* want;
  };
  const std::uint64_t too_far = kMaxRevision + 1;
  const std::vector<Case> cases = {
      {"rdp names c1, metadata c2",
       [&] { return SaveRDPGraph(editor_, "", 0, c2, RDPProfileDraft{"R", "10.0.0.9", 3389, "c1"}, clock_); },
       &ErrInvalidCredential()},
      {"ssh empty host", [&] { return SaveSSHGraph(editor_, "", 0, c2, {"S", "", 22, "c2", "prompt", "app"}, clock_); },
       &ErrInvalidCredential()},
      {"rdp empty host",
       [&] { return SaveRDPGraph(editor_, "", 0, c2, RDPProfileDraft{"R", "", 3389, "c2"}, clock_); }, &ErrInvalidLibrary()},
      {"ssh generation past the ceiling", [&] { return SaveSSHGraph(editor_, "", too_far, {}, kSSH, clock_); },
       &ErrRevisionConflict()},
      {"rdp generation past the ceiling",
       [&] { return SaveRDPGraph(editor_, "", too_far, {}, RDPProfileDraft{"R", "10.0.0.9", 3389, ""}, clock_); },
       &ErrInvalidLibrary()},
      {"vnc generation past the ceiling",
       [&] { return SaveVNCGraph(editor_, "", too_far, {}, VNCProfileDraft{"V", "h", 5900, "", true, false, "both"}, clock_); },
       &ErrInvalidLibrary()},
      {"vnc clipboard text",
       [&] { return SaveVNCGraph(editor_, "", 0, {}, VNCProfileDraft{"V", "h", 5900, "", true, false, "off"}, clock_); },
       &ErrInvalidLibrary()},
      {"vnc credential with a user",
       [&] { return SaveVNCGraph(editor_, "", 0, c2, VNCProfileDraft{"V", "h", 5900, "c2", true, false, "both"}, clock_); },
       &ErrInvalidCredential()},
      {"no editor", [&] { return SaveSSHGraph(nullptr, "", 0, {}, kSSH, clock_); }, &ErrInvalidCredential()},
  };
  for (const Case& c : cases) {
    GraphSaveResult r = c.save();
    EXPECT_TRUE(!r.status && Is(r.status.error(), *c.want)) << c.name;
    EXPECT_EQ(r.generation, 0u) << c.name;
  }
  EXPECT_EQ(Generation(), 0u) << "the editor was never reached";
}

TEST_F(GraphSaveTest, UpdatesOverwriteTheirMembers) {
  const profile::CredentialMetadata c1 = Metadata("c1", "ssh-key", "deploy");
  accountgraph::LibraryEditResult seeded = editor_->EditLibraryWithCredentials(0, {c1}, [](profile::LibrarySnapshot& s) {
    s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p-ssh", "c1", R"(,"notes":"kept")")));
    s.Profiles.push_back(testing::ProfileOf(
        R"({"id":"p-vnc","schemaVersion":1,"provider":"vnc","name":"Old","tags":[],
            "target":{"kind":"ruri","deviceId":"dev-1","tag":"vnc"},"promptPolicy":"ifMissing",
            "settings":{"vnc":{"encryption":"require","authMethods":"vncauth","preferredEncodings":["zrle","copyrect","raw"],
                               "shared":true,"viewOnly":false},"clipboard":{"enabled":false,"files":false}},
            "session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},
            "connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z","credential":null})"));
    return Ok();
  });
  ASSERT_TRUE(seeded.status) << seeded.status.error().Text();

  GraphSaveResult ssh = SaveSSHGraph(editor_, "p-ssh", 1, {}, kSSH, clock_);
  ASSERT_TRUE(ssh.status) << ssh.status.error().Text();
  EXPECT_EQ(ssh.generation, 2u);
  EXPECT_TRUE(ssh.profile.SSH->Credential.is_null()) << "a draft without a credential clears the stored one";
  EXPECT_EQ(ssh.profile.SSH->Notes.value(), "kept");
  EXPECT_EQ(ssh.profile.SSH->Target.Direct->Host, "10.0.0.7");

  GraphSaveResult vnc = SaveVNCGraph(editor_, "p-vnc", 2, {},
                                     VNCProfileDraft{"New", "not a host", 0, "", false, true, "toRemote"}, clock_);
  ASSERT_TRUE(vnc.status) << vnc.status.error().Text();
  const profile::VNCConnectionProfile& v = *vnc.profile.VNC;
  EXPECT_EQ(v.Name, "New");
  ASSERT_TRUE(v.Target.Ruri) << "the link target stays; the draft's host and port are not looked at";
  EXPECT_EQ(v.Target.Ruri->DeviceID, "dev-1");
  EXPECT_EQ(v.Settings.Clipboard.value().Direction.value(), "toRemote");
  EXPECT_EQ(v.Settings.VNC.value().ViewOnly.value(), true);

  GraphSaveResult stale = SaveSSHGraph(editor_, "p-ssh", 1, {}, kSSH, clock_);
  EXPECT_TRUE(Is(stale.status.error(), accountgraph::ErrGenerationChanged()));
  EXPECT_EQ(stale.generation, 3u);
  EXPECT_EQ(stale.profile, profile::ConnectionProfile{});
  EXPECT_TRUE(Is(SaveRDPGraph(editor_, "p-none", 3, {}, RDPProfileDraft{"R", "10.0.0.9", 3389, ""}, clock_).status.error(),
                 ErrInvalidLibrary()));
  EXPECT_TRUE(Is(SaveSSHGraph(editor_, "p-vnc", 3, {}, kSSH, clock_).status.error(), ErrInvalidLibrary()))
      << "a VNC profile is not updated as SSH";
  EXPECT_EQ(Generation(), 3u);
}

TEST_F(GraphSaveTest, PasswordCredentialAndStreamRename) {
  const std::map<std::string, std::string> paired = {{"dev1", std::string(32, 'h')}};
  ASSERT_EQ(SaveRuriGraph(editor_, 0, paired, RuriProfileDraft{"r1", "dev1", std::string(32, 'h'), "Desk", "rdp"}).Kind,
            RuriSaveKind::RuriSaveCreated);
  ASSERT_EQ(SaveRuriGraph(editor_, 1, paired, RuriProfileDraft{"s1", "dev1", std::string(32, 'h'), "Desk", "stream"}).Kind,
            RuriSaveKind::RuriSaveCreated);
  accountgraph::LibraryEditResult with_credentials = editor_->EditLibraryWithCredentials(
      2, {Metadata("rdp-c", "password", "alice"), Metadata("vnc-c", "password", std::nullopt)},
      [](profile::LibrarySnapshot& s) {
        // The graph keeps credential metadata only while something references it.
        s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("holder-r", "rdp-c")));
        s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("holder-v", "vnc-c")));
        return Ok();
      });
  ASSERT_TRUE(with_credentials.status) << with_credentials.status.error().Text();
  const std::uint64_t g = with_credentials.generation;

  GraphSaveResult attached = SetPasswordCredential(editor_, "r1", g, "rdp-c", "rdp", clock_);
  ASSERT_TRUE(attached.status) << attached.status.error().Text();
  EXPECT_EQ(attached.generation, g + 1);
  EXPECT_EQ(attached.profile.RDP->Credential.value().CredentialID, "rdp-c");
  EXPECT_EQ(attached.profile.RDP->UpdatedAt, "2026-05-06T07:08:09.123Z");
  EXPECT_TRUE(resolver::ResolveRDPOverRuri(*Find(Library(), "r1")));
  EXPECT_TRUE(Is(SetPasswordCredential(editor_, "r1", g + 1, "vnc-c", "rdp", clock_).status.error(), ErrInvalidCredential()))
      << "an RDP credential needs a user name";
  EXPECT_TRUE(Is(SetPasswordCredential(editor_, "r1", g + 1, "vnc-c", "vnc", clock_).status.error(), ErrInvalidLibrary()))
      << "the profile is not a VNC profile";
  EXPECT_TRUE(Is(SetPasswordCredential(editor_, "r1", g + 1, "absent", "rdp", clock_).status.error(), ErrInvalidCredential()));

  GraphSaveResult renamed = SaveStreamMetadata(editor_, "s1", g + 1, " Studio ", clock_);
  ASSERT_TRUE(renamed.status) << renamed.status.error().Text();
  EXPECT_EQ(renamed.profile.Stream->Name, " Studio ") << "stored exactly as given";
  EXPECT_TRUE(Is(SaveStreamMetadata(editor_, "s1", g + 2, std::string(257, 'n'), clock_).status.error(), ErrInvalidLibrary()));
  GraphSaveResult not_stream = SaveStreamMetadata(editor_, "r1", g + 2, "Desk", clock_);
  EXPECT_EQ(not_stream.status.error().Text(), "STREAM_CREDENTIAL_UNSUPPORTED");
  EXPECT_EQ(Generation(), g + 2);
}

}  // namespace
}  // namespace kiv::clients::library
