// The Runtime's native interaction through the command execution: the secure input dialog's
// passphrase creates and unlocks the vault, its secrets become credentials, and the secrets are
// wiped; the refusals are the fixed ones.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json/record.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/session_runtime.h"
#include "clients/focus/arbiter.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "platform/secureinput/secureinput.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;
namespace si = platform::secureinput;

constexpr std::string_view kPassphrase = "native interaction passphrase";

// The dialog: answers what the test sets and remembers what it was asked.
struct Dialog final : si::SecureControls {
  Result<si::SecureResult> Request(const Context&, const si::SecureRequest& request) override {
    asked.push_back(request.Kind);
    if (during) during();
    si::SecureResult r;
    r.Confirmed = !cancel;
    r.Cancelled = cancel;
    r.Secret = Bytes(AsBytes(secret).begin(), AsBytes(secret).end());
    return r;
  }
  std::string secret = std::string(kPassphrase);
  bool cancel = false;
  std::function<void()> during;
  std::vector<std::string> asked;
};

class NativeInteractionTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    runtime = std::make_unique<Runtime>(currentstate::NewFrontier(), currentstate::NewFrontier());
    runtime->Vault = std::make_unique<vault::Service>(path_, vault::testing::kCheap);
    runtime->Focus = std::make_unique<focus::FocusArbiter>();
    runtime->controls = &dialog;
    control = std::make_unique<SessionControl>(*runtime);
    doc = desktopstate::NewDocument("doc-1", 1, nullptr);
    ASSERT_TRUE(runtime->admit(doc));
  }
  void TearDown() override {
    if (runtime) runtime->Close();
  }
  Result<SessionControl::NativeInteractionResult> Ask(const std::string& kind, const std::string& name = "",
                                                      const std::string& user = "") {
    return control->NativeInteraction(Context::Background(), doc, kind, name, user);
  }

  Dialog dialog;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::shared_ptr<Document> doc;
};

TEST_F(NativeInteractionTest, ThePassphraseCreatesAndUnlocksTheVaultAndASecretBecomesACredential) {
  ASSERT_FALSE(runtime->Vault->State().Unlocked);
  Result<SessionControl::NativeInteractionResult> refused = Ask("credential.password.create", "Mail", "ann");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "vault locked");

  Result<SessionControl::NativeInteractionResult> created = Ask("vault.create");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_FALSE(created->Cancelled);
  EXPECT_TRUE(runtime->Vault->State().Unlocked);
  ASSERT_TRUE(runtime->Vault->Lock());
  ASSERT_TRUE(Ask("vault.unlock"));
  EXPECT_TRUE(runtime->Vault->State().Unlocked);

  dialog.secret = "mail password";
  Result<SessionControl::NativeInteractionResult> stored = Ask("credential.password.create", "Mail", "ann");
  ASSERT_TRUE(stored) << stored.error().Text();
  EXPECT_EQ(stored->Credential.Name, "Mail");
  EXPECT_EQ(stored->Credential.Kind, "password");
  EXPECT_EQ(stored->Credential.ID.size(), 26u);
  std::string password;
  Status used = runtime->Vault->Read(runtime->Vault->State().Epoch, [&](vault::Store& store) -> Status {
    return credentials::Use(&store, stored->Credential.ID,
                            [&](const credentials::Material& m, const profile::CredentialMetadata&) -> Status {
                              if (m.Password) password = ToString(m.Password->View());
                              return Ok();
                            });
  });
  ASSERT_TRUE(used) << used.error().Text();
  EXPECT_EQ(password, "mail password");
  EXPECT_EQ(dialog.asked, (std::vector<std::string>{"vault.create", "vault.unlock", "credential.password.create"}));
  EXPECT_FALSE(runtime->interacting.load()) << "the interaction flag is cleared on every way out";
}

TEST_F(NativeInteractionTest, Refusals) {
  ASSERT_TRUE(Ask("vault.create"));
  struct Row {
    const char* kind;
    std::string secret;
    std::string error;
  } rows[] = {
      {"vault.automatic", "x", "NATIVE_SECURE_INPUT_UNAVAILABLE"},
      {"vault.manual", "x", "NATIVE_SECURE_INPUT_UNAVAILABLE"},
      {"vault.unknown", "x", "NATIVE_SECURE_INPUT_FAILED"},
      {"credential.vncPassword.create", "", "invalid or unavailable credential"},
      {"credential.vncPassword.create", "123456789", "invalid or unavailable credential"},
      {"credential.sshKey.create", "not a key", "invalid or unavailable credential"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.secret);
    dialog.secret = row.secret;
    Result<SessionControl::NativeInteractionResult> r = Ask(row.kind, "Name", "user");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), row.error);
  }
  dialog.secret = "12345678";
  Result<SessionControl::NativeInteractionResult> vnc = Ask("credential.vncPassword.create", "Lab", "ignored");
  ASSERT_TRUE(vnc) << vnc.error().Text();
  EXPECT_FALSE(vnc->Credential.Username.has_value()) << "a VNC password has no user";

  // A cancelled dialog stores nothing; a second interaction while one runs is busy.
  dialog.cancel = true;
  Result<SessionControl::NativeInteractionResult> cancelled = Ask("credential.password.create", "Mail", "ann");
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->Cancelled);
  EXPECT_TRUE(cancelled->Credential.ID.empty());
  dialog.cancel = false;
  std::optional<Result<SessionControl::NativeInteractionResult>> nested;
  dialog.during = [&] { nested.emplace(Ask("vault.unlock")); };
  ASSERT_TRUE(Ask("credential.password.create", "Mail", "ann"));
  ASSERT_TRUE(nested);
  ASSERT_FALSE(*nested);
  EXPECT_EQ(nested->error().Text(), "NATIVE_INTERACTION_BUSY");
}

}  // namespace
}  // namespace kiv::clients::desktop
