// The composed desktop client over the account composition's services and a real data folder: an
// SSH profile saved through the page goes to the account library that start-up selected, not to
// the vault's own library.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/encoding/encoding.h"
#include "base/json/json.h"
#include "clients/accountcomposition/custody_services.h"
#include "clients/accountgraph/devicegraph.h"
#include "clients/contract/desktopconnectv3/catalog.h"
#include "clients/accountcomposition/library_scopes.h"
#include "clients/desktop/configure.h"
#include "clients/library/library.h"
#include "clients/identity/secrets.h"
#include "clients/uiprocessor/document.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/composition.h"
#include "contract/contract.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace cd = clients::desktop;
namespace ui = clients::uiprocessor;
namespace ac = clients::accountcomposition;

constexpr std::string_view kPassphrase = "account library passphrase";

struct Dialog final : platform::secureinput::SecureControls {
  Result<platform::secureinput::SecureResult> Request(const Context&, const platform::secureinput::SecureRequest&) override {
    platform::secureinput::SecureResult r;
    r.Confirmed = true;
    r.Secret = Bytes(AsBytes(kPassphrase).begin(), AsBytes(kPassphrase).end());
    return r;
  }
};

class MainWindow final : public ui::DocumentWindow {
 public:
  std::uint64_t ID() const override { return 7; }
  std::string Name() const override { return "kiv-connect"; }
  void* NativeWindow() const override { return const_cast<int*>(&native_); }

 private:
  int native_ = 0;
};

const json::Value* Path(const json::Value& v, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &v;
  for (std::string_view k : keys) {
    at = at->Find(k);
    if (at == nullptr) return nullptr;
  }
  return at;
}
std::string Show(const json::Value& v) { return json::Encode(v, {}); }
std::string Text(const json::Value* v) { return v && v->if_string() ? *v->if_string() : std::string("<none>"); }

class ComposedAccountLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    clients::accountgraph::InstallDeviceGraphAdapter();
    auto made = platform::TempRoot::Make();
    ASSERT_TRUE(made);
    root.emplace(std::move(*made));
    const std::string data = root->path() + "/data";
    ::setenv("KIV_REMOTE_DATA_DIR", data.c_str(), 1);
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
    const std::string url = t.DocumentURL;
    t.Configure = [this](cd::DesktopConfigureArgs& parts) -> Status {
      processor = parts.processor;
      runtime = &parts.runtime;
      return Ok();
    };
    DesktopSystem s;
    s.roots = &root->roots();
    s.custody = &*custody;
    auto c = desktopConnectOptions(std::move(t), std::move(s));
    ASSERT_TRUE(c) << c.error().Text();
    composed.emplace(std::move(*c));
    ASSERT_TRUE(processor && runtime);
    runtime->Vault = std::make_unique<clients::vault::Service>(data + "/credentials.vault", clients::vault::testing::kCheap);

    ui::NativeDocumentOptions o;
    o.ContextID = "kiv-connect-login";
    o.ProcessGeneration = 1;
    o.ContextGeneration = 1;
    o.SubscriptionGeneration = 1;
    o.DocumentURL = url;
    auto document = ui::newNativeDocumentForTarget(window, "", o);
    ASSERT_TRUE(document) << document.error().Text();
    ASSERT_TRUE(processor->RegisterDocument(*document));
    ctx = ui::WithCallingWindow(Context::Background(), window);
    auto boot = Dispatch("desktop.bootstrap", R"({"catalogDigest":")" +
                                                  clients::contract::desktopconnectv3::CatalogDigestForQualification(false) +
                                                  R"(","requestNonce":"n-boot"})");
    ASSERT_TRUE(boot) << boot.error().Text();
  }
  void TearDown() override {
    if (composed) {
      EXPECT_TRUE(composed->close());
    }
    ::unsetenv("KIV_REMOTE_DATA_DIR");
  }

  Result<json::Value> Dispatch(const std::string& command, const std::string& request) {
    const std::string wire = R"({"v":3,"messageType":"command","opId":"op-)" + command + R"(","command":")" + command +
                             R"(","request":)" + request + "}";
    Result<std::string> reply = processor->Dispatch(ctx, command, encoding::Base64Encode(AsBytes(wire)));
    if (!reply) return Fail(reply.error());
    return json::DecodeStrict(*reply, json::Limits(1 << 22, 64, {json::DepthRule::Scalars::kDoNotCount,
                                                               json::DepthRule::Root::kLevel1}));
  }
  std::string Nonce() { return "n-" + std::to_string(++nonces); }
  Result<json::Value> Mutate(const std::string& command, const std::string& action) {
    Result<json::Value> prepared = Dispatch(
        "desktop.intent.prepare", R"({"contextGeneration":1,"requestedCommand":")" + command + R"(","action":)" + action +
                                      R"(,"requestNonce":")" + Nonce() + "\"}");
    if (!prepared) return prepared;
    const json::Value* ref = Path(*prepared, {"result", "intentRef"});
    if (!ref || !ref->if_string()) return Fail(Error::New("no intent: " + Show(*prepared)));
    return Dispatch(command, R"({"contextGeneration":1,"intentRef":")" + *ref->if_string() + R"(","action":)" + action +
                                 R"(,"requestNonce":")" + Nonce() + "\"}");
  }
  Result<json::Value> Snapshot() {
    return Dispatch("desktop.snapshot", R"({"contextGeneration":1,"requestNonce":")" + Nonce() + "\"}");
  }

  std::optional<platform::TempRoot> root;
  Dialog controls;
  std::optional<ac::AccountCustodyServices> custody;
  std::shared_ptr<ui::Processor> processor;
  clients::desktopstate::Runtime* runtime = nullptr;
  std::optional<DesktopComposed> composed;
  std::shared_ptr<MainWindow> window = std::make_shared<MainWindow>();
  Context ctx = Context::Background();
  int nonces = 0;
};

TEST_F(ComposedAccountLibraryTest, AnSSHSaveThroughThePageGoesIntoTheAccountLibrary) {
  Result<json::Value> created = Mutate("native.interaction.request", R"({"kind":"vault.create"})");
  ASSERT_TRUE(created) << created.error().Text();
  EXPECT_EQ(Text(Path(*created, {"result", "vault", "state"})), "unlocked") << Show(*created);

  Result<json::Value> password = Mutate("native.interaction.request",
                                        R"({"kind":"credential.password.create","name":"Admin","username":"root"})");
  ASSERT_TRUE(password) << password.error().Text();
  const std::string credential = Text(Path(*password, {"result", "credential", "id"}));
  ASSERT_EQ(credential.size(), 26u) << Show(*password);

  Result<json::Value> before = Snapshot();
  ASSERT_TRUE(before) << before.error().Text();
  const json::Value* revision = Path(*before, {"result", "library", "revision"});
  ASSERT_TRUE(revision && revision->is_number()) << Show(*before);

  Result<json::Value> saved = Mutate(
      "library.sshProfile.save",
      R"({"mode":"create","expectedLibraryRevision":)" + Show(*revision) +
          R"(,"draft":{"name":"Build box","host":"build.example","port":22,"credentialId":")" + credential +
          R"(","hostKeyPolicy":"prompt","knownHostsScope":"app"}})");
  // The save is answered (the legacy path refuses it outright once sign-in is composed) and
  // writes nothing into the vault's own library.
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(Text(Path(*saved, {"reply"})), "library.sshProfile.save.reply") << Show(*saved);
  std::size_t legacy_profiles = 99;
  Status read = runtime->Vault->Read(runtime->Vault->State().Epoch, [&](clients::vault::Store& store) -> Status {
    auto library = clients::library::LoadVersioned(&store);
    if (!library) return Fail(library.error());
    legacy_profiles = library->Library.Profiles.size();
    return Ok();
  });
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(legacy_profiles, 0u) << "the profile went to the account library, not the vault's";
  auto scopes = std::dynamic_pointer_cast<ac::syncLibraryScopes>(runtime->libraryScopes);
  EXPECT_TRUE(scopes) << "start-up selected the account library";
}

}  // namespace
}  // namespace kiv::cmd::desktop
