#include "host/custody/statestore.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::custody {

using authority::UnattendedConsentDigest;

namespace {

using machineservice::ErrAuthorityRefused;
using testing::BrokerToken;

ID16 Installation() {
  ID16 id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  return id;
}

Policy BasePolicy() {
  Policy p;
  p.Scope = std::string(kScopeFreshDevNativeRDP);
  p.Version = 1;
  p.InstallationID = Installation();
  p.Revision = 3;
  p.OwnerSID = "S-1-5-21-1-2-3-1000";
  p.OperatorGroupSID = "S-1-5-21-1-2-3-2147484648";
  p.SelectedMode = kModeNativeRDP;
  p.OffRevision = 3;
  p.NotificationPolicyDigest[0] = 7;
  p.MinimumStateSchema = 2;
  p.MinimumSecurityRelease = 20260101;
  return p;
}

ID16 Boot(uint8_t b) {
  ID16 id{};
  id[0] = b;
  id[15] = 1;
  return id;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::optional<testing::BrokerDataRoot> made = testing::BrokerDataRoot::Make();
    ASSERT_TRUE(made);
    deps_.env = made->SystemEnvironment();
    root_.emplace(std::move(*made->root));
    data_ = made->data;
    broker_ = made->broker;
    deps_.clock = &clock_;
    deps_.boot_id = [this]() -> Result<ID16> {
      if (!boot_ok_) return Fail(Error::New("boot id unreadable"));
      return boot_;
    };
    deps_.report = [this](const std::string& path, const std::optional<Error>& err) {
      reports_.emplace_back(path, err ? err->Text() : "");
    };
  }

  // Writes policy.json as the provisioning would, through an unbound store.
  void Provision(const Policy& p) {
    auto store = FilePolicyStore::Unbound(deps_, data_);
    ASSERT_TRUE(store->Commit(ctx_, p));
  }

  Result<OpenedPolicyStore> OpenStore() { return FilePolicyStore::Open(deps_, data_); }

  void WriteRaw(const std::string& name, const std::string& content, mode_t mode = 0660) {
    std::string path = broker_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
  }

  std::string ReadRaw(const std::string& name) {
    std::ifstream in(broker_ + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool Exists(const std::string& name) { return std::filesystem::exists(broker_ + "/" + name); }

  std::optional<platform::TempRoot> root_;
  std::string data_, broker_;
  FakeClock clock_{Time::FromUnixSeconds(1800000000)};
  const Context ctx_ = Context::Background(clock_);
  StoreDeps deps_;
  ID16 boot_ = Boot(1);
  bool boot_ok_ = true;
  std::vector<std::pair<std::string, std::string>> reports_;
};

// The maintenance phases' texts are the bytes maintenance.json holds; only "kept" and "removed"
// mark a record an uninstall left behind.
TEST(MaintenancePhaseTexts, TextsAndTheUninstallMark) {
  struct Case {
    MaintenancePhase phase;
    const char* text;
    bool uninstall;
  } cases[] = {
      {MaintenancePhase::kOff, "off", false},
      {MaintenancePhase::kRecovering, "recovering", false},
      {MaintenancePhase::kRemoving, "removing", false},
      {MaintenancePhase::kMaintenancePending, "maintenance-pending", false},
      {MaintenancePhase::kKept, "kept", true},
      {MaintenancePhase::kRemoved, "removed", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaintenancePhaseText(c.phase), c.text);
    EXPECT_EQ(MaintenancePhaseOf(c.text), c.phase) << c.text;
    EXPECT_EQ(LeftByUninstall(c.text), c.uninstall) << c.text;
  }
  EXPECT_EQ(MaintenancePhaseOf("Kept"), std::nullopt);
  EXPECT_FALSE(LeftByUninstall("kept "));
  EXPECT_FALSE(LeftByUninstall(""));
}

TEST_F(StoreTest, OpenLoadsAndCommitIsMonotonic) {
  Provision(BasePolicy());
  auto opened = OpenStore();
  ASSERT_TRUE(opened) << opened.error().Text();
  auto& [store, loaded] = *opened;
  EXPECT_EQ(loaded, BasePolicy());

  struct Case {
    const char* name;
    std::function<void(Policy&)> edit;
    bool ok;
  } cases[] = {
      {"same policy again", [](Policy&) {}, true},
      {"same revision, lower off revision", [](Policy& p) { p.OffRevision = 2; }, false},
      {"lower revision", [](Policy& p) { p.Revision = 2; p.OffRevision = 2; }, false},
      {"another owner", [](Policy& p) { p.OwnerSID = "S-1-5-21-1-2-3-1001"; p.Revision = 9; }, false},
      {"another installation", [](Policy& p) { p.InstallationID[0] ^= 1; p.Revision = 9; }, false},
      {"lower schema floor", [](Policy& p) { p.MinimumStateSchema = 1; p.Revision = 9; }, false},
      {"lower release floor", [](Policy& p) { p.MinimumSecurityRelease -= 1; p.Revision = 9; }, false},
      {"invalid policy", [](Policy& p) { p.Revision = 9; p.SelectedMode = 0; }, false},
      {"higher revision", [](Policy& p) { p.Revision = 4; }, true},
  };
  for (const Case& c : cases) {
    Policy p = store->binding();
    c.edit(p);
    std::string before = ReadRaw("policy.json");
    struct stat old_file {};
    ASSERT_EQ(stat((broker_ + "/policy.json").c_str(), &old_file), 0);
    Status s = store->Commit(ctx_, p);
    EXPECT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (s) {
      EXPECT_EQ(store->binding(), p) << c.name;
      EXPECT_EQ(ReadRaw("policy.json"), EncodeDurable(p, PolicyTable())) << c.name;
      struct stat new_file {};
      ASSERT_EQ(stat((broker_ + "/policy.json").c_str(), &new_file), 0);
      EXPECT_NE(new_file.st_ino, old_file.st_ino) << c.name << ": published again, even when nothing changed";
    } else {
      EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
      EXPECT_EQ(ReadRaw("policy.json"), before) << c.name;
    }
  }
  store->Close();
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->policy.Revision, 4u);
}

TEST_F(StoreTest, OpenRefusesMissingCorruptOrUnprotectedPolicy) {
  auto missing = OpenStore();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFoundError(missing.error()));

  WriteRaw("policy.json", "{\"Scope\":");
  auto torn = OpenStore();
  ASSERT_FALSE(torn);
  EXPECT_TRUE(Is(torn.error(), ErrAuthorityRefused()));

  Policy invalid = BasePolicy();
  invalid.NotificationPolicyDigest = {};
  WriteRaw("policy.json", EncodeDurable(invalid, PolicyTable()));
  EXPECT_FALSE(OpenStore());

  WriteRaw("policy.json", EncodeDurable(BasePolicy(), PolicyTable()), 0664);
  auto readable = OpenStore();
  ASSERT_FALSE(readable);
  EXPECT_EQ(machineservice::IPCCheckOf(readable.error()), "pin-acl-ace");

  WriteRaw("policy.json", EncodeDurable(BasePolicy(), PolicyTable()), 0660);
  chmod(broker_.c_str(), 0775);
  EXPECT_FALSE(OpenStore()) << "a broker folder other users can read";
  chmod(broker_.c_str(), 0770);
  EXPECT_TRUE(OpenStore());
}

TEST_F(StoreTest, PublishAcceptsOnlyTheBrokerNames) {
  auto store = FilePolicyStore::Unbound(deps_, data_);
  for (const char* bad : {"other.json", "../policy.json", "policy.json.tmp", "updates.lock", ""}) {
    Status s = store->Publish(bad, AsBytes("{}"));
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  }
  EXPECT_TRUE(std::filesystem::is_empty(broker_)) << "nothing is written for a refused name";
  ASSERT_TRUE(store->Publish("migration.json", AsBytes("{\"a\":1}")));
  EXPECT_EQ(ReadRaw("migration.json"), "{\"a\":1}");
  struct stat st {};
  ASSERT_EQ(stat((broker_ + "/migration.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0770u) << "SYSTEM and Administrators only";
  EXPECT_EQ(st.st_uid, 0u);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(broker_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"migration.json"}) << "no temporary file is left";
}

// A writer killed at any step of a publication leaves the old file or the new one, never a torn
// or missing one, and a commit's revision never goes back.
TEST_F(StoreTest, CommitSurvivesAKillAtEveryStep) {
  Provision(BasePolicy());
  const char* steps[] = {"closed", "pinned", "moved", "verified"};
  uint64_t committed = BasePolicy().Revision;
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      StoreDeps deps = deps_;
      std::string at = step;
      deps.step_hook = [at](std::string_view s) {
        if (s == at) raise(SIGKILL);
      };
      auto opened = FilePolicyStore::Open(deps, data_);
      if (!opened) _exit(3);
      Policy p = opened->policy;
      p.Revision += 1;
      (void)opened->store->Commit(ctx_, p);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    auto opened = OpenStore();
    ASSERT_TRUE(opened) << opened.error().Text();
    uint64_t rev = opened->policy.Revision;
    bool before_move = std::string(step) == "closed" || std::string(step) == "pinned";
    EXPECT_EQ(rev, before_move ? committed : committed + 1);
    committed = rev;
  }
}

// A request's deadline bounds a commit only until the new file is moved over policy.json: one
// that passes before the move fails the commit and leaves the old policy (file and binding) with
// no temporary file behind; one that passes after it changes nothing, so the caller, told of
// success, holds what the disk holds.
TEST_F(StoreTest, DeadlineEndsACommitOnlyBeforeTheMove) {
  Provision(BasePolicy());
  struct Case {
    const char* step;  // the deadline passes at this step of the publication
    bool committed;
  } cases[] = {
      {"", false},  // before the commit begins
      {"closed", false},
      {"pinned", false},
      {"moved", true},
      {"verified", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    StoreDeps deps = deps_;
    std::string at = c.step;
    bool armed = false;
    deps.step_hook = [&](std::string_view s) {
      if (armed && s == at) clock_.Advance(2s);
    };
    auto opened = FilePolicyStore::Open(deps, data_);
    ASSERT_TRUE(opened) << opened.error().Text();
    FilePolicyStore& store = *opened->store;
    auto [request, cancel] = WithTimeout(Context::Background(clock_), 1s);
    armed = true;
    Policy before = store.binding();
    Policy next = before;
    next.Revision += 1;
    if (at.empty()) clock_.Advance(2s);
    std::string file = ReadRaw("policy.json");
    Status s = store.Commit(request, next);
    if (c.committed) {
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_TRUE(request.Done()) << "the deadline did pass";
      EXPECT_EQ(store.binding(), next);
      EXPECT_EQ(ReadRaw("policy.json"), EncodeDurable(next, PolicyTable()));
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
      EXPECT_EQ(store.binding(), before);
      EXPECT_EQ(ReadRaw("policy.json"), file);
    }
    for (const auto& e : std::filesystem::directory_iterator(broker_)) {
      EXPECT_NE(e.path().extension(), ".tmp") << "no temporary file is left: " << e.path();
    }
    store.Close();
    auto reopened = OpenStore();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->policy, c.committed ? next : before);
  }
}

// A publication step that fails before policy.json is replaced leaves the old policy, file and
// binding. One that fails after it (the folder sync, the read-back, the comparison) still fails
// the commit, but the new policy is the one a restart loads: the binding takes it and the error
// carries PolicyInPlace, so the caller takes it too.
TEST_F(StoreTest, FailureAfterTheMoveBindsTheNewPolicy) {
  Provision(BasePolicy());
  const std::string real = broker_ + ".real";
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(broker_)) {
      if (e.path().extension() == ".tmp") names.push_back(e.path());
    }
    return names;
  };
  Policy written;  // the policy the commit writes, for the cases that rewrite the file
  struct Case {
    const char* name;
    const char* step;            // the fault is made when this step is done
    std::function<void()> fault;
    std::function<void()> repair;  // undoes the fault before the store is opened again
    bool in_place;
  } cases[] = {
      {"temporary file not pinned", "closed",
       [&] {
         for (const std::string& t : temporaries()) chmod(t.c_str(), 0664);
       },
       [&] {
         for (const std::string& t : temporaries()) std::filesystem::remove(t);
       },
       false},
      // The folder is reached through a link after the temporary file was pinned: the move
      // follows it, the folder sync refuses it.
      {"folder sync", "pinned",
       [&] {
         std::filesystem::rename(broker_, real);
         std::filesystem::create_directory_symlink(real, broker_);
       },
       [&] {
         std::filesystem::remove(broker_);
         std::filesystem::rename(real, broker_);
       },
       true},
      {"read-back pin", "moved", [&] { chmod((broker_ + "/policy.json").c_str(), 0664); },
       [&] { chmod((broker_ + "/policy.json").c_str(), 0660); }, true},
      {"read-back differs", "moved",
       [&] { WriteRaw("policy.json", " " + EncodeDurable(written, PolicyTable())); }, [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDeps deps = deps_;
    std::string at = c.step;
    deps.step_hook = [&](std::string_view s) {
      if (s == at) c.fault();
    };
    auto opened = FilePolicyStore::Open(deps, data_);
    ASSERT_TRUE(opened) << opened.error().Text();
    FilePolicyStore& store = *opened->store;
    Policy before = store.binding();
    Policy next = before;
    next.Revision += 1;
    written = next;
    std::string file = ReadRaw("policy.json");
    Status s = store.Commit(ctx_, next);
    ASSERT_FALSE(s);
    EXPECT_EQ(authority::CommitLeftPolicyInPlace(s.error()), c.in_place) << s.error().Text();
    EXPECT_EQ(store.binding(), c.in_place ? next : before);
    if (std::string(c.name) == "folder sync") {
      EXPECT_TRUE(Is(s.error(), durable::ErrSymlink())) << s.error().Text();
    }
    if (!c.in_place) {
      EXPECT_EQ(ReadRaw("policy.json"), file);
    }
    c.repair();
    store.Close();
    auto reopened = OpenStore();
    ASSERT_TRUE(reopened) << reopened.error().Text();
    EXPECT_EQ(reopened->policy, c.in_place ? next : before) << "what a restart loads is what was bound";
  }
}

TEST_F(StoreTest, CommitSurvivesKillsAtRandomMoments) {
  Provision(BasePolicy());
  for (int round = 0; round < 20; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(fds[0]);
      auto opened = FilePolicyStore::Open(deps_, data_);
      if (!opened) _exit(3);
      Policy p = opened->policy;
      for (;;) {
        p.Revision += 1;
        if (!opened->store->Commit(ctx_, p)) _exit(5);
        uint64_t r = p.Revision;
        if (write(fds[1], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(6);
      }
    }
    close(fds[1]);
    uint64_t last = 0;
    for (int i = 0; i <= round % 5; ++i) ASSERT_EQ(read(fds[0], &last, sizeof last), static_cast<ssize_t>(sizeof last));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    // Whatever the child reported after `last` may or may not have reached the pipe.
    uint64_t reported = last;
    while (read(fds[0], &last, sizeof last) == static_cast<ssize_t>(sizeof last)) reported = last;
    close(fds[0]);
    auto opened = OpenStore();
    ASSERT_TRUE(opened) << "round " << round << ": " << opened.error().Text();
    EXPECT_TRUE(opened->policy.Revision == reported || opened->policy.Revision == reported + 1)
        << opened->policy.Revision << " vs " << reported;
  }
}

UpdateRecord Updates(uint64_t release, uint64_t schema) {
  UpdateRecord r;
  r.Version = 1;
  r.InstallationID = Installation();
  r.State.initialized = true;
  r.State.floors = {release, 1, schema, "kiv-host", std::string(64, 'a'), std::string(64, 'b')};
  r.State.stable = {release, std::string(64, 'c')};
  return r;
}

TEST_F(StoreTest, UpdateFloorsRefuseRollback) {
  Provision(BasePolicy());
  {
    auto opened = OpenStore();
    ASSERT_TRUE(opened) << "no updates.json and no updates.lock: floors unchanged";
    EXPECT_EQ(opened->policy.MinimumSecurityRelease, BasePolicy().MinimumSecurityRelease);
  }
  WriteRaw("updates.lock", "");
  {
    auto opened = OpenStore();
    ASSERT_FALSE(opened) << "the lock exists but the state is missing";
    EXPECT_TRUE(Is(opened.error(), ErrUpdateStateCorrupt()));
  }
  WriteRaw("updates.json", EncodeDurable(Updates(20261201, 4), UpdateRecord::JsonTable()));
  {
    auto opened = OpenStore();
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(opened->policy.MinimumSecurityRelease, 20261201u);
    EXPECT_EQ(opened->policy.MinimumStateSchema, 4u);
    // A policy that would go back below the raised floors is refused.
    Policy p = opened->policy;
    p.Revision += 1;
    p.MinimumSecurityRelease = BasePolicy().MinimumSecurityRelease;
    EXPECT_FALSE(opened->store->Commit(ctx_, p));
    // The maintenance record is raised the same way.
    Result<MaintenanceState> record = opened->store->EnsureMaintenance(opened->policy);
    ASSERT_TRUE(record) << record.error().Text();
    EXPECT_EQ(record->MinimumRelease, 20261201u);
  }
  struct Case {
    const char* name;
    std::function<void()> apply;
  } bad[] = {
      {"interrupted write", [&] { WriteRaw("updates.pending.json", "{}"); }},
      {"another installation",
       [&] {
         UpdateRecord r = Updates(20261201, 4);
         r.InstallationID[0] ^= 1;
         WriteRaw("updates.json", EncodeDurable(r, UpdateRecord::JsonTable()));
       }},
      {"invalid state",
       [&] {
         UpdateRecord r = Updates(20261201, 4);
         r.State.beta = {0, std::string(64, 'd')};
         WriteRaw("updates.json", EncodeDurable(r, UpdateRecord::JsonTable()));
       }},
      {"schema floor beyond u32",
       [&] { WriteRaw("updates.json", EncodeDurable(Updates(20261201, uint64_t{1} << 32), UpdateRecord::JsonTable())); }},
      {"torn record", [&] { WriteRaw("updates.json", "{\"Version\":1"); }},
  };
  for (const Case& c : bad) {
    WriteRaw("updates.json", EncodeDurable(Updates(20261201, 4), UpdateRecord::JsonTable()));
    std::filesystem::remove(broker_ + "/updates.pending.json");
    c.apply();
    auto opened = OpenStore();
    ASSERT_FALSE(opened) << c.name;
    EXPECT_TRUE(Is(opened.error(), ErrUpdateStateCorrupt())) << c.name << ": " << opened.error().Text();
  }
}

TEST_F(StoreTest, ReadUpdateFileFailsWithTheFixedText) {
  std::string valid = EncodeDurable(Updates(20261201, 4), UpdateRecord::JsonTable());
  struct Case {
    const char* name;
    std::string content;  // empty: no file
    bool ok;
  } cases[] = {
      {"valid", valid, true},
      {"torn", "{\"Version\":1", false},
      {"unknown member", "{\"Version\":1,\"Other\":1}", false},
      {"trailing data", valid + "{}", false},
      {"over the limit", valid + std::string(kStateFileLimit + 1 - valid.size(), ' '), false},
  };
  for (const Case& c : cases) {
    WriteRaw("updates.json", c.content);
    UpdateRecord record;
    Status s = ReadUpdateFile(deps_.env, broker_, "updates.json", record);
    ASSERT_EQ(static_cast<bool>(s), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(record, Updates(20261201, 4));
    } else {
      EXPECT_TRUE(Is(s.error(), ErrUpdateStateCorrupt())) << c.name;
      EXPECT_EQ(s.error().Text(), "updatefeed: missing or corrupt durable state; recovery required") << c.name;
    }
  }
  std::filesystem::remove(broker_ + "/updates.json");
  UpdateRecord record;
  Status missing = ReadUpdateFile(deps_.env, broker_, "updates.json", record);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFoundError(missing.error())) << "a missing file is the pin's not-found error";
}

TEST_F(StoreTest, MaintenanceRecordAndCrashWindow) {
  Provision(BasePolicy());
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  FilePolicyStore& store = *opened->store;
  Result<MaintenanceState> missing = store.Maintenance();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(platform::IsNotFoundError(missing.error()));

  Result<MaintenanceState> ensured = store.EnsureMaintenance(BasePolicy());
  ASSERT_TRUE(ensured) << ensured.error().Text();
  const MaintenanceState record = *ensured;
  EXPECT_EQ(record.Phase, "off");
  EXPECT_TRUE(record.Previous.is_null());
  EXPECT_EQ(ReadRaw("maintenance.json"), EncodeDurable(record, MaintenanceState::JsonTable()));
  EXPECT_NE(ReadRaw("maintenance.json").find("\"Previous\":null"), std::string::npos);

  // Three crashes with gaps of at most 600 s put the machine into "recovering"; a longer gap or
  // a clock set back starts a new window.
  struct Step {
    int64_t advance;
    uint32_t count;
    const char* phase;
  } steps[] = {{0, 1, "off"}, {600, 2, "off"}, {601, 1, "off"}, {-10, 1, "off"}, {300, 2, "off"}, {300, 3, "recovering"},
               {1, 4, "recovering"}};
  for (const Step& s : steps) {
    if (s.advance >= 0) {
      clock_.Advance(std::chrono::seconds(s.advance));
    } else {
      clock_.SetWallTime(Time::FromUnixSeconds(clock_.Now().UnixSeconds() + s.advance));
    }
    ASSERT_TRUE(store.RecordCrash(BasePolicy()));
    Result<MaintenanceState> r = store.Maintenance();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->CrashCount, s.count) << s.advance;
    EXPECT_EQ(r->Phase, s.phase) << s.advance;
  }

  // A crash time far in the past (the record holds any i64) starts a new window.
  MaintenanceState ancient = record;
  ancient.CrashCount = 2;
  ancient.Phase = "off";
  ancient.LastCrashUnix = std::numeric_limits<int64_t>::min();
  ASSERT_TRUE(store.CommitMaintenance(ancient));
  ASSERT_TRUE(store.RecordCrash(BasePolicy()));
  EXPECT_EQ(store.Maintenance()->CrashCount, 1u);
  EXPECT_EQ(store.Maintenance()->LastCrashUnix, clock_.Now().UnixSeconds());

  MaintenanceState other = record;
  other.InstallationID[0] ^= 1;
  ASSERT_TRUE(store.CommitMaintenance(other));
  EXPECT_FALSE(store.EnsureMaintenance(BasePolicy())) << "a record of another installation";
  MaintenanceState zero = record;
  zero.MinimumRelease = 0;
  EXPECT_FALSE(store.CommitMaintenance(zero));
  WriteRaw("maintenance.json", "{\"Version\":2}");
  EXPECT_FALSE(store.EnsureMaintenance(BasePolicy()));
}

TEST_F(StoreTest, ForceMaintenanceOFFClearsResumeAndReports) {
  Policy p = BasePolicy();
  p.ResumeNativeRDP = true;
  Provision(p);
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  Result<Policy> forced = opened->store->ForceMaintenanceOFF(opened->policy);
  ASSERT_TRUE(forced) << forced.error().Text();
  const Policy& off = *forced;
  EXPECT_EQ(off.Revision, p.Revision + 1);
  EXPECT_EQ(off.OffRevision, off.Revision);
  EXPECT_FALSE(off.StreamEnabled);
  EXPECT_TRUE(off.RunDirty);
  EXPECT_FALSE(off.ResumeNativeRDP);
  EXPECT_EQ(opened->store->binding(), off);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].first, "maintenance-off");
  EXPECT_EQ(reports_[0].second, "") << "a commit that succeeded is reported without an error";
}

Policy UnattendedPolicy() {
  Policy p = BasePolicy();
  p.Scope = std::string(kScopeUnattendedStream);
  p.Version = 3;
  p.SelectedMode = kModeStream;
  p.UnattendedStream = true;
  p.UnattendedConsentVersion = 1;
  p.NotificationPolicyDigest = UnattendedConsentDigest();
  p.MinimumStateSchema = 3;
  p.MinimumSecurityRelease = 20261016;
  return p;
}

TEST_F(StoreTest, UnattendedBootIntent) {
  Provision(UnattendedPolicy());
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  FilePolicyStore& store = *opened->store;
  Policy loaded = opened->policy;

  // First start: the boot is recorded and the policy unchanged.
  EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(loaded), loaded);
  UnattendedBootState first{1, Installation(), Boot(1)};
  EXPECT_EQ(ReadRaw("unattended-boot.json"), EncodeDurable(first, UnattendedBootState::JsonTable()));
  // A restart within the boot changes and writes nothing.
  std::filesystem::file_time_type before = std::filesystem::last_write_time(broker_ + "/unattended-boot.json");
  EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(loaded), loaded);
  EXPECT_EQ(std::filesystem::last_write_time(broker_ + "/unattended-boot.json"), before);

  // After a reboot the paused unattended stream is armed again, once.
  boot_ = Boot(2);
  Policy armed = store.RestoreUnattendedBootIntentAtStartup(loaded);
  EXPECT_EQ(armed.Revision, loaded.Revision + 1);
  EXPECT_EQ(armed.StreamConsentVersion, 1u);
  EXPECT_FALSE(armed.StreamEnabled);
  EXPECT_TRUE(armed.RunDirty);
  EXPECT_EQ(store.binding(), armed);
  EXPECT_EQ(ReadRaw("unattended-boot.json"),
            EncodeDurable(UnattendedBootState{1, Installation(), Boot(2)}, UnattendedBootState::JsonTable()));
  EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(armed), armed);
  EXPECT_TRUE(reports_.empty());

  // Another installation's file, or one with a zero boot, is reported and left alone.
  boot_ = Boot(3);
  for (const UnattendedBootState& foreign :
       {UnattendedBootState{1, Boot(9), Boot(1)}, UnattendedBootState{1, Installation(), ID16{}}}) {
    std::string text = EncodeDurable(foreign, UnattendedBootState::JsonTable());
    WriteRaw("unattended-boot.json", text);
    reports_.clear();
    EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(armed), armed);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].first, "unattended-boot-state");
    EXPECT_EQ(reports_[0].second, "machine sharing authority refused");
    EXPECT_EQ(ReadRaw("unattended-boot.json"), text);
  }
  boot_ok_ = false;
  EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(armed), armed);
  EXPECT_EQ(reports_.back().first, "unattended-boot-observation");
}

// After a reboot only a paused unattended Stream policy is armed again; every other policy is
// left as loaded, while the boot file still moves to the new boot.
TEST_F(StoreTest, RebootRearmsOnlyAPausedUnattendedStream) {
  struct Case {
    const char* name;
    std::function<Policy()> policy;
    bool rearmed;
  } cases[] = {
      {"paused unattended stream", [] { return UnattendedPolicy(); }, true},
      {"stream consent already given",
       [] {
         Policy p = UnattendedPolicy();
         p.StreamConsentVersion = 1;
         return p;
       },
       false},
      {"attended scope",
       [] {
         Policy p = BasePolicy();
         p.Scope = std::string(kScopeAttendedStream);
         p.Version = 2;
         p.SelectedMode = kModeStream;
         return p;
       },
       false},
      {"unattended scope, native RDP selected",
       [] {
         Policy p = UnattendedPolicy();
         p.UnattendedStream = false;
         p.UnattendedConsentVersion = 0;
         p.SelectedMode = kModeNativeRDP;
         return p;
       },
       false},
      {"migration incomplete",
       [] {
         Policy p = UnattendedPolicy();
         p.MigrationIncomplete = true;
         return p;
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = c.policy();
    ASSERT_TRUE(Valid(p));
    Provision(p);
    WriteRaw("unattended-boot.json", EncodeDurable(UnattendedBootState{1, Installation(), Boot(1)}, UnattendedBootState::JsonTable()));
    boot_ = Boot(2);
    auto opened = OpenStore();
    ASSERT_TRUE(opened) << opened.error().Text();
    Policy used = opened->store->RestoreUnattendedBootIntentAtStartup(opened->policy);
    EXPECT_EQ(!(used == p), c.rearmed);
    EXPECT_EQ(opened->store->binding(), used);
    EXPECT_EQ(ReadRaw("policy.json"), EncodeDurable(used, PolicyTable()));
    EXPECT_EQ(ReadRaw("unattended-boot.json"),
              EncodeDurable(UnattendedBootState{1, Installation(), Boot(2)}, UnattendedBootState::JsonTable()));
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(StoreTest, FailedRearmCommitKeepsTheOldBootForARetry) {
  Provision(UnattendedPolicy());
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  FilePolicyStore& store = *opened->store;
  Policy loaded = opened->policy;
  ASSERT_EQ(store.RestoreUnattendedBootIntentAtStartup(loaded), loaded);
  boot_ = Boot(2);
  // A commit that fails (the store has moved past the loaded revision meanwhile, by a stale caller
  // handing the old floors) leaves the boot file at the old boot.
  Policy stale = loaded;
  stale.MinimumSecurityRelease = 20261016;
  Policy bumped = loaded;
  bumped.MinimumSecurityRelease = 20270000;
  ASSERT_TRUE(store.Commit(ctx_, bumped));
  EXPECT_EQ(store.RestoreUnattendedBootIntentAtStartup(stale), stale);
  EXPECT_EQ(reports_.back().first, "unattended-boot-policy");
  EXPECT_EQ(ReadRaw("unattended-boot.json"),
            EncodeDurable(UnattendedBootState{1, Installation(), Boot(1)}, UnattendedBootState::JsonTable()));
  // The next start in the same boot re-arms.
  Policy armed = store.RestoreUnattendedBootIntentAtStartup(bumped);
  EXPECT_EQ(armed.StreamConsentVersion, 1u);
  EXPECT_EQ(armed.Revision, bumped.Revision + 1);
}

// A start-up re-arm whose commit fails after policy.json was replaced runs with the re-armed
// policy, the one on disk, and reports the failure; one that fails before keeps the loaded one.
TEST_F(StoreTest, BootRearmRunsWithThePolicyOnDisk) {
  Policy stopped = BasePolicy();
  stopped.Revision = 7;
  stopped.OffRevision = 7;
  struct Case {
    const char* name;
    Policy provisioned;
    std::function<void(FilePolicyStore&, const Policy&)> prepare;  // in the first boot
    std::function<Policy(FilePolicyStore&, const Policy&)> restore;
    const char* report;
  } cases[] = {
      {"unattended stream", UnattendedPolicy(),
       [](FilePolicyStore& store, const Policy& loaded) { (void)store.RestoreUnattendedBootIntentAtStartup(loaded); },
       [](FilePolicyStore& store, const Policy& loaded) { return store.RestoreUnattendedBootIntentAtStartup(loaded); },
       "unattended-boot-policy"},
      {"native RDP resume", stopped,
       [&](FilePolicyStore& store, const Policy& loaded) { ASSERT_TRUE(store.RetainNativeRDPBootResume(ctx_, loaded)); },
       [](FilePolicyStore& store, const Policy& loaded) { return store.RestoreNativeRDPBootResumeAtStartup(loaded); },
       "off-policy-commit"},
  };
  for (const Case& c : cases) {
    for (const char* step : {"closed", "moved"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + step);
      const bool after_move = std::string(step) == "moved";
      Provision(c.provisioned);
      std::filesystem::remove(broker_ + "/unattended-boot.json");
      std::filesystem::remove(broker_ + "/rdp-paused-boot.json");
      boot_ = Boot(1);
      reports_.clear();
      StoreDeps deps = deps_;
      bool armed = false;
      deps.step_hook = [&](std::string_view s) {
        if (!armed || s != step) return;
        armed = false;
        // The policy commit is the first publication of the re-arm: its temporary file, or the
        // replaced policy.json, is made unreadable for the pin that follows.
        for (const auto& e : std::filesystem::directory_iterator(broker_)) {
          std::string name = e.path().filename();
          if (after_move ? name == "policy.json" : e.path().extension() == ".tmp") chmod(e.path().c_str(), 0664);
        }
      };
      auto opened = FilePolicyStore::Open(deps, data_);
      ASSERT_TRUE(opened) << opened.error().Text();
      FilePolicyStore& store = *opened->store;
      Policy loaded = opened->policy;
      c.prepare(store, loaded);
      boot_ = Boot(2);
      armed = true;
      Policy used = c.restore(store, loaded);
      ASSERT_FALSE(reports_.empty());
      EXPECT_EQ(reports_.back().first, c.report);
      EXPECT_EQ(used.Revision, after_move ? loaded.Revision + 1 : loaded.Revision);
      EXPECT_EQ(store.binding(), used);
      store.Close();
      chmod((broker_ + "/policy.json").c_str(), 0660);
      for (const auto& e : std::filesystem::directory_iterator(broker_)) {
        if (e.path().extension() == ".tmp") std::filesystem::remove(e.path());
      }
      auto reopened = OpenStore();
      ASSERT_TRUE(reopened) << reopened.error().Text();
      EXPECT_EQ(reopened->policy, used) << "the policy run with is the one a restart loads";
    }
  }
}

TEST_F(StoreTest, NativeRDPResumeAcrossBoots) {
  Policy stopped = BasePolicy();
  stopped.Revision = 7;
  stopped.OffRevision = 7;
  Provision(stopped);
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  FilePolicyStore& store = *opened->store;
  EXPECT_TRUE(store.NativeRDPPreference()) << "no preference file: migrated to on";
  Result<Bytes> pref = ReadBrokerFile(deps_.env, broker_, "rdp-preference.json");
  ASSERT_TRUE(pref);
  EXPECT_NE(ToString(*pref).find("\"Enabled\":true"), std::string::npos);

  ASSERT_TRUE(store.RetainNativeRDPBootResume(ctx_, stopped));
  EXPECT_EQ(store.RestoreNativeRDPBootResumeAtStartup(stopped), stopped) << "same boot";
  boot_ = Boot(2);
  Policy changed = stopped;
  changed.Revision = 8;
  EXPECT_EQ(store.RestoreNativeRDPBootResumeAtStartup(changed), changed) << "another commit in between";
  Policy resumed = store.RestoreNativeRDPBootResumeAtStartup(stopped);
  EXPECT_TRUE(resumed.ResumeNativeRDP);
  EXPECT_EQ(resumed.Revision, 8u);
  EXPECT_TRUE(resumed.RunDirty);
  EXPECT_EQ(store.binding(), resumed);

  ASSERT_TRUE(store.SetNativeRDPPreference(false));
  EXPECT_FALSE(store.NativeRDPPreference());
  std::string pause = ReadRaw("rdp-paused-boot.json");
  ASSERT_TRUE(store.RetainNativeRDPBootResume(ctx_, resumed));
  EXPECT_EQ(ReadRaw("rdp-paused-boot.json"), pause) << "with the preference off nothing is retained";
  // The pause of revision 7 would re-arm the stopped policy in a later boot, but not with the
  // preference off.
  boot_ = Boot(3);
  EXPECT_EQ(store.RestoreNativeRDPBootResumeAtStartup(stopped), stopped) << "with the preference off nothing is re-armed";
  EXPECT_EQ(store.binding(), resumed);
}

TEST_F(StoreTest, PreferenceMigrationAndRefusal) {
  Provision(BasePolicy());
  NativeRDPPreferenceRecord null_pref{1, Installation(), json::Field<bool>::Null()};
  WriteRaw("rdp-preference.json", EncodeDurable(null_pref, NativeRDPPreferenceRecord::JsonTable()));
  {
    auto opened = OpenStore();
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->store->NativeRDPPreference());
    EXPECT_NE(ReadRaw("rdp-preference.json").find("\"Enabled\":true"), std::string::npos);
    // Provisioning's "not yet chosen" is written as null and counts as on.
    ASSERT_TRUE(opened->store->SetNativeRDPPreference(std::nullopt));
    EXPECT_EQ(ReadRaw("rdp-preference.json"), EncodeDurable(null_pref, NativeRDPPreferenceRecord::JsonTable()));
    EXPECT_NE(ReadRaw("rdp-preference.json").find("\"Enabled\":null"), std::string::npos);
    EXPECT_TRUE(opened->store->NativeRDPPreference());
  }
  NativeRDPPreferenceRecord other{1, Boot(5), json::Field<bool>(true)};
  WriteRaw("rdp-preference.json", EncodeDurable(other, NativeRDPPreferenceRecord::JsonTable()));
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->store->NativeRDPPreference());
  ASSERT_FALSE(reports_.empty());
  EXPECT_EQ(reports_.back().first, "rdp-preference-migration");
  EXPECT_FALSE(LoadOrMigrateNativeRDPPreference(std::nullopt, [](std::optional<bool>) { return Ok(); }, ID16{}));
}

TEST_F(StoreTest, ProcessDepsReadTheKernelsBootId) {
  StoreDeps deps = ProcessStoreDeps(deps_.env, nullptr);
  Result<ID16> a = deps.boot_id();
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_NE(*a, ID16{});
  EXPECT_EQ(*deps.boot_id(), *a);
}

TEST_F(StoreTest, SASReceiptAndMigrationJournal) {
  Provision(BasePolicy());
  deps_.env.process_token = [] { return Result<platform::TokenFacts>(BrokerToken()); };
  auto opened = OpenStore();
  ASSERT_TRUE(opened);
  FilePolicyStore& store = *opened->store;
  Result<std::optional<Bytes>> none = store.ReadSASPolicyReceipt();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  std::string receipt = "{\"V\":1}";
  ASSERT_TRUE(store.CommitSASPolicyReceipt(AsBytes(receipt)));
  Result<std::optional<Bytes>> back = store.ReadSASPolicyReceipt();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ(ToString(**back), receipt);
  EXPECT_FALSE(store.CommitSASPolicyReceipt(AsBytes(std::string(8193, 'x'))));
  EXPECT_FALSE(store.CommitSASPolicyReceipt(ByteView()));
  EXPECT_EQ(ToString(**store.ReadSASPolicyReceipt()), receipt) << "a refused receipt changes nothing";
  const std::string largest(8192, 'r');
  ASSERT_TRUE(store.CommitSASPolicyReceipt(AsBytes(largest)));
  EXPECT_EQ(ToString(**store.ReadSASPolicyReceipt()), largest);
  // A receipt file over the limit is refused on reading.
  WriteRaw("sas-policy-receipt.json", std::string(8193, 'r'));
  EXPECT_FALSE(store.ReadSASPolicyReceipt());

  // Only a process holding the broker's own token may commit one.
  platform::TokenFacts user = testing::UserToken();
  platform::TokenFacts privileged = BrokerToken();
  privileged.privileges.push_back({"SeDebugPrivilege", 3});
  platform::TokenFacts session = BrokerToken();
  session.session = 1;
  for (const platform::TokenFacts& t : {user, privileged, session}) {
    deps_.env.process_token = [t] { return Result<platform::TokenFacts>(t); };
    auto reopened = OpenStore();
    ASSERT_TRUE(reopened);
    EXPECT_FALSE(reopened->store->CommitSASPolicyReceipt(AsBytes(receipt)));
  }

  machineservice::PublicDetail detail;
  ASSERT_TRUE(store.MigrationJournal(detail));
  EXPECT_EQ(ReadRaw("migration.json"), machineservice::EncodePublicDetail(detail));
}

}  // namespace
}  // namespace kiv::host::custody
