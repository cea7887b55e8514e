// The composed desktop client over the account composition's services and a real data folder: an
// SSH profile saved through the page goes to the account library that start-up selected, not to
// the vault's own library, and a profile saved there connects to OpenSSH's sshd on loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountcomposition/custody_services.h"
#include "clients/accountgraph/devicegraph.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/desktop/configure.h"
#include "clients/library/library.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/identity/secrets.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/composed_page_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/data_root_testing.h"
#include "cmd/desktop/shell_testing.h"
#include "contract/contract.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace ui = clients::uiprocessor;
namespace ac = clients::accountcomposition;
using testing::Path;
using testing::Show;
using testing::Text;

constexpr std::string_view kPassphrase = "account library passphrase";

class ComposedAccountLibraryTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    clients::accountgraph::InstallDeviceGraphAdapter();
    DataRootTest::SetUp();
    if (HasFatalFailure()) return;
    const std::string data = DataRoot();
    ac::AccountCustodyOptions options;
    options.secrets = [this](const std::string& directory) -> Result<std::shared_ptr<clients::identity::SyncSecretStore>> {
      auto store = clients::identity::NewSyncSecretStoreIn(directory + "/secrets", cd::kIdentityNamespace,
                                                           platform::DataProtection(root->roots()));
      if (!store) return Fail(store.error());
      return std::shared_ptr<clients::identity::SyncSecretStore>(std::move(*store));
    };
    options.custody.managed.vault = clients::vault::testing::kCheap;
    custody.emplace(std::move(options));

    cd::desktopConnectTarget t = cd::DesktopClientTarget("frontend/dist", data, "dravo://localhost", &controls, nullptr);
    DesktopSystem s;
    s.roots = &root->roots();
    s.custody = &*custody;
    s.login.identity_factory = testing::IdentityUnder(root->roots());
    testing::ComposeWithPage(std::move(t), std::move(s), data, composed, processor, runtime, page);
  }
  void TearDown() override {
    if (composed) {
      EXPECT_TRUE(composed->close());
    }
    DataRootTest::TearDown();
  }

  // The library revision of the page's snapshot, as its JSON text.
  std::string Revision() {
    Result<json::Value> snap = page.Snapshot();
    EXPECT_TRUE(snap) << snap.error().Text();
    if (!snap) return "<none>";
    const json::Value* revision = Path(*snap, {"result", "library", "revision"});
    EXPECT_TRUE(revision && revision->is_number()) << Show(*snap);
    return revision ? Show(*revision) : "<none>";
  }
  // "library.sshProfile.save" of a new profile through the page at the revision.
  Result<json::Value> SaveSSH(const std::string& revision, const std::string& name, const std::string& host, int port,
                              const std::string& credential, const std::string& policy) {
    return page.Mutate("library.sshProfile.save",
                       R"({"mode":"create","expectedLibraryRevision":)" + revision + R"(,"draft":{"name":")" + name +
                           R"(","host":")" + host + R"(","port":)" + std::to_string(port) + R"(,"credentialId":")" +
                           credential + R"(","hostKeyPolicy":")" + policy + R"(","knownHostsScope":"app"}})");
  }
  // "library.profile.delete" of the profile through the page at the revision.
  Result<json::Value> Delete(const std::string& profile_id, const std::string& revision) {
    return page.Mutate("library.profile.delete",
                       R"({"profileId":")" + profile_id + R"(","expectedLibraryRevision":)" + revision + "}");
  }
  // The ids of the profiles the page's library snapshot lists.
  std::vector<std::string> Listed() {
    std::vector<std::string> ids;
    Result<json::Value> snap = page.Snapshot();
    EXPECT_TRUE(snap) << snap.error().Text();
    if (!snap) return ids;
    const json::Value* listed = Path(*snap, {"result", "library", "profiles"});
    EXPECT_TRUE(listed && listed->is_array()) << Show(*snap);
    if (!listed || !listed->is_array()) return ids;
    for (const json::Value& p : *listed->if_array()) ids.push_back(Text(Path(p, {"id"})));
    return ids;
  }
  // A vault and a password credential made through the page's secure input dialog: the
  // credential's id.
  std::string VaultWithPassword() {
    Result<json::Value> created = page.Mutate("native.interaction.request", R"({"kind":"vault.create"})");
    EXPECT_TRUE(created) << created.error().Text();
    Result<json::Value> password = page.Mutate("native.interaction.request",
                                               R"({"kind":"credential.password.create","name":"Admin","username":"root"})");
    EXPECT_TRUE(password) << password.error().Text();
    if (!password) return "";
    return Text(Path(*password, {"result", "credential", "id"}));
  }
  // How many profiles the vault's own library holds.
  std::size_t LegacyProfiles() {
    std::size_t count = 99;
    Status read = runtime->Vault->Read(runtime->Vault->State().Epoch, [&](clients::vault::Store& store) -> Status {
      auto library = clients::library::LoadVersioned(&store);
      if (!library) return Fail(library.error());
      count = library->Library.Profiles.size();
      return Ok();
    });
    EXPECT_TRUE(read) << read.error().Text();
    return count;
  }

  testing::PassphraseDialog controls{std::string(kPassphrase)};
  std::optional<ac::AccountCustodyServices> custody;
  std::shared_ptr<ui::Processor> processor;
  clients::desktopstate::Runtime* runtime = nullptr;
  std::optional<DesktopComposed> composed;
  testing::Page page;
};

TEST_F(ComposedAccountLibraryTest, AnSSHSaveThroughThePageGoesIntoTheAccountLibrary) {
  Result<json::Value> created = page.Mutate("native.interaction.request", R"({"kind":"vault.create"})");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Text(Path(*created, {"result", "vault", "state"})), "unlocked") << Show(*created);

  Result<json::Value> password = page.Mutate("native.interaction.request",
                                        R"({"kind":"credential.password.create","name":"Admin","username":"root"})");
  ASSERT_TRUE(password) << password.error().Text();
  const std::string credential = Text(Path(*password, {"result", "credential", "id"}));
  ASSERT_EQ(credential.size(), 26u) << Show(*password);

  Result<json::Value> saved = SaveSSH(Revision(), "Build box", "build.example", 22, credential, "prompt");
  // The save is answered (the legacy path refuses it outright once sign-in is composed) and
  // writes nothing into the vault's own library.
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(Text(Path(*saved, {"reply"})), "library.sshProfile.save.reply") << Show(*saved);
  const json::Value* ok = Path(*saved, {"ok"});
  ASSERT_TRUE(ok && ok->if_bool() && *ok->if_bool()) << Show(*saved);
  const std::string profile_id = Text(Path(*saved, {"result", "profile", "id"}));
  ASSERT_FALSE(profile_id.empty()) << Show(*saved);
  // The library reads back with the saved profile in it, at a later revision.
  Result<json::Value> after = page.Snapshot();
  ASSERT_TRUE(after) << after.error().Text();
  EXPECT_EQ(Text(Path(*after, {"result", "library", "status"})), "available") << Show(*after);
  const json::Value* listed = Path(*after, {"result", "library", "profiles"});
  ASSERT_TRUE(listed && listed->is_array()) << Show(*after);
  ASSERT_EQ(listed->if_array()->size(), 1u) << Show(*after);
  EXPECT_EQ(Text(Path(listed->if_array()->front(), {"id"})), profile_id) << Show(*after);
  EXPECT_EQ(Text(Path(listed->if_array()->front(), {"name"})), "Build box") << Show(*after);
  EXPECT_EQ(LegacyProfiles(), 0u) << "the profile went to the account library, not the vault's";
  auto scopes = std::dynamic_pointer_cast<ac::syncLibraryScopes>(runtime->libraryScopes);
  EXPECT_TRUE(scopes) << "start-up selected the account library";
}

TEST_F(ComposedAccountLibraryTest, AProfileDeletedThroughThePageLeavesTheAccountLibraryAtItsRevisionOnly) {
  const std::string credential = VaultWithPassword();
  ASSERT_EQ(credential.size(), 26u);
  const std::string before = Revision();
  Result<json::Value> saved = SaveSSH(before, "Build box", "build.example", 22, credential, "prompt");
  ASSERT_TRUE(saved) << saved.error().Text();
  const std::string profile_id = Text(Path(*saved, {"result", "profile", "id"}));
  ASSERT_FALSE(profile_id.empty()) << Show(*saved);
  const std::string shown = Revision();
  ASSERT_NE(shown, before);
  ASSERT_EQ(Listed(), std::vector<std::string>{profile_id});

  // At the revision before the save the delete is refused and the profile stays.
  Result<json::Value> stale = Delete(profile_id, before);
  ASSERT_TRUE(stale) << stale.error().Text();
  EXPECT_EQ(Text(Path(*stale, {"reply"})), "library.profile.delete.reply") << Show(*stale);
  EXPECT_EQ(Text(Path(*stale, {"result", "code"})), "LIBRARY_REVISION_CONFLICT") << Show(*stale);
  EXPECT_EQ(Listed(), std::vector<std::string>{profile_id}) << "a refused delete leaves the profile";
  EXPECT_EQ(Revision(), shown);

  // At the revision the page was shown it deletes the profile from the account library. The
  // delete then waits for the purge worker to remove the credential; a pass that finds the device
  // library busy (the Document's projection reads it after the commit) answers that cleanup as
  // pending, which the page may retry: the profile is gone either way.
  Result<json::Value> deleted = Delete(profile_id, shown);
  ASSERT_TRUE(deleted) << deleted.error().Text();
  EXPECT_EQ(Text(Path(*deleted, {"reply"})), "library.profile.delete.reply") << Show(*deleted);
  const json::Value* ok = Path(*deleted, {"ok"});
  ASSERT_TRUE(ok && ok->if_bool()) << Show(*deleted);
  if (*ok->if_bool()) {
    EXPECT_EQ(Text(Path(*deleted, {"result", "profileId"})), profile_id) << Show(*deleted);
    EXPECT_EQ(Text(Path(*deleted, {"result", "outcome"})), "deleted") << Show(*deleted);
  } else {
    EXPECT_EQ(Show(*Path(*deleted, {"result"})),
              R"({"class":"internal","code":"PROFILE_CREDENTIAL_CLEANUP_PENDING","retryable":true})");
  }
  EXPECT_EQ(Listed(), std::vector<std::string>{}) << "the deleted profile is gone from the library";
  EXPECT_NE(Revision(), shown) << "the delete moved the library on";
  EXPECT_EQ(LegacyProfiles(), 0u);
}

// The account library of the fixture with OpenSSH's sshd on loopback and its user key as the
// key the secure input dialog gives.
class ComposedAccountLibrarySSHTest : public ComposedAccountLibraryTest {
 protected:
  void SetUp() override {
    controls.private_key = [path = sshd.user_key_path()] { return clients::sshclient::testing::ReadFile(path); };
    ComposedAccountLibraryTest::SetUp();
  }

  clients::sshclient::testing::Sshd sshd;
};

TEST_F(ComposedAccountLibrarySSHTest, AProfileSavedIntoTheAccountLibraryConnectsToTheShell) {
  Result<json::Value> created = page.Mutate("native.interaction.request", R"({"kind":"vault.create"})");
  ASSERT_TRUE(created) << created.error().Text();
  Result<json::Value> key = page.Mutate("native.interaction.request",
                                   R"({"kind":"credential.sshKey.create","name":"Key","username":")" + sshd.user() + "\"}");
  ASSERT_TRUE(key) << key.error().Text();
  const std::string credential = Text(Path(*key, {"result", "credential", "id"}));
  ASSERT_EQ(credential.size(), 26u) << Show(*key);

  const std::string revision = Revision();
  Result<json::Value> saved = SaveSSH(revision, "Loopback", "127.0.0.1", sshd.port(), credential, "acceptNew");
  ASSERT_TRUE(saved) << saved.error().Text();
  const json::Value* ok = Path(*saved, {"ok"});
  ASSERT_TRUE(ok && ok->if_bool() && *ok->if_bool()) << Show(*saved);
  const std::string profile_id = Text(Path(*saved, {"result", "profile", "id"}));
  ASSERT_NE(profile_id, "<none>") << Show(*saved);
  const std::string shown = Revision();
  EXPECT_NE(shown, revision) << "the save moved the library on";

  // The revision the save was judged at is gone: a second save or a connect at it is refused.
  Result<json::Value> stale_save = SaveSSH(revision, "Stale", "127.0.0.1", 22, credential, "acceptNew");
  ASSERT_TRUE(stale_save) << stale_save.error().Text();
  EXPECT_EQ(Text(Path(*stale_save, {"result", "code"})), "LIBRARY_REVISION_CONFLICT") << Show(*stale_save);
  Result<json::Value> stale_connect = testing::Connect(page, profile_id, revision);
  ASSERT_TRUE(stale_connect) << stale_connect.error().Text();
  EXPECT_EQ(Text(Path(*stale_connect, {"result", "code"})), "LIBRARY_REVISION_CONFLICT") << Show(*stale_connect);

  // The refused save wrote nothing: the page connects the profile at the revision it was shown
  // after the save, and its session reaches the remote shell.
  testing::ExpectConnectReachesTheShell(*composed, *runtime, page, profile_id, shown);
  if (HasFatalFailure()) return;
  // The profile that connected is the account library's: the vault's own library stays empty.
  EXPECT_EQ(LegacyProfiles(), 0u);
}

}  // namespace
}  // namespace kiv::cmd::desktop
