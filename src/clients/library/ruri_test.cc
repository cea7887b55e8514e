#include <gtest/gtest.h>

#include "base/json/lenient.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/library/library.h"
#include "clients/library/library_testing.h"
#include "clients/profile/metadata.h"
#include "clients/resolver/resolver.h"

namespace kiv::clients::library {
namespace {

const std::string kHostA(32, 'a');
const std::string kHostB(32, 'b');
const std::map<std::string, std::string> kPaired = {{"dev1", kHostA}, {"dev2", kHostA}, {"dev3", kHostB}};

std::string LinkProfile(std::string_view id, std::string_view provider, std::string_view device, std::string_view extra = "") {
  const bool stream = provider == "stream";
  std::string settings = provider == "rdp" ? R"({"rdp":{}})" : provider == "vnc" ? R"({"vnc":{}})" : "{}";
  return std::string(R"({"id":")") + std::string(id) + R"(","schemaVersion":)" + (stream ? "2" : "1") +
         R"(,"provider":")" + std::string(provider) + R"(","name":"N","tags":[],"target":{"kind":"ruri","deviceId":")" +
         std::string(device) + R"(","tag":")" + std::string(provider) + R"("},"promptPolicy":"ifMissing","settings":)" +
         settings +
         R"(,"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},)"
         R"("connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
         (stream ? R"(,"credential_source":"kiv-link-ephemeral-v1")" : "") + std::string(extra) + "}";
}

// The device library editor as this save sees it: the managed graph's editor and view, with the
// device library's own answer to whether a stream profile must be saved again.
class DeviceEditor final : public accountgraph::GraphEditor, public accountgraph::LibraryView, public StreamResaveChecker {
 public:
  explicit DeviceEditor(const accountgraph::Access& access) : access_(access) {}
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override {
    return access_.GraphEditor->EditLibrary(expected, edit);
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& credentials,
                                                             const accountgraph::LibraryEdit& edit) override {
    return access_.GraphEditor->EditLibraryWithCredentials(expected, credentials, edit);
  }
  Result<accountgraph::LibraryRead> Library() override { return access_.LibraryView->Library(); }
  Result<bool> StreamResaveRequired(std::string_view id) override {
    if (fail) return Fail(Error::New("resave check failed"));
    return resave.contains(std::string(id));
  }
  std::set<std::string> resave;
  bool fail = false;

 private:
  const accountgraph::Access& access_;
};

// A library held in memory with its generation, for library contents the managed graph itself
// never stores (a deleted profile, a link tag that differs from the provider).
class SnapshotEditor final : public accountgraph::GraphEditor, public accountgraph::LibraryView {
 public:
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override {
    if (expected != generation) return {generation, Fail(accountgraph::ErrGenerationChanged())};
    profile::LibrarySnapshot copy = library;
    if (Status s = edit(copy); !s) return {generation, s};
    library = std::move(copy);
    return {++generation, Ok()};
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>&,
                                                             const accountgraph::LibraryEdit& edit) override {
    return EditLibrary(expected, edit);
  }
  Result<accountgraph::LibraryRead> Library() override { return accountgraph::LibraryRead{library, generation}; }
  profile::LibrarySnapshot library;
  std::uint64_t generation = 4;
};

// An editor without the library view.
class BlindEditor final : public accountgraph::GraphEditor {
 public:
  explicit BlindEditor(accountgraph::GraphEditor* inner) : inner_(inner) {}
  accountgraph::LibraryEditResult EditLibrary(std::uint64_t expected, const accountgraph::LibraryEdit& edit) override {
    return inner_->EditLibrary(expected, edit);
  }
  accountgraph::LibraryEditResult EditLibraryWithCredentials(std::uint64_t expected,
                                                             const std::vector<profile::CredentialMetadata>& c,
                                                             const accountgraph::LibraryEdit& edit) override {
    return inner_->EditLibraryWithCredentials(expected, c, edit);
  }

 private:
  accountgraph::GraphEditor* inner_;
};

class RuriSaveTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(contract::InitializeContracts());
    Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(dir_ + "/graph", AsBytes("ruri seed"));
    ASSERT_TRUE(scope);
    accountgraph::ManagedOptions options;
    options.vault = vault::testing::kCheap;
    Result<accountgraph::Access> access = accountgraph::CreateManagedGraph(
        *scope, AsBytes("ruri test passphrase"), accountgraph::EmptyGraph(scope->ScopeKey()), options);
    ASSERT_TRUE(access) << access.error().Text();
    access_ = std::move(*access);
  }
  void TearDown() override {
    if (access_.Store) (void)access_.Store->Close();
  }
  // Seeds the library with these profiles (and a favorite of each); the generation afterwards.
  std::uint64_t Seed(const std::vector<std::string>& profiles) {
    accountgraph::LibraryEditResult r = access_.GraphEditor->EditLibrary(Generation(), [&](profile::LibrarySnapshot& s) {
      for (const std::string& p : profiles) {
        s.Profiles.push_back(testing::ProfileOf(p));
        Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&s.Profiles.back());
        s.Favorites.push_back(profile::Favorite{m->ID, 0, "2026-03-02T10:00:00.000Z", {}});
      }
      return Ok();
    });
    EXPECT_TRUE(r.status) << r.status.error().Text();
    return r.generation;
  }
  std::uint64_t Generation() {
    Result<accountgraph::LibraryRead> r = access_.LibraryView->Library();
    return r ? r->Generation : 0;
  }
  profile::LibrarySnapshot Library() {
    Result<accountgraph::LibraryRead> r = access_.LibraryView->Library();
    EXPECT_TRUE(r);
    return r ? r->Library : profile::LibrarySnapshot{};
  }
  std::vector<std::string> ProfileIDs() {
    std::vector<std::string> out;
    profile::LibrarySnapshot s = Library();
    for (const profile::ConnectionProfile& p : s.Profiles) out.push_back(profile::ConnectionProfileMetadataOf(&p)->ID);
    std::sort(out.begin(), out.end());  // the graph's library lists profiles by id
    return out;
  }

  accountgraph::Access access_;
};

RuriProfileDraft Draft(std::string id, std::string target, std::string device = "dev1", std::string host = kHostA) {
  return RuriProfileDraft{std::move(id), std::move(device), std::move(host), "Desk", std::move(target)};
}

using K = RuriSaveKind;

TEST_F(RuriSaveTest, DecisionTable) {
  struct Row {
    std::string name;
    std::vector<std::string> library;  // profiles stored before the save
    RuriProfileDraft draft;
    K kind;
    std::vector<RuriNavigation> existing;
    std::vector<std::string> after;  // profile ids afterwards (in order)
    std::set<std::string> resave = {};  // the device editor's answers
    int generation_offset = 0;          // the expected generation handed in, relative to the current one
  };
  const std::string rdp1 = LinkProfile("r1", "rdp", "dev1");
  const std::string vnc_b = LinkProfile("vb", "vnc", "dev1");
  const std::string vnc_a = LinkProfile("va", "vnc", "dev2");
  const std::string stream_repair = LinkProfile("s1", "stream", "dev2", R"(,"repair_required":true)");
  const std::string stream_ok = LinkProfile("s1", "stream", "dev2");
  const std::vector<Row> rows = {
      {"first rdp", {}, Draft("n1", "rdp"), K::RuriSaveCreated, {}, {"n1"}},
      {"second rdp of the host", {rdp1}, Draft("n1", "rdp"), K::RuriSaveExisting, {{"r1", "rdp"}}, {"r1"}},
      {"vnc beside an rdp", {rdp1}, Draft("n1", "vnc"), K::RuriSaveCreated, {}, {"r1", "n1"}},
      {"two vnc, sorted", {vnc_b, vnc_a}, Draft("n1", "vnc", "dev3", kHostB), K::RuriSaveCreated, {}, {"vb", "va", "n1"}},
      {"two vnc of one host", {vnc_b, vnc_a}, Draft("n1", "vnc"), K::RuriSaveExisting, {{"va", "vnc"}, {"vb", "vnc"}}, {"vb", "va"}},
      {"stream needing repair", {rdp1, stream_repair}, Draft("n1", "stream"), K::RuriSaveCreated, {}, {"r1", "n1"}},
      {"stream fine", {stream_ok}, Draft("n1", "stream"), K::RuriSaveExisting, {{"s1", "stream"}}, {"s1"}},
      {"stream resave by the device library", {stream_ok}, Draft("n1", "stream"), K::RuriSaveCreated, {}, {"n1"}, {"s1"}},
      {"two streams, one needing repair", {stream_repair, LinkProfile("s2", "stream", "dev1")}, Draft("n1", "stream"),
       K::RuriSaveRefused, {}, {"s1", "s2"}},
      {"id of another host's profile", {LinkProfile("x", "rdp", "dev3")}, Draft("x", "rdp"), K::RuriSaveRefused, {}, {"x"}},
      {"profile of an unknown device", {LinkProfile("u", "rdp", "dev9")}, Draft("n1", "vnc"), K::RuriSaveRefused, {}, {"u"}},
      {"stale generation", {rdp1}, Draft("n1", "vnc"), K::RuriSaveConflict, {}, {"r1"}, {}, -1},
      {"host id not the device's", {}, Draft("n1", "rdp", "dev3", kHostA), K::RuriSaveRefused, {}, {}},
      {"device not paired", {}, Draft("n1", "rdp", "dev9", kHostA), K::RuriSaveRefused, {}, {}},
      {"malformed host id", {}, Draft("n1", "rdp", "dev1", std::string(32, 'A')), K::RuriSaveRefused, {}, {}},
      {"ssh target", {}, Draft("n1", "ssh"), K::RuriSaveRefused, {}, {}},
      {"empty id", {}, Draft("", "rdp"), K::RuriSaveRefused, {}, {}},
      {"generation past the ceiling", {}, Draft("n1", "rdp"), K::RuriSaveRefused, {}, {}, {}, 1 << 30},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    const std::uint64_t seeded = row.library.empty() ? 0 : Seed(row.library);
    ASSERT_EQ(ProfileIDs().size(), row.library.size());
    DeviceEditor editor(access_);
    editor.resave = row.resave;
    std::uint64_t expected = seeded + static_cast<std::uint64_t>(row.generation_offset);
    if (row.generation_offset == (1 << 30)) expected = kMaxRevision + 1;
    RuriSaveResult r = SaveRuriGraph(&editor, expected, kPaired, row.draft);
    RuriSaveResult want;
    want.Kind = row.kind;
    if (row.kind == K::RuriSaveCreated) {
      want.ProfileID = row.draft.ID;
      want.Target = row.draft.Target;
      want.Generation = seeded + 1;
    }
    if (row.kind == K::RuriSaveExisting) {
      want.Generation = seeded;
      want.Existing = row.existing;
    }
    EXPECT_EQ(r, want) << static_cast<int>(r.Kind);
    std::vector<std::string> after_ids = row.after;
    std::sort(after_ids.begin(), after_ids.end());
    EXPECT_EQ(ProfileIDs(), after_ids);
    EXPECT_EQ(Generation(), row.kind == K::RuriSaveCreated ? seeded + 1 : seeded) << "only a created profile is stored";
    profile::LibrarySnapshot after = Library();
    for (const profile::Favorite& f : after.Favorites) {
      EXPECT_TRUE(std::find(row.after.begin(), row.after.end(), f.ProfileID) != row.after.end()) << f.ProfileID;
    }
  }
}

TEST(RuriSaveLibraryTest, DeletedProfilesAreIgnoredAndMismatchedTagsRefuse) {
  SnapshotEditor editor;
  editor.library.Profiles.push_back(testing::ProfileOf(LinkProfile("r1", "rdp", "dev1", R"(,"deleted":true)")));
  RuriSaveResult created = SaveRuriGraph(&editor, 4, kPaired, Draft("n1", "rdp"));
  EXPECT_EQ(created, (RuriSaveResult{K::RuriSaveCreated, "n1", "rdp", 5, {}}));
  EXPECT_EQ(editor.library.Profiles.size(), 2u);

  std::string mismatched = LinkProfile("t", "rdp", "dev3");
  mismatched.replace(mismatched.find("\"tag\":\"rdp\""), 11, "\"tag\":\"vnc\"");
  editor.library.Profiles.push_back(testing::ProfileOf(mismatched));
  EXPECT_EQ(SaveRuriGraph(&editor, 5, kPaired, Draft("n2", "vnc")).Kind, K::RuriSaveRefused)
      << "inconsistent link data refuses every link save";
  EXPECT_EQ(editor.generation, 5u);
  EXPECT_EQ(editor.library.Profiles.size(), 3u);
}

TEST_F(RuriSaveTest, NewProfilesHaveTheLinkShapes) {
  DeviceEditor editor(access_);
  ASSERT_EQ(SaveRuriGraph(&editor, 0, kPaired, Draft("n-rdp", "rdp")).Kind, K::RuriSaveCreated);
  ASSERT_EQ(SaveRuriGraph(&editor, 1, kPaired, Draft("n-vnc", "vnc")).Kind, K::RuriSaveCreated);
  ASSERT_EQ(SaveRuriGraph(&editor, 2, kPaired, Draft("n-st", "stream")).Kind, K::RuriSaveCreated);
  profile::LibrarySnapshot listed = Library();
  ASSERT_EQ(listed.Profiles.size(), 3u);
  profile::LibrarySnapshot s;  // in the order rdp, vnc, stream
  for (const char* id : {"n-rdp", "n-vnc", "n-st"}) {
    for (const profile::ConnectionProfile& p : listed.Profiles) {
      if (profile::ConnectionProfileMetadataOf(&p)->ID == id) s.Profiles.push_back(p);
    }
  }
  ASSERT_EQ(s.Profiles.size(), 3u);
  ASSERT_TRUE(s.Profiles[0].RDP && s.Profiles[1].VNC && s.Profiles[2].Stream);
  const profile::RDPConnectionProfile& rdp = *s.Profiles[0].RDP;
  EXPECT_FALSE(rdp.Credential.present()) << "link profiles are stored without a credential";
  EXPECT_EQ(*json::EncodeCanonical(rdp.Settings), "{\"rdp\":{}}");
  EXPECT_EQ(rdp.Target.Ruri->DeviceID, "dev1");
  EXPECT_EQ(rdp.Target.Ruri->Tag, "rdp");
  EXPECT_FALSE(rdp.Target.Ruri->LanFirst.present());
  EXPECT_EQ(*json::EncodeCanonical(s.Profiles[1].VNC->Settings),
            "{\"clipboard\":{\"enabled\":false,\"files\":false},\"vnc\":{\"encryption\":\"require\",\"authMethods\":"
            "\"vncauth\",\"preferredEncodings\":[\"zrle\",\"copyrect\",\"raw\"],\"viewOnly\":false,\"shared\":true}}");
  ASSERT_TRUE(s.Profiles[2].Stream);
  Result<std::string> stream = resolver::ResolveStreamOverRuri(s.Profiles[2]);
  EXPECT_TRUE(stream) << "a new stream link profile is connectable";
  // With a credential attached, the RDP and VNC link profiles resolve too.
  profile::ConnectionProfile rdp_with = s.Profiles[0];
  rdp_with.RDP->Credential = json::Field<profile::CredentialRef>(profile::CredentialRef{"c"});
  EXPECT_TRUE(resolver::ResolveRDPOverRuri(rdp_with));
  profile::ConnectionProfile vnc_with = s.Profiles[1];
  vnc_with.VNC->Credential = json::Field<profile::CredentialRef>(profile::CredentialRef{"c"});
  EXPECT_TRUE(resolver::ResolveVNC(vnc_with));
}

TEST_F(RuriSaveTest, EditorWithoutViewAndFailingResaveCheckAreRefused) {
  BlindEditor blind(access_.GraphEditor.get());
  EXPECT_EQ(SaveRuriGraph(&blind, 0, kPaired, Draft("n1", "rdp")).Kind, K::RuriSaveRefused);
  EXPECT_EQ(SaveRuriGraph(nullptr, 0, kPaired, Draft("n1", "rdp")).Kind, K::RuriSaveRefused);
  const std::uint64_t g = Seed({LinkProfile("s1", "stream", "dev1")});
  DeviceEditor editor(access_);
  editor.fail = true;
  EXPECT_EQ(SaveRuriGraph(&editor, g, kPaired, Draft("n1", "stream")).Kind, K::RuriSaveRefused);
  EXPECT_EQ(ProfileIDs(), std::vector<std::string>{"s1"});
  RuriProfileDraft unnamed = Draft("n1", "rdp");
  unnamed.Name = std::string(257, 'n');
  EXPECT_EQ(SaveRuriGraph(&editor, g, kPaired, unnamed).Kind, K::RuriSaveRefused);
}

}  // namespace
}  // namespace kiv::clients::library
