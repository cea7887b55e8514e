#include "clients/accountgraph/credentialrefs.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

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

TEST_F(CredentialReferencesStoreTest, ThroughAClosedVault) {
  AccountContext account = Account(1);
  LocalContext local = Local();
  for (const ScopeContext* c : {static_cast<const ScopeContext*>(&account), static_cast<const ScopeContext*>(&local)}) {
    Result<Access> a = CreateManagedGraph(*c, testing::PassphraseBytes(), Library(c->ScopeKey()), testing::Cheap());
    ASSERT_TRUE(a) << a.error().Text();
    ASSERT_TRUE(a->Store->Close());
  }
  const std::string key = account.ScopeKey();
  auto read = [&](const std::string& path, std::string_view scope, std::string_view credential,
                  ByteView passphrase = testing::PassphraseBytes()) {
    return ReadManagedLibraryCredentialReference(path, scope, passphrase, credential, vault::testing::kCheap);
  };
  ManagedLibraryCredentialReference yes = read(account.Path(), key, "cred-folder");
  ASSERT_TRUE(yes.status) << yes.status.error().Text();
  EXPECT_TRUE(yes.referenced);
  EXPECT_EQ(yes.Library.Folders.size(), 1u);
  EXPECT_EQ(yes.Library.Tags.size(), 1u);
  EXPECT_EQ(yes.Library.Profiles.size(), 1u);
  EXPECT_TRUE(read(account.Path(), key, "cred-cert").referenced);
  ManagedLibraryCredentialReference tpl = read(local.Path(), local.ScopeKey(), "cred-tpl");
  ASSERT_TRUE(tpl.status) << tpl.status.error().Text();
  EXPECT_TRUE(tpl.referenced);
  ManagedLibraryCredentialReference no = read(account.Path(), key, "cred-meta");
  ASSERT_TRUE(no.status);
  EXPECT_FALSE(no.referenced);

  // Refusals of the arguments and of the vault's place, each without opening anything.
  std::string upper = key;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string relative = account.Path().substr(1);
  const std::string local_upper = local.Path().substr(0, local.Path().rfind('/')) + "/Local.vault";
  const std::string outside = data_ + "/" + key + ".vault";
  ASSERT_TRUE(std::filesystem::copy_file(local.Path(), local_upper));
  ASSERT_TRUE(std::filesystem::copy_file(account.Path(), outside));
  struct Case {
    const char* name;
    std::string path;
    std::string scope;
    std::string credential;
    bool empty_passphrase;
  };
  const Case cases[] = {
      {"relative path", relative, key, "cred-folder", false},
      {"upper-case scope key", account.Path(), upper, "cred-folder", false},
      {"empty passphrase", account.Path(), key, "cred-folder", true},
      {"empty credential id", account.Path(), key, "", false},
      {"Local.vault", local_upper, local.ScopeKey(), "cred-folder", false},
      {"an account vault outside accounts", outside, key, "cred-folder", false},
      {"another scope's key", account.Path(), std::string(64, 'c'), "cred-folder", false},
      {"the local vault read as an account", local.Path(), key, "cred-folder", false},
  };
  for (const Case& c : cases) {
    ManagedLibraryCredentialReference r = read(c.path, c.scope, c.credential, c.empty_passphrase ? ByteView{} : testing::PassphraseBytes());
    ASSERT_FALSE(r.status) << c.name;
    EXPECT_EQ(r.status.error().Text(), "managed account graph unavailable") << c.name;
    EXPECT_FALSE(r.referenced) << c.name;
  }

  // The vault store's own refusal passes unchanged.
  ManagedLibraryCredentialReference wrong = read(account.Path(), key, "cred-folder", ByteView(reinterpret_cast<const std::byte*>("wrong"), 5));
  ASSERT_FALSE(wrong.status);
  EXPECT_NE(wrong.status.error().Text(), "managed account graph unavailable");

  // Modes: an account vault being deleted is read; a local vault in any mode but writable is not.
  struct ModeCase {
    const ScopeContext* context;
    const char* mode;
    bool ok;
  };
  const ModeCase modes[] = {
      {&account, "deleting-readOnly", true},
      {&account, "retained-readOnly", false},
      {&local, "deleting-readOnly", false},
      {&local, "retained-readOnly", false},
  };
  for (const ModeCase& m : modes) {
    Result<vault::Records> raw = testing::ReadRawVault(m.context->Path());
    ASSERT_TRUE(raw);
    const std::string was = testing::Text(*raw, "meta/mode");
    PutRecordBytes(*raw, "meta/mode", R"({"mode":")" + std::string(m.mode) + R"(","lifecycleEpoch":1})");
    std::filesystem::remove(m.context->Path());
    ASSERT_TRUE(testing::WriteRawVault(m.context->Path(), *raw));
    ManagedLibraryCredentialReference r = read(m.context->Path(), m.context->ScopeKey(), "cred-folder");
    EXPECT_EQ(static_cast<bool>(r.status), m.ok) << m.mode;
    PutRecordBytes(*raw, "meta/mode", was);
    std::filesystem::remove(m.context->Path());
    ASSERT_TRUE(testing::WriteRawVault(m.context->Path(), *raw));
  }
}

}  // namespace
}  // namespace kiv::clients::accountgraph
