#include "clients/accountcomposition/managed_delete.h"

#include <string>

#include <gtest/gtest.h>

#include "clients/accountcomposition/managed_delete_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

using library::CredentialDisposition;
using library::DeleteOutcome;

// The error of a status, or an error of its own for a success.
Error ErrOf(const Status& s) { return s ? Error::New("no error") : s.error(); }

class ManagedDeleteTest : public testing::ManagedDeleteFixture {
 protected:
  library::DeleteResult Delete(const std::string& profile, const std::string& credential) {
    return deleteManagedProfile(Ports(), Context::Background(), profile, Generation(), credential);
  }
};

TEST_F(ManagedDeleteTest, CredentialOfTheDeletedProfileAloneIsRemovedWithItsIntent) {
  Seed({{"p1", "c1"}, {"p2", ""}}, {"c1"});
  const std::uint64_t before = Generation();
  library::DeleteResult r = Delete("p1", "c1");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.result, (library::DeleteProfileResult{"p1", "c1", before + 1, DeleteOutcome::kDeleted,
                                                    CredentialDisposition::kRemoved}));
  EXPECT_FALSE(HasProfile("p1"));
  EXPECT_FALSE(HasCredential("c1"));
  EXPECT_FALSE(HasIntent("p1"));
  EXPECT_EQ(scopes_->local_writes, 1);
}

TEST_F(ManagedDeleteTest, AuditsThatCannotProveExclusivityKeepTheCredential) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> profiles;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"another profile of the graph uses it", {{"p1", "c1"}, {"p2", "c1"}}, [] {}},
      {"an unknown file among the account stores", {{"p1", "c1"}}, [this] { PutAccountFile("notes.txt"); }},
      {"an account store whose key is missing", {{"p1", "c1"}},
       [this] { PutAccountFile(std::string(64, 'a') + ".vault"); }},
      {"no local scope and a local.migrated marker", {{"p1", "c1"}},
       [this] {
         scopes_->has_local = false;
         std::ofstream(std::filesystem::path(scopes_->root) / "local.migrated") << "";
       }},
      {"a selector without account custody", {{"p1", "c1"}}, [this] { scopes_->with_custody = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    scopes_ = std::make_shared<testing::FakeScopes>();
    SetUp();
    Seed(c.profiles, {"c1"});
    c.arrange();
    bool intent_seen = false;
    scopes_->on_local_write = [&] { intent_seen = HasIntent("p1"); };
    library::DeleteResult r = Delete("p1", "c1");
    ASSERT_TRUE(r.status) << r.status.error().Text();
    EXPECT_EQ(r.result.Outcome, DeleteOutcome::kDeleted);
    EXPECT_EQ(r.result.CredentialDisposition, CredentialDisposition::kRetainedShared);
    EXPECT_FALSE(intent_seen) << "no intent is written when the first audit is not exclusive";
    EXPECT_FALSE(HasProfile("p1"));
    EXPECT_TRUE(HasCredential("c1"));
    EXPECT_FALSE(HasIntent("p1"));
  }
}

TEST_F(ManagedDeleteTest, AnAccountStoreOnDiskThatReferencesTheCredentialKeepsIt) {
  // An account graph store in "accounts", its key in the secret store, whose library uses c1.
  const std::string key = "0123456789abcdef0123456789abcdef";
  Result<accountgraph::AccountContext> account =
      accountgraph::NewAccountContext(dir_, AsBytes("install seed"), "tenant", "object", 1);
  ASSERT_TRUE(account) << account.error().Text();
  Result<accountgraph::Access> other = accountgraph::CreateManagedGraph(
      *account, AsBytes(key), accountgraph::EmptyGraph(account->ScopeKey()), GraphOptions());
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_EQ(std::filesystem::path(account->Path()).parent_path().parent_path().string(), scopes_->root);
  credentials::Record c1 = testing::PasswordCredential("c1");
  ASSERT_TRUE(other->GraphEditor
                  ->EditLibraryWithCredentials(0, {c1.Metadata},
                                               [](profile::LibrarySnapshot& s) {
                                                 s.Profiles.push_back(testing::ProfileOf(testing::SSHProfileJSON("q1", "c1")));
                                                 return Ok();
                                               })
                  .status);
  (void)other->Store->Close();
  Seed({{"p1", "c1"}}, {"c1"});

  // Without the key the store cannot be read: incomplete, kept.
  library::DeleteResult r = Delete("p1", "c1");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.result.CredentialDisposition, CredentialDisposition::kRetainedShared);
  EXPECT_TRUE(HasCredential("c1"));

  // With the key the audit reads it and finds the reference: shared, kept.
  scopes_->keys["graph-" + account->ScopeKey().substr(0, 32)] = key;
  Seed({{"p2", "c1"}}, {});
  std::string audit = auditCredentialReferences(Ports(), Context::Background(), "c1", "p2", *scopes_->access);
  EXPECT_EQ(audit, "shared");
  EXPECT_EQ(auditCredentialReferences(Ports(), Context::Background(), "c9", "", *scopes_->access), "exclusive");
}

TEST_F(ManagedDeleteTest, IncompleteSecondAuditKeepsTheIntentUntilADeleteOfTheAbsentProfile) {
  Seed({{"p1", "c1"}}, {"c1"});
  // The account folder turns unreadable after the graph commit.
  scopes_->on_local_write = [&] { PutAccountFile("stray"); };
  library::DeleteResult r = Delete("p1", "c1");
  ASSERT_FALSE(r.status);
  EXPECT_TRUE(Is(r.status.error(), ErrCredentialCleanupPending())) << r.status.error().Text();
  EXPECT_EQ(r.result.Outcome, DeleteOutcome::kDeleted);
  EXPECT_EQ(r.result.CredentialDisposition, CredentialDisposition::kRetainedShared);
  EXPECT_FALSE(HasProfile("p1"));
  EXPECT_TRUE(HasIntent("p1"));
  EXPECT_TRUE(HasCredential("c1"));

  PurgeRecovery still = recoverPurgeForProfile(Ports(), Context::Background(), "p1");
  ASSERT_FALSE(still.status);
  EXPECT_TRUE(Is(still.status.error(), ErrCredentialCleanupPending()));
  EXPECT_EQ(still.disposition, "retainedShared");
  EXPECT_TRUE(HasIntent("p1"));

  std::filesystem::remove(std::filesystem::path(scopes_->root) / "accounts" / "stray");
  PurgeRecovery done = recoverPurgeForProfile(Ports(), Context::Background(), "p1");
  ASSERT_TRUE(done.status) << done.status.error().Text();
  EXPECT_EQ(done.disposition, "removed");
  EXPECT_FALSE(HasIntent("p1"));
  EXPECT_FALSE(HasCredential("c1"));
  // Nothing left to recover.
  PurgeRecovery again = recoverPurgeForProfile(Ports(), Context::Background(), "p1");
  EXPECT_TRUE(again.status);
  EXPECT_EQ(again.disposition, "");
}

TEST_F(ManagedDeleteTest, AnUnlockCompletesEveryKeptIntentOfTheScope) {
  Seed({{"p1", "c1"}, {"p2", "c2"}, {"p3", "c3"}}, {"c1", "c2", "c3"});
  scopes_->on_local_write = [&] { PutAccountFile("stray"); };
  for (const char* p : {"p1", "p2"}) {
    std::filesystem::remove(std::filesystem::path(scopes_->root) / "accounts" / "stray");
    library::DeleteResult r = Delete(p, std::string("c") + p[1]);
    ASSERT_FALSE(r.status);
    ASSERT_TRUE(Is(r.status.error(), ErrCredentialCleanupPending()));
  }
  scopes_->on_local_write = nullptr;
  std::filesystem::remove(std::filesystem::path(scopes_->root) / "accounts" / "stray");
  ASSERT_TRUE(HasIntent("p1") && HasIntent("p2"));

  Status recovered = recoverPurgeIntents(Ports(), Context::Background());
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_EQ(kicks_, 1) << "the device purge worker is woken too";
  EXPECT_FALSE(HasIntent("p1"));
  EXPECT_FALSE(HasIntent("p2"));
  EXPECT_FALSE(HasCredential("c1"));
  EXPECT_FALSE(HasCredential("c2"));
  EXPECT_TRUE(HasCredential("c3")) << "a live profile's credential stays";
}

TEST_F(ManagedDeleteTest, BulkCompletionStopsAtTheFirstFailure) {
  Seed({{"p1", "c1"}, {"p2", "c2"}}, {"c1", "c2"});
  scopes_->on_local_write = [&] { PutAccountFile("stray"); };
  ASSERT_FALSE(Delete("p1", "c1").status);
  std::filesystem::remove(std::filesystem::path(scopes_->root) / "accounts" / "stray");
  ASSERT_FALSE(Delete("p2", "c2").status);
  scopes_->on_local_write = nullptr;
  // The stray file stays: the first intent cannot be completed.
  Status blocked = recoverPurgeIntents(Ports(), Context::Background());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Is(blocked.error(), ErrCredentialCleanupPending()));
  EXPECT_TRUE(HasIntent("p1") && HasIntent("p2") && HasCredential("c1") && HasCredential("c2"));
}

TEST_F(ManagedDeleteTest, AStaleIntentOfALiveProfileIsReplacedByTheNextDelete) {
  Seed({{"p1", "c1"}}, {"c1"});
  // What a crash right after the intent write leaves.
  const purgeIntent stale{scope_->ScopeKey(), scope_->Kind(), "p1", "c1", 1};
  ASSERT_TRUE(putPurgeIntent(runtime_->Vault.get(), stale));
  PurgeRecovery early = recoverPurgeForProfile(Ports(), Context::Background(), "p1");
  ASSERT_FALSE(early.status);
  EXPECT_TRUE(Is(early.status.error(), ErrCredentialCleanupPending())) << "the profile is still in the graph";
  EXPECT_TRUE(HasCredential("c1"));
  library::DeleteResult r = Delete("p1", "c1");
  ASSERT_TRUE(r.status) << r.status.error().Text();
  EXPECT_EQ(r.result.CredentialDisposition, CredentialDisposition::kRemoved);
  EXPECT_FALSE(HasIntent("p1"));
}

TEST_F(ManagedDeleteTest, RefusalsChangeNothing) {
  Seed({{"p1", "c1"}}, {"c1"});
  // A stale revision clears the written intent.
  library::DeleteResult stale = deleteManagedProfile(Ports(), Context::Background(), "p1", Generation() - 1, "c1");
  ASSERT_FALSE(stale.status);
  EXPECT_TRUE(Is(stale.status.error(), library::ErrRevisionConflict()));
  EXPECT_FALSE(HasIntent("p1"));
  // An absent profile clears it too.
  library::DeleteResult absent = Delete("p9", "c1");
  ASSERT_TRUE(absent.status);
  EXPECT_EQ(absent.result.Outcome, DeleteOutcome::kAlreadyAbsent);
  EXPECT_EQ(absent.result.CredentialDisposition, CredentialDisposition::kNotPresent);
  EXPECT_FALSE(HasIntent("p9"));
  // The device library is not deleted from here; no graph scope is a refused migration.
  scopes_->device = true;
  EXPECT_TRUE(Is(ErrOf(Delete("p1", "c1").status), desktopstate::ErrDocumentAuthorityRevoked()));
  scopes_->device = false;
  std::optional<accountgraph::Access> kept = scopes_->access;
  scopes_->access.reset();
  EXPECT_TRUE(Is(ErrOf(deleteManagedProfile(Ports(), Context::Background(), "p1", 1, "c1").status),
                 ErrLegacyMigrationRefused()));
  scopes_->access = kept;
  // A locked vault: "vault locked", nothing changed.
  ASSERT_TRUE(runtime_->Vault->Lock());
  library::DeleteResult locked = Delete("p1", "c1");
  ASSERT_FALSE(locked.status);
  EXPECT_TRUE(Is(locked.status.error(), vault::ErrLocked())) << locked.status.error().Text();
  ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), false, AsBytes(testing::kVaultPass)));
  EXPECT_TRUE(HasProfile("p1"));
  EXPECT_TRUE(HasCredential("c1"));
}

TEST(PurgeIntentTest, MembersInOrderAndStrictRead) {
  const purgeIntent intent{"k", "local", "p1", "c1", 7};
  Result<std::string> text = EncodePurgeIntent(intent);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"scopeKey":"k","scopeKind":"local","profileId":"p1","credentialId":"c1",)"
                   R"("expectedGraphGeneration":7})");
  EXPECT_EQ(*DecodePurgeIntent(*text), intent);
  EXPECT_FALSE(DecodePurgeIntent(R"({"scopeKey":"k","other":1})"));
  EXPECT_EQ(PurgeIntentKey(intent), "local/profile-delete/v1/k/p1");
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
