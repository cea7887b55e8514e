#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/updatestate.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {
namespace {

using machineservice::ErrAuthorityRefused;

std::string Hex(char c) { return std::string(64, c); }

FeedState BaseState() {
  FeedState s;
  s.initialized = true;
  s.floors = {12, 2, 3, "1.4.0-x64", Hex('a'), Hex('b')};
  s.beta = {7, Hex('c')};
  return s;
}

TEST(FeedStateTransition, ForwardOnly) {
  struct Case {
    const char* name;
    std::function<void(FeedState&)> edit;
    const Error* want;  // null: accepted
  } cases[] = {
      {"unchanged", [](FeedState&) {}, nullptr},
      {"next beta document", [](FeedState& s) { s.beta = {8, Hex('d')}; }, nullptr},
      {"beta 1,024 ahead", [](FeedState& s) { s.beta = {7 + 1024, Hex('d')}; }, nullptr},
      {"beta 1,025 ahead", [](FeedState& s) { s.beta = {7 + 1025, Hex('d')}; }, &ErrUpdateRollback()},
      {"first stable document", [](FeedState& s) { s.stable = {1024, Hex('e')}; }, nullptr},
      {"lower beta sequence", [](FeedState& s) { s.beta = {6, Hex('c')}; }, &ErrUpdateRollback()},
      {"same beta sequence, other digest", [](FeedState& s) { s.beta.digest = Hex('d'); }, &ErrUpdateRollback()},
      {"newer release", [](FeedState& s) { s.floors = {13, 2, 3, "1.5.0-x64", Hex('d'), Hex('e')}; }, nullptr},
      {"lower release", [](FeedState& s) { s.floors.release_sequence = 11; }, &ErrUpdateRollback()},
      {"lower epoch", [](FeedState& s) {
         s.floors.release_sequence = 13;
         s.floors.security_epoch = 1;
       }, &ErrUpdateRollback()},
      {"lower schema", [](FeedState& s) {
         s.floors.release_sequence = 13;
         s.floors.state_schema = 2;
       }, &ErrUpdateRollback()},
      {"same release, other package", [](FeedState& s) { s.floors.package_id = "1.4.1-x64"; }, &ErrUpdateRollback()},
      {"same release, other artifact", [](FeedState& s) { s.floors.artifact_sha256 = Hex('f'); }, &ErrUpdateRollback()},
      {"next not initialised", [](FeedState& s) { s.initialized = false; }, &ErrUpdateStateCorrupt()},
      {"next digest without sequence", [](FeedState& s) { s.stable.digest = Hex('1'); }, &ErrUpdateStateCorrupt()},
  };
  for (const Case& c : cases) {
    FeedState next = BaseState();
    c.edit(next);
    Status s = ValidateStateTransition(BaseState(), next);
    if (!c.want) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(Is(s.error(), *c.want)) << c.name << ": " << s.error().Text();
    }
  }
  FeedState broken = BaseState();
  broken.floors.security_epoch = 0;
  Status s = ValidateStateTransition(broken, BaseState());
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt())) << "an invalid previous state";
}

class FeedStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testing::BrokerDataRoot> made = testing::BrokerDataRoot::Make();
    ASSERT_TRUE(made);
    deps_.env = made->SystemEnvironment();
    root_.emplace(std::move(*made->root));
    data_ = made->data;
    broker_ = made->broker;
    installation_[0] = 3;
    installation_[15] = 9;
    WriteFloors(10, 3);
    auto store = UpdateStateStore::Open(deps_, data_, installation_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);
    Result<platform::PinnedHandle> lock = store_->Lock(Context::Background(), true);
    ASSERT_TRUE(lock);
    UpdateStateStore::Unlock(*lock);
    before_ = {1, installation_, BaseState()};
    Write("updates.json", EncodeDurable(before_, UpdateRecord::JsonTable()));
    after_ = before_;
    after_.State.beta = {8, Hex('d')};
  }
  // The broker's own floors: policy.json and maintenance.json.
  void WriteFloors(uint64_t release, uint32_t schema) {
    Policy p;
    p.Scope = std::string(kScopeFreshDevNativeRDP);
    p.Version = 1;
    p.InstallationID = installation_;
    p.Revision = 1;
    p.OwnerSID = "S-1-5-21-7-8-9-1000";
    p.OperatorGroupSID = "S-1-5-21-7-8-9-2147484649";
    p.SelectedMode = kModeNativeRDP;
    p.NotificationPolicyDigest[0] = 1;
    p.MinimumStateSchema = schema;
    p.MinimumSecurityRelease = release;
    Write("policy.json", EncodeDurable(p, PolicyTable()));
    MaintenanceState m;
    m.Version = 1;
    m.InstallationID = installation_;
    m.MinimumSchema = schema;
    m.MinimumRelease = release;
    m.Phase = "ready";
    Write("maintenance.json", EncodeDurable(m, MaintenanceState::JsonTable()));
  }
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(broker_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    chmod((broker_ + "/" + name).c_str(), 0660);
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(broker_ + "/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists(const std::string& name) const { return std::filesystem::exists(broker_ + "/" + name); }
  UpdateRecord Stored() const {
    UpdateRecord r;
    EXPECT_TRUE(machineservice::StrictJSON(AsBytes(Read("updates.json")), r, kStateFileLimit));
    return r;
  }
  FeedStateEdit SetTo(const FeedState& s, int* calls = nullptr) {
    return [s, calls](const FeedState&) -> Result<FeedState> {
      if (calls) ++*calls;
      return s;
    };
  }

  std::optional<platform::TempRoot> root_;
  std::string data_, broker_;
  StoreDeps deps_;
  ID16 installation_{};
  std::unique_ptr<UpdateStateStore> store_;
  UpdateRecord before_, after_;
};

TEST_F(FeedStoreTest, UpdateWritesForwardSteps) {
  Context ctx = Context::Background();
  ASSERT_TRUE(store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State)));
  EXPECT_EQ(Stored(), after_);
  EXPECT_FALSE(Exists("updates.pending.json"));

  std::string bytes = Read("updates.json");
  int calls = 0;
  ASSERT_TRUE(store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State, &calls)));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Read("updates.json"), bytes) << "an equal state writes nothing";
  EXPECT_FALSE(Exists("updates.pending.json"));

  Error own = Error::New("edit failed");
  Status s = store_->Update(ctx, kHostUpdateTarget, [&](const FeedState&) -> Result<FeedState> { return Fail(own); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), own)) << "the edit's error passes unchanged";

  s = store_->Update(ctx, kHostUpdateTarget, SetTo(before_.State));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateRollback()));
  EXPECT_EQ(Stored(), after_);

  auto [done, cancel] = WithCancel(ctx);
  cancel();
  FeedState further = after_.State;
  further.beta = {9, Hex('e')};
  EXPECT_FALSE(store_->Update(done, kHostUpdateTarget, SetTo(further)));
  EXPECT_EQ(Stored(), after_) << "a done context writes nothing";
}

TEST_F(FeedStoreTest, RefusalsBeforeTheEdit) {
  Context ctx = Context::Background();
  int calls = 0;
  // The key is checked before the lock: a held lock does not delay the refusal.
  Result<platform::PinnedHandle> held = store_->Lock(ctx, false);
  ASSERT_TRUE(held);
  Status s = store_->Update(ctx, "kiv-connect/windows/amd64", SetTo(after_.State, &calls));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt()));
  EXPECT_FALSE(store_->Update(ctx, kHostUpdateTarget, nullptr)) << "no edit";
  UpdateStateStore::Unlock(*held);

  WriteFloors(13, 3);
  s = store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State, &calls));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateRollback())) << "stored floors under the broker's";
  WriteFloors(12, 4);
  s = store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State, &calls));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateRollback())) << "schema under the broker's";
  EXPECT_EQ(calls, 0) << "refused before the edit ran";
  WriteFloors(12, 3);

  Write("maintenance.json", "{}");
  s = store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State, &calls));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt())) << "unreadable broker floors";
  WriteFloors(12, 3);

  std::filesystem::remove(broker_ + "/updates.lock");
  EXPECT_FALSE(store_->Update(ctx, kHostUpdateTarget, SetTo(after_.State, &calls))) << "no lock file";
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(Exists("updates.lock")) << "Update never creates the lock";
}

// What a journal left behind does to the next Update.
TEST_F(FeedStoreTest, JournalRecovery) {
  UpdateRecord invalid = after_;
  invalid.State.floors.package_id = "a/b";
  UpdateRecord lower = before_;
  lower.State.beta = {6, Hex('c')};
  UpdateRecord far = before_;
  far.State.beta = {7 + 1025, Hex('c')};
  UpdateRecord other = before_;
  other.State.stable = {1, Hex('9')};
  struct Case {
    const char* name;
    UpdateRecord stored;
    std::string journal;
    bool recovered;  // else refused with the corrupt-state text, the journal left in place
  } cases[] = {
      {"stopped after the journal", before_, EncodeDurable(UpdateWriteJournal{1, before_, after_}, UpdateWriteJournal::JsonTable()), true},
      {"stopped after the record", after_, EncodeDurable(UpdateWriteJournal{1, before_, after_}, UpdateWriteJournal::JsonTable()), true},
      {"version 2", before_, EncodeDurable(UpdateWriteJournal{2, before_, after_}, UpdateWriteJournal::JsonTable()), false},
      {"invalid After", before_, EncodeDurable(UpdateWriteJournal{1, before_, invalid}, UpdateWriteJournal::JsonTable()), false},
      {"lower channel sequence", before_, EncodeDurable(UpdateWriteJournal{1, before_, lower}, UpdateWriteJournal::JsonTable()), false},
      {"jump of 1,025", before_, EncodeDurable(UpdateWriteJournal{1, before_, far}, UpdateWriteJournal::JsonTable()), false},
      {"neither Before nor After", other, EncodeDurable(UpdateWriteJournal{1, before_, after_}, UpdateWriteJournal::JsonTable()), false},
      {"torn journal", before_, "{\"Version\":1,\"Bef", false},
  };
  for (const Case& c : cases) {
    Write("updates.json", EncodeDurable(c.stored, UpdateRecord::JsonTable()));
    Write("updates.pending.json", c.journal);
    int calls = 0;
    Status s = store_->Update(Context::Background(), kHostUpdateTarget,
                              [&](const FeedState& s) -> Result<FeedState> {
                                ++calls;
                                return s;
                              });
    if (c.recovered) {
      EXPECT_TRUE(s) << c.name << ": " << (s ? "" : s.error().Text());
      EXPECT_EQ(Stored(), after_) << c.name;
      EXPECT_FALSE(Exists("updates.pending.json")) << c.name;
      EXPECT_EQ(calls, 1) << c.name;
    } else {
      ASSERT_FALSE(s) << c.name;
      EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt())) << c.name << ": " << s.error().Text();
      EXPECT_EQ(Read("updates.pending.json"), c.journal) << c.name << ": stays in place";
      EXPECT_EQ(Stored(), c.stored) << c.name;
      EXPECT_EQ(calls, 0) << c.name;
    }
  }
  std::filesystem::remove(broker_ + "/updates.pending.json");
}

// An Update killed at every boundary of its three writes: updates.json is the old or the new
// record whole, and the next Update finishes what the journal promised.
TEST_F(FeedStoreTest, KilledUpdateLeavesOldOrNew) {
  bool completed = false;
  int kills = 0;
  for (int kill_at = 1; kill_at < 96 && !completed; ++kill_at) {
    Write("updates.json", EncodeDurable(before_, UpdateRecord::JsonTable()));
    std::optional<std::string> at = durable::testing::RunKilledAt(
        kill_at, [&] { return static_cast<bool>(store_->Update(Context::Background(), kHostUpdateTarget, SetTo(after_.State))); },
        nullptr, [&] { deps_.step_hook = durable::testing::kill_points_detail::AtStep; });
    completed = !at;
    if (at) ++kills;
    UpdateRecord stored = Stored();
    EXPECT_TRUE(stored == before_ || stored == after_) << "killed at " << at.value_or("the end");
    bool promised = Exists("updates.pending.json");
    // The next run: an edit that changes nothing.
    ASSERT_TRUE(store_->Update(Context::Background(), kHostUpdateTarget, [](const FeedState& s) -> Result<FeedState> { return s; }))
        << "after " << at.value_or("the end");
    EXPECT_FALSE(Exists("updates.pending.json"));
    if (promised || completed) {
      EXPECT_EQ(Stored(), after_) << "after " << at.value_or("the end");
    }
    for (const auto& e : std::filesystem::directory_iterator(broker_)) {
      // Temporaries of an interrupted publication are the publisher's to leave; nothing else.
      std::string name = e.path().filename();
      EXPECT_TRUE(name.rfind("policy-", 0) == 0 || name.rfind("updates", 0) == 0 || name == "policy.json" ||
                  name == "maintenance.json")
          << name;
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(kills, 8);
}

TEST_F(FeedStoreTest, WorkLockIsTriedOnce) {
  Context ctx = Context::Background();
  int ran = 0;
  Status outer = store_->WithWork(ctx, [&]() -> Status {
    ++ran;
    Status inner = store_->WithWork(ctx, [&]() -> Status {
      ++ran;
      return Ok();
    });
    EXPECT_FALSE(inner);
    if (!inner) {
      EXPECT_TRUE(platform::IsWinError(inner.error(), platform::kErrorLockViolation)) << inner.error().Text();
    }
    return Ok();
  });
  EXPECT_TRUE(outer);
  EXPECT_EQ(ran, 1);
  Error own = Error::New("work failed");
  Status s = store_->WithWork(ctx, [&]() -> Status { return Fail(own); });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), own)) << "the lock was released and the work's error passes";
  auto [done, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(store_->WithWork(done, [&]() -> Status {
    ++ran;
    return Ok();
  }));
  EXPECT_EQ(ran, 1) << "a done context runs nothing";
}

// The first binding of a store to the installed package, with the package's folder and owned
// services as the fixture lays them out.
class InitializeTest : public ::testing::Test {
 public:
  static constexpr uint32_t kRuntimeUid = 4001;
  void SetUp() override {
    f_ = testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    ASSERT_TRUE(package_->TakeLifetime(true));
    ASSERT_TRUE(testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
    data_ = package_->roots().Data;
    broker_ = BrokerFolder(data_);
    std::filesystem::create_directories(broker_);
    chmod(data_.c_str(), 0755);
    chmod(broker_.c_str(), 0770);
    installation_ = f_->installed.InstallationID;
    WriteFloors();
    deps_.env = f_->env;
    auto store = UpdateStateStore::Open(deps_, data_, installation_);
    ASSERT_TRUE(store) << store.error().Text();
    store_ = std::move(*store);

    auth_.release.product = "kiv-host";
    auth_.release.os = "windows";
    auth_.release.arch = "amd64";
    auth_.release.package_id = f_->installed.PackageID;
    auth_.release.release_sequence = f_->installed.Release;
    auth_.release.state_schema = f_->installed.StateSchema;
    auth_.floors = {f_->installed.Release, 1, f_->installed.StateSchema, f_->installed.PackageID, Hex('a'), Hex('b')};
    auth_.primary = "KIVHost.msi";
    auth_.inventory.push_back({auth_.primary, 99, Hex('f')});  // never looked for in the folder
    for (const auto& e : std::filesystem::recursive_directory_iterator(f_->dir)) {
      if (e.is_directory()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      auth_.inventory.push_back({std::filesystem::relative(e.path(), f_->dir).generic_string(),
                                 static_cast<int64_t>(ss.str().size()), testing::Sha256Hex(ss.str())});
    }
    ASSERT_GE(auth_.inventory.size(), 3u);
  }
  void WriteFloors() {
    Policy p;
    p.Scope = std::string(kScopeFreshDevNativeRDP);
    p.Version = 1;
    p.InstallationID = installation_;
    p.Revision = 1;
    p.OwnerSID = "S-1-5-21-7-8-9-1000";
    p.OperatorGroupSID = "S-1-5-21-7-8-9-2147484649";
    p.SelectedMode = kModeNativeRDP;
    p.NotificationPolicyDigest[0] = 1;
    p.MinimumStateSchema = 3;
    p.MinimumSecurityRelease = f_->installed.Release;
    WriteBroker("policy.json", EncodeDurable(p, PolicyTable()));
    MaintenanceState m;
    m.Version = 1;
    m.InstallationID = installation_;
    m.MinimumSchema = 3;
    m.MinimumRelease = f_->installed.Release;
    m.Phase = "ready";
    WriteBroker("maintenance.json", EncodeDurable(m, MaintenanceState::JsonTable()));
  }
  void WriteBroker(const std::string& name, const std::string& content) {
    std::ofstream(broker_ + "/" + name, std::ios::binary | std::ios::trunc) << content;
    chmod((broker_ + "/" + name).c_str(), 0660);
  }
  Status Init() { return store_->Initialize(Context::Background(), &*package_, &auth_, *manager_); }

  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<Package> package_;
  std::optional<platform::FileServiceManager> manager_;
  std::string data_, broker_;
  ID16 installation_{};
  StoreDeps deps_;
  std::unique_ptr<UpdateStateStore> store_;
  AuthenticatedInstallation auth_;
};

TEST_F(InitializeTest, BindsOnceWithTheSameFloors) {
  ASSERT_TRUE(Init()) << Init().error().Text();
  EXPECT_TRUE(std::filesystem::exists(broker_ + "/updates.lock"));
  Result<UpdateRecord> record = store_->read();
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (UpdateRecord{1, installation_, FeedState{true, auth_.floors, {}, {}}}));
  struct stat before {};
  ASSERT_EQ(stat((broker_ + "/updates.json").c_str(), &before), 0);
  ASSERT_TRUE(Init()) << "again with the same floors";
  struct stat after {};
  ASSERT_EQ(stat((broker_ + "/updates.json").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "nothing written";
  auth_.floors.artifact_sha256 = Hex('c');
  Status s = Init();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt())) << "other floors";
}

TEST_F(InitializeTest, LockWithoutRecordIsCorrupt) {
  ASSERT_TRUE(Init());
  std::filesystem::remove(broker_ + "/updates.json");
  Status s = Init();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt()));
  EXPECT_FALSE(std::filesystem::exists(broker_ + "/updates.json"));
}

TEST_F(InitializeTest, InventoryMustMatchTheFolder) {
  struct Case {
    const char* name;
    std::function<void(InitializeTest&)> apply;
  } cases[] = {
      {"an extra file", [](InitializeTest& t) { t.f_->WriteFile(t.f_->dir + "/extra.dll", "x"); }},
      {"a file one byte shorter than its entry", [](InitializeTest& t) { t.auth_.inventory.back().size += 1; }},
      {"another digest", [](InitializeTest& t) { t.auth_.inventory.back().sha256 = Hex('0'); }},
      {"an entry the folder lacks", [](InitializeTest& t) { t.auth_.inventory.push_back({"missing.dll", 1, Hex('1')}); }},
      {"an unclean path", [](InitializeTest& t) { t.auth_.inventory.back().name = "./" + t.auth_.inventory.back().name; }},
      {"the primary artifact in the folder", [](InitializeTest& t) { t.f_->WriteFile(t.f_->dir + "/KIVHost.msi", "m"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(*this);
    Status s = bindInstalledUpdateBytes(*package_, auth_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrUpdateIdentityMismatch())) << s.error().Text();
    s = Init();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrUpdateIdentityMismatch()));
    EXPECT_FALSE(std::filesystem::exists(broker_ + "/updates.json"));
  }
}

TEST_F(InitializeTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void(InitializeTest&)> apply;
    const Error* want;
  } cases[] = {
      {"a shared lifetime lease", [](InitializeTest& t) {
         t.package_->Close();
         Result<Package> p = OpenPackage(t.f_->env, "installed.json", false);
         ASSERT_TRUE(p);
         t.package_.emplace(std::move(*p));
         ASSERT_TRUE(t.package_->TakeLifetime(false));
       }, &ErrAuthorityRefused()},
      {"a broker service of another account", [](InitializeTest& t) {
         ASSERT_TRUE(t.manager_->Install({"KIVHostBroker", t.f_->dir + "/KIVHostBroker.exe", {}, kRuntimeUid, kRuntimeUid}));
       }, &ErrAuthorityRefused()},
      {"another package's release", [](InitializeTest& t) { t.auth_.release.release_sequence += 1; }, &ErrUpdateIdentityMismatch()},
      {"another product", [](InitializeTest& t) { t.auth_.release.product = "kiv-connect"; }, &ErrUpdateIdentityMismatch()},
      {"floors under the broker's", [](InitializeTest& t) { t.auth_.floors.release_sequence -= 1; }, &ErrUpdateRollback()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.apply(*this);
    Status s = Init();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), *c.want)) << s.error().Text();
    EXPECT_FALSE(std::filesystem::exists(broker_ + "/updates.json"));
  }
  EXPECT_FALSE(store_->Initialize(Context::Background(), nullptr, &auth_, *manager_));
  EXPECT_FALSE(store_->Initialize(Context::Background(), &*package_, nullptr, *manager_));
}

// A first binding killed at every boundary: updates.json is absent or whole. Killed once the
// lock file exists but before the record, the store stays refused (a record that vanished beside
// its lock is never taken for a new host); killed after the record, the next run succeeds.
TEST_F(InitializeTest, KilledBindingLeavesNoneOrWhole) {
  bool completed = false;
  int kills = 0;
  for (int kill_at = 1; kill_at < 64 && !completed; ++kill_at) {
    std::filesystem::remove(broker_ + "/updates.json");
    std::filesystem::remove(broker_ + "/updates.lock");
    std::optional<std::string> at = durable::testing::RunKilledAt(
        kill_at, [&] { return static_cast<bool>(Init()); }, nullptr,
        [&] { deps_.step_hook = durable::testing::kill_points_detail::AtStep; });
    completed = !at;
    if (at) ++kills;
    SCOPED_TRACE("killed at " + at.value_or("the end"));
    bool lock = std::filesystem::exists(broker_ + "/updates.lock");
    if (std::filesystem::exists(broker_ + "/updates.json")) {
      Result<UpdateRecord> record = store_->read();
      ASSERT_TRUE(record) << "whole";
      EXPECT_EQ(record->State.floors, auth_.floors);
      EXPECT_TRUE(Init()) << "the next run";
    } else if (lock) {
      Status s = Init();
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt()));
    } else {
      EXPECT_TRUE(Init()) << "nothing was made: the next run binds";
    }
  }
  EXPECT_TRUE(completed);
  EXPECT_GE(kills, 4);
}

}  // namespace
}  // namespace kiv::host::custody
