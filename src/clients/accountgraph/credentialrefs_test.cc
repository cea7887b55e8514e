#include "clients/accountgraph/credentialrefs.h"

#include <gtest/gtest.h>

#include "clients/accountgraph/graph_testing.h"
#include "clients/accountgraph/records.h"
#include "clients/accountgraph/store_testing.h"

namespace kiv::clients::accountgraph {
namespace {

using testing::Read;

constexpr std::string_view kRev = R"("revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,"actorId":"actor-a"})";

GraphV2 Library(std::string_view scope) {
  GraphV2 g = EmptyGraph(scope);
  (*g.Records.Profiles)["p-ssh"] = testing::SshProfile();  // a certificate "cred-cert"
  (*g.Records.Profiles)["p-gone"] = Read<profile::ProfileSyncRecord>(
      R"({"type":"profile","id":"p-gone",)" + std::string(kRev) + R"(,"deleted":true,"doc":null})");
  (*g.Records.Folders)["f1"] = Read<profile::FolderSyncRecord>(
      R"({"type":"folder","id":"f1",)" + std::string(kRev) +
      R"(,"deleted":false,"doc":{"id":"f1","name":"Work","parentId":null,"sort":0,"defaults":{},)"
      R"("defaultCredential":{"credentialId":"cred-folder"},)"
      R"("createdAt":"2026-03-01T10:00:00.000Z","updatedAt":"2026-03-02T10:00:00.000Z"}})");
  (*g.Records.Templates)["t1"] = Read<profile::TemplateSyncRecord>(
      R"({"type":"template","id":"t1",)" + std::string(kRev) +
      R"(,"deleted":false,"doc":{"id":"t1","schemaVersion":1,"provider":"ssh","name":"T","settings":{},)"
      R"("updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"cred-tpl"}}})");
  (*g.Records.Tags)["prod"] = testing::Tag("prod");
  (*g.Records.CredentialMetadata)["cred-meta"] = testing::Credential("cred-meta");
  return g;
}

TEST(CredentialReferencesTest, WalkOfTheLiveRecords) {
  GraphV2 g = Library(testing::kScope);
  struct Case {
    const char* credential;
    const char* excluded;
    bool referenced;
  };
  const Case cases[] = {
      {"cred-cert", "", true},         // a profile's SSH certificate
      {"cred-cert", "p-ssh", false},   // only the profile left out refers to it
      {"cred-cert", "p-other", true},
      {"cred-folder", "p-ssh", true},  // a folder's default credential
      {"cred-tpl", "", true},          // a template's credential
      {"cred-meta", "", false},        // credential metadata records are not references
      {"prod", "", false},             // a tag's name is no credential reference
      {"p-ssh", "", false},            // nor is a profile id
  };
  for (const Case& c : cases) {
    Result<bool> r = managedGraphReferencesCredential(c.credential, c.excluded, g);
    ASSERT_TRUE(r) << c.credential << ": " << r.error().Text();
    EXPECT_EQ(*r, c.referenced) << c.credential << " without " << c.excluded;
  }
  // A reference only in a tombstone's former document is gone with it.
  g.Records.Profiles->erase("p-ssh");
  (*g.Records.Profiles)["p-ssh"] = Read<profile::ProfileSyncRecord>(
      R"({"type":"profile","id":"p-ssh",)" + std::string(kRev) + R"(,"deleted":true,"doc":null})");
  EXPECT_FALSE(*managedGraphReferencesCredential("cred-cert", "", g));
}

class CredentialReferencesStoreTest : public testing::DataRootTest {};

TEST_F(CredentialReferencesStoreTest, ThroughAnOpenVault) {
  LocalContext local = Local();
  Result<Access> access =
      CreateManagedGraph(local, testing::PassphraseBytes(), Library(local.ScopeKey()), testing::Cheap());
  ASSERT_TRUE(access) << access.error().Text();
  Result<bool> yes = ManagedCredentialReferencedExcludingProfile("cred-folder", "p-ssh", *access);
  ASSERT_TRUE(yes) << yes.error().Text();
  EXPECT_TRUE(*yes);
  Result<bool> no = ManagedCredentialReferencedExcludingProfile("cred-cert", "p-ssh", *access);
  ASSERT_TRUE(no) << no.error().Text();
  EXPECT_FALSE(*no);
  Result<bool> empty = ManagedCredentialReferencedExcludingProfile("", "p-ssh", *access);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "managed account graph unavailable");
  ASSERT_TRUE(access->Store->Close());
  // The store's own refusal of a closed vault passes unchanged.
  Result<bool> closed = ManagedCredentialReferencedExcludingProfile("cred-folder", "", *access);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "vault locked");
  Result<bool> none = ManagedCredentialReferencedExcludingProfile("cred-folder", "", Access{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "managed account graph unavailable");
}

}  // namespace
}  // namespace kiv::clients::accountgraph
