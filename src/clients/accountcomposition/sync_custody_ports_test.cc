// The sync cycle over the real sync-account custody: two devices of one account, each with its
// own data root, secret store, managed graph vault and device library, enrol through the custody,
// keep their actors on disk across a reopen and converge through the sync service stand-in.
#include "clients/accountcomposition/sync_custody_ports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding/encoding.h"
#include "base/json/lenient.h"
#include "clients/accountcomposition/sync_cycle.h"
#include "clients/accountcomposition/sync_presentation.h"
#include "clients/accountcomposition/sync_testing.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/identity/secrets.h"
#include "clients/sync/fixture_testing.h"
#include "clients/syncstaging/staging.h"
#include "clients/vault/store/store_testing.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;

constexpr std::string_view kTenant = "5d0c9a27-3e41-4b8f-9c16-7a2e4f80b3d5";
constexpr std::string_view kObject = "11111111-2222-4333-8444-555555555555";

std::string Principal() { return std::string(kTenant) + ":" + std::string(kObject); }

std::string Quoted(std::string_view text) {
  std::string out;
  json::AppendCanonicalString(out, text);
  return out;
}

dl::SyncRecord FolderEdit(const std::string& id, const std::string& name, const std::string& at) {
  const std::string doc = "{\"id\":" + Quoted(id) + ",\"name\":" + Quoted(name) +
                          ",\"parentId\":null,\"sort\":0,\"defaults\":{},\"createdAt\":\"" + at +
                          "\",\"updatedAt\":\"" + at + "\"}";
  const std::string e = "{\"type\":\"folder\",\"id\":" + Quoted(id) +
                        ",\"revision\":{\"wallTime\":\"\",\"counter\":0,\"actorId\":\"\"},\"deleted\":false,\"doc\":" +
                        doc + "}";
  Result<dl::SyncRecord> record = dl::DecodeDeviceRecord(e);
  if (!record) std::abort();
  return *record;
}

std::string ActorID(std::uint8_t fill) { return encoding::Base64UrlEncode(Bytes(16, std::byte{fill})); }

// A recovery proof whose spending the test can watch.
class TestRecovery final : public sync::RetiredActorTransition {
 public:
  TestRecovery(std::string retired, std::string replacement)
      : retired_(std::move(retired)), replacement_(std::move(replacement)) {}
  const std::string& Retired() const override { return retired_; }
  const std::string& Replacement() const override { return replacement_; }
  bool Use() override {
    ++uses;
    return !std::exchange(used, true);
  }
  bool used = false;
  int uses = 0;

 private:
  std::string retired_, replacement_;
};

struct Device {
  std::optional<platform::TempRoot> root;
  std::string data;
  std::shared_ptr<syncAccountCustody> custody;
  std::unique_ptr<CustodySyncPorts> ports;
  std::shared_ptr<SyncAccountPort> account;
  testing::FakeDispatcher dispatcher;
  std::shared_ptr<syncCycle> cycle;
  std::shared_ptr<sync::NativeCoordinator> coordinator;

  std::string ActorFile() const {
    return data + "/store-v2/actors/" + account->ScopeKey().substr(0, 32) + ".json";
  }
  std::string FolderName(const std::string& id) {
    std::string name;
    Status read = ports->withDeviceMetadata(Context::Background(), [&](dl::DeviceRepository& repo) -> Status {
      Result<dl::DeviceSnapshot> s = repo.Snapshot();
      if (!s) return Fail(s.error());
      if (!s->Compartments.value().count(Principal())) return Ok();
      const dl::DeviceCompartment& c = s->Compartments.value().at(Principal());
      if (!c.Graph.has_value()) return Ok();
      const dl::Map<dl::SyncRecord>* folders = c.Graph.value().Records.ForKind("folder");
      if (folders != nullptr && folders->value().count(id)) name = safeDeviceName(folders->value().at(id), "");
      return Ok();
    });
    EXPECT_TRUE(read);
    return name;
  }
  Status Edit(const std::string& id, const std::string& name) {
    return ports->withDeviceMetadata(Context::Background(), [&](dl::DeviceRepository& repo) -> Status {
      Result<dl::DeviceSnapshot> s = repo.Snapshot();
      if (!s) return Fail(s.error());
      const std::string at = syncstaging::FormatDeviceTime(std::chrono::system_clock::now());
      return repo.SaveCandidate(Context::Background(), s->Generation, Principal(), at, FolderEdit(id, name, at));
    });
  }
  Status Sync() {
    Result<bool> ready = coordinator->RefreshAndPull(Context::Background());
    if (!ready) return Fail(ready.error());
    if (!*ready) return Ok();
    return coordinator->Push(Context::Background());
  }
};

class SyncCustodyPortsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dl::testing::UseFakeGraphServices();
    fixture_ = std::make_unique<sync::testing::SyncServiceFixture>(
        std::vector<std::pair<std::string, std::string>>{{"token-a", Principal()}, {"token-b", Principal()}},
        std::vector<sync::testing::FixtureActor>{});
    ASSERT_TRUE(fixture_->started());
    MakeCustody(a_);
    MakeCustody(b_);
  }
  void TearDown() override {
    for (Device* d : {&a_, &b_}) {
      d->cycle.reset();
      d->coordinator.reset();
      if (d->account) d->account->Close();
      if (d->custody) d->custody->closeDeviceMetadata();
    }
  }

  void MakeCustody(Device& d) {
    Result<platform::TempRoot> root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root) << root.error().Text();
    d.root.emplace(std::move(*root));
    d.data = d.root->path() + "/data";
    std::filesystem::create_directories(d.data);
    auto store = identity::NewSyncSecretStoreIn(d.data + "/secrets", "com.brimwater.connect",
                                                platform::DataProtection(d.root->roots()));
    ASSERT_TRUE(store) << store.error().Text();
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(d.data, std::move(*store), options);
    ASSERT_TRUE(custody) << custody.error().Text();
    d.custody = *custody;
    d.ports = std::make_unique<CustodySyncPorts>(d.custody);
  }

  void OpenCycle(Device& d, const std::string& token) {
    Result<std::shared_ptr<SyncAccountPort>> account =
        d.ports->OpenAccount(ctx_, std::string(kTenant), std::string(kObject), 1);
    ASSERT_TRUE(account) << account.error().Text() << " " << account.error().Stage();
    d.account = *account;
    d.dispatcher.bearer = token;
    d.dispatcher.account = d.account->Principal();
    syncCycle::Parts parts;
    parts.dispatcher = &d.dispatcher;
    parts.custody = d.ports.get();
    parts.account = d.account;
    parts.baseURL = fixture_->Origin();
    parts.client = fixture_->Client();
    Result<syncCycle::Built> built = syncCycle::newSyncCycle(std::move(parts));
    ASSERT_TRUE(built) << built.error().Text();
    d.cycle = built->cycle;
    d.coordinator = built->coordinator;
    ASSERT_TRUE(d.cycle->preference().SetEnabled(true));
  }

  const Context ctx_ = Context::Background();
  std::unique_ptr<sync::testing::SyncServiceFixture> fixture_;
  Device a_, b_;
};

TEST_F(SyncCustodyPortsTest, TwoDevicesEnrolThroughTheirCustodyAndConverge) {
  ASSERT_NO_FATAL_FAILURE(OpenCycle(a_, "token-a"));
  ASSERT_NO_FATAL_FAILURE(OpenCycle(b_, "token-b"));
  EXPECT_EQ(a_.account->Principal(), Principal());
  EXPECT_EQ(a_.ports->Root(), a_.data + "/store-v2");
  EXPECT_FALSE(a_.account->Actor());

  // Enrolment installs the actor through the custody: on the account and in its file.
  Status first = a_.Sync();
  ASSERT_TRUE(first) << first.error().Text() << " " << first.error().Stage() << fixture_->Output();
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  std::optional<SyncActorPort> actor_a = a_.account->Actor();
  ASSERT_TRUE(actor_a);
  ASSERT_TRUE(b_.account->Actor());
  EXPECT_NE(actor_a->ActorID, b_.account->Actor()->ActorID);
  EXPECT_TRUE(std::filesystem::exists(a_.ActorFile()));
  EXPECT_TRUE(std::filesystem::exists(a_.data + "/store-v2/prefs/" + a_.account->ScopeKey().substr(0, 32) + ".json"));

  // An edit on A reaches B's device library.
  ASSERT_TRUE(a_.Edit("f1", "Alpha"));
  Status pushed = a_.Sync();
  ASSERT_TRUE(pushed) << pushed.error().Text() << fixture_->Output();
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  EXPECT_EQ(b_.FolderName("f1"), "Alpha");

  // A closed account cannot sign; reopened, it finds its actor on disk and syncs without a new
  // enrolment, and B's edit reaches it.
  a_.cycle.reset();
  a_.coordinator.reset();
  std::shared_ptr<sync::RequestCredential> old_credential = a_.account->RequestCredential();
  a_.account->Close();
  EXPECT_FALSE(old_credential->Sign(ctx_, AsBytes(std::string("x"))));
  ASSERT_NO_FATAL_FAILURE(OpenCycle(a_, "token-a"));
  ASSERT_TRUE(a_.account->Actor());
  EXPECT_EQ(a_.account->Actor()->ActorID, actor_a->ActorID);
  ASSERT_TRUE(b_.Edit("f1", "From B"));
  ASSERT_TRUE(b_.Sync()) << fixture_->Output();
  Status again = a_.Sync();
  ASSERT_TRUE(again) << again.error().Text() << fixture_->Output();
  EXPECT_EQ(a_.account->Actor()->ActorID, actor_a->ActorID);
  EXPECT_EQ(a_.FolderName("f1"), "From B");
}

TEST_F(SyncCustodyPortsTest, ARecoveryProofIsSpentOnceAndMustNameTheInstalledSuccessor) {
  ASSERT_NO_FATAL_FAILURE(OpenCycle(a_, "token-a"));
  const std::string retired = ActorID(0x11), successor = ActorID(0x22);
  ASSERT_TRUE(a_.ports->InstallActor(ctx_, *a_.account, retired, 1));
  const std::string recovery_file = a_.ActorFile() + ".recovery";

  struct Case {
    const char* why;
    std::shared_ptr<TestRecovery> proof;
    bool spent_before;
    int uses;
  } cases[] = {
      {"proof for another successor", std::make_shared<TestRecovery>(retired, ActorID(0x33)), false, 0},
      {"proof already spent", std::make_shared<TestRecovery>(retired, successor), true, 1},
  };
  for (Case& c : cases) {
    c.proof->used = c.spent_before;
    Status refused = a_.ports->installRecoveredActor(ctx_, *a_.account, successor, 2, c.proof);
    ASSERT_FALSE(refused) << c.why;
    EXPECT_EQ(refused.error().Text(), "managed account graph unavailable") << c.why;
    EXPECT_EQ(c.proof->uses, c.uses) << c.why;
    EXPECT_FALSE(std::filesystem::exists(recovery_file)) << c.why;
    ASSERT_TRUE(a_.account->Actor());
    EXPECT_EQ(a_.account->Actor()->ActorID, retired) << c.why;
  }
  EXPECT_FALSE(a_.ports->installRecoveredActor(ctx_, *a_.account, successor, 2, nullptr));

  // A fresh proof moves the vault's author and the actor file to the successor.
  auto proof = std::make_shared<TestRecovery>(retired, successor);
  Status recovered = a_.ports->installRecoveredActor(ctx_, *a_.account, successor, 2, proof);
  ASSERT_TRUE(recovered) << recovered.error().Text();
  EXPECT_TRUE(proof->used);
  ASSERT_TRUE(a_.account->Actor());
  EXPECT_EQ(a_.account->Actor()->ActorID, successor);
  EXPECT_EQ(a_.account->Actor()->CredentialEpoch, 2u);
  EXPECT_FALSE(std::filesystem::exists(recovery_file));

  // The custody reads the successor back on the next open.
  a_.cycle.reset();
  a_.coordinator.reset();
  a_.account->Close();
  ASSERT_NO_FATAL_FAILURE(OpenCycle(a_, "token-a"));
  ASSERT_TRUE(a_.account->Actor());
  EXPECT_EQ(a_.account->Actor()->ActorID, successor);
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
