// The owned services through an update: the entries captured into the journal, the guard that each
// service is still the journal's old or next one, and stopping, repointing, restoring and forward
// repair, with a crash at every write of a repoint.
#include "host/custody/updateservices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "base/durable/kill_points_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/machineservice/refusal.h"
#include "platform/winerror/winerror.h"

namespace kiv::host::custody {
namespace {

using machineservice::ErrAuthorityRefused;

constexpr uint32_t kRuntimeUid = 4001;
constexpr uint32_t kWorkerUid = 4002;
const char* const kNextID = "1.5.0-x64";

TEST(UpdateServicePath, CommandLinesAndAccounts) {
  struct Row {
    std::string root, service, line, account;
  };
  Installed record;
  record.PackageID = "1.4.0-x64";
  const std::vector<Row> rows = {
      {"/opt/kiv", "KIVHostBroker", "/opt/kiv/bin/1.4.0-x64/KIVHostBroker.exe", "LocalSystem"},
      {"/opt/KIV Host", "KIVHostBroker", "\"/opt/KIV Host/bin/1.4.0-x64/KIVHostBroker.exe\"", "LocalSystem"},
      {"/opt/KIV Host", "RUZOzar", "\"/opt/KIV Host/bin/1.4.0-x64/kiv-ruri.exe\" service", "NT SERVICE\\RUZOzar"},
      {"/opt/kiv\tx", "KIVHostStreamWorker", "\"/opt/kiv\tx/bin/1.4.0-x64/KIVHostStreamWorker.exe\"",
       "NT SERVICE\\KIVHostStreamWorker"},
  };
  for (const Row& row : rows) {
    Result<UpdateServiceCommand> got = updateServicePath(row.root, "/unused", row.service, record);
    ASSERT_TRUE(got) << row.service;
    EXPECT_EQ(got->command_line, row.line);
    EXPECT_EQ(got->account, row.account);
  }
  Result<UpdateServiceCommand> other = updateServicePath("/opt/kiv", "", "Spooler", record);
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrAuthorityRefused()));
}

class UpdateServicesTest : public ::testing::Test {
 public:
  void Make(std::string scope) {
    f_ = testing::PackageFixture::Make(scope);
    ASSERT_TRUE(f_);
    f_->env.ids.service_accounts[kRuntimeUid] = "RUZOzar";
    f_->env.ids.service_accounts[kWorkerUid] = "KIVHostStreamWorker";
    ASSERT_TRUE(testing::MakeOwnedServices(*f_, kRuntimeUid, manager_));
    if (IsStreamScope(scope)) {
      ASSERT_TRUE(
          manager_->Install({"KIVHostStreamWorker", f_->dir + "/KIVHostStreamWorker.exe", {}, kWorkerUid, kWorkerUid}));
    }
    Result<Package> p = OpenPackage(f_->env, "installed.json", false);
    ASSERT_TRUE(p) << p.error().Text();
    package_.emplace(std::move(*p));
    Result<std::vector<UpdateSCMPath>> scm = CaptureUpdateSCM(*manager_, *package_);
    ASSERT_TRUE(scm) << scm.error().Text();
    tx_ = testing::SampleUpdateTransaction(f_->installed, "selecting", *scm);
    ASSERT_TRUE(tx_.Valid());
    ASSERT_TRUE(SaveUpdateTransaction(*package_, tx_));
  }
  std::string Line(const std::string& name) const {
    Result<platform::ServiceConfig> c = manager_->QueryConfig(name);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? platform::ServiceCommandLine(c->image, c->arguments) : std::string();
  }
  std::string Expected(const std::string& name, const Installed& record) const {
    Result<UpdateServiceCommand> c = updateServicePath(f_->install, "", name, record);
    EXPECT_TRUE(c);
    return c ? c->command_line : std::string();
  }
  void SetRunning(const std::string& name, bool running) {
    platform::ServiceStatus st;
    if (running) {
      st.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
      st.pid = 4242;
    }
    ASSERT_TRUE(manager_->SetStatus(name, st));
  }
  std::string JournalPhase() const {
    auto [read, status] = ReadUpdateTransaction(*package_);
    EXPECT_TRUE(status) << status.error().Text();
    return read.Phase;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const OwnedService& s : OwnedServices(*package_)) out.push_back(s.name);
    return out;
  }

  std::unique_ptr<testing::PackageFixture> f_;
  std::optional<platform::FileServiceManager> manager_;
  std::optional<Package> package_;
  UpdateTransaction tx_;
};

TEST_F(UpdateServicesTest, CaptureRecordsEachOwnedServiceInStoppingOrder) {
  Make(std::string(kScopeAttendedStream));
  ASSERT_EQ(tx_.SCM.size(), 3u);
  const std::vector<std::string> names = {"KIVHostStreamWorker", "RUZOzar", "KIVHostBroker"};
  const std::vector<std::string> accounts = {"NT SERVICE\\KIVHostStreamWorker", "NT SERVICE\\RUZOzar", "LocalSystem"};
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(tx_.SCM[i].Name, names[i]);
    EXPECT_EQ(tx_.SCM[i].Path, Expected(names[i], f_->installed));
    EXPECT_EQ(tx_.SCM[i].Account, accounts[i]);
    EXPECT_EQ(tx_.SCM[i].Type, 16u);
  }
  EXPECT_EQ(tx_.SCM[1].Path, f_->dir + "/kiv-ruri.exe service");
}

TEST_F(UpdateServicesTest, AServiceEditedByHandFailsCaptureAndEveryLaterAction) {
  struct Row {
    const char* name;
    std::function<void(platform::ServiceConfig&, platform::ServiceSettings&)> edit;
  };
  const std::vector<Row> rows = {
      {"another image", [&](platform::ServiceConfig& c, platform::ServiceSettings&) { c.image += "x"; }},
      {"an extra argument", [](platform::ServiceConfig& c, platform::ServiceSettings&) { c.arguments.push_back("-v"); }},
      {"no suffix", [](platform::ServiceConfig& c, platform::ServiceSettings&) { c.arguments.clear(); }},
      {"another account", [](platform::ServiceConfig& c, platform::ServiceSettings&) { c.uid = 0; }},
      {"a shared process", [](platform::ServiceConfig&, platform::ServiceSettings& s) { s.service_type = 32; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Make(std::string(kScopeFreshDevNativeRDP));
    ASSERT_TRUE(manager_->Reconfigure("RUZOzar", [&](platform::ServiceConfig& c, platform::ServiceSettings& s) {
      row.edit(c, s);
      return Ok();
    }));
    const std::string edited = Line("RUZOzar");
    Result<std::vector<UpdateSCMPath>> scm = CaptureUpdateSCM(*manager_, *package_);
    ASSERT_FALSE(scm);
    EXPECT_TRUE(Is(scm.error(), ErrAuthorityRefused()));
    int stops = 0;
    Status stop = StopUpdateServices(Context::Background(), *manager_,
                                     [&](const Context&, const std::string&) { return ++stops, Ok(); }, *package_, tx_);
    ASSERT_FALSE(stop);
    EXPECT_TRUE(Is(stop.error(), ErrAuthorityRefused()));
    Status repoint = RepointUpdateServices(*manager_, *package_, tx_);
    ASSERT_FALSE(repoint);
    EXPECT_TRUE(Is(repoint.error(), ErrAuthorityRefused()));
    UpdateTransaction restoring = tx_;
    restoring.Phase = "restoring";
    EXPECT_FALSE(RestoreUpdateServices(*manager_, *package_, restoring));
    EXPECT_EQ(Line("RUZOzar"), edited);
    EXPECT_EQ(Line("KIVHostBroker"), Expected("KIVHostBroker", f_->installed)) << "later services untouched";
  }
}

TEST_F(UpdateServicesTest, AStreamPackageWithTwoEntriesIsRefusedBeforeAnyServiceIsTouched) {
  Make(std::string(kScopeAttendedStream));
  UpdateTransaction two = tx_;
  two.SCM.erase(two.SCM.begin());
  ASSERT_TRUE(two.Valid());
  SetRunning("KIVHostStreamWorker", true);
  int stops = 0;
  Status stop = StopUpdateServices(Context::Background(), *manager_,
                                   [&](const Context&, const std::string&) { return ++stops, Ok(); }, *package_, two);
  ASSERT_FALSE(stop);
  EXPECT_TRUE(Is(stop.error(), ErrAuthorityRefused()));
  EXPECT_EQ(stops, 0);
  SetRunning("KIVHostStreamWorker", false);
  EXPECT_FALSE(RepointUpdateServices(*manager_, *package_, two));
  EXPECT_EQ(Line("KIVHostStreamWorker"), Expected("KIVHostStreamWorker", f_->installed));
  EXPECT_EQ(JournalPhase(), "selecting");
}

TEST_F(UpdateServicesTest, GuardRefusesARecordOfAnotherInstallationOrWithoutMaintenanceToken) {
  Make(std::string(kScopeFreshDevNativeRDP));
  auto run = [&](const UpdateTransaction& tx) {
    return StopUpdateServices(Context::Background(), *manager_,
                              [](const Context&, const std::string&) { return Ok(); }, *package_, tx);
  };
  ASSERT_TRUE(run(tx_));
  UpdateTransaction other = tx_;
  other.InstallationID[0] ^= 1;
  other.Old.InstallationID = other.Next.InstallationID = other.InstallationID;
  ASSERT_TRUE(other.Valid());
  EXPECT_TRUE(Is(run(other).error(), ErrAuthorityRefused()));
  UpdateTransaction invalid = tx_;
  invalid.Version = 2;
  EXPECT_TRUE(Is(run(invalid).error(), ErrAuthorityRefused()));
  UpdateTransaction wrong_entry = tx_;
  wrong_entry.SCM[0].Path += " ";
  EXPECT_TRUE(Is(run(wrong_entry).error(), ErrAuthorityRefused()));

  f_->env.process_token = [] { return Result<platform::TokenFacts>(testing::UserToken()); };
  Result<Package> user = OpenPackage(f_->env, "installed.json", false);
  ASSERT_TRUE(user) << user.error().Text();
  Status s = StopUpdateServices(Context::Background(), *manager_,
                                [](const Context&, const std::string&) { return Ok(); }, *user, tx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
}

// Reports a service as still running for a number of status reads after its stop control.
class SlowStopManager final : public platform::ServiceManager {
 public:
  SlowStopManager(platform::FileServiceManager& inner, int reads) : inner_(inner), reads_(reads) {}
  Result<platform::ServiceStatus> QueryStatus(std::string_view name) const override {
    ++queries;
    if (stopped_ && reads_ > 0) {
      --reads_;
      platform::ServiceStatus st;
      st.state = static_cast<uint32_t>(platform::ServiceState::kStopPending);
      st.pid = 4242;
      return st;
    }
    return inner_.QueryStatus(name);
  }
  Result<platform::ServiceConfig> QueryConfig(std::string_view name) const override { return inner_.QueryConfig(name); }
  Result<platform::ServiceSettings> QuerySettings(std::string_view name) const override {
    return inner_.QuerySettings(name);
  }
  void Stopped() const { stopped_ = true; }
  mutable int queries = 0;

 private:
  platform::FileServiceManager& inner_;
  mutable int reads_;
  mutable bool stopped_ = false;
};

TEST_F(UpdateServicesTest, StopSendsTheControlOnlyToRunningServicesAndWaitsForNoProcess) {
  Make(std::string(kScopeFreshDevNativeRDP));
  SetRunning("KIVHostBroker", true);
  SlowStopManager slow(*manager_, 2);
  std::vector<std::string> stopped;
  Status s = StopUpdateServices(
      Context::Background(), slow,
      [&](const Context&, const std::string& name) {
        stopped.push_back(name);
        SetRunning(name, false);
        slow.Stopped();
        return Ok();
      },
      *package_, tx_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(stopped, std::vector<std::string>{"KIVHostBroker"}) << "RUZOzar was stopped already";
  // RUZOzar: one read before and one after; the broker: one before, two pending, one stopped.
  EXPECT_EQ(slow.queries, 6);

  // A control refused as not running, the service having ended by itself meanwhile: stopped.
  SetRunning("RUZOzar", true);
  Status ended_first = StopUpdateServices(
      Context::Background(), *manager_,
      [&](const Context&, const std::string& name) {
        SetRunning(name, false);
        return Fail(platform::WinError("control", platform::kErrorServiceNotActive));
      },
      *package_, tx_);
  EXPECT_TRUE(ended_first) << ended_first.error().Text();

  // A control that fails is returned; a service that never stops ends with the context.
  SetRunning("RUZOzar", true);
  Status refused = StopUpdateServices(
      Context::Background(), *manager_,
      [](const Context&, const std::string&) { return Fail(platform::WinError("control", 1052)); }, *package_, tx_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(platform::WinErrorOf(refused.error()), 1052u);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  Status ended = StopUpdateServices(ctx, *manager_, [](const Context&, const std::string&) { return Ok(); }, *package_, tx_);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), *ctx.Err()));
}

TEST_F(UpdateServicesTest, RepointWithARunningServiceStopsThereAndRestorePutsEveryServiceBack) {
  Make(std::string(kScopeAttendedStream));
  SetRunning("RUZOzar", true);
  Status s = RepointUpdateServices(*manager_, *package_, tx_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(JournalPhase(), "scm-KIVHostStreamWorker");
  EXPECT_EQ(Line("KIVHostStreamWorker"), Expected("KIVHostStreamWorker", tx_.Next));
  EXPECT_EQ(Line("RUZOzar"), Expected("RUZOzar", f_->installed));
  EXPECT_EQ(Line("KIVHostBroker"), Expected("KIVHostBroker", f_->installed));

  SetRunning("RUZOzar", false);
  UpdateTransaction restoring = tx_;
  restoring.Phase = "restoring";
  ASSERT_TRUE(RestoreUpdateServices(*manager_, *package_, restoring));
  for (const UpdateSCMPath& entry : tx_.SCM) EXPECT_EQ(Line(entry.Name), entry.Path);
}

TEST_F(UpdateServicesTest, CompleteRepointThenRestoreAndForwardRepair) {
  Make(std::string(kScopeAttendedStream));
  Result<platform::ServiceSettings> before = manager_->QuerySettings("RUZOzar");
  ASSERT_TRUE(before);
  UpdateTransaction tx = tx_;
  ASSERT_TRUE(RepointUpdateServices(*manager_, *package_, tx));
  EXPECT_EQ(JournalPhase(), "scm-KIVHostBroker");
  for (const std::string& name : Names()) EXPECT_EQ(Line(name), Expected(name, tx_.Next));
  EXPECT_EQ(Line("RUZOzar"), f_->install + "/bin/" + kNextID + "/kiv-ruri.exe service");
  Result<platform::ServiceSettings> after = manager_->QuerySettings("RUZOzar");
  ASSERT_TRUE(after);
  EXPECT_TRUE(*after == *before) << "only the command line changes";

  // Restore runs only for an uncommitted record in "restoring"; a refused one changes nothing.
  struct Gate {
    std::string phase;
    bool committed;
  };
  for (const Gate& g : std::vector<Gate>{{"health", false}, {"restoring", true}, {"scm-RUZOzar", false}}) {
    UpdateTransaction t = tx_;
    t.Phase = g.phase;
    t.Committed = g.committed;
    Status refused = RestoreUpdateServices(*manager_, *package_, t);
    ASSERT_FALSE(refused) << g.phase;
    EXPECT_TRUE(Is(refused.error(), ErrAuthorityRefused()));
    for (const std::string& name : Names()) EXPECT_EQ(Line(name), Expected(name, tx_.Next)) << g.phase;
  }
  UpdateTransaction selecting_again = tx_;
  selecting_again.Committed = true;
  EXPECT_FALSE(RepointUpdateServices(*manager_, *package_, selecting_again)) << "committed";
  UpdateTransaction restoring = tx_;
  restoring.Phase = "restoring";
  ASSERT_TRUE(RestoreUpdateServices(*manager_, *package_, restoring));
  for (const UpdateSCMPath& entry : tx_.SCM) EXPECT_EQ(Line(entry.Name), entry.Path);
  EXPECT_EQ(Line("RUZOzar"), f_->dir + "/kiv-ruri.exe service");

  EXPECT_FALSE(ForwardRepairUpdateServices(*manager_, *package_, restoring)) << "not committed";
  UpdateTransaction committed = tx_;
  committed.Committed = true;
  committed.Phase = "committed-repair-required";
  SetRunning("KIVHostBroker", true);
  EXPECT_FALSE(ForwardRepairUpdateServices(*manager_, *package_, committed));
  SetRunning("KIVHostBroker", false);
  ASSERT_TRUE(ForwardRepairUpdateServices(*manager_, *package_, committed));
  for (const std::string& name : Names()) EXPECT_EQ(Line(name), Expected(name, tx_.Next));
}

TEST_F(UpdateServicesTest, RepointKilledAtEveryWriteLeavesItsTrailAndRestoreRecovers) {
  Make(std::string(kScopeAttendedStream));
  int kills = 0;
  for (int kill_at = 1; kill_at < 200; ++kill_at) {
    std::optional<std::string> at = durable::testing::RunKilledAt(kill_at, [&] {
      UpdateTransaction tx = tx_;
      return static_cast<bool>(RepointUpdateServices(*manager_, *package_, tx));
    });
    auto [read, status] = ReadUpdateTransaction(*package_);
    ASSERT_TRUE(status) << "killed at " << at.value_or("the end") << ": " << status.error().Text();
    const std::vector<std::string> names = Names();
    // The journal names the service being changed: those before it are at Next, those after at Old.
    size_t changing = 0;
    if (read.Phase != "selecting") {
      ASSERT_EQ(read.Phase.rfind("scm-", 0), 0u) << read.Phase;
      while (changing < names.size() && "scm-" + names[changing] != read.Phase) ++changing;
      ASSERT_LT(changing, names.size()) << read.Phase;
    }
    for (size_t i = 0; i < names.size(); ++i) {
      const std::string line = Line(names[i]);
      if (read.Phase == "selecting" || i > changing) {
        EXPECT_EQ(line, Expected(names[i], tx_.Old)) << names[i] << " killed at " << at.value_or("the end");
      } else if (i < changing) {
        EXPECT_EQ(line, Expected(names[i], tx_.Next)) << names[i] << " killed at " << at.value_or("the end");
      } else {
        EXPECT_TRUE(line == Expected(names[i], tx_.Old) || line == Expected(names[i], tx_.Next)) << line;
      }
    }
    UpdateTransaction restoring = read;
    ASSERT_TRUE(RecordUpdatePhase(*package_, restoring, "restoring"));
    ASSERT_TRUE(RestoreUpdateServices(*manager_, *package_, restoring));
    for (const UpdateSCMPath& entry : tx_.SCM) ASSERT_EQ(Line(entry.Name), entry.Path);
    UpdateTransaction again = tx_;
    ASSERT_TRUE(SaveUpdateTransaction(*package_, again));
    if (!at) break;
    ++kills;
  }
  EXPECT_GE(kills, 6) << "each service's phase and its record are written durably";
}

}  // namespace
}  // namespace kiv::host::custody
