#include <gtest/gtest.h>

#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/library.h"
#include "clients/accountgraph/scope.h"
#include "clients/accountgraph/store.h"
#include "clients/library/library.h"
#include "clients/library/library_testing.h"

namespace kiv::clients::library {
namespace {

using testing::Credential;
using testing::SSHProfileJSON;

const std::string kFolder =
    R"({"id":"f1","name":"F","parentId":null,"sort":0,"defaults":{},"createdAt":"2026-03-02T10:00:00.000Z",)"
    R"("updatedAt":"2026-03-02T10:00:00.000Z","defaultCredential":{"credentialId":"c1"}})";

// Counts the edits it passes on.
class CountingEditor final : public Editor {
 public:
  explicit CountingEditor(vault::Store* store) : inner_(store) {}
  Status Edit(const EditFunction& fn) override {
    ++calls;
    return inner_.Edit(fn);
  }
  int calls = 0;

 private:
  VaultEditor inner_;
};

class DeleteTest : public testing::LegacyVaultTest {
 protected:
  // Two SSH profiles (p1 with c1, p2 with the given credential), a favorite of p1, a tag and
  // optionally a folder that defaults to c1; revision 1 afterwards.
  void SeedLibrary(std::string_view p2_credential, bool folder) {
    VaultEditor editor(store_.get());
    Status s = editor.Edit([&](profile::LibrarySnapshot& snapshot, vault::Tx&) -> Status {
      snapshot.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "c1")));
      snapshot.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p2", p2_credential)));
      snapshot.Tags.push_back(profile::Tag{"t", {}, "2026-03-02T10:00:00.000Z", {}});
      snapshot.Favorites.push_back(profile::Favorite{"p1", 0, "2026-03-02T10:00:00.000Z", {}});
      snapshot.Favorites.push_back(profile::Favorite{"p2", 1, "2026-03-02T10:00:00.000Z", {}});
      if (folder) snapshot.Folders.push_back(*json::DecodeLenient<profile::Folder>(kFolder));
      return Ok();
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  std::string Generation() { return Raw("credential-generation").value_or("<absent>"); }
};

std::string G(int n) { return std::string("\0\0\0\0\0\0\0", 7) + std::string(1, static_cast<char>(n)); }

TEST_F(DeleteTest, LegacyDeleteDecidesTheCredential) {
  struct Case {
    std::string name;
    std::string p2_credential;  // what the other profile references
    bool folder;                // a folder defaulting to c1
    bool flag;
    bool record;                // the credential record exists
    CredentialDisposition disposition;
  };
  const std::vector<Case> cases = {
      {"unreferenced, flag set", "c2", false, true, true, CredentialDisposition::kRemoved},
      {"shared by a profile", "c1", false, true, true, CredentialDisposition::kRetainedShared},
      {"shared by a folder", "c2", true, true, true, CredentialDisposition::kRetainedShared},
      {"flag clear", "c2", false, false, true, CredentialDisposition::kRetainedShared},
      {"no record", "c2", false, true, false, CredentialDisposition::kNotPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ASSERT_NO_FATAL_FAILURE(SeedLibrary(c.p2_credential, c.folder));
    if (c.record) {
      ASSERT_TRUE(PutCredential(Credential("c1", "password")));
    }
    const std::string generation = Generation();
    CountingEditor editor(store_.get());
    DeleteResult r = DeleteProfileWith(&editor, "p1", 1, c.flag);
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(r.result, (DeleteProfileResult{"p1", "c1", 2, DeleteOutcome::kDeleted, c.disposition}));
    VersionedLibrary after = Load();
    EXPECT_EQ(after.Revision, 2u);
    ASSERT_EQ(after.Library.Profiles.size(), 1u);
    EXPECT_EQ(after.Library.Profiles[0].SSH->ID, "p2");
    ASSERT_EQ(after.Library.Favorites.size(), 1u) << "the deleted profile's favorite goes with it";
    EXPECT_EQ(after.Library.Favorites[0].ProfileID, "p2");
    EXPECT_EQ(after.Library.Tags.size(), 1u);
    EXPECT_EQ(after.Library.Folders.size(), c.folder ? 1u : 0u);
    const bool removed = c.disposition == CredentialDisposition::kRemoved;
    EXPECT_EQ(Raw("credential/c1").has_value(), c.record && !removed);
    EXPECT_EQ(Generation(), removed ? G(2) : generation) << "the counter moves only with a removal";
  }
}

TEST_F(DeleteTest, NothingChangesWhenTheDeleteDoesNotApply) {
  ASSERT_NO_FATAL_FAILURE(SeedLibrary("c2", false));
  ASSERT_TRUE(PutCredential(Credential("c1", "password")));
  const std::optional<std::string> library = Raw(kLibraryRecord);
  CountingEditor editor(store_.get());

  DeleteResult absent = DeleteProfileWith(&editor, "nope", 1, true);
  EXPECT_TRUE(absent.status);
  EXPECT_EQ(absent.result, (DeleteProfileResult{"nope", "", 1, DeleteOutcome::kAlreadyAbsent, CredentialDisposition::kNotPresent}));

  DeleteResult stale = DeleteProfileWith(&editor, "nope", 0, true);
  EXPECT_TRUE(Is(stale.status.error(), ErrRevisionConflict())) << "stale even for an absent profile";
  stale = DeleteProfileWith(&editor, "p1", 3, true);
  EXPECT_TRUE(Is(stale.status.error(), ErrRevisionConflict()));
  EXPECT_EQ(stale.result.Outcome, DeleteOutcome::kAlreadyAbsent);
  EXPECT_EQ(Raw(kLibraryRecord), library);
  EXPECT_EQ(Raw(kRevisionRecord), "1");
  EXPECT_TRUE(Raw("credential/c1").has_value());

  const int calls = editor.calls;
  for (const std::string& id : {std::string(), std::string(256, 'p')}) {
    DeleteResult bad = DeleteProfileWith(&editor, id, 1, true);
    EXPECT_TRUE(Is(bad.status.error(), ErrInvalidLibrary())) << id.size();
  }
  EXPECT_TRUE(Is(DeleteProfileWith(&editor, "p1", kMaxRevision + 1, true).status.error(), ErrInvalidLibrary()));
  EXPECT_TRUE(Is(DeleteProfileWith(nullptr, "p1", 1, true).status.error(), ErrInvalidLibrary()));
  EXPECT_EQ(editor.calls, calls) << "bad arguments never reach the editor";
}

TEST_F(DeleteTest, NullCredentialReferenceIsNotPresent) {
  VaultEditor editor(store_.get());
  ASSERT_TRUE(editor.Edit([&](profile::LibrarySnapshot& s, vault::Tx&) {
    s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "", R"(,"credential":null)")));
    return Ok();
  }));
  DeleteResult r = DeleteProfileWith(&editor, "p1", 1, true);
  ASSERT_TRUE(r.status);
  EXPECT_EQ(r.result, (DeleteProfileResult{"p1", "", 2, DeleteOutcome::kDeleted, CredentialDisposition::kNotPresent}));
}

TEST(RemoveProfileTest, DuplicateIdsAndMissingArguments) {
  profile::LibrarySnapshot s;
  s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "c1")));
  s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "c2")));
  const profile::LibrarySnapshot before = s;
  EXPECT_TRUE(Is(RemoveProfile(&s, "p1").error(), ErrInvalidLibrary()));
  EXPECT_EQ(s, before);
  EXPECT_TRUE(Is(RemoveProfile(&s, "").error(), ErrInvalidLibrary()));
  EXPECT_TRUE(Is(RemoveProfile(nullptr, "p1").error(), ErrInvalidLibrary()));
  Result<Removal> none = RemoveProfile(&s, "p9");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->removed);
}

TEST_F(DeleteTest, GraphDeleteKeepsTheCredentialAndReportsTheGeneration) {
  Result<accountgraph::LocalContext> scope = accountgraph::NewLocalContext(dir_ + "/graph", AsBytes("graph seed"));
  ASSERT_TRUE(scope);
  accountgraph::ManagedOptions options;
  options.vault = vault::testing::kCheap;
  Result<accountgraph::Access> access =
      accountgraph::CreateManagedGraph(*scope, AsBytes("graph test passphrase"), accountgraph::EmptyGraph(scope->ScopeKey()), options);
  ASSERT_TRUE(access) << access.error().Text();
  accountgraph::GraphEditor* graph = access->GraphEditor.get();
  profile::CredentialMetadata c1 = Credential("c1", "password").Metadata;
  accountgraph::LibraryEditResult seeded = graph->EditLibraryWithCredentials(0, {c1}, [](profile::LibrarySnapshot& s) {
    s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "c1")));
    s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p2", "")));
    return Ok();
  });
  ASSERT_TRUE(seeded.status) << seeded.status.error().Text();
  ASSERT_EQ(seeded.generation, 1u);

  DeleteResult stale = DeleteProfileGraph(graph, "p1", 0);
  EXPECT_TRUE(Is(stale.status.error(), ErrRevisionConflict())) << stale.status.error().Text();
  DeleteResult absent = DeleteProfileGraph(graph, "p9", 1);
  EXPECT_TRUE(absent.status);
  EXPECT_EQ(absent.result, (DeleteProfileResult{"p9", "", 1, DeleteOutcome::kAlreadyAbsent, CredentialDisposition::kNotPresent}));

  DeleteResult first = DeleteProfileGraph(graph, "p1", 1);
  ASSERT_TRUE(first.status) << first.status.error().Text();
  EXPECT_EQ(first.result, (DeleteProfileResult{"p1", "c1", 2, DeleteOutcome::kDeleted, CredentialDisposition::kRetainedShared}));
  DeleteResult second = DeleteProfileGraph(graph, "p2", 2);
  ASSERT_TRUE(second.status);
  EXPECT_EQ(second.result, (DeleteProfileResult{"p2", "", 3, DeleteOutcome::kDeleted, CredentialDisposition::kRetainedShared}))
      << "a graph delete always reports the credential as retained";
  Result<accountgraph::LibraryRead> read = access->LibraryView->Library();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->Library.Profiles.empty());
  EXPECT_EQ(read->Generation, 3u);
  EXPECT_TRUE(Is(DeleteProfileGraph(nullptr, "p1", 1).status.error(), ErrInvalidLibrary()));
  (void)access->Store->Close();
}

TEST(ReferencesTest, LibraryReferencesCredential) {
  profile::LibrarySnapshot s;
  s.Profiles.push_back(testing::ProfileOf(SSHProfileJSON("p1", "c1")));
  s.Folders.push_back(*json::DecodeLenient<profile::Folder>(kFolder));
  Result<bool> by_profile = LibraryReferencesCredential("c1", s);
  ASSERT_TRUE(by_profile) << by_profile.error().Text();
  EXPECT_TRUE(*by_profile);
  s.Profiles.clear();
  EXPECT_TRUE(*LibraryReferencesCredential("c1", s)) << "the folder's default credential";
  EXPECT_FALSE(*LibraryReferencesCredential("c2", s));
  s.Folders.clear();
  EXPECT_FALSE(*LibraryReferencesCredential("c1", s));
  EXPECT_TRUE(Is(LibraryReferencesCredential("", s).error(), ErrInvalidLibrary()));
}

}  // namespace
}  // namespace kiv::clients::library
