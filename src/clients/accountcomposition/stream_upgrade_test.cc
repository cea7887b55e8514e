#include "clients/accountcomposition/stream_upgrade.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "clients/accountcomposition/library_scopes.h"
#include "clients/credentials/credentials_testing.h"
#include "clients/currentstate/frontier.h"
#include "clients/devicelibrary/graph_testing.h"
#include "clients/devicelibrary/model.h"
#include "clients/devicelibrary/records.h"
#include "clients/vault/privatefile/privatefile.h"
#include "clients/vault/store/store_testing.h"
#include "p2p/streamcredentialv1/streamcredential.h"
#include "platform/dataprotection/dataprotection.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::clients::accountcomposition {
namespace {

namespace dl = devicelibrary;
namespace dt = devicelibrary::testing;

constexpr std::string_view kNamespace = "com.brimwater.connect";
constexpr std::string_view kTenant = "11111111-2222-3333-4444-555555555555";
const std::string kPassphrase = "legacy vault passphrase";

// A stream profile in the predecessor shape, naming credential "c-shared".
const std::string kOldDoc =
    R"({"id":"s1","schemaVersion":1,"provider":"stream","name":"Old","folderId":null,"tags":[],"favorite":false,)"
    R"("target":{"kind":"direct","host":"10.0.0.5","port":3391},"settings":{"rdp":{"security":"nla"}},)"
    R"("promptPolicy":"ifMissing","templateId":null,"session":{"reconnect":"auto","onClose":"ask",)"
    R"("reconnectAttempts":5,"reconnectBackoffMs":2000,"keepAwake":true,"autoConnectOnStart":false,)"
    R"("idleDisconnectMin":0,"openIn":"tab"},"automotive":{"exposed":false,"allowedActions":[]},"connectCount":0,)"
    R"("updatedAt":"2026-03-02T10:00:00.000Z","credential":{"credentialId":"c-shared"}})";

dl::SyncRecord OldProfile() {
  Result<dl::SyncRecord> r = dl::DecodeDeviceRecord(
      R"({"type":"profile","id":"s1","revision":{"wallTime":"2026-03-02T10:00:00.000Z","counter":0,)"
      R"("actorId":"a1"},"deleted":false,"doc":)" + kOldDoc + "}");
  if (!r) std::abort();
  return *r;
}

Error Custody() { return p2p::streamcredentialv1::CodeError(p2p::streamcredentialv1::Code::kCustody); }

struct RecordingGuards final : CredentialGuards {
  std::function<void()> lockCredential(const std::string& id) override {
    locked.push_back(id);
    ++held;
    return [this] { --held; };
  }
  Result<bool> credentialPresent(const std::string&) override { return false; }
  std::vector<std::string> locked;
  std::atomic<int> held{0};
};

// A monotonic clock that moves on by a step every time it is read.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  Time Now() const override { return inner_.Now(); }
  MonoTime Monotonic() const override {
    const_cast<FakeClock&>(inner_).Advance(step_);
    return inner_.Monotonic();
  }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }

 private:
  Duration step_;
  FakeClock inner_;
};

class StreamUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dt::UseFakeGraphServices();
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    dir_ = root_->path() + "/data";
    ASSERT_TRUE(vault::privatefile::PreparePrivateDirectory(dir_));
    auto store = identity::NewSyncSecretStoreIn(dir_ + "/secrets", kNamespace, platform::DataProtection(root_->roots()));
    ASSERT_TRUE(store);
    std::shared_ptr<identity::SyncSecretStore> secrets = std::move(*store);
    SyncCustodyOptions options = DefaultSyncCustodyOptions();
    options.tenant_id = std::string(kTenant);
    options.managed.vault = vault::testing::kCheap;
    auto custody = newSyncAccountCustody(dir_, secrets, options);
    ASSERT_TRUE(custody);
    custody_ = *custody;
    vault_ = std::make_unique<vault::Service>(dir_ + "/credentials.vault", vault::testing::kCheap);
    ASSERT_TRUE(vault_->Unlock(ctx_, true, AsBytes(kPassphrase)));
    epoch_ = vault_->State().Epoch;
    ASSERT_TRUE(vault_->Update(epoch_, [](vault::Tx& tx) {
      return credentials::Put(&tx, credentials::testing::PasswordRecord("dev-1", "hunter2"));
    }));
    ASSERT_TRUE(custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      repo_ = repo;
      return Ok();
    }));
    parts_ = {custody_.get(), custody_->device().get(), repo_, vault_.get(), &guards_};
  }
  void TearDown() override {
    repo_.reset();
    parts_.repository.reset();
    if (custody_) custody_->closeDeviceMetadata();
    if (vault_) (void)vault_->Lock();
  }

  // The account's compartment with the old stream profile, whose credential c-shared is bound to
  // device credential dev-1; `others` are added beside it.
  void Seed(std::vector<dl::DeviceCompartment> others = {}) {
    Status s = custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
      auto snapshot = repo->Snapshot();
      if (!snapshot) return Status(Fail(snapshot.error()));
      return repo->transactGuarded(ctx_, snapshot->Generation, true, nullptr, [&](dl::DeviceSnapshot& next) {
        dl::DeviceCompartment c = dt::GraphCompartment(std::string(dt::kAccountA));
        c.Stages.Set({});
        c.Holds.Set({});
        c.Conflicts.Set({});
        c.Recovery.Set({});
        dt::AddRecord(c, dt::FolderRecord("f"));
        dt::AddRecord(c, OldProfile());
        dt::AddRecord(c, dt::CredentialRecord("c-shared"), {}, 15);
        (*c.CredentialReferences.mutable_value())["c-shared"] = "dev-1";
        dt::Rebuild(c);
        next.Sequence = std::max<std::uint64_t>(next.Sequence, 20);
        (*next.Compartments.mutable_value())[c.Principal] = c;
        for (dl::DeviceCompartment& other : others) {
          dt::Rebuild(other);
          (*next.Compartments.mutable_value())[other.Principal] = other;
        }
        return Ok();
      });
    });
    ASSERT_TRUE(s) << s.error().Text();
  }
  bool Present(const std::string& id) {
    bool present = false;
    EXPECT_TRUE(vault_->Update(epoch_, [&](vault::Tx& tx) -> Status {
      present = static_cast<bool>(credentials::MetadataInTransaction(&tx, id));
      return Ok();
    }));
    return present;
  }
  std::size_t Entries() {
    auto list = syncstaging::StreamCleanup(*repo_, ctx_);
    EXPECT_TRUE(list) << list.error().Text();
    return list ? list->cleanup.size() : 0;
  }

  const Context ctx_ = Context::Background();
  std::optional<platform::TempRoot> root_;
  std::string dir_;
  std::shared_ptr<syncAccountCustody> custody_;
  std::unique_ptr<vault::Service> vault_;
  std::uint64_t epoch_ = 0;
  std::shared_ptr<dl::DeviceRepository> repo_;
  RecordingGuards guards_;
  StreamUpgradeParts parts_;
};

TEST_F(StreamUpgradeTest, NothingToMigrateChangesNothing) {
  ASSERT_TRUE(processStreamUpgrade(ctx_, parts_));
  EXPECT_TRUE(guards_.locked.empty());
  EXPECT_TRUE(Present("dev-1"));
}

TEST_F(StreamUpgradeTest, AnUnreferencedCredentialIsDeletedAndItsEntryFinished) {
  Seed();
  Status done = processStreamUpgrade(ctx_, parts_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_FALSE(Present("dev-1"));
  EXPECT_EQ(Entries(), 0u);
  EXPECT_EQ(guards_.locked, std::vector<std::string>{"dev-1"});
  EXPECT_EQ(guards_.held.load(), 0);
  ASSERT_TRUE(processStreamUpgrade(ctx_, parts_)) << "a second run finds no entry";
  EXPECT_EQ(guards_.locked.size(), 1u);
}

TEST_F(StreamUpgradeTest, ACredentialStillReferencedIsKeptAndItsEntryFinished) {
  dl::DeviceCompartment other = dt::GraphCompartment(std::string(dt::kAccountB));
  other.SourcePending.Set({dt::FolderRecord("g", "", "dev-1")});
  Seed({other});
  Status done = processStreamUpgrade(ctx_, parts_);
  ASSERT_TRUE(done) << done.error().Text();
  EXPECT_TRUE(Present("dev-1"));
  EXPECT_EQ(Entries(), 0u);
}

TEST_F(StreamUpgradeTest, AnEntryOverTheTimeBoundChangesNothing) {
  Seed();
  SteppingClock clock(std::chrono::seconds(3));
  const Context slow = Context::Background(clock);
  // Ensure the migration first so that only the entry's handling reads the stepping clock.
  ASSERT_TRUE(custody_->device()->with(ctx_, [&](const std::shared_ptr<dl::DeviceRepository>& repo) {
    return syncstaging::EnsureStreamMigration(*repo, ctx_, nullptr);
  }));
  auto list = syncstaging::StreamCleanup(*repo_, ctx_);
  ASSERT_TRUE(list && list->cleanup.size() == 1u);
  Status late = finishStreamUpgrade(slow, parts_, list->cleanup[0]);
  ASSERT_FALSE(late);
  EXPECT_TRUE(Is(late.error(), Custody())) << late.error().Text();
  EXPECT_TRUE(Present("dev-1"));
  EXPECT_EQ(Entries(), 1u);
  EXPECT_EQ(guards_.held.load(), 0);
}

TEST_F(StreamUpgradeTest, MissingPartsOrAnotherRepositoryAreRefused) {
  StreamUpgradeParts none = parts_;
  none.custody = nullptr;
  Status refused = processStreamUpgrade(ctx_, none);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), Custody()));

  Seed();
  StreamUpgradeParts stale = parts_;
  ASSERT_TRUE(custody_->device()->rekey(nullptr));
  Status other = processStreamUpgrade(ctx_, stale);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), Custody())) << other.error().Text();
  EXPECT_TRUE(Present("dev-1"));
}

TEST(StreamResave, FailsClosedWithoutADeviceLibrary) {
  desktopstate::Runtime runtime(currentstate::NewFrontier(), currentstate::NewFrontier());
  EXPECT_TRUE(streamResaveRequired(runtime, Context::Background(), "s1"));
  runtime.libraryScopes = std::make_shared<desktopstate::LibraryScopes>();
  EXPECT_TRUE(streamResaveRequired(runtime, Context::Background(), "s1"));
}

}  // namespace
}  // namespace kiv::clients::accountcomposition
