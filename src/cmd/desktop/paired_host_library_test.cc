// The paired-host RDP save over the account composition's own parts: the device library of the
// signed-in principal (the sync-account custody and its library scope selector, with the
// assembly's write side and device-library write), the host pinned in the Runtime's vault through
// the link custody, the credential in that vault. Nothing dials the link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "clients/accountcomposition/library_scopes.h"
#include "clients/accountcomposition/library_write.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/accountcomposition/sync_custody.h"
#include "clients/credentials/records.h"
#include "clients/currentstate/frontier.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/paired_host_rdp.h"
#include "clients/desktopstate/document.h"
#include "clients/desktopstate/runtime.h"
#include "clients/identity/account_writes_testing.h"
#include "clients/identity/permits.h"
#include "clients/identity/permits_testing.h"
#include "clients/identity/secrets.h"
#include "clients/library/library.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/streamsessions/reconnect.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/service/service.h"
#include "cmd/desktop/account_library.h"
#include "contract/contract.h"
#include "platform/dataprotection/dataprotection.h"

namespace kiv::cmd::desktop {
namespace {

namespace ac = clients::accountcomposition;
namespace cd = clients::desktop;
namespace ds = clients::desktopstate;
namespace pt = clients::identity::permits_testing;
namespace v2 = clients::contract::desktopconnectv2;
namespace credentials = clients::credentials;

constexpr std::string_view kNamespace = "com.brimwater.connect";

std::string Principal() { return std::string(pt::kTenant) + ":" + std::string(pt::kObject); }

struct TestAffiliation final : clients::identity::LibraryAffiliationSource {
  explicit TestAffiliation(std::shared_ptr<pt::FakeCoordinator> owner) : owner(std::move(owner)) {}
  Result<clients::identity::LibraryAffiliationPermit> PrepareLibraryAffiliation(const Context* ctx) override {
    return clients::identity::PrepareLibraryAffiliation(owner, ctx);
  }
  std::shared_ptr<pt::FakeCoordinator> owner;
};

class PairedHostLibraryTest : public clients::ruri::testing::CustodyFixture {
 protected:
  void SetUp() override {
    f_.principal = Principal();
    CustodyFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    runtime_ =
        std::make_unique<ds::Runtime>(clients::currentstate::NewFrontier(), clients::currentstate::NewFrontier());
    runtime_->Vault =
        std::make_unique<clients::vault::Service>(dir_ + "/runtime.vault", clients::vault::testing::kCheap);
    ASSERT_TRUE(runtime_->Vault->Unlock(Context::Background(), true, AsBytes("correct horse battery")));
    account_->coordinator->SignIn(pt::kObject, std::chrono::hours(1));

    ac::RuzOzarDependencies deps;
    deps.DeviceKeyProtection = clients::ruri::testing::NewTestProtection(std::make_shared<std::atomic<bool>>(true));
    deps.Account = account_;
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    (void)ac::ConfigureRuzOzar(*runtime_, deps);
    ASSERT_TRUE(ac::RuzOzarRuntimeOf(*runtime_));
    PairHost();
    if (HasFatalFailure()) return;

    // The signed-in principal's device library, selected by the account composition's scopes.
    const std::string data = dir_ + "/account";
    ASSERT_TRUE(clients::vault::privatefile::PreparePrivateDirectory(data));
    auto secrets = clients::identity::NewSyncSecretStoreIn(data + "/secrets", kNamespace,
                                                           platform::DataProtection(root_->roots()));
    ASSERT_TRUE(secrets) << secrets.error().Text();
    ac::SyncCustodyOptions options = ac::DefaultSyncCustodyOptions();
    options.tenant_id = std::string(pt::kTenant);
    options.managed.vault = clients::vault::testing::kCheap;
    auto custody = ac::newSyncAccountCustody(
        data, std::shared_ptr<clients::identity::SyncSecretStore>(std::move(*secrets)), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    library_ = *custody;
    scopes_ =
        std::make_shared<ac::syncLibraryScopes>(library_, std::make_shared<TestAffiliation>(account_->coordinator));
    runtime_->libraryScopes = scopes_;
    InstallAccountWriteSide(*runtime_);

    document_ = ds::NewDocument("doc-1", 1, nullptr);
    ASSERT_TRUE(runtime_->admit(document_));
    std::shared_ptr<cd::LibraryWriteScopes> write_side = cd::WriteScopes(*runtime_);
    ASSERT_TRUE(write_side);
    Result<std::shared_ptr<cd::PinnedLibraryWrite>> permit =
        write_side->PrepareWrite(Context::Background(), document_, 0);
    ASSERT_TRUE(permit) << permit.error().Text();
    permit_ = *permit;
    ASSERT_TRUE(permit_->Affiliated());
    ASSERT_TRUE(permit_->AffiliatedDeviceEditor());

    SaveSourceProfile();
    if (HasFatalFailure()) return;
    credentials::Record r;
    r.Metadata.ID = "cred-rdp";
    r.Metadata.Username = json::Field<std::string>(std::string("alice"));
    r.Metadata.Name = "Office login";
    r.Metadata.Kind = std::string(credentials::kKindPassword);
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    r.Material.Password = Secret(AsBytes("s3cret"));
    ASSERT_TRUE(runtime_->Vault->Update(runtime_->Vault->State().Epoch,
                                        [&](clients::vault::Tx& tx) { return credentials::Put(&tx, r); }));
  }
  void TearDown() override {
    permit_.reset();
    if (runtime_) runtime_->Close();
    if (library_) library_->closeDeviceMetadata();
    CustodyFixture::TearDown();
  }

  void PairHost() {
    std::shared_ptr<const ac::ruzOzarRuntime> installed = ac::RuzOzarRuntimeOf(*runtime_);
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    auto custody = ac::newRuzOzarCustody(runtime_->Vault.get(), epoch, installed->hosts);
    ASSERT_TRUE(custody) << custody.error().Text();
    ASSERT_TRUE(runtime_->Vault->Update(epoch, [&](clients::vault::Tx& tx) {
      return tx.Put(prefix_ + "keys/" + clients::ruri::keyReference(f_.device.pub), p2p::registry::testing::Seed(0x83));
    }));
    auto pending =
        (*custody)->PendPin(Context::Background(), authority_, clients::ruri::testing::kOperation, f_.Pending());
    ASSERT_TRUE(pending) << pending.error().Text();
    auto pin = (*custody)->CommitPin(Context::Background(), authority_, *pending, ResultFor(*pending));
    ASSERT_TRUE(pin) << pin.error().Text();
    device_ = pin->RuriRef;
    host_id_ = pin->HostID;
  }

  // The host's VNC link profile as a pairing saves it into the device library.
  void SaveSourceProfile() {
    Status saved = permit_->withPinnedAccess([&](const clients::accountgraph::Access& access) -> Status {
      Result<clients::accountgraph::LibraryRead> read = ac::graphLibrary(access);
      if (!read) return Fail(read.error());
      clients::library::RuriProfileDraft draft;
      draft.ID = clients::streamsessions::NewOpenID();
      draft.DeviceID = device_;
      draft.HostID = host_id_;
      draft.Name = "Office PC";
      draft.Target = "vnc";
      clients::library::RuriSaveResult r =
          clients::library::SaveRuriGraph(access.GraphEditor.get(), read->Generation, {{device_, host_id_}}, draft);
      if (r.Kind != clients::library::RuriSaveKind::RuriSaveCreated) return Fail(Error::New("source not created"));
      source_ = draft.ID;
      revision_ = r.Generation;
      return Ok();
    });
    ASSERT_TRUE(saved) << saved.error().Text();
  }

  v2::DesktopSaveRdpProfileAction Action(std::string credential, std::uint64_t expected) {
    v2::DesktopSaveRdpProfileAction a;
    a.Mode = "pairedHost";
    a.ProfileID = source_;
    a.ExpectedLibraryRevision = static_cast<std::int64_t>(expected);
    a.PairedHostDraft = v2::DesktopPairedHostRdpDraft{"pairedHostRdp", std::move(credential)};
    return a;
  }
  Result<clients::accountgraph::LibraryRead> Library() {
    Result<clients::accountgraph::LibraryRead> out = Fail(Error::New("not read"));
    Status read = permit_->withPinnedAccess([&](const clients::accountgraph::Access& access) -> Status {
      out = ac::graphLibrary(access);
      return Ok();
    });
    if (!read) return Fail(read.error());
    return out;
  }

  std::shared_ptr<pt::FakeAccountWrites> account_ = std::make_shared<pt::FakeAccountWrites>();
  std::unique_ptr<ds::Runtime> runtime_;
  std::shared_ptr<ac::syncAccountCustody> library_;
  std::shared_ptr<ac::syncLibraryScopes> scopes_;
  std::shared_ptr<ds::Document> document_;
  std::shared_ptr<cd::PinnedLibraryWrite> permit_;
  std::string device_, host_id_, source_;
  std::uint64_t revision_ = 0;
};

TEST_F(PairedHostLibraryTest, TheDeviceLibraryGetsTheHostsRDPProfileOnceWithItsCredential) {
  clients::library::SaveResult saved =
      cd::SavePairedHostRDP(*runtime_, document_, permit_, Action("cred-rdp", revision_));
  ASSERT_TRUE(saved.status) << saved.status.error().Text();
  EXPECT_EQ(saved.revision, revision_ + 2);
  Result<clients::profile::ConnectionProfileMetadata> m = clients::profile::ConnectionProfileMetadataOf(&saved.profile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Provider, "rdp");
  EXPECT_EQ(m->Name, "Office PC \xC2\xB7 RDP");
  ASSERT_TRUE(m->Target.Ruri);
  EXPECT_EQ(m->Target.Ruri->DeviceID, device_);
  EXPECT_EQ(m->Target.Ruri->Tag, "rdp");

  // Read back from the device library: the source and the RDP profile, with a credential.
  Result<clients::accountgraph::LibraryRead> read = Library();
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(read->Generation, saved.revision);
  std::size_t rdp = 0;
  for (const clients::profile::ConnectionProfile& p : read->Library.Profiles) {
    if (!p.RDP) continue;
    ++rdp;
    EXPECT_EQ(p.RDP->ID, m->ID);
    ASSERT_TRUE(p.RDP->Credential.has_value());
    EXPECT_FALSE(p.RDP->Credential.value().CredentialID.empty());
  }
  EXPECT_EQ(rdp, 1u);

  // Again at the new revision, without a credential: the same profile, nothing written.
  clients::library::SaveResult again = cd::SavePairedHostRDP(*runtime_, document_, permit_, Action("", saved.revision));
  ASSERT_TRUE(again.status) << again.status.error().Text();
  EXPECT_EQ(again.revision, saved.revision);
  Result<clients::profile::ConnectionProfileMetadata> same =
      clients::profile::ConnectionProfileMetadataOf(&again.profile);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->ID, m->ID);
  Result<clients::accountgraph::LibraryRead> after = Library();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Generation, saved.revision);
  EXPECT_EQ(after->Library.Profiles.size(), read->Library.Profiles.size());
}

}  // namespace
}  // namespace kiv::cmd::desktop
