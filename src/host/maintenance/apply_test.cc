// The update transaction's driver: which phases it journals for a failure at each step, whether
// it restores, defers or leaves a forward repair; the journal recorder, the restore and committed
// tests, and the health wait's polls on the clock.
#include "host/maintenance/apply.h"
#include "host/maintenance/recovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/updateservices.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::maintenance {
namespace {

using machineservice::ErrAuthorityRefused;

const std::vector<std::string> kSteps = {"suspending", "stopping", "selecting", "health", "committing", "resuming"};

struct TxRun {
  std::vector<std::string> recorded;
  std::vector<std::string> ran;
  bool restored = false;
  bool restore_ctx_bounded = false;
  Status result;
};

// fail_at: the index of the failing step (6: none); fail_record: a phase whose recording fails.
TxRun Drive(size_t fail_at, bool restore_allowed, bool committed, bool restore_ok, const std::string& fail_record = "") {
  TxRun run;
  auto step = [&](size_t i) -> UpdateStep {
    return [&, i](const Context&) -> Status {
      run.ran.push_back(kSteps[i]);
      return i == fail_at ? Fail(Error::New("step " + kSteps[i])) : Ok();
    };
  };
  UpdateSteps steps{step(0), step(1), step(2), step(3), step(4), step(5)};
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(60));
  run.result = runUpdateTransaction(
      ctx, [&] { return restore_allowed; },
      [&](std::string_view phase) -> Status {
        run.recorded.emplace_back(phase);
        return phase == fail_record ? Fail(Error::New("save " + std::string(phase))) : Ok();
      },
      steps,
      [&](const Context& c) -> Status {
        run.restored = true;
        run.restore_ctx_bounded = c.Deadline().has_value();
        return restore_ok ? Ok() : Fail(Error::New("restore"));
      },
      [&] { return committed; });
  return run;
}

std::vector<std::string> Prefix(size_t through) { return {kSteps.begin(), kSteps.begin() + through + 1}; }

TEST(RunUpdateTransaction, EveryStepPassingEndsComplete) {
  TxRun run = Drive(6, false, false, true);
  ASSERT_TRUE(run.result) << run.result.error().Text();
  std::vector<std::string> want = kSteps;
  want.push_back("complete");
  EXPECT_EQ(run.recorded, want);
  EXPECT_EQ(run.ran, kSteps);
  EXPECT_FALSE(run.restored);

  TxRun unsaved = Drive(6, false, false, true, "complete");
  EXPECT_FALSE(unsaved.result) << "the final recording's result is returned";
}

TEST(RunUpdateTransaction, AFailedStepDefersLeavesForwardRepairOrRestores) {
  struct Row {
    size_t fail_at;
    bool restore_allowed, committed, restore_ok;
    std::vector<std::string> tail;  // recorded after the failing step's name
    bool restored;
  };
  const std::vector<Row> rows = {
      {0, false, false, true, {"deferred"}, false},
      {0, false, true, true, {"deferred"}, false},
      {0, true, false, true, {"restoring", "restored"}, true},
      {0, true, true, true, {"committed-repair-required"}, false},
      {1, false, false, true, {"restoring", "restored"}, true},
      {2, false, false, false, {"restoring", "failed"}, true},
      {3, false, false, true, {"restoring", "restored"}, true},
      {3, false, true, true, {"committed-repair-required"}, false},
      {4, false, false, true, {"restoring", "restored"}, true},
      {5, false, true, true, {"committed-repair-required"}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(kSteps[row.fail_at] + (row.committed ? " committed" : "") +
                 (row.restore_allowed ? " suspension begun" : "") + (row.restore_ok ? "" : " restore fails"));
    TxRun run = Drive(row.fail_at, row.restore_allowed, row.committed, row.restore_ok);
    ASSERT_FALSE(run.result);
    EXPECT_NE(run.result.error().Text().find("step " + kSteps[row.fail_at]), std::string::npos)
        << run.result.error().Text();
    EXPECT_EQ(run.result.error().Text().find("restore") != std::string::npos, !row.restore_ok)
        << run.result.error().Text();
    std::vector<std::string> want = Prefix(row.fail_at);
    want.insert(want.end(), row.tail.begin(), row.tail.end());
    EXPECT_EQ(run.recorded, want);
    EXPECT_EQ(run.ran, Prefix(row.fail_at)) << "no step runs after the failing one";
    EXPECT_EQ(run.restored, row.restored);
    EXPECT_FALSE(run.restore_ctx_bounded) << "the restore runs without the run's deadline";
  }
}

TEST(RunUpdateTransaction, AStepWhosePhaseCannotBeSavedDoesNotRun) {
  TxRun run = Drive(6, false, false, true, "health");
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.ran, Prefix(2));
  EXPECT_EQ(run.recorded, (std::vector<std::string>{"suspending", "stopping", "selecting", "health", "restoring",
                                                    "restored"}));
  TxRun no_restoring = Drive(3, false, false, true, "restoring");
  ASSERT_FALSE(no_restoring.result);
  EXPECT_FALSE(no_restoring.restored) << "nothing is restored without the journal saying so";
  EXPECT_NE(no_restoring.result.error().Text().find("save restoring"), std::string::npos);
}

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(f_);
    Result<custody::Package> p = custody::OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    tx_ = custody::testing::SampleUpdateTransaction(
        f_->installed, "staging",
        {{"RUZOzar", "/y", "NT SERVICE\\RUZOzar", 16}, {"KIVHostBroker", "/x", "LocalSystem", 16}});
    ASSERT_TRUE(tx_.Valid());
  }
  custody::UpdateTransaction OnDisk() const {
    custody::RecordRead<custody::UpdateTransaction> read = custody::ReadUpdateTransaction(*package_);
    EXPECT_TRUE(read.status) << read.status.error().Text();
    return read.record;
  }
  std::unique_ptr<custody::testing::PackageFixture> f_;
  std::optional<custody::Package> package_;
  custody::UpdateTransaction tx_;
};

TEST_F(JournalTest, RecorderSavesThePhaseWithItsFailureReason) {
  struct Row {
    std::string phase, failure;
  };
  for (const Row& row : std::vector<Row>{{"stopping", ""},
                                         {"failed", "both-package-health-failed"},
                                         {"committed-repair-required", "forward-repair-required"}}) {
    custody::UpdateTransaction tx = tx_;
    UpdatePhaseRecorder record = JournalPhaseRecorder(*package_, tx);
    ASSERT_TRUE(record(row.phase)) << row.phase;
    EXPECT_EQ(tx.Phase, row.phase);
    EXPECT_EQ(tx.Failure, row.failure);
    EXPECT_EQ(OnDisk(), tx);
  }
  // A record the journal refuses is not saved and the memory keeps the saved phase.
  custody::UpdateTransaction bad = tx_;
  bad.Version = 2;
  bad.Phase = "health";
  UpdatePhaseRecorder record = JournalPhaseRecorder(*package_, bad);
  EXPECT_FALSE(record("committing"));
  EXPECT_EQ(bad.Phase, "health");
  EXPECT_EQ(OnDisk().Phase, "committed-repair-required");
}

TEST_F(JournalTest, RestoreIsAllowedOnlyOnceTheBrokerBeganToSuspend) {
  EXPECT_FALSE(UpdateRestoreAllowed(*package_)) << "no journal";
  for (const char* phase : {"staging", "suspending", "fencing", "suspended", "stopping", "deferred"}) {
    custody::UpdateTransaction tx = tx_;
    tx.Phase = phase;
    ASSERT_TRUE(custody::SaveUpdateTransaction(*package_, tx));
    const std::string p = phase;
    EXPECT_EQ(UpdateRestoreAllowed(*package_), p == "fencing" || p == "suspended") << p;
  }
}

// A package whose owned services an update pointed at the next package, with the previous record
// naming the package itself.
class RestoreTest : public JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    f_->AddMember("KIVHostMaintenance.exe", "\x7f" "ELF maintenance");
    f_->Publish();
    f_->WriteFile(f_->install + "/maintenance/previous.json",
                  custody::EncodeDurable(f_->installed, custody::Installed::JsonTable()));
    package_.reset();
    Result<custody::Package> p = custody::OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    ASSERT_TRUE(custody::testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
    Result<std::vector<custody::UpdateSCMPath>> scm = custody::CaptureUpdateSCM(*manager_, *package_);
    ASSERT_TRUE(scm) << scm.error().Text();
    tx_.Old = f_->installed;
    tx_.SCM = *scm;
    tx_.Phase = "selecting";
    ASSERT_TRUE(tx_.Valid());
    ASSERT_TRUE(custody::SaveUpdateTransaction(*package_, tx_));
    ASSERT_TRUE(custody::RepointUpdateServices(*manager_, *package_, tx_));
    ASSERT_TRUE(custody::RecordUpdatePhase(*package_, tx_, "health"));
    machine_.services = &*manager_;
    machine_.stop = [this](const Context&, const std::string& name) {
      stopped_.push_back(name);
      return manager_->SetStatus(name, platform::ServiceStatus{});
    };
    machine_.start = [this](const std::string& name) {
      started_.push_back(name);
      return Ok();
    };
    machine_.rpc = [this](const Context&, const custody::Package& to,
                          machineservice::Operation op) -> Result<machineservice::PublicDetail> {
      ops_.push_back(op);
      EXPECT_EQ(to.installed(), tx_.Old) << "requests go to the previous package's broker";
      if (op == machineservice::kOpUpdateQuiesce && health_failures_-- > 0) return Fail(Error::New("not ready"));
      return machineservice::PublicDetail{};
    };
    machine_.committed = [this](const custody::UpdateTransaction&) { return committed_; };
  }
  std::string Line(const std::string& name) const {
    Result<platform::ServiceConfig> c = manager_->QueryConfig(name);
    EXPECT_TRUE(c);
    return c ? platform::ServiceCommandLine(c->image, c->arguments) : std::string();
  }
  bool AtNext() const {
    return Line("RUZOzar") == f_->install + "/bin/1.5.0-x64/kiv-ruri.exe service" &&
           Line("KIVHostBroker") == f_->install + "/bin/1.5.0-x64/KIVHostBroker.exe";
  }
  static constexpr uint32_t kRuntimeUid = 4001;
  std::optional<platform::FileServiceManager> manager_;
  UpdateMachine machine_;
  std::vector<std::string> stopped_, started_;
  std::vector<machineservice::Operation> ops_;
  int health_failures_ = 1;
  bool committed_ = false;
};

TEST_F(RestoreTest, PutsTheOldPackageBackAndResumesItsBroker) {
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = 4242;
  ASSERT_TRUE(manager_->SetStatus("KIVHostBroker", running));
  ASSERT_TRUE(AtNext());
  Status s = restoreHostUpdate(Context::Background(), *package_, machine_, tx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(stopped_, std::vector<std::string>{"KIVHostBroker"});
  for (const custody::UpdateSCMPath& entry : tx_.SCM) EXPECT_EQ(Line(entry.Name), entry.Path);
  EXPECT_EQ(started_, (std::vector<std::string>{"KIVHostBroker", "RUZOzar"}));
  EXPECT_EQ(ops_, (std::vector<machineservice::Operation>{machineservice::kOpUpdateQuiesce,
                                                          machineservice::kOpUpdateQuiesce,
                                                          machineservice::kOpUpdateComplete}));
  EXPECT_EQ(OnDisk().Phase, "restoring");
  EXPECT_FALSE(package_->holds_lifetime()) << "the lock is released before the services start";
  std::ifstream in(f_->install + "/installed.json", std::ios::binary);
  const std::string selected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(selected, custody::EncodeDurable(tx_.Old, custody::Installed::JsonTable()));
}

TEST_F(RestoreTest, RefusesACommittedUpdateAndAPreviousPackageThatIsNotTheOldOne) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    const char* phase;  // the journal's phase afterwards
  };
  const std::vector<Row> rows = {
      {"committed", [this] { committed_ = true; }, "health"},
      {"previous of another manifest",
       [this] { tx_.Old.ManifestSHA256 = std::string(64, 'd'); }, "restoring"},
      {"floors above the previous schema",
       [this] { tx_.Floors.state_schema = f_->installed.StateSchema + 1; }, "restoring"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stopped_.clear();
    started_.clear();
    ops_.clear();
    committed_ = false;
    SetUp();
    row.arrange();
    Status s = restoreHostUpdate(Context::Background(), *package_, machine_, tx_);
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
    EXPECT_TRUE(AtNext()) << "no service was pointed back";
    EXPECT_TRUE(started_.empty());
    EXPECT_TRUE(ops_.empty());
    EXPECT_EQ(OnDisk().Phase, row.phase);
  }
}

// Recovery from the previous package of a transaction cut short.
class RecoveryTest : public RestoreTest {
 protected:
  void SetUp() override {
    RestoreTest::SetUp();
    recovery_.machine = machine_;
    recovery_.machine.start = [this](const std::string& name) {
      started_.push_back(name);
      platform::ServiceStatus running;
      running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
      running.pid = 4242;
      return manager_->SetStatus(name, running);
    };
    recovery_.recover_record = [this](const Context&) {
      ++recovered_;
      return Ok();
    };
    recovery_.self = [] { return Result<custody::TxInstance>(custody::TxInstance{1234, 99}); };
    recovery_.revalidate = [](const Context&, const custody::Package&, const custody::UpdateTransaction&) {
      return Ok();
    };
  }
  // Runs the recovery on a fake clock, advanced 250 ms whenever the run waits on two timers.
  Status Recover() {
    FakeClock clock;
    Result<custody::Package> previous = custody::OpenPreviousPackage(f_->env);
    EXPECT_TRUE(previous) << previous.error().Text();
    if (!previous) return Fail(previous.error());
    package_.reset();  // the previous package is the one recovery locks
    std::atomic<bool> done{false};
    Status result;
    std::thread run([&] {
      result = RecoverUpdateWork(Context::Background(clock), *previous, recovery_);
      done = true;
    });
    while (!done) {
      if (clock.WaitForTimers(2, std::chrono::milliseconds(50))) clock.Advance(kUpdateHealthRetry);
    }
    run.join();
    Result<custody::Package> reopened = custody::OpenPackage(f_->env, "installed.json", false);
    EXPECT_TRUE(reopened) << reopened.error().Text();
    if (reopened) package_.emplace(std::move(*reopened));
    return result;
  }
  UpdateRecovery recovery_;
  int recovered_ = 0;
};

TEST_F(RecoveryTest, AFinishedJournalOnlyRecordsTheHelper) {
  for (const char* phase : {"complete", "deferred", "restored"}) {
    SCOPED_TRACE(phase);
    ASSERT_TRUE(custody::RecordUpdatePhase(*package_, tx_, phase));
    const custody::UpdateTransaction before = OnDisk();
    Status s = Recover();
    ASSERT_TRUE(s) << s.error().Text();
    custody::UpdateTransaction after = OnDisk();
    EXPECT_EQ(after.Helper, (custody::TxInstance{1234, 99}));
    after.Helper = before.Helper;
    EXPECT_EQ(after, before);
    EXPECT_TRUE(AtNext());
    EXPECT_TRUE(ops_.empty());
  }
  EXPECT_EQ(recovered_, 3);
}

TEST_F(RecoveryTest, AMissingFailedOrForeignJournalIsRefusedBeforeAnythingChanges) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Row> rows = {
      {"missing", [this] { std::filesystem::remove(f_->install + "/maintenance/update-transaction.json"); }},
      {"failed", [this] { ASSERT_TRUE(custody::RecordUpdatePhase(*package_, tx_, "failed")); }},
      {"another old package",
       [this] {
         custody::UpdateTransaction other = tx_;
         other.Old.ManifestSHA256 = std::string(64, 'e');
         ASSERT_TRUE(custody::SaveUpdateTransaction(*package_, other));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    stopped_.clear();
    started_.clear();
    ops_.clear();
    SetUp();
    row.arrange();
    const std::string before = std::string(row.name) == "missing" ? std::string() : OnDisk().Phase;
    Status s = Recover();
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << s.error().Text();
    EXPECT_TRUE(AtNext());
    EXPECT_TRUE(stopped_.empty() && started_.empty() && ops_.empty());
    if (!before.empty()) {
      EXPECT_EQ(OnDisk().Phase, before);
    }
  }
}

TEST_F(RecoveryTest, AnUncommittedUpdateIsRestored) {
  Status s = Recover();
  ASSERT_TRUE(s) << s.error().Text();
  const custody::UpdateTransaction after = OnDisk();
  EXPECT_EQ(after.Phase, "restored");
  EXPECT_EQ(after.Helper, (custody::TxInstance{1234, 99}));
  for (const custody::UpdateSCMPath& entry : tx_.SCM) EXPECT_EQ(Line(entry.Name), entry.Path);
  ASSERT_FALSE(ops_.empty());
  EXPECT_EQ(ops_.back(), machineservice::kOpUpdateComplete);
  Result<bool> fenced = custody::UpdateEntryFenced(*package_);
  ASSERT_TRUE(fenced);
  EXPECT_FALSE(*fenced);
}

TEST_F(RecoveryTest, ARestoreWhoseHealthFailsEndsFailedWithTheServicesStopped) {
  health_failures_ = 1 << 30;
  Status s = Recover();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
  const custody::UpdateTransaction after = OnDisk();
  EXPECT_EQ(after.Phase, "failed");
  EXPECT_EQ(after.Failure, "previous-health-failed");
  EXPECT_EQ(started_, (std::vector<std::string>{"KIVHostBroker", "RUZOzar"}));
  for (const char* name : {"RUZOzar", "KIVHostBroker"}) {
    Result<platform::ServiceStatus> st = manager_->QueryStatus(name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->pid, 0u) << name << " is stopped again";
  }
  Result<bool> fenced = custody::UpdateEntryFenced(*package_);
  ASSERT_FALSE(fenced) << "the broker refuses to start";
  EXPECT_TRUE(Is(fenced.error(), ErrAuthorityRefused()));
  Status again = Recover();
  EXPECT_TRUE(Is(again.error(), ErrAuthorityRefused())) << "a failed journal stops further recovery";
}

TEST_F(RecoveryTest, ACommittedUpdateMovesForwardAndStopsWhenNoStagedPackageIsThere) {
  committed_ = true;
  platform::ServiceStatus running;
  running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
  running.pid = 4242;
  ASSERT_TRUE(manager_->SetStatus("RUZOzar", running));
  Status s = Recover();
  ASSERT_FALSE(s);
  const custody::UpdateTransaction after = OnDisk();
  EXPECT_EQ(after.Phase, "committed-repair-required");
  EXPECT_TRUE(after.Committed);
  EXPECT_EQ(stopped_, std::vector<std::string>{"RUZOzar"}) << "the services were stopped first";
  EXPECT_TRUE(AtNext()) << "never pointed back";
  EXPECT_TRUE(started_.empty());
}

TEST_F(RecoveryTest, ARestoreKilledAtEveryWriteIsFinishedByTheNextRecovery) {
  health_failures_ = 0;
  int kills = 0;
  for (int kill_at = 1; kill_at < 200; ++kill_at) {
    if (kill_at > 1) {
      stopped_.clear();
      started_.clear();
      ops_.clear();
      SetUp();
    }
    std::optional<Result<custody::Package>> previous;
    std::optional<std::string> at = durable::testing::RunKilledAt(
        kill_at, [&] { return static_cast<bool>(RecoverUpdateWork(Context::Background(), **previous, recovery_)); },
        [&] {
          package_.reset();
          previous.emplace(custody::OpenPreviousPackage(f_->env));
          return static_cast<bool>(*previous);
        });
    const std::string phase = OnDisk().Phase;
    EXPECT_TRUE(phase == "health" || phase == "restoring" || phase == "restored")
        << phase << " killed at " << at.value_or("the end");
    // The next broker start runs recovery again, which ends the restore.
    Status again = Recover();
    ASSERT_TRUE(again) << "killed at " << at.value_or("the end") << ": " << again.error().Text();
    EXPECT_EQ(OnDisk().Phase, "restored");
    for (const custody::UpdateSCMPath& entry : tx_.SCM) EXPECT_EQ(Line(entry.Name), entry.Path);
    if (!at) break;
    ++kills;
  }
  EXPECT_GE(kills, 20) << "the journal, the services and the selection are written durably";
}

class FakeRecoveryHost final : public RecoveryHost {
 public:
  explicit FakeRecoveryHost(UpdateRecovery recovery) : recovery_(std::move(recovery)) {}
  Status SafeDLLSearch() override { return Ok(); }
  Status RequireMaintenanceToken() override { return token ? Ok() : Fail(Error::New("user")); }
  Status AllowServiceIdentityQueries() override { return Ok(); }
  Result<custody::Package> OpenPreviousPackage() override { return custody::OpenPreviousPackage(env); }
  Result<std::string> SelfImage() override { return image; }
  Status WithWork(const Context&, const custody::Package&, const std::function<Status()>& fn) override {
    ++works;
    return busy ? Fail(Error::New("work lock held")) : fn();
  }
  UpdateRecovery Recovery(custody::Package&) override { return recovery_; }
  custody::Environment env;
  std::string image;
  bool token = true, busy = false;
  int works = 0;

 private:
  UpdateRecovery recovery_;
};

TEST_F(RecoveryTest, RecoverUpdateRunsOnlyFromThePreviousPackagesProgramUnderTheWorkLock) {
  health_failures_ = 0;
  FakeRecoveryHost host(recovery_);
  host.env = f_->env;
  struct Row {
    const char* name;
    std::string image;
    bool token, busy, ok;
  };
  const std::vector<Row> rows = {
      {"the next package's program", f_->install + "/bin/1.5.0-x64/KIVHostMaintenance.exe", true, false, false},
      {"another name", f_->dir + "/kivhostmaintenance.exe", true, false, false},
      {"no maintenance token", f_->dir + "/KIVHostMaintenance.exe", false, false, false},
      {"a second helper holds the work lock", f_->dir + "/KIVHostMaintenance.exe", true, true, false},
      {"the previous package's program", f_->dir + "/KIVHostMaintenance.exe", true, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    host.image = row.image;
    host.token = row.token;
    host.busy = row.busy;
    package_.reset();
    FakeClock clock;
    Status s = RecoverHostUpdate(host, clock);
    Result<custody::Package> reopened = custody::OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(reopened);
    package_.emplace(std::move(*reopened));
    EXPECT_EQ(static_cast<bool>(s), row.ok) << (s ? "" : s.error().Text());
    EXPECT_EQ(OnDisk().Phase, row.ok ? "restored" : "health");
  }
  EXPECT_EQ(host.works, 2);
}

TEST(UpdateCommitted, FloorsAtTheNextReleaseOrUnreadableCountAsCommitted) {
  custody::UpdateTransaction tx;
  tx.Next.Release = 20261201;
  struct Row {
    std::optional<uint64_t> floor;  // none: the read failed
    bool committed;
  };
  for (const Row& row : std::vector<Row>{{20261101, false}, {20261200, false}, {20261201, true}, {20261202, true},
                                         {std::nullopt, true}}) {
    Result<custody::FeedFloors> floors = Fail(Error::New("read"));
    if (row.floor) floors = custody::FeedFloors{*row.floor, 0, 0, "", "", ""};
    EXPECT_EQ(CommittedByFloors(floors, tx), row.committed) << row.floor.value_or(0);
  }
}

class HealthTest : public JournalTest {
 protected:
  // Runs the wait on the fake clock, advancing it 250 ms each time the wait sleeps.
  Status Wait(int fail_first, std::vector<Duration>& calls) {
    FakeClock clock;
    const MonoTime start = clock.Monotonic();
    std::atomic<bool> done{false};
    Status result;
    std::thread waiter([&] {
      result = updateHealth(Context::Background(clock), &*package_,
                            [&](const Context&, const custody::Package&, machineservice::Operation op)
                                -> Result<machineservice::PublicDetail> {
                              EXPECT_EQ(op, machineservice::kOpUpdateQuiesce);
                              calls.push_back(clock.Monotonic() - start);
                              if (static_cast<int>(calls.size()) <= fail_first) return Fail(Error::New("not ready"));
                              return machineservice::PublicDetail{};
                            });
      done = true;
    });
    while (!done) {
      if (clock.WaitForTimers(2, std::chrono::milliseconds(50))) clock.Advance(kUpdateHealthRetry);
    }
    waiter.join();
    return result;
  }
};

TEST_F(HealthTest, PollsEvery250msUntilTheBrokerIsHealthy) {
  std::vector<Duration> calls;
  Status s = Wait(2, calls);
  ASSERT_TRUE(s) << s.error().Text();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], Duration::zero());
  EXPECT_EQ(calls[1], kUpdateHealthRetry);
  EXPECT_EQ(calls[2], 2 * kUpdateHealthRetry);
}

TEST_F(HealthTest, GivesUpWithTheDeadlineAfter30s) {
  std::vector<Duration> calls;
  Status s = Wait(1 << 30, calls);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), DeadlineExceeded())) << s.error().Text();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.size(), 120u) << "one request every 250 ms from 0 to 29.75 s";
  EXPECT_EQ(calls.back(), kUpdateHealthLimit - kUpdateHealthRetry);

  Status none = updateHealth(Context::Background(), nullptr, [](const Context&, const custody::Package&,
                                                                 machineservice::Operation)
                                                                  -> Result<machineservice::PublicDetail> {
    ADD_FAILURE() << "no request without a package";
    return machineservice::PublicDetail{};
  });
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), ErrAuthorityRefused()));
}

}  // namespace
}  // namespace kiv::host::maintenance
