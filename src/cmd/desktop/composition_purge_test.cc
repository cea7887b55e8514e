// The composed desktop client completes the credential purges that failed profile deletes left
// behind, on the first library read after each unlock of the vault: the Runtime's own vault, a
// managed graph on disk, and a library scope selector (installed through the account services the
// composition stands on) that gives that graph to the recovery. The intents are left by real
// deletes whose second audit could not finish.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "clients/accountcomposition/managed_delete.h"
#include "clients/accountcomposition/managed_delete_testing.h"
#include "clients/accountgraph/graph.h"
#include "clients/accountgraph/scope.h"
#include "clients/credentials/records.h"
#include "clients/desktop/configure.h"
#include "clients/desktop/library_write.h"
#include "clients/uiprocessor/processor.h"
#include "clients/vault/service/service.h"
#include "clients/vault/store/store_testing.h"
#include "cmd/desktop/composed_page_testing.h"
#include "cmd/desktop/composition.h"
#include "cmd/desktop/composition_testing.h"
#include "cmd/desktop/custody.h"
#include "cmd/desktop/data_root_testing.h"
#include "contract/contract.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace act = clients::accountcomposition::testing;
namespace cd = clients::desktop;
namespace ds = clients::desktopstate;

constexpr char kPage[] = "<!doctype html><html><head></head><body></body></html>";
constexpr std::string_view kPassphrase = "purge recovery passphrase";

bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A selector that keeps the page's library in the vault and hands the managed graph of `scopes`
// to the purge recovery, recording the epochs it was told of and each recovery's outcome.
class RecoveringSelector final : public cd::LibraryWriteScopes {
 public:
  Result<std::optional<clients::accountgraph::Access>> LibraryAccess(const Context&) override {
    return std::optional<clients::accountgraph::Access>();
  }
  Result<std::optional<clients::profile::CredentialMetadata>> DeviceCredentialMetadata(const std::string&) override {
    return std::optional<clients::profile::CredentialMetadata>();
  }
  bool EditsDeviceLibrary(const clients::accountgraph::Access&) override { return false; }
  void ReportLocalWrite(const clients::accountgraph::Access&) override {}
  void SetIdentity(const std::shared_ptr<cd::LoginWriteIdentity>&) override {}
  void ForgetAccount() override {}
  Result<std::shared_ptr<cd::PinnedLibraryWrite>> PrepareWrite(const Context&, const std::shared_ptr<ds::Document>&,
                                                               std::uint64_t) override {
    return Fail(ds::ErrDocumentAuthorityRevoked());
  }
  bool LegacyUnlocked(const Context&, std::uint64_t epoch, const clients::accountgraph::LegacyReader&) override {
    std::lock_guard lock(mu);
    unlocked.push_back(epoch);
    return false;
  }
  Status RecoverPurgeIntents(const Context& ctx) override {
    Status done = ac::recoverPurgeIntents(Ports(), ctx);
    std::lock_guard lock(mu);
    recovered.push_back(runtime->Vault->State().Epoch);
    last = done;
    return done;
  }
  ac::ManagedDeletePorts Ports() {
    ac::ManagedDeletePorts p;
    p.runtime = runtime;
    p.scopes = scopes;
    return p;
  }
  std::size_t RecoveriesAt(std::uint64_t epoch) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count(recovered.begin(), recovered.end(), epoch));
  }

  ds::Runtime* runtime = nullptr;
  std::shared_ptr<act::FakeScopes> scopes = std::make_shared<act::FakeScopes>();
  std::mutex mu;
  std::vector<std::uint64_t> unlocked;
  std::vector<std::uint64_t> recovered;
  Status last = Ok();
};

// The services of a client without account sync, with the selector above.
class SelectorCustody final : public ds::CustodyServices {
 public:
  explicit SelectorCustody(std::shared_ptr<RecoveringSelector> selector) : selector_(std::move(selector)) {}
  Result<std::shared_ptr<ds::VaultAutoRuntime>> NewVaultAuto(ds::Runtime& r, std::shared_ptr<void> p) override {
    return base_.NewVaultAuto(r, std::move(p));
  }
  Result<std::shared_ptr<ds::LocalVaultCustody>> newLocalVaultCustody(const std::string& path,
                                                                      std::shared_ptr<void> keys) override {
    return base_.newLocalVaultCustody(path, std::move(keys));
  }
  std::shared_ptr<ds::DeviceMetadataSecrets> DeviceMetadataSecretsFor(const std::string& dir) override {
    return base_.DeviceMetadataSecretsFor(dir);
  }
  Result<std::shared_ptr<ds::DeviceAuthority>> newDeviceAuthority(
      const std::string& dir, std::shared_ptr<ds::DeviceMetadataSecrets> s) override {
    return base_.newDeviceAuthority(dir, std::move(s));
  }
  Result<std::shared_ptr<ds::SyncAccountCustody>> newSharedSyncAccountCustody(
      const std::string& dir, std::shared_ptr<ds::DeviceAuthority> a,
      std::shared_ptr<ds::DeviceMetadataSecrets> s) override {
    return base_.newSharedSyncAccountCustody(dir, std::move(a), std::move(s));
  }
  std::shared_ptr<ds::DevicePurgeWorker> newDevicePurgeWorker(ds::Runtime& r) override {
    return base_.newDevicePurgeWorker(r);
  }
  Result<std::shared_ptr<ds::LibraryScopes>> NewLibraryScopes(std::shared_ptr<ds::SyncAccountCustody>,
                                                              std::shared_ptr<ds::DeviceAuthority>) override {
    return std::shared_ptr<ds::LibraryScopes>(selector_);
  }
  Status lockRuzOzarVault(ds::Runtime& r) override { return base_.lockRuzOzarVault(r); }

 private:
  UnsyncedCustody base_;
  std::shared_ptr<RecoveringSelector> selector_;
};

class CompositionPurgeTest : public testing::DataRootTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    DataRootTest::SetUp();
    if (HasFatalFailure()) return;
    cd::desktopConnectTarget t =
        cd::DesktopClientTarget("frontend/dist", DataRoot(), "dravo://localhost", &controls, nullptr);
    ASSERT_NO_FATAL_FAILURE(testing::ComposeWithPage(
        std::move(t), testing::RecordingSystem(root->roots(), custody, AssetFolder::Of({{"host.html", kPage}}), steps),
        DataRoot(), composed, processor, runtime, page));
    selector->runtime = runtime;

    // The managed graph, beside the data folder; its custody root holds the account stores.
    const std::string graph_dir = root->path() + "/graph";
    std::filesystem::create_directories(graph_dir);
    Result<clients::accountgraph::LocalContext> scope =
        clients::accountgraph::NewLocalContext(graph_dir, AsBytes("install seed"));
    ASSERT_TRUE(scope) << scope.error().Text();
    scope_.emplace(*scope);
    clients::accountgraph::ManagedOptions options;
    options.vault = clients::vault::testing::kCheap;
    Result<clients::accountgraph::Access> access = clients::accountgraph::CreateManagedGraph(
        *scope_, AsBytes(act::kGraphPass), clients::accountgraph::EmptyGraph(scope_->ScopeKey()), options);
    ASSERT_TRUE(access) << access.error().Text();
    selector->scopes->access = *access;
    selector->scopes->root = std::filesystem::path(scope_->Path()).parent_path().string();
  }
  void TearDown() override {
    if (composed) {
      EXPECT_TRUE(composed->close());
    }
    if (selector->scopes->access && selector->scopes->access->Store) (void)selector->scopes->access->Store->Close();
    DataRootTest::TearDown();
  }

  std::uint64_t Epoch() { return runtime->Vault->State().Epoch; }
  std::uint64_t Generation() {
    Result<clients::accountgraph::LibraryRead> read = selector->scopes->access->LibraryView->Library();
    EXPECT_TRUE(read);
    return read ? read->Generation : 0;
  }
  bool HasRecord(const std::string& key) {
    bool found = false;
    EXPECT_TRUE(runtime->Vault->Read(Epoch(), [&](clients::vault::Store& s) {
      Status r = s.View(key, [&](ByteView) {
        found = true;
        return Ok();
      });
      return r || Is(r.error(), clients::vault::ErrRecordMissing()) ? Ok() : r;
    }));
    return found;
  }
  bool HasCredential(const std::string& id) { return HasRecord(std::string(clients::credentials::kRecordPrefix) + id); }
  bool HasIntent(const std::string& profile) {
    return HasRecord(std::string(ac::kPurgeIntentPrefix) + scope_->ScopeKey() + "/" + profile);
  }
  std::filesystem::path Stray() { return std::filesystem::path(selector->scopes->root) / "accounts" / "stray"; }

  // An unlocked vault holding c1, c2 and c3, a graph whose p3 keeps c3, and p1 and p2 deleted
  // with their purge intents kept: an unknown file that came among the account stores with each
  // delete's graph write made its second audit incomplete; it stays until a test removes it.
  void KeptIntents() {
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), true, AsBytes(kPassphrase)));
    std::vector<clients::profile::CredentialMetadata> metadata;
    for (const char* id : {"c1", "c2", "c3"}) {
      clients::credentials::Record r = act::PasswordCredential(id);
      metadata.push_back(r.Metadata);
      ASSERT_TRUE(
          runtime->Vault->Update(Epoch(), [&](clients::vault::Tx& tx) { return clients::credentials::Put(&tx, r); }));
    }
    clients::accountgraph::LibraryEditResult seeded = selector->scopes->access->GraphEditor->EditLibraryWithCredentials(
        Generation(), metadata, [](clients::profile::LibrarySnapshot& s) {
          for (const auto& [id, credential] : {std::pair{"p1", "c1"}, {"p2", "c2"}, {"p3", "c3"}}) {
            s.Profiles.push_back(act::ProfileOf(act::SSHProfileJSON(id, credential)));
          }
          return Ok();
        });
    ASSERT_TRUE(seeded.status) << seeded.status.error().Text();
    selector->scopes->on_local_write = [this] {
      std::filesystem::create_directories(Stray().parent_path());
      std::ofstream(Stray()) << "x";
    };
    for (const char* p : {"p1", "p2"}) {
      std::filesystem::remove(Stray());
      clients::library::DeleteResult r = ac::deleteManagedProfile(selector->Ports(), Context::Background(), p,
                                                                  Generation(), std::string("c") + p[1]);
      ASSERT_FALSE(r.status) << p;
      ASSERT_TRUE(Is(r.status.error(), ac::ErrCredentialCleanupPending())) << r.status.error().Text();
    }
    selector->scopes->on_local_write = nullptr;
    ASSERT_TRUE(HasIntent("p1") && HasIntent("p2") && HasCredential("c1") && HasCredential("c2"));
  }
  // Locks the vault and unlocks it again: a new epoch.
  void Reunlock() {
    ASSERT_TRUE(runtime->Vault->Lock());
    ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(kPassphrase)));
  }
  // The page reads the library twice and the recovery of this epoch has run once.
  void ReadAfterUnlock() {
    const std::uint64_t epoch = Epoch();
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(page.Snapshot());
    ASSERT_TRUE(Eventually([&] { return selector->RecoveriesAt(epoch) >= 1; })) << "no recovery after the unlock";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(page.Snapshot());
    EXPECT_EQ(selector->RecoveriesAt(epoch), 1u) << "one recovery per unlock";
    std::lock_guard lock(selector->mu);
    EXPECT_NE(std::find(selector->unlocked.begin(), selector->unlocked.end(), epoch), selector->unlocked.end())
        << "the selector heard of the unlock";
  }

  testing::NoControls controls;
  std::shared_ptr<RecoveringSelector> selector = std::make_shared<RecoveringSelector>();
  SelectorCustody custody{selector};
  std::vector<std::string> steps;
  std::optional<DesktopComposed> composed;
  std::shared_ptr<clients::uiprocessor::Processor> processor;
  ds::Runtime* runtime = nullptr;
  testing::Page page;
  std::optional<clients::accountgraph::LocalContext> scope_;
};

TEST_F(CompositionPurgeTest, TheFirstLibraryReadAfterAnUnlockCompletesTheKeptPurges) {
  KeptIntents();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::filesystem::remove(Stray()));
  Reunlock();
  if (HasFatalFailure()) return;
  ReadAfterUnlock();
  if (HasFatalFailure()) return;
  {
    std::lock_guard lock(selector->mu);
    EXPECT_TRUE(selector->last) << selector->last.error().Text();
  }
  EXPECT_FALSE(HasIntent("p1"));
  EXPECT_FALSE(HasIntent("p2"));
  EXPECT_FALSE(HasCredential("c1"));
  EXPECT_FALSE(HasCredential("c2"));
  EXPECT_TRUE(HasCredential("c3")) << "a live profile's credential stays";
}

TEST_F(CompositionPurgeTest, ARecoveryThatFailsStopsTheRestUntilTheNextUnlock) {
  KeptIntents();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(std::filesystem::remove(Stray()));
  // p1's intent (first in key order) now waits for a graph revision never reached.
  ac::purgeIntent waiting{scope_->ScopeKey(), "", "p1", "c1", Generation() + 1000};
  Result<clients::accountgraph::ManagedAccessDescription> described =
      clients::accountgraph::DescribeManagedAccess(*selector->scopes->access);
  ASSERT_TRUE(described);
  waiting.ScopeKind = described->Kind;
  ASSERT_TRUE(ac::putPurgeIntent(runtime->Vault.get(), waiting));
  Reunlock();
  if (HasFatalFailure()) return;
  ReadAfterUnlock();
  if (HasFatalFailure()) return;
  {
    std::lock_guard lock(selector->mu);
    ASSERT_FALSE(selector->last);
    EXPECT_TRUE(Is(selector->last.error(), ac::ErrCredentialCleanupPending())) << selector->last.error().Text();
  }
  EXPECT_TRUE(HasIntent("p1") && HasCredential("c1"));
  EXPECT_TRUE(HasIntent("p2") && HasCredential("c2")) << "the recovery stopped at the first failure";

  // The next unlock tries again; with p1's intent written again as its delete left it, both
  // complete.
  waiting.ExpectedGraphGeneration = Generation();
  ASSERT_TRUE(ac::putPurgeIntent(runtime->Vault.get(), waiting));
  Reunlock();
  if (HasFatalFailure()) return;
  ReadAfterUnlock();
  if (HasFatalFailure()) return;
  EXPECT_FALSE(HasIntent("p1") || HasCredential("c1"));
  EXPECT_FALSE(HasIntent("p2") || HasCredential("c2"));
}

}  // namespace
}  // namespace kiv::cmd::desktop
