// The composed desktop client over a real data folder and OpenSSH's sshd on loopback: the page's
// commands go through the UI command processor to the Runtime's session control; the page creates
// the vault and an SSH key credential through the secure input dialog, the library the vault
// holds is listed, a saved SSH profile connects, and the terminal attach method hands the page a
// ticket whose WebSocket reaches the remote shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/credentials/records.h"
#include "clients/desktop/configure.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/sshclient/sshd_testing.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/composed_page_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/data_root_testing.h"
#include "cmd/desktop/shell_testing.h"
#include "contract/contract.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace ui = clients::uiprocessor;
using testing::Path;
using testing::Show;
using testing::Text;

constexpr std::string_view kPassphrase = "composed desktop passphrase";

class ComposedSSHTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    controls.private_key = [path = sshd.user_key_path()] { return clients::sshclient::testing::ReadFile(path); };
    DataRootTest::SetUp();
    if (HasFatalFailure()) return;
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", DataRoot(), "dravo://localhost", &controls, nullptr);
    document_url = t.DocumentURL;
    DesktopSystem s;
    s.roots = &root->roots();
    s.custody = &custody;
    s.login.identity_factory = testing::IdentityUnder(root->roots());
    testing::ComposeWithPage(std::move(t), std::move(s), DataRoot(), composed, processor, runtime, page);
  }
  void TearDown() override {
    if (composed) {
      EXPECT_TRUE(composed->close());
    }
    DataRootTest::TearDown();
  }

  clients::sshclient::testing::Sshd sshd;
  testing::PassphraseDialog controls{std::string(kPassphrase)};
  UnsyncedCustody custody;
  std::string document_url;
  std::shared_ptr<ui::Processor> processor;
  clients::desktopstate::Runtime* runtime = nullptr;
  std::optional<DesktopComposed> composed;
  testing::Page page;
  std::uint64_t revision = 0;
};

TEST_F(ComposedSSHTest, TheLibraryIsListedAndASavedProfileConnectsToTheShell) {
  // The page creates the vault and the SSH key credential through the secure input dialog.
  Result<json::Value> created = page.Mutate("native.interaction.request", R"({"kind":"vault.create"})");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Text(Path(*created, {"result", "outcome"})), "completed") << Show(*created);
  EXPECT_EQ(Text(Path(*created, {"result", "vault", "state"})), "unlocked") << Show(*created);
  Result<json::Value> key = page.Mutate("native.interaction.request",
                                   R"({"kind":"credential.sshKey.create","name":"Key","username":")" + sshd.user() + "\"}");
  ASSERT_TRUE(key) << key.error().Text();
  const std::string credential = Text(Path(*key, {"result", "credential", "id"}));
  ASSERT_EQ(credential.size(), 26u) << Show(*key);

  // A profile for the server naming it, stored in the vault's library.
  clients::library::SaveResult saved;
  Status stored = runtime->Vault->Read(runtime->Vault->State().Epoch, [&](clients::vault::Store& store) -> Status {
    clients::library::VaultEditor editor(&store);
    saved = clients::library::SaveSSHWith(
        &editor, "", 0,
        clients::library::SSHProfileDraft{"Loopback", "127.0.0.1", sshd.port(), credential, "acceptNew", "app"});
    return saved.status;
  });
  ASSERT_TRUE(stored) << stored.error().Text();
  revision = saved.revision;
  auto metadata = clients::profile::ConnectionProfileMetadataOf(&saved.profile);
  ASSERT_TRUE(metadata);
  const std::string profile = metadata->ID;

  Result<json::Value> snap = page.Snapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  const json::Value* library = Path(*snap, {"result", "library"});
  ASSERT_NE(library, nullptr) << Show(*snap);
  EXPECT_EQ(Text(library->Find("status")), "available") << Show(*library);
  const json::Value* profiles = library->Find("profiles");
  ASSERT_TRUE(profiles && profiles->if_array()) << Show(*library);
  ASSERT_EQ(profiles->if_array()->size(), 1u);
  EXPECT_NE(Show(*profiles).find(profile), std::string::npos);

  // The manager publishes the session connected once the engine is up (acceptNew pins the key),
  // and the page's terminal attach method reaches the session and its ticket the remote shell.
  testing::ExpectConnectReachesTheShell(*composed, *runtime, page, profile, std::to_string(revision));
}

}  // namespace
}  // namespace kiv::cmd::desktop
