// The RDP profile of a paired host: the host's pin committed in the Runtime's vault through the
// link custody, the account signed in on the fake coordinator, the library in an account graph
// held by the command's device-library permit, the credential in the vault. Nothing dials the
// link: the save reads the custody and the vault only.
#include "clients/desktop/paired_host_rdp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json/lenient.h"
#include "clients/accountcomposition/link_runtime.h"
#include "clients/credentials/records.h"
#include "clients/desktop/execute.h"
#include "clients/desktop/library_write.h"
#include "clients/desktop/library_write_testing.h"
#include "clients/desktop/runtime_start.h"
#include "clients/desktop/runtime_testing.h"
#include "clients/desktop/session_runtime.h"
#include "clients/desktop/session_testing.h"
#include "clients/identity/permits_testing.h"
#include "clients/profile/metadata.h"
#include "clients/ruri/custody.h"
#include "clients/ruri/custody_testing.h"
#include "clients/ruri/errors.h"
#include "clients/uiprocessor/journal.h"
#include "contract/contract.h"

namespace kiv::clients::desktop {
namespace {

namespace v2 = contract::desktopconnectv2;
namespace pt = identity::permits_testing;
namespace ac = accountcomposition;

constexpr std::string_view kPassphrase = "paired host rdp test passphrase";
constexpr const char* kSource = "p-src";
constexpr std::uint64_t kRevision = 3;

std::string Principal() { return std::string(pt::kTenant) + ":" + std::string(pt::kObject); }

// The sign-in's account writes over the fake coordinator; `subscribe` false answers no
// retirement subscription, `refusal` refuses every permit.
struct TestAccount final : identity::AccountWriteSource {
  identity::PreparedAccountWrite PrepareAccountWrite(const Context* ctx) override {
    if (refusal) return {std::nullopt, Fail(*refusal)};
    return identity::PrepareAccountWrite(coordinator, ctx);
  }
  std::function<void()> OnAccountWriteRetired(std::function<void()> callback) override {
    if (!subscribe) return {};
    std::lock_guard hold(mu);
    const int id = next++;
    callbacks[id] = std::move(callback);
    return [this, id] {
      std::lock_guard inner(mu);
      callbacks.erase(id);
    };
  }
  // A sign-out as the link's users see it: every subscription fires.
  void RetireWrites() {
    std::map<int, std::function<void()>> fire;
    {
      std::lock_guard hold(mu);
      fire = callbacks;
    }
    for (auto& [id, fn] : fire) fn();
  }
  std::size_t Registered() {
    std::lock_guard hold(mu);
    return callbacks.size();
  }
  std::shared_ptr<pt::FakeCoordinator> coordinator = std::make_shared<pt::FakeCoordinator>();
  bool subscribe = true;
  std::optional<Error> refusal;
  std::mutex mu;
  std::map<int, std::function<void()>> callbacks;
  int next = 0;
};

// A saved profile of `provider` with a link target to `device` tagged `tag`; `extra` adds
// members (a deletion mark).
profile::ConnectionProfile LinkProfile(const std::string& id, const std::string& provider, const std::string& name,
                                       const std::string& device, const std::string& tag,
                                       const std::string& extra = "") {
  const bool stream = provider == "stream";
  const std::string text =
      R"({"id":")" + id + R"(","schemaVersion":)" + (stream ? "2" : "1") + R"(,"provider":")" + provider +
      R"(","name":")" + name + R"(","tags":[],"target":{"kind":"ruri","deviceId":")" + device + R"(","tag":")" + tag +
      R"("},"promptPolicy":"ifMissing","settings":)" + (stream ? "{}" : R"({"rdp":{}})") +
      R"(,"session":{"reconnect":"off","onClose":"keep"},"automotive":{"exposed":false,"allowedActions":[]},)"
      R"("connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z")" +
      (stream ? R"(,"credential_source":"kiv-link-ephemeral-v1")" : "") + extra + "}";
  profile::ConnectionProfile p;
  Status read = json::DecodeLenient(text, p);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().Text());
  return p;
}

profile::ConnectionProfile DirectRDPProfile(const std::string& id) {
  const std::string text =
      R"({"id":")" + id +
      R"(","schemaVersion":1,"provider":"rdp","name":"Direct","tags":[],)"
      R"("target":{"kind":"direct","host":"rdp.example.test","port":3389},"promptPolicy":"ifMissing",)"
      R"("settings":{"rdp":{}},"session":{"reconnect":"off","onClose":"keep"},)"
      R"("automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,"updatedAt":"2026-03-02T10:00:00.000Z"})";
  profile::ConnectionProfile p;
  Status read = json::DecodeLenient(text, p);
  EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error().Text());
  return p;
}

std::string Text(const library::SaveResult& r) { return r.status ? "ok" : r.status.error().Text(); }

bool IsUUIDv4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return s[14] == '4' && std::string("89ab").find(s[19]) != std::string::npos;
}

class PairedHostRDPTest : public ruri::testing::CustodyFixture {
 protected:
  // What the paired host publishes, and whether the link runtime is composed.
  virtual std::vector<std::string> Targets() { return {"rdp", "vnc"}; }
  virtual bool ComposeLink() { return true; }

  void SetUp() override {
    f_.principal = Principal();
    CustodyFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(kiv::contract::InitializeContracts());
    Result<std::unique_ptr<Runtime>> made =
        testing::NewUnlockedRuntime({}, services_, dir_ + "/runtime.vault", &controls_, kPassphrase);
    ASSERT_TRUE(made) << made.error().Text();
    runtime_ = std::move(*made);
    account_->coordinator->SignIn(pt::kObject, std::chrono::hours(1));
    account_->coordinator->Locked([&](auto& state) { account_epoch_ = state.epoch.Generation; });

    ac::RuzOzarDependencies deps;
    deps.Account = account_;
    // The link custody protects device keys (the pairing enrolment mode): a qualified protection.
    deps.DeviceKeyProtection = ruri::testing::NewTestProtection(std::make_shared<std::atomic<bool>>(true));
    deps.Deployment = {"signal.test", "stun.test", "https://signal.test", ""};
    if (ComposeLink()) {
      (void)ac::ConfigureRuzOzar(*runtime_, deps);
      ASSERT_TRUE(ac::RuzOzarRuntimeOf(*runtime_));
      PairHost();
      if (HasFatalFailure()) return;
    }

    graph_->library.Profiles = {LinkProfile(kSource, "stream", "Office PC", device_, "stream")};
    graph_->generation = kRevision;
    scopes_->graph = graph_;
    {
      std::lock_guard source(runtime_->mu);
      runtime_->libraryScopes = scopes_;
      runtime_->devicePurge = purge_;
    }
    Status wired = testing::WirePage(*runtime_, control_, host_, projection_, executor_, native_, doc_);
    ASSERT_TRUE(wired) << wired.error().Text();
    StoreCredentials();
  }
  void TearDown() override {
    executor_.reset();
    host_.reset();
    if (runtime_) runtime_->Close();
    CustodyFixture::TearDown();
  }

  // The host's pin committed through a custody over the Runtime's vault, as a pairing leaves it.
  void PairHost() {
    std::shared_ptr<const ac::ruzOzarRuntime> installed = ac::RuzOzarRuntimeOf(*runtime_);
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    Result<std::shared_ptr<ruri::VaultCustody>> custody =
        ac::newRuzOzarCustody(runtime_->Vault.get(), epoch, installed->hosts);
    ASSERT_TRUE(custody) << custody.error().Text();
    ASSERT_TRUE(runtime_->Vault->Update(epoch, [&](vault::Tx& tx) {
      return tx.Put(prefix_ + "keys/" + ruri::keyReference(f_.device.pub), p2p::registry::testing::Seed(0x83));
    }));
    ruri::HostPinRecord candidate = f_.Pending();
    candidate.Targets = Targets();
    Result<ruri::PendingPin> pending =
        (*custody)->PendPin(Context::Background(), authority_, ruri::testing::kOperation, candidate);
    ASSERT_TRUE(pending) << pending.error().Text();
    Result<ruri::HostPinRecord> pin =
        (*custody)->CommitPin(Context::Background(), authority_, *pending, ResultFor(*pending));
    ASSERT_TRUE(pin) << pin.error().Text();
    host_id_ = pin->HostID;
    device_ = pin->RuriRef;
  }

  void StoreCredential(const std::string& id, std::string_view kind, std::optional<std::string> username,
                       std::string_view secret, std::optional<std::string> expires = std::nullopt) {
    credentials::Record r;
    r.Metadata.ID = id;
    if (username) r.Metadata.Username = json::Field<std::string>(*username);
    r.Metadata.Name = "Office login";
    r.Metadata.Kind = std::string(kind);
    if (expires) r.Metadata.ExpiresAt = json::Field<std::string>(*expires);
    r.Metadata.UpdatedAt = "2026-03-01T09:15:00.250Z";
    if (kind == credentials::kKindPassword) {
      r.Material.Password = Secret(AsBytes(secret));
    } else {
      r.Material.PrivateKey = Secret(AsBytes(secret));
    }
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    Status put = runtime_->Vault->Update(epoch, [&](vault::Tx& tx) { return credentials::Put(&tx, r); });
    ASSERT_TRUE(put) << id << ": " << put.error().Text();
  }
  void StoreCredentials() {
    StoreCredential("cred-rdp", credentials::kKindPassword, "alice", "s3cret");
    StoreCredential("cred-expired", credentials::kKindPassword, "alice", "s3cret", "2020-01-01T00:00:00.000Z");
    StoreCredential("cred-nouser", credentials::kKindPassword, std::nullopt, "s3cret");
    StoreCredential("cred-key", credentials::kKindSSHKey, "alice", "-----BEGIN OPENSSH PRIVATE KEY-----");
  }

  // The command's device-library permit of the fixture's Document, affiliated with the signed-in
  // account at its epoch.
  std::shared_ptr<testing::FakePermit> Permit(const std::shared_ptr<Document>& document = nullptr) {
    auto permit = std::make_shared<testing::FakePermit>(document ? document : doc_, graph_);
    permit->principal = Principal();
    permit->epoch = account_epoch_;
    return permit;
  }
  v2::DesktopSaveRdpProfileAction Action(std::string credential = "cred-rdp", std::int64_t expected = kRevision) {
    v2::DesktopSaveRdpProfileAction a;
    a.Mode = "pairedHost";
    a.ProfileID = kSource;
    a.ExpectedLibraryRevision = expected;
    a.PairedHostDraft = v2::DesktopPairedHostRdpDraft{"pairedHostRdp", std::move(credential)};
    return a;
  }
  library::SaveResult Save(const v2::DesktopSaveRdpProfileAction& a,
                           std::shared_ptr<uiprocessor::LibraryWritePermit> permit) {
    return SavePairedHostRDP(*runtime_, doc_, permit, a);
  }
  library::SaveResult Save(const v2::DesktopSaveRdpProfileAction& a) { return Save(a, Permit()); }

  // The graph's RDP profiles.
  std::vector<profile::ConnectionProfile> RDPProfiles() {
    std::lock_guard lock(graph_->mu);
    std::vector<profile::ConnectionProfile> out;
    for (const profile::ConnectionProfile& p : graph_->library.Profiles) {
      if (p.RDP) out.push_back(p);
    }
    return out;
  }
  int Edits() {
    std::lock_guard lock(graph_->mu);
    return graph_->edits;
  }
  bool GateHeldBy(std::size_t holders, const std::string& id) {
    std::lock_guard source(runtime_->mu);
    auto it = runtime_->credentialGates.find(id);
    return it != runtime_->credentialGates.end() && it->second.use_count() >= static_cast<long>(holders + 1);
  }

  // Holds the credential's gate while a save starts, runs `interfere` once the save waits on it,
  // then lets it go: the save's outcome.
  library::SaveResult SaveWhileTheGateIsHeld(const std::function<void()>& interfere) {
    std::optional<SessionControl::CredentialGate> held;
    held.emplace(*runtime_, "cred-rdp");
    library::SaveResult saved;
    std::thread saver([&] { saved = Save(Action()); });
    bool waiting = false;
    for (int i = 0; i < 4000 && !waiting; ++i) {
      waiting = GateHeldBy(2, "cred-rdp");
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(waiting) << "the save never came to the credential's gate";
    interfere();
    held.reset();
    saver.join();
    return saved;
  }

  testing::NoControls controls_;
  testing::Custody services_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<SessionControl> control_;
  std::unique_ptr<DomainHost> host_;
  std::unique_ptr<Projection> projection_;
  std::unique_ptr<CommandExecutor> executor_;
  std::shared_ptr<uiprocessor::NativeDocument> native_;
  std::shared_ptr<Document> doc_;
  std::shared_ptr<TestAccount> account_ = std::make_shared<TestAccount>();
  std::uint64_t account_epoch_ = 0;
  std::string host_id_;
  // The paired host's link device id, as the custody made it at pairing.
  std::string device_ = f_.ruri_ref;
  std::shared_ptr<testing::MemoryGraph> graph_ = std::make_shared<testing::MemoryGraph>();
  std::shared_ptr<testing::FakeScopes> scopes_ = std::make_shared<testing::FakeScopes>();
  std::shared_ptr<testing::CountingPurge> purge_ = std::make_shared<testing::CountingPurge>();
};

TEST_F(PairedHostRDPTest, ASaveCreatesTheHostsRDPProfileBoundToTheCredential) {
  library::SaveResult saved = Save(Action());
  ASSERT_TRUE(saved.status) << Text(saved);
  // The link save (revision 4), then the credential attached (revision 5).
  EXPECT_EQ(saved.revision, kRevision + 2);
  ASSERT_TRUE(saved.profile.RDP);
  Result<profile::ConnectionProfileMetadata> m = profile::ConnectionProfileMetadataOf(&saved.profile);
  ASSERT_TRUE(m);
  EXPECT_TRUE(IsUUIDv4(m->ID)) << m->ID;
  EXPECT_NE(m->ID, kSource);
  EXPECT_EQ(m->Provider, "rdp");
  EXPECT_EQ(m->Name, "Office PC \xC2\xB7 RDP");
  EXPECT_FALSE(m->Target.Direct);
  ASSERT_TRUE(m->Target.Ruri);
  EXPECT_EQ(m->Target.Ruri->KindValue, "ruri");
  EXPECT_EQ(m->Target.Ruri->DeviceID, device_);
  EXPECT_EQ(m->Target.Ruri->Tag, "rdp");
  ASSERT_TRUE(saved.profile.RDP->Credential.has_value());
  EXPECT_EQ(saved.profile.RDP->Credential.value().CredentialID, "cred-rdp");

  // Read back: the library holds the source and the new profile as answered.
  std::vector<profile::ConnectionProfile> rdp = RDPProfiles();
  ASSERT_EQ(rdp.size(), 1u);
  EXPECT_EQ(rdp[0], saved.profile);
  {
    std::lock_guard lock(graph_->mu);
    EXPECT_EQ(graph_->library.Profiles.size(), 2u);
    EXPECT_EQ(graph_->generation, kRevision + 2);
  }
  EXPECT_EQ(scopes_->reported.load(), 1) << "a created profile is reported for sync once";
  // Nothing outlives the call: the credential's gate and the account-write subscription.
  {
    std::lock_guard source(runtime_->mu);
    EXPECT_FALSE(runtime_->credentialGates.contains("cred-rdp"));
  }
  EXPECT_EQ(account_->Registered(), 0u);
}

TEST_F(PairedHostRDPTest, ARepeatAnswersTheFirstProfileAtTheUnchangedRevisionWithoutACredential) {
  library::SaveResult first = Save(Action());
  ASSERT_TRUE(first.status) << Text(first);
  library::SaveResult again = Save(Action("", static_cast<std::int64_t>(first.revision)));
  ASSERT_TRUE(again.status) << Text(again);
  EXPECT_EQ(again.revision, first.revision);
  EXPECT_EQ(again.profile, first.profile);
  EXPECT_EQ(RDPProfiles().size(), 1u) << "no second profile";
  EXPECT_EQ(scopes_->reported.load(), 1) << "nothing new to sync";
  // A stale repeat is still a conflict, not the existing profile.
  EXPECT_EQ(Text(Save(Action("", kRevision))), "LIBRARY_REVISION_CONFLICT");
}

TEST_F(PairedHostRDPTest, TheNameKeepsTheSourcesFirst250CharactersWithoutSurroundingBlanks) {
  {
    std::lock_guard lock(graph_->mu);
    graph_->library.Profiles = {
        LinkProfile(kSource, "stream", "  " + std::string(300, 'n') + " \\t", device_, "stream")};
  }
  library::SaveResult saved = Save(Action());
  ASSERT_TRUE(saved.status) << Text(saved);
  ASSERT_TRUE(saved.profile.RDP);
  EXPECT_EQ(saved.profile.RDP->Name, std::string(250, 'n') + " \xC2\xB7 RDP");
}

TEST(PairedHostRDPName, CutsWholeCharactersAfterTrimming) {
  const std::string e = "\xC3\xA9";  // two bytes, one character
  std::string many_e;
  for (int i = 0; i < 260; ++i) many_e += e;
  std::string kept_e;
  for (int i = 0; i < 250; ++i) kept_e += e;
  const std::string suffix = " \xC2\xB7 RDP";
  struct Row {
    std::string in, out;
  } rows[] = {
      {"Office", "Office"},
      {" \t Office PC \r\n", "Office PC"},
      {std::string(250, 'a'), std::string(250, 'a')},
      {std::string(251, 'a'), std::string(250, 'a')},
      {"  " + std::string(300, 'b'), std::string(250, 'b')},
      {many_e, kept_e},
      {"   ", ""},
  };
  for (const Row& row : rows) EXPECT_EQ(PairedHostRDPName(row.in), row.out + suffix) << row.in.size();
}

// Every refusal before the commit and in it; none writes the library or reports a write.
TEST_F(PairedHostRDPTest, RefusalsChangeNothing) {
  const std::string revoked = "DOCUMENT_AUTHORITY_REVOKED";
  const std::string credential = "invalid or unavailable credential";
  auto retired = desktopstate::NewDocument("doc-gone", 9, nullptr);
  retired->Revoke();
  const profile::ConnectionProfile source = LinkProfile(kSource, "stream", "Office PC", device_, "stream");
  const auto other_principal = ruri::testing::PinFixture{}.principal;
  struct Row {
    std::string name;
    std::function<void(v2::DesktopSaveRdpProfileAction&, std::shared_ptr<testing::FakePermit>&,
                       std::shared_ptr<uiprocessor::LibraryWritePermit>&, std::shared_ptr<Document>&)>
        change;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"document not admitted", [&](auto&, auto&, auto&, auto& d) { d = retired; }, revoked},
      {"another mode", [](auto& a, auto&, auto&, auto&) { a.Mode = "update"; }, revoked},
      {"no source profile id", [](auto& a, auto&, auto&, auto&) { a.ProfileID.reset(); }, revoked},
      {"an empty source profile id", [](auto& a, auto&, auto&, auto&) { a.ProfileID = ""; }, revoked},
      {"no paired-host draft", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft.reset(); }, revoked},
      {"a draft of another provider", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->Provider = "rdp"; },
       revoked},
      {"with a stream draft",
       [](auto& a, auto&, auto&, auto&) {
         a.StreamDraft = v2::DesktopStreamProfileDraft{"stream", "x", "kiv-link-ephemeral-v1", false};
       },
       revoked},
      {"with a plain draft member", [](auto& a, auto&, auto&, auto&) { a.Draft.Name = "x"; }, revoked},
      {"no permit", [](auto&, auto&, auto& p, auto&) { p = nullptr; }, revoked},
      {"a permit of another kind",
       [](auto&, auto&, auto& p, auto&) {
         struct Plain final : uiprocessor::LibraryWritePermit {
           Status Commit(const std::function<Status()>& fn) override { return fn(); }
         };
         p = std::make_shared<Plain>();
       },
       revoked},
      {"a permit of another document",
       [&](auto&, auto& f, auto& p, auto&) {
         f = Permit(desktopstate::NewDocument("doc-other", 3, nullptr));
         p = f;
       },
       revoked},
      {"a permit without affiliation", [](auto&, auto& f, auto&, auto&) { f->affiliated = false; }, revoked},
      {"an editor of another principal", [](auto&, auto& f, auto&, auto&) { f->device_editor = false; }, revoked},
      {"no account-write subscription", [&](auto&, auto&, auto&, auto&) { account_->subscribe = false; }, revoked},
      {"account writes refused",
       [&](auto&, auto&, auto&, auto&) { account_->refusal = Error::New("not-signed-in/session-lapsed"); },
       "not-signed-in/session-lapsed"},
      {"an affiliation of another principal",
       [&](auto&, auto& f, auto&, auto&) { f->principal = other_principal; }, revoked},
      {"an affiliation of another epoch", [&](auto&, auto& f, auto&, auto&) { f->epoch = account_epoch_ + 1; },
       revoked},
      {"a stale revision", [](auto& a, auto&, auto&, auto&) { a.ExpectedLibraryRevision = kRevision - 1; },
       "LIBRARY_REVISION_CONFLICT"},
      {"a negative revision", [](auto& a, auto&, auto&, auto&) { a.ExpectedLibraryRevision = -1; },
       "LIBRARY_REVISION_CONFLICT"},
      {"an unknown source", [](auto& a, auto&, auto&, auto&) { a.ProfileID = "p-none"; }, revoked},
      {"a deleted source",
       [&](auto&, auto&, auto&, auto&) {
         graph_->library.Profiles = {
             LinkProfile(kSource, "stream", "Office PC", device_, "stream", R"(,"deleted":true)")};
       },
       revoked},
      {"a link tag other than the provider",
       [&](auto&, auto&, auto&, auto&) {
         graph_->library.Profiles = {LinkProfile(kSource, "stream", "Office PC", device_, "vnc")};
       },
       revoked},
      {"a direct source", [&](auto&, auto&, auto&, auto&) { graph_->library.Profiles = {DirectRDPProfile(kSource)}; },
       revoked},
      {"a source device not pinned",
       [&](auto&, auto&, auto&, auto&) {
         graph_->library.Profiles = {
             LinkProfile(kSource, "stream", "Office PC", "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0", "stream")};
       },
       revoked},
      {"no credential id", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->CredentialID = ""; },
       "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED"},
      {"a missing credential", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->CredentialID = "cred-none"; },
       credential},
      {"an expired credential", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->CredentialID = "cred-expired"; },
       credential},
      {"a credential without a user",
       [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->CredentialID = "cred-nouser"; }, credential},
      {"a key, not a password", [](auto& a, auto&, auto&, auto&) { a.PairedHostDraft->CredentialID = "cred-key"; },
       credential},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    v2::DesktopSaveRdpProfileAction a = Action();
    std::shared_ptr<testing::FakePermit> fake = Permit();
    std::shared_ptr<uiprocessor::LibraryWritePermit> permit = fake;
    std::shared_ptr<Document> document = doc_;
    {
      std::lock_guard lock(graph_->mu);
      row.change(a, fake, permit, document);
    }
    library::SaveResult saved = SavePairedHostRDP(*runtime_, document, permit, a);
    EXPECT_EQ(Text(saved), row.want);
    EXPECT_FALSE(saved.profile.RDP || saved.profile.Stream) << "a refusal answers no profile";
    EXPECT_EQ(Edits(), 0);
    EXPECT_EQ(scopes_->reported.load(), 0);
    EXPECT_EQ(account_->Registered(), 0u) << "the subscription is let go on every way out";
    // Back to the fixture's state for the next row.
    std::lock_guard lock(graph_->mu);
    graph_->library.Profiles = {source};
    account_->subscribe = true;
    account_->refusal.reset();
  }
  {
    std::lock_guard source_lock(runtime_->mu);
    EXPECT_TRUE(runtime_->credentialGates.empty());
  }
  // The fixture's own save still goes through afterwards.
  EXPECT_EQ(Text(Save(Action())), "ok");
}

// A host whose pin lists only "stream" and "vnc": its publication of "rdp" is stale.
class NotAdvertisingHostTest : public PairedHostRDPTest {
 protected:
  std::vector<std::string> Targets() override { return {"stream", "vnc"}; }
};

TEST_F(NotAdvertisingHostTest, AHostThatDoesNotPublishRDPIsRefused) {
  EXPECT_EQ(Text(Save(Action())), "PAIRED_HOST_RDP_NOT_ADVERTISED");
  EXPECT_EQ(Edits(), 0);
  EXPECT_EQ(scopes_->reported.load(), 0);
}

// Two pins of one host: the custody's map of pinned hosts is refused, and so is the save.
TEST_F(PairedHostRDPTest, TwoPinsOfOneHostMakeTheSaveUnavailable) {
  std::shared_ptr<const ac::ruzOzarRuntime> installed = ac::RuzOzarRuntimeOf(*runtime_);
  const std::uint64_t epoch = runtime_->Vault->State().Epoch;
  Result<std::shared_ptr<ruri::VaultCustody>> custody =
      ac::newRuzOzarCustody(runtime_->Vault.get(), epoch, installed->hosts);
  ASSERT_TRUE(custody) << custody.error().Text();
  Result<ruri::VaultCustody::PinRecords> records = (*custody)->records(Principal());
  ASSERT_TRUE(records) << records.error().Text();
  ASSERT_EQ(records->pins.size(), 1u);
  // The same host's pin kept again under another device id, as a second pairing would.
  ruri::HostPinRecord copy = records->pins[0];
  copy.RuriRef = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
  f_.Bind(copy);
  ASSERT_TRUE(runtime_->Vault->Update(
      epoch, [&](vault::Tx& tx) { return tx.Put(prefix_ + "pin/" + copy.RuriRef, AsBytes(*ruri::encodeJSON(copy))); }));
  // Each pin alone is a valid serving pin of the host.
  Result<ruri::HostPinRecord> second = (*custody)->Pin(Context::Background(), Principal(), copy.RuriRef);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(second->HostID, host_id_);
  Result<std::map<std::string, std::string>> pins = (*custody)->Pins(Context::Background(), Principal());
  ASSERT_FALSE(pins) << "the custody listed " << pins->size() << " pins";
  EXPECT_EQ(Text(Save(Action())), "ruri unavailable");
  EXPECT_EQ(Edits(), 0);
}

// The pin listed "rdp" when it was read, and the host's pin no longer does at the commit: the
// stale pairing is answered as such, not as a host that never advertised RDP.
TEST_F(PairedHostRDPTest, APinThatStopsPublishingRDPBeforeTheCommitIsAStalePairing) {
  library::SaveResult saved = SaveWhileTheGateIsHeld([&] {
    std::shared_ptr<const ac::ruzOzarRuntime> installed = ac::RuzOzarRuntimeOf(*runtime_);
    const std::uint64_t epoch = runtime_->Vault->State().Epoch;
    Result<std::shared_ptr<ruri::VaultCustody>> custody =
        ac::newRuzOzarCustody(runtime_->Vault.get(), epoch, installed->hosts);
    ASSERT_TRUE(custody);
    Result<ruri::VaultCustody::PinRecords> records = (*custody)->records(Principal());
    ASSERT_TRUE(records);
    ASSERT_EQ(records->pins.size(), 1u);
    ruri::HostPinRecord narrowed = records->pins[0];
    narrowed.Targets = {"stream", "vnc"};
    f_.Bind(narrowed);
    ASSERT_TRUE(runtime_->Vault->Update(epoch, [&](vault::Tx& tx) {
      return tx.Put(prefix_ + "pin/" + narrowed.RuriRef, AsBytes(*ruri::encodeJSON(narrowed)));
    }));
  });
  EXPECT_EQ(Text(saved), "ruri pairing stale");
  EXPECT_EQ(Edits(), 0);
}

class NoLinkTest : public PairedHostRDPTest {
 protected:
  bool ComposeLink() override { return false; }
};

TEST_F(NoLinkTest, WithoutALinkRuntimeTheSaveIsUnavailable) {
  EXPECT_EQ(Text(Save(Action())), "ruri unavailable");
  EXPECT_EQ(Edits(), 0);
}

TEST_F(PairedHostRDPTest, AChangeOfTheLibraryWhileTheSaveWaitsIsAConflict) {
  library::SaveResult saved = SaveWhileTheGateIsHeld([&] {
    std::lock_guard lock(graph_->mu);
    ++graph_->generation;
  });
  EXPECT_EQ(Text(saved), "LIBRARY_REVISION_CONFLICT");
  EXPECT_EQ(Edits(), 0);
}

TEST_F(PairedHostRDPTest, ASignOutWhileTheSaveWaitsOnTheCredentialGateWritesNothing) {
  library::SaveResult saved = SaveWhileTheGateIsHeld([&] { account_->RetireWrites(); });
  EXPECT_EQ(Text(saved), "ruri authority retired");
  EXPECT_EQ(Edits(), 0);
  EXPECT_TRUE(RDPProfiles().empty());
  EXPECT_EQ(scopes_->reported.load(), 0);
}

TEST_F(PairedHostRDPTest, AVaultLockWhileTheSaveWaitsWritesNothing) {
  library::SaveResult saved = SaveWhileTheGateIsHeld([&] { ASSERT_TRUE(runtime_->Vault->Lock()); });
  EXPECT_EQ(Text(saved), "ruri authority retired");
  EXPECT_EQ(Edits(), 0);
}

TEST_F(PairedHostRDPTest, ADocumentRetiredWhileTheSaveWaitsWritesNothing) {
  library::SaveResult saved = SaveWhileTheGateIsHeld([&] { doc_->Revoke(); });
  EXPECT_FALSE(saved.status);
  const std::string text = Text(saved);
  EXPECT_TRUE(text == "ruri authority retired" || text == "DOCUMENT_AUTHORITY_REVOKED") << text;
  EXPECT_EQ(Edits(), 0);
}

// The page's command: the permit the processor handed it on the context, the reply's RDP
// summary, and a refusal as the page's failure record.
TEST_F(PairedHostRDPTest, ThePagesCommandSavesThroughTheCommandsPermit) {
  auto continuation = std::make_shared<uiprocessor::MutationContinuation>(uiprocessor::MutationContinuation::Key{},
                                                                          Context::Background());
  continuation->writePermit = Permit();
  const Context ctx = uiprocessor::WithExecutionContinuation(Context::Background(), continuation);
  auto command = [](std::string credential) {
    v2::DesktopConnectCommand c = testing::Command("library.rdpProfile.save", "op-paired-" + credential);
    c.Request.SaveRdpProfile = v2::DesktopSaveRdpProfileRequest{};
    v2::DesktopSaveRdpProfileAction& a = c.Request.SaveRdpProfile->Action;
    a.Mode = "pairedHost";
    a.ProfileID = kSource;
    a.ExpectedLibraryRevision = kRevision;
    a.PairedHostDraft = v2::DesktopPairedHostRdpDraft{"pairedHostRdp", std::move(credential)};
    return c;
  };

  Result<v2::DesktopReplyResult> refused = executor_->Execute(ctx, native_, command(""));
  ASSERT_TRUE(refused) << refused.error().Text();
  ASSERT_TRUE(refused->Failure);
  EXPECT_EQ(refused->Failure->Code, "PAIRED_HOST_RDP_CREDENTIAL_REQUIRED");

  // Without the command's permit there is no authority to write under (a revoked authority
  // stays the command's error).
  Result<v2::DesktopReplyResult> unpermitted = executor_->Execute(Context::Background(), native_, command("cred-rdp"));
  ASSERT_FALSE(unpermitted);
  EXPECT_EQ(unpermitted.error().Text(), "DOCUMENT_AUTHORITY_REVOKED");
  EXPECT_EQ(Edits(), 0);

  Result<v2::DesktopReplyResult> saved = executor_->Execute(ctx, native_, command("cred-rdp"));
  ASSERT_TRUE(saved) << saved.error().Text();
  ASSERT_FALSE(saved->Failure) << saved->Failure->Code;
  ASSERT_TRUE(saved->SavedRdpProfile);
  EXPECT_EQ(saved->SavedRdpProfile->Revision, static_cast<std::int64_t>(kRevision + 2));
  EXPECT_FALSE(saved->SavedRdpProfile->Stream);
  std::vector<profile::ConnectionProfile> rdp = RDPProfiles();
  ASSERT_EQ(rdp.size(), 1u);
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.ID, rdp[0].RDP->ID);
  EXPECT_EQ(saved->SavedRdpProfile->Rdp.Name, "Office PC \xC2\xB7 RDP");
}

}  // namespace
}  // namespace kiv::clients::desktop
