// The profile saves through the page's commands over a real vault: the VNC save, the three ways
// of the RDP save and the refusals each answers as the page's failure record.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "clients/credentials/records.h"
#include "clients/desktop/domain_host.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/library_write_testing.h"
#include "clients/desktop/projection.h"
#include "clients/desktop/rdp_runtime.h"
#include "clients/desktop/runtime_testing.h"
#include "clients/desktop/stream_edit.h"
#include "clients/accountcomposition/profile_delete.h"
#include "base/crypto/crypto.h"
#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "clients/vault/pinstore/pinstore.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/profile/metadata.h"
#include "clients/uiprocessor/processor_testing.h"
#include "clients/vault/store/store_testing.h"
#include "contract/contract.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;

using testing::Command;

constexpr std::string_view kPassphrase = "desktop save test passphrase";

class ProfileSaveTest : public vault::testing::VaultFolderTest {
 protected:
  void SetUp() override {
    VaultFolderTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    RuntimeOptions options;
    options.KnownHostsPath = dir_ + "/known_hosts";
    Result<std::unique_ptr<Runtime>> made =
        testing::NewUnlockedRuntime(std::move(options), custody, path_, &controls, kPassphrase);
    ASSERT_TRUE(made) << made.error().Text();
    runtime = std::move(*made);
    {
      // The legacy vault library: no selector.
      std::lock_guard source(runtime->mu);
      runtime->libraryScopes = nullptr;
    }
    Status wired = testing::WirePage(*runtime, control, host, projection, executor, native, doc);
    ASSERT_TRUE(wired) << wired.error().Text();
    StorePassword("cred-pw");
    StorePassword("cred-rdp", "alice");
  }
  void TearDown() override {
    executor.reset();
    host.reset();
    if (runtime) runtime->Close();
  }

  void StorePassword(const std::string& id, std::optional<std::string> username = std::nullopt) {
    credentials::Record r;
    r.Metadata.ID = id;
    if (username) r.Metadata.Username = json::Field<std::string>(*username);
    r.Metadata.Name = "Password";
    r.Metadata.Kind = std::string(credentials::kKindPassword);
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    r.Material.Password = Secret(AsBytes("secret1"));
    const std::uint64_t epoch = runtime->Vault->State().Epoch;
    ASSERT_TRUE(runtime->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); }));
  }

  Result<v2::DesktopReplyResult> Run(const v2::DesktopConnectCommand& c) {
    return executor->Execute(Context::Background(), native, c);
  }
  std::string Code(const Result<v2::DesktopReplyResult>& r) {
    if (!r) return "error: " + r.error().Text();
    if (!r->Failure) return "no failure";
    return r->Failure->Class + "/" + r->Failure->Code;
  }
  v2::DesktopConnectCommand VNCSave(const std::string& name, std::int64_t expected) {
    v2::DesktopConnectCommand c = Command("library.vncProfile.save", "op-vnc-" + name);
    c.Request.SaveVncProfile = v2::DesktopSaveVncProfileRequest{};
    v2::DesktopSaveVncProfileAction& a = c.Request.SaveVncProfile->Action;
    a.Mode = "create";
    a.ExpectedLibraryRevision = expected;
    a.Draft.Name = name;
    a.Draft.Host = "127.0.0.1";
    a.Draft.Port = 5901;
    a.Draft.CredentialID = "cred-pw";
    a.Draft.Encryption = "required";
    a.Draft.Shared = true;
    a.Draft.ViewOnly = true;
    a.Draft.Clipboard = "disabled";
    return c;
  }
  v2::DesktopConnectCommand RDPSave(const std::string& name, std::int64_t expected) {
    v2::DesktopConnectCommand c = Command("library.rdpProfile.save", "op-rdp-" + name);
    c.Request.SaveRdpProfile = v2::DesktopSaveRdpProfileRequest{};
    v2::DesktopSaveRdpProfileAction& a = c.Request.SaveRdpProfile->Action;
    a.Mode = "create";
    a.ExpectedLibraryRevision = expected;
    a.Draft.Name = name;
    a.Draft.Host = "rdp.example.test";
    a.Draft.Port = 3389;
    a.Draft.CredentialID = "cred-rdp";
    return c;
  }
  std::uint64_t Revision() {
    Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
    EXPECT_TRUE(snap);
    return snap ? static_cast<std::uint64_t>(snap->Library.Revision) : 0;
  }

  // Installs a selector whose write side holds the library in `graph`, and a counting purge worker.
  void InstallGraph() {
    scopes->graph = graph;
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = scopes;
    runtime->devicePurge = purge;
  }
  std::size_t VaultProfiles() {
    LibraryRead legacy = control->legacyLibrary();
    EXPECT_FALSE(legacy.Err);
    return legacy.Value.Profiles.size();
  }

  std::shared_ptr<testing::MemoryGraph> graph = std::make_shared<testing::MemoryGraph>();
  std::shared_ptr<testing::FakeScopes> scopes = std::make_shared<testing::FakeScopes>();
  std::shared_ptr<testing::CountingPurge> purge = std::make_shared<testing::CountingPurge>();
  testing::NoControls controls;
  testing::Custody custody;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<SessionControl> control;
  std::unique_ptr<DomainHost> host;
  std::unique_ptr<Projection> projection;
  std::unique_ptr<CommandExecutor> executor;
  std::shared_ptr<uiprocessor::NativeDocument> native;
  std::shared_ptr<Document> doc;
};

TEST_F(ProfileSaveTest, AVNCSaveThroughThePageAnswersTheSavedSummaryAndListsIt) {
  Result<v2::DesktopReplyResult> saved = Run(VNCSave("Lab VNC", 0));
  ASSERT_EQ(Code(saved), "no failure");
  ASSERT_TRUE(saved->SavedVncProfile);
  Result<v2::DesktopSavedVncProfile> record = json::FromValue<v2::DesktopSavedVncProfile>(*saved->SavedVncProfile);
  ASSERT_TRUE(record) << record.error().Text();
  EXPECT_EQ(record->Revision, 1);
  EXPECT_EQ(record->Profile.Name, "Lab VNC");
  EXPECT_EQ(record->Profile.Port, 5901);
  EXPECT_EQ(record->Profile.CredentialID, "cred-pw");
  EXPECT_TRUE(record->Profile.ViewOnly);
  Result<v2::DesktopSnapshot> snap = projection->Snapshot(doc);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Library.Profiles.size(), 1u);
  ASSERT_TRUE(snap->Library.Profiles[0].Vnc);
  EXPECT_EQ(snap->Library.Profiles[0].Vnc->ID, record->Profile.ID);

  // An update of that profile keeps its id and moves the revision.
  v2::DesktopConnectCommand update = VNCSave("Lab VNC renamed", record->Revision);
  update.Request.SaveVncProfile->Action.Mode = "update";
  update.Request.SaveVncProfile->Action.ProfileID = record->Profile.ID;
  Result<v2::DesktopReplyResult> updated = Run(update);
  ASSERT_EQ(Code(updated), "no failure");
  Result<v2::DesktopSavedVncProfile> second = json::FromValue<v2::DesktopSavedVncProfile>(*updated->SavedVncProfile);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Profile.ID, record->Profile.ID);
  EXPECT_EQ(second->Profile.Name, "Lab VNC renamed");
  EXPECT_EQ(second->Revision, 2);
}

TEST_F(ProfileSaveTest, VNCAndRDPSaveRefusalsAreTheirKindsFailures) {
  struct Row {
    const char* name;
    v2::DesktopConnectCommand command;
    std::string code;
  };
  v2::DesktopConnectCommand bad_clipboard = VNCSave("Clipboard", 0);
  bad_clipboard.Request.SaveVncProfile->Action.Draft.Clipboard = "sideways";
  v2::DesktopConnectCommand stale = VNCSave("Stale", 7);
  v2::DesktopConnectCommand negative = RDPSave("Negative", -1);
  v2::DesktopConnectCommand other_provider = RDPSave("Other", 0);
  other_provider.Request.SaveRdpProfile->Action.Draft.Provider = "vnc";
  v2::DesktopConnectCommand pin_flag = RDPSave("Flag", 0);
  pin_flag.Request.SaveRdpProfile->Action.Draft.ClearCertificatePin = false;
  v2::DesktopConnectCommand no_credential = RDPSave("Missing", 0);
  no_credential.Request.SaveRdpProfile->Action.Draft.CredentialID = "cred-missing";
  const Row rows[] = {
      {"the library's refusal of a VNC draft", bad_clipboard, "validation/INVALID_VNC_PROFILE"},
      {"a stale VNC revision", stale, "conflict/LIBRARY_REVISION_CONFLICT"},
      {"a negative RDP revision", negative, "conflict/LIBRARY_REVISION_CONFLICT"},
      {"an RDP draft of another provider", other_provider, "validation/INVALID_RDP_PROFILE"},
      {"a plain RDP draft with a pin flag", pin_flag, "validation/INVALID_RDP_PROFILE"},
      {"an RDP draft naming no stored credential", no_credential, "unavailable/CREDENTIAL_UNAVAILABLE"},
  };
  for (const Row& row : rows) EXPECT_EQ(Code(Run(row.command)), row.code) << row.name;
  EXPECT_EQ(Revision(), 0u) << "no refused save reached the library";
}

TEST_F(ProfileSaveTest, APlainRDPSaveThroughThePageAnswersTheRDPSummary) {
  Result<v2::DesktopReplyResult> saved = Run(RDPSave("Office", 0));
  ASSERT_EQ(Code(saved), "no failure");
  ASSERT_TRUE(saved->SavedRdpProfile);
  EXPECT_EQ(saved->SavedRdpProfile->Revision, 1);
  EXPECT_FALSE(saved->SavedRdpProfile->Stream);
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.Name, "Office");
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.Host, "rdp.example.test");
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.CredentialID, "cred-rdp");
}

// Before the sign-in is composed a write needs only the Document's authority and a library held
// in an account graph: the save lands in the graph (not the vault library), the page lists it
// from there, it is reported for sync and the purge worker is kicked.
TEST_F(ProfileSaveTest, BeforeSignInASaveGoesIntoTheAccountGraph) {
  InstallGraph();
  Result<v2::DesktopReplyResult> saved = Run(RDPSave("Graph office", 0));
  ASSERT_EQ(Code(saved), "no failure");
  EXPECT_EQ(saved->SavedRdpProfile->Revision, 1);
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.Name, "Graph office");
  EXPECT_EQ(graph->library.Profiles.size(), 1u);
  EXPECT_EQ(VaultProfiles(), 0u) << "the vault library was written";
  EXPECT_EQ(scopes->reported, 1);
  EXPECT_EQ(purge->kicks, 1);
  EXPECT_EQ(Revision(), 1u) << "the page reads the graph's library";

  // A stale revision reaches the graph's editor and is refused there; nothing is reported.
  EXPECT_EQ(Code(Run(VNCSave("Stale", 0))), "conflict/LIBRARY_REVISION_CONFLICT");
  EXPECT_EQ(scopes->reported, 1);
}

TEST_F(ProfileSaveTest, AWriteOutsideAnAccountGraphIsRefused) {
  InstallGraph();
  scopes->graph = nullptr;
  const int before = purge->kicks;
  Result<v2::DesktopReplyResult> refused = Run(RDPSave("Legacy", 0));
  EXPECT_EQ(Code(refused), "internal/CLIENT_OPERATION_FAILED");
  Status direct = commitLibraryWrite(*runtime, doc, nullptr, "", [](const auto&, const auto&) { return Ok(); });
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), "legacy library migration refused");
  EXPECT_EQ(VaultProfiles(), 0u);
  EXPECT_EQ(scopes->reported, 0);
  EXPECT_EQ(purge->kicks, before) << "no device library write was aimed at";
}

// After the sign-in switched the Runtime into permit mode, a write without the account's permit
// is refused before anything runs; with the command's permit it commits under it.
TEST_F(ProfileSaveTest, InPermitModeOnlyAPermittedWriteCommits) {
  InstallGraph();
  auto identity = std::make_shared<testing::FakeIdentity>(false);
  SetLoginWriteAuthority(*runtime, identity);
  EXPECT_TRUE(requiresLoginWrite(*runtime));
  EXPECT_EQ(identity->subscriptions, 0) << "an identity without account writes is not subscribed to";
  EXPECT_EQ(scopes->identity, identity);

  Result<v2::DesktopReplyResult> refused = Run(RDPSave("Unpermitted", 0));
  ASSERT_FALSE(refused) << "a revoked authority is an error of the command";
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(graph->edits, 0) << "the write ran without the permit";

  // A permit of another kind is no permit either.
  struct OtherPermit final : uiprocessor::LibraryWritePermit {
    Status Commit(const std::function<Status()>& fn) override { return fn(); }
  };
  bool wrote = false;
  Status other = commitLibraryWrite(*runtime, doc, std::make_shared<OtherPermit>(), "", [&](const auto&, const auto&) {
    wrote = true;
    return Ok();
  });
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(wrote);

  Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> permit =
      PrepareLibraryWrite(*host, Context::Background(), native);
  ASSERT_TRUE(permit) << permit.error().Text();
  auto* fake = dynamic_cast<testing::FakePermit*>(permit->get());
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake->WriteDocument(), doc) << "the permit is the calling document's";
  library::SaveResult saved =
      control->SaveRDP(doc, "", 0, library::RDPProfileDraft{"Permitted", "rdp.example.test", 3389, "cred-rdp"}, *permit);
  ASSERT_TRUE(saved.status) << saved.status.error().Text();
  EXPECT_EQ(saved.revision, 1u);
  EXPECT_EQ(fake->commits, 1);
  EXPECT_EQ(scopes->reported, 1);

  // A sign-out between preparation and commit: the permit's own refusal, nothing written.
  fake->signed_out = true;
  library::SaveResult lapsed =
      control->SaveRDP(doc, "", 1, library::RDPProfileDraft{"Lapsed", "rdp.example.test", 3389, "cred-rdp"}, *permit);
  ASSERT_FALSE(lapsed.status);
  EXPECT_EQ(lapsed.status.error().Text(), "not-signed-in/session-lapsed");
  EXPECT_EQ(graph->library.Profiles.size(), 1u);
}

TEST_F(ProfileSaveTest, ADocumentClosedBeforeTheCommitWritesNothing) {
  InstallGraph();
  SetLoginWriteAuthority(*runtime, std::make_shared<testing::FakeIdentity>(false));
  Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> permit =
      PrepareLibraryWrite(*host, Context::Background(), native);
  ASSERT_TRUE(permit) << permit.error().Text();
  doc->Revoke();
  bool wrote = false;
  Status refused = commitLibraryWrite(*runtime, doc, *permit, "", [&](const auto&, const auto&) {
    wrote = true;
    return Ok();
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_FALSE(wrote);
}

TEST_F(ProfileSaveTest, AFailedDeviceLibraryWriteStillKicksThePurgeWorkerButIsNotReported) {
  InstallGraph();
  graph->fail = true;
  library::SaveResult failed =
      control->SaveRDP(doc, "", 0, library::RDPProfileDraft{"Fails", "rdp.example.test", 3389, "cred-rdp"});
  ASSERT_FALSE(failed.status);
  EXPECT_EQ(failed.status.error().Text(), "device library write failed");
  EXPECT_EQ(purge->kicks, 1);
  EXPECT_EQ(scopes->reported, 0);
  // Not aimed at the device library: no kick.
  scopes->device = false;
  (void)control->SaveRDP(doc, "", 0, library::RDPProfileDraft{"Fails", "rdp.example.test", 3389, "cred-rdp"});
  EXPECT_EQ(purge->kicks, 1);
}

TEST_F(ProfileSaveTest, AccountWriteRetirementForgetsTheAccountAndCloseCancelsTheSubscription) {
  InstallGraph();
  auto identity = std::make_shared<testing::FakeIdentity>(true);
  SetLoginWriteAuthority(*runtime, identity);
  ASSERT_EQ(identity->subscriptions, 1);
  ASSERT_TRUE(identity->retire);
  identity->retire();
  EXPECT_EQ(scopes->forgotten, 1);
  executor.reset();
  host.reset();
  runtime->Close();
  EXPECT_EQ(identity->cancelled, 1);
}

// The selector hears of every read with the vault open; the purge recovery runs on the first read
// after each unlock, never with the vault locked, a cancelled context or no write-side selector.
TEST_F(ProfileSaveTest, ThePurgeRecoveryRunsOnTheFirstLibraryReadAfterEachUnlock) {
  legacyUnlocked(*runtime, Context::Background());
  EXPECT_EQ(scopes->recoveries.load(), 0) << "no selector installed";
  InstallGraph();
  const std::uint64_t first = runtime->Vault->State().Epoch;
  legacyUnlocked(*runtime, Context::Background());
  legacyUnlocked(*runtime, Context::Background());
  EXPECT_EQ(scopes->unlocked_epochs, (std::vector<std::uint64_t>{first, first}));
  EXPECT_EQ(scopes->recoveries.load(), 1);
  ASSERT_TRUE(runtime->Vault->Lock());
  legacyUnlocked(*runtime, Context::Background());
  EXPECT_EQ(scopes->unlocked_epochs.size(), 2u) << "a locked vault is not read";
  ASSERT_TRUE(runtime->Vault->Unlock(Context::Background(), false, AsBytes(kPassphrase)));
  const std::uint64_t second = runtime->Vault->State().Epoch;
  ASSERT_NE(second, first);
  auto [cancelled, cancel] = WithCancel(Context::Background());
  cancel();
  legacyUnlocked(*runtime, cancelled);
  EXPECT_EQ(scopes->recoveries.load(), 1) << "a cancelled read recovers nothing";
  // The page's library read runs it.
  (void)Revision();
  EXPECT_EQ(scopes->unlocked_epochs.back(), second);
  EXPECT_EQ(scopes->recoveries.load(), 2);
  (void)Revision();
  EXPECT_EQ(scopes->recoveries.load(), 2);
}

TEST_F(ProfileSaveTest, PreparingAPermitNeedsTheWriteSideOfTheSelector) {
  {
    std::lock_guard source(runtime->mu);
    runtime->libraryScopes = std::make_shared<desktopstate::LibraryScopes>();
  }
  Result<std::shared_ptr<uiprocessor::LibraryWritePermit>> refused =
      PrepareLibraryWrite(*host, Context::Background(), native);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(ProfileSaveTest, AGraphSaveTakesTheDeviceLibrarysCredentialFirst) {
  InstallGraph();
  profile::CredentialMetadata device;
  device.ID = "cred-rdp";
  device.Name = "Device copy";
  scopes->device_credentials["cred-rdp"] = device;
  Result<profile::CredentialMetadata> found = graphSaveCredential(*runtime, "cred-rdp");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Name, "Device copy");
  Result<profile::CredentialMetadata> vault = graphSaveCredential(*runtime, "cred-pw");
  ASSERT_TRUE(vault) << vault.error().Text();
  EXPECT_EQ(vault->Name, "Password");
  // An empty id touches nothing, not even a locked vault.
  ASSERT_TRUE(runtime->Vault->Lock());
  Result<profile::CredentialMetadata> none = graphSaveCredential(*runtime, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->ID.empty());
  Result<profile::CredentialMetadata> locked = graphSaveCredential(*runtime, "cred-pw");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().Text(), "vault locked");
}

TEST_F(ProfileSaveTest, TheRDPCredentialOfASavedProfileIsSetInTheGraph) {
  InstallGraph();
  StorePassword("cred-rdp2", "bob");
  library::SaveResult saved =
      control->SaveRDP(doc, "", 0, library::RDPProfileDraft{"Linked", "rdp.example.test", 3389, "cred-rdp"});
  ASSERT_TRUE(saved.status) << saved.status.error().Text();
  Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
  ASSERT_TRUE(m);

  // A password without a user cannot serve RDP: refused, the profile unchanged.
  library::SaveResult unusable = setRDPWireCredential(*control, doc, m->ID, saved.revision, "cred-pw", nullptr);
  ASSERT_FALSE(unusable.status);
  EXPECT_EQ(unusable.status.error().Text(), "invalid or unavailable credential");
  EXPECT_EQ(graph->generation, saved.revision);

  library::SaveResult set = setRDPWireCredential(*control, doc, m->ID, saved.revision, "cred-rdp2", nullptr);
  ASSERT_TRUE(set.status) << set.status.error().Text();
  EXPECT_EQ(set.revision, saved.revision + 1);
  ASSERT_TRUE(set.profile.RDP);
  ASSERT_TRUE(set.profile.RDP->Credential.present());
  EXPECT_EQ(set.profile.RDP->Credential.value().CredentialID, "cred-rdp2");
  EXPECT_EQ(scopes->reported, 2);
}

TEST_F(ProfileSaveTest, AProfileAndACredentialAreDeletedThroughThePage) {
  Result<v2::DesktopReplyResult> saved = Run(VNCSave("To delete", 0));
  ASSERT_EQ(Code(saved), "no failure");
  Result<v2::DesktopSavedVncProfile> record = json::FromValue<v2::DesktopSavedVncProfile>(*saved->SavedVncProfile);
  ASSERT_TRUE(record);

  auto delete_profile = [&](std::int64_t expected) {
    v2::DesktopConnectCommand c = Command("library.profile.delete", "op-del-" + std::to_string(expected));
    c.Request.DeleteProfile = v2::DesktopDeleteProfileRequest{};
    c.Request.DeleteProfile->Action.ProfileID = record->Profile.ID;
    c.Request.DeleteProfile->Action.ExpectedLibraryRevision = expected;
    return Run(c);
  };
  EXPECT_EQ(Code(delete_profile(0)), "conflict/LIBRARY_REVISION_CONFLICT") << "a stale revision deletes nothing";
  EXPECT_EQ(Revision(), 1u);
  Result<v2::DesktopReplyResult> deleted = delete_profile(1);
  ASSERT_EQ(Code(deleted), "no failure");
  ASSERT_TRUE(deleted->DeletedProfile);
  Result<v2::DesktopDeletedProfile> gone = json::FromValue<v2::DesktopDeletedProfile>(*deleted->DeletedProfile);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->ProfileId, record->Profile.ID);
  EXPECT_EQ(gone->Outcome, "deleted");
  EXPECT_EQ(gone->Revision, 2);
  EXPECT_EQ(VaultProfiles(), 0u);

  // The credential at the device epoch and credential revision the page saw.
  const std::uint64_t epoch = runtime->Vault->State().Epoch;
  std::uint64_t credential_revision = 0;
  ASSERT_TRUE(runtime->Vault->Update(epoch, [&](vault::Tx& tx) -> Status {
    Result<std::uint64_t> r = credentials::RevisionInTransaction(&tx);
    if (!r) return Fail(r.error());
    credential_revision = *r;
    return Ok();
  }));
  auto delete_credential = [&](std::uint64_t revision) {
    v2::DesktopConnectCommand c = Command("credentials.delete", "op-cred-" + std::to_string(revision));
    c.Request.DeleteCredential = v2::DesktopDeleteCredentialRequest{};
    c.Request.DeleteCredential->Action.CredentialID = "cred-rdp";
    c.Request.DeleteCredential->Action.ExpectedDeviceEpoch = static_cast<std::int64_t>(epoch);
    c.Request.DeleteCredential->Action.ExpectedDeviceRevision = static_cast<std::int64_t>(revision);
    return Run(c);
  };
  EXPECT_EQ(Code(delete_credential(credential_revision + 1)), "conflict/DEVICE_CREDENTIAL_REVISION_CONFLICT");
  Result<v2::DesktopReplyResult> removed = delete_credential(credential_revision);
  ASSERT_EQ(Code(removed), "no failure");
  ASSERT_TRUE(removed->DeletedCredential);
  Result<v2::DesktopDeletedCredential> cred = json::FromValue<v2::DesktopDeletedCredential>(*removed->DeletedCredential);
  ASSERT_TRUE(cred);
  EXPECT_EQ(cred->CredentialId, "cred-rdp");
  EXPECT_EQ(cred->Outcome, "deleted");
  EXPECT_EQ(cred->DeviceRevision, static_cast<std::int64_t>(credential_revision) + 1);
  Result<profile::CredentialMetadata> missing = graphSaveCredential(*runtime, "cred-rdp");
  ASSERT_FALSE(missing) << "the credential is still in the vault";
  // The credential delete's gate leaves the Runtime's map once released.
  std::lock_guard source(runtime->mu);
  EXPECT_FALSE(runtime->credentialGates.contains("cred-rdp"));
}

// A saved link profile of `provider` ("stream" or "rdp") to device "dev-1".
profile::ConnectionProfile LinkProfile(const std::string& id, const std::string& provider, const std::string& name,
                                       const std::string& tag = "") {
  const bool stream = provider == "stream";
  const std::string settings = stream ? "{}" : R"({"rdp":{}})";
  const std::string text =
      R"({"id":")" + id + R"(","schemaVersion":)" + (stream ? "2" : "1") + R"(,"provider":")" + provider +
      R"(","name":")" + name + R"(","tags":[],"target":{"kind":"ruri","deviceId":"dev-1","tag":")" +
      (tag.empty() ? provider : tag) + R"("},"promptPolicy":"ifMissing","settings":)" + settings +
      R"(,"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},)"
      R"("connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
      (stream ? R"(,"credential_source":"kiv-link-ephemeral-v1")" : "") + "}";
  profile::ConnectionProfile p;
  Status read = json::DecodeLenient(text, p);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().Text());
  return p;
}

// The host pin of "dev-1" for the permit's principal.
class FakeLinkPins final : public LinkHostPins {
 public:
  Result<LinkHostPin> HostPin(vault::Store&, const std::string& principal, const std::string& device) override {
    asked = principal + "/" + device;
    return LinkHostPin{std::string(32, 'a'), Bytes(32, std::byte{7})};
  }
  std::string asked;
};

class StreamEditTest : public ProfileSaveTest {
 protected:
  void SetUp() override {
    ProfileSaveTest::SetUp();
    if (HasFatalFailure()) return;
    InstallGraph();
    graph->library.Profiles = {LinkProfile("p-stream", "stream", "Lab stream"), LinkProfile("p-rdp", "rdp", "Lab RDP"),
                               LinkProfile("p-odd", "rdp", "Odd", "vnc")};
    graph->generation = 5;
    permit = std::make_shared<testing::FakePermit>(doc, graph);
  }
  v2::DesktopSaveRdpProfileAction StreamRename(const std::string& name, bool clear = false) {
    v2::DesktopSaveRdpProfileAction a;
    a.Mode = "update";
    a.ProfileID = "p-stream";
    a.ExpectedLibraryRevision = 5;
    a.StreamDraft = v2::DesktopStreamProfileDraft{"stream", name, "kiv-link-ephemeral-v1", clear};
    return a;
  }
  v2::DesktopSaveRdpProfileAction RDPCredential(const std::string& id, const std::string& credential) {
    v2::DesktopSaveRdpProfileAction a;
    a.Mode = "update";
    a.ProfileID = id;
    a.ExpectedLibraryRevision = 5;
    a.Draft.Provider = "rdp";
    a.Draft.ClearCertificatePin = false;
    a.Draft.Name = id == "p-rdp" ? "Lab RDP" : "Odd";
    a.Draft.CredentialID = credential;
    return a;
  }
  library::SaveResult Edit(const v2::DesktopSaveRdpProfileAction& a) {
    return editSavedStream(*control, doc, permit, a, &pins);
  }
  std::string Text(const library::SaveResult& r) { return r.status ? "ok" : r.status.error().Text(); }
  // The certificate pin scope of the paired host behind "dev-1".
  vault::certtrust::PinScope Scope() {
    const std::string connector = encoding::HexEncode(crypto::Sha256(Bytes(32, std::byte{7})));
    Result<vault::certtrust::LogicalPeer> peer =
        vault::certtrust::NewLogicalPeer(testing::kPrincipal, std::string(32, 'a'), connector, "stream");
    EXPECT_TRUE(peer) << peer.error().Text();
    return vault::certtrust::PinScope{peer ? *peer : vault::certtrust::LogicalPeer{}, "rdp", "", 0, ""};
  }

  std::shared_ptr<testing::FakePermit> permit;
  FakeLinkPins pins;
};

TEST_F(StreamEditTest, MalformedRequestsAreRefusedInOrderAndChangeNothing) {
  v2::DesktopSaveRdpProfileAction other_source = StreamRename("X");
  other_source.StreamDraft->CredentialSource = "saved-password";
  v2::DesktopSaveRdpProfileAction with_rdp = StreamRename("X");
  with_rdp.Draft.Name = "not empty";
  v2::DesktopSaveRdpProfileAction host = RDPCredential("p-rdp", "cred-rdp");
  host.Draft.Host = "rdp.example.test";
  v2::DesktopSaveRdpProfileAction port = RDPCredential("p-rdp", "cred-rdp");
  port.Draft.Port = 3389;
  v2::DesktopSaveRdpProfileAction no_flag = RDPCredential("p-rdp", "cred-rdp");
  no_flag.Draft.ClearCertificatePin.reset();
  v2::DesktopSaveRdpProfileAction create = RDPCredential("p-rdp", "cred-rdp");
  create.Mode = "create";
  v2::DesktopSaveRdpProfileAction stale = StreamRename("X");
  stale.ExpectedLibraryRevision = 4;
  v2::DesktopSaveRdpProfileAction renamed = RDPCredential("p-rdp", "cred-rdp");
  renamed.Draft.Name = "Another name";
  v2::DesktopSaveRdpProfileAction odd_tag = RDPCredential("p-odd", "cred-rdp");
  struct Row {
    const char* name;
    v2::DesktopSaveRdpProfileAction action;
    std::string error;
  } rows[] = {
      {"a stream draft of another credential source", other_source, "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"a stream draft beside a non-empty RDP draft", with_rdp, "STREAM_CREDENTIAL_UNSUPPORTED"},
      {"an RDP draft with a host", host, "DOCUMENT_AUTHORITY_REVOKED"},
      {"an RDP draft with a port", port, "DOCUMENT_AUTHORITY_REVOKED"},
      {"an RDP draft without the pin flag", no_flag, "DOCUMENT_AUTHORITY_REVOKED"},
      {"mode create", create, "DOCUMENT_AUTHORITY_REVOKED"},
      {"a stale revision", stale, "LIBRARY_REVISION_CONFLICT"},
      {"an RDP draft naming the profile otherwise", renamed, "invalid library"},
      {"a link tag other than the provider", odd_tag, "invalid library"},
  };
  for (const Row& row : rows) EXPECT_EQ(Text(Edit(row.action)), row.error) << row.name;
  EXPECT_EQ(graph->edits, 0);

  // A permit of another Document, or without an affiliation, is refused.
  permit->affiliated = false;
  EXPECT_EQ(Text(Edit(StreamRename("X"))), "DOCUMENT_AUTHORITY_REVOKED");
  permit->affiliated = true;
  permit->device_editor = false;
  EXPECT_EQ(Text(Edit(StreamRename("X"))), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(Text(editSavedStream(*control, doc, nullptr, StreamRename("X"), &pins)), "DOCUMENT_AUTHORITY_REVOKED");
}

TEST_F(StreamEditTest, AStreamIsRenamedAndALinkRDPProfileGetsItsCredential) {
  library::SaveResult renamed = Edit(StreamRename("Renamed stream"));
  ASSERT_EQ(Text(renamed), "ok");
  EXPECT_EQ(renamed.revision, 6u);
  Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&renamed.profile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "Renamed stream");

  v2::DesktopSaveRdpProfileAction credential = RDPCredential("p-rdp", "cred-rdp");
  credential.ExpectedLibraryRevision = 6;
  library::SaveResult set = Edit(credential);
  ASSERT_EQ(Text(set), "ok");
  ASSERT_TRUE(set.profile.RDP);
  EXPECT_EQ(set.profile.RDP->Credential.value().CredentialID, "cred-rdp");
  EXPECT_TRUE(pins.asked.empty()) << "no pin was read without the clear flag";
  // The delete mark is gone again.
  EXPECT_FALSE(accountcomposition::ProfileDeleting(*runtime, "p-rdp"));
}

TEST_F(StreamEditTest, ASecondEditOfTheSameProfileWhileOneRunsIsRefused) {
  ASSERT_TRUE(accountcomposition::beginProfileDelete(*runtime, "p-stream"));
  EXPECT_EQ(Text(Edit(StreamRename("Second"))), "profile session close failed");
  accountcomposition::endProfileDelete(*runtime, "p-stream");
  EXPECT_EQ(graph->edits, 0);
}

TEST_F(StreamEditTest, TheClearFlagRemovesThePairedHostsCertificatePins) {
  const std::uint64_t epoch = runtime->Vault->State().Epoch;
  vault::pinstore::JSONPinStore store(runtime->Vault.get(), epoch);
  const std::string leaf(64, 'c');
  ASSERT_TRUE(store.Commit(Scope(), leaf, "", [] { return true; }));
  Result<vault::certtrust::PinStore::Found> before = store.Lookup(Scope());
  ASSERT_TRUE(before);
  ASSERT_TRUE(before->found);

  library::SaveResult saved = Edit(StreamRename("Cleared", true));
  ASSERT_EQ(Text(saved), "ok");
  EXPECT_EQ(pins.asked, std::string(testing::kPrincipal) + "/dev-1");
  Result<vault::certtrust::PinStore::Found> after = store.Lookup(Scope());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->found) << "the pin outlived the clear";
}

TEST_F(StreamEditTest, APinClearThatFailsAfterTheSaveAnswersTheSavedProfileWithItsOwnCode) {
  permit->commit_error = Error::New("permit retired");
  library::SaveResult saved = Edit(StreamRename("Saved anyway", true));
  ASSERT_FALSE(saved.status);
  EXPECT_EQ(saved.status.error().Text(), "STREAM_CREDENTIAL_SAVED_PIN_CLEAR_FAILED");
  EXPECT_EQ(saved.revision, 6u);
  Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "Saved anyway");
}

}  // namespace
}  // namespace kiv::clients::desktop
