// The update service and the machine updater against a scripted broker: command validity, the
// snapshot's fields, the fallback while an update is applied, the maintenance program's command
// lines and outcomes, and a settings change only over the broker's own status.
#include "host/machinemanager/updates.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "base/timefmt/timefmt.h"
#include "host/machinemanager/broker_testing.h"
#include "p2p/version.h"

namespace kiv::host::machinemanager {
namespace {

using namespace std::chrono_literals;
namespace ms = host::machineservice;

const std::string kCandidate(64, 'a');

TEST(UpdateCommandTest, Validity) {
  UpdateSettingsView on{true, true, true};
  struct Case {
    UpdateCommand command;
    bool valid;
  } cases[] = {
      {{"status", "", std::nullopt}, true},
      {{"check", "", std::nullopt}, true},
      {{"download", "", std::nullopt}, true},
      {{"settings", "", on}, true},
      {{"install", kCandidate, std::nullopt}, true},
      {{"install-now", kCandidate, std::nullopt}, true},
      {{"check", kCandidate, std::nullopt}, false},
      {{"status", "", on}, false},
      {{"settings", "", std::nullopt}, false},
      {{"settings", kCandidate, on}, false},
      {{"install", std::string(64, 'A'), std::nullopt}, false},
      {{"install", std::string(63, 'a'), std::nullopt}, false},
      {{"install", std::string(63, 'a') + "g", std::nullopt}, false},
      {{"install", kCandidate, on}, false},
      {{"install", "", std::nullopt}, false},
      {{"Install", kCandidate, std::nullopt}, false},
      {{"uninstall", "", std::nullopt}, false},
      {{"", "", std::nullopt}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.command.Valid(), c.valid) << c.command.Action << " " << c.command.CandidateID;
  }
}

TEST(UpdateCommandTest, MaintenanceParameters) {
  struct Case {
    UpdateCommand command;
    std::string parameters;
  } cases[] = {
      {{"settings", "", UpdateSettingsView{true, true, true}}, "update-settings 7"},
      {{"settings", "", UpdateSettingsView{false, true, false}}, "update-settings 2"},
      {{"settings", "", UpdateSettingsView{true, false, false}}, "update-settings 1"},
      {{"settings", "", UpdateSettingsView{false, false, true}}, "update-settings 4"},
      {{"settings", "", UpdateSettingsView{false, false, false}}, "update-settings 0"},
      {{"install", kCandidate, std::nullopt}, "update-install " + kCandidate + " idle"},
      {{"install-now", kCandidate, std::nullopt}, "update-install " + kCandidate + " interrupt"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaintenanceParameters(c.command), c.parameters);
}

TEST(UpdateSnapshotTest, FieldsFromTheStatus) {
  authority::UpdateStatus s;
  s.InstalledVersion = "1.4.0";
  s.CandidateID = kCandidate;
  s.CandidateVersion = "1.5.0";
  s.Phase = "downloaded";
  s.Reason = "waiting";
  s.Verified = true;
  s.LastCheck = *timefmt::Parse("2025-03-09T14:05:00.750Z");
  s.DownloadedBytes = 10;
  s.TotalBytes = 20;
  s.LiveSessions = true;
  s.Settings.AutoCheck = true;
  s.Settings.Install = "automatic-beta";
  UpdateSnapshot got = snapshotOf(s);
  EXPECT_EQ(got.CandidateID, kCandidate);
  EXPECT_TRUE(got.Verified);
  EXPECT_EQ(got.LastCheck, "2025-03-09T14:05:00Z");
  EXPECT_EQ(got.NoticeUntil, "");
  EXPECT_EQ(got.Settings, (UpdateSettingsView{true, false, true}));
  EXPECT_EQ(json::EncodeRecord(got, json::WriteOptions{}),
            "{\"installedVersion\":\"1.4.0\",\"candidateId\":\"" + kCandidate +
                "\",\"candidateVersion\":\"1.5.0\",\"phase\":\"downloaded\",\"reason\":\"waiting\",\"verified\":true,"
                "\"lastCheck\":\"2025-03-09T14:05:00Z\",\"downloadedBytes\":10,\"totalBytes\":20,\"liveSessions\":true,"
                "\"suspended\":false,\"noticeUntil\":\"\",\"settings\":{\"autoCheck\":true,\"autoDownload\":false,"
                "\"automaticInstall\":true}}");
  // An unverified candidate, or one that is not a candidate id, is not shown.
  s.Verified = false;
  EXPECT_EQ(snapshotOf(s).CandidateID, "");
  EXPECT_FALSE(snapshotOf(s).Verified);
  s.Verified = true;
  s.CandidateID = std::string(64, 'F');
  EXPECT_EQ(snapshotOf(s).CandidateID, "");
  EXPECT_FALSE(snapshotOf(s).Verified);
  s.Settings.Install = "ask";
  EXPECT_FALSE(snapshotOf(s).Settings.AutomaticInstall);
}

TEST(UpdateFallbackTest, TransactionPhases) {
  ms::ID16 id{};
  id.fill(0x42);
  struct Case {
    std::string phase;
    std::string want;  // empty: refused
    bool suspended, verified, candidate;
  } cases[] = {
      {"failed", "repair-required", false, false, false},
      {"committed-repair-required", "repair-required", false, false, false},
      {"committing", "updating", true, true, true},
      {"health", "updating", true, true, true},
      {"publishing-pointer", "updating", true, true, true},
      {"scm-stop-broker", "updating", true, false, false},
      {"downloaded", "", false, false, false},
      {"", "", false, false, false},
  };
  for (const Case& c : cases) {
    TransactionFacts tx{c.phase, "boom", "1.5.0", kCandidate};
    auto got = FallbackUpdateStatus(tx, id, "1.4.0");
    if (c.want.empty()) {
      ASSERT_FALSE(got.has_value()) << c.phase;
      EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused()));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.phase;
    EXPECT_EQ(got->Phase, c.want);
    EXPECT_EQ(got->Suspended, c.suspended) << c.phase;
    EXPECT_EQ(got->Verified, c.verified) << c.phase;
    EXPECT_EQ(got->CandidateID, c.candidate ? kCandidate : "") << c.phase;
    EXPECT_EQ(got->Reason, c.want == "repair-required" ? "boom" : "") << c.phase;
    EXPECT_EQ(got->InstallationID, id);
    EXPECT_EQ(got->Settings.Install, "ask");
    EXPECT_TRUE(got->Settings.AutoCheck);
  }
}

// A maintenance program that ends with a code, or never within the wait.
class FakeProgram final : public platform::LaunchedProgram {
 public:
  explicit FakeProgram(std::optional<int> code) : code_(code) {}
  Result<std::optional<int>> WaitUntil(const Context& ctx) override {
    if (code_) return std::optional<int>(*code_);
    (void)ctx.Sleep(std::chrono::hours(1));
    return std::optional<int>();
  }
  uint32_t pid() const override { return 4321; }

 private:
  std::optional<int> code_;
};

class MachineUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    broker.Serve(kStatusPipe);
    broker.Serve(kControlPipe);
    broker.SetScript([this](const std::string&, const ms::Frame& req) {
      testing::Answer a;
      if (req.Operation == ms::kOpUpdateStatus && broker_status) {
        a.body.UpdateStatus = json::EncodeWithTable(authority::UpdateStatus::JsonTable(), *broker_status);
      }
      return a;
    });
    authority::UpdateStatus real;
    real.Version = 1;
    real.Phase = "idle";
    real.InstalledVersion = "1.4.0";
    real.Settings.AutoCheck = false;
    real.Settings.AutoDownload = false;
    real.Settings.Install = "automatic-beta";
    broker_status = real;
  }
  UpdaterSystem Updater() {
    UpdaterSystem u;
    u.version = "1.4.0";
    u.shell_execute = [this](const platform::ShellExecuteRequest& r) -> Result<std::unique_ptr<platform::LaunchedProgram>> {
      launched.push_back(r);
      if (decline) return Fail(Error::New("elevation declined"));
      return std::unique_ptr<platform::LaunchedProgram>(std::make_unique<FakeProgram>(exit_code));
    };
    return u;
  }
  testing::ScriptedBroker broker;
  std::optional<authority::UpdateStatus> broker_status;
  std::vector<platform::ShellExecuteRequest> launched;
  bool decline = false;
  std::optional<int> exit_code = 0;
};

TEST_F(MachineUpdaterTest, SettingsStartTheMaintenanceProgramElevated) {
  testing::TestMachine m(broker);
  MachineUpdater updater(m.sys, Updater());
  UpdateService service(&updater);
  auto got = service.Execute(Context::Background(), UpdateCommand{"settings", "", UpdateSettingsView{true, true, true}});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].verb, "runas");
  EXPECT_EQ(launched[0].file, "/opt/kiv/package/KIVHostMaintenance.exe");
  EXPECT_EQ(launched[0].parameters, "update-settings 7");
  // The snapshot read after it is the broker's.
  EXPECT_TRUE(got->Settings.AutomaticInstall);
  EXPECT_EQ(got->Phase, "idle");
}

// While the broker gives no update status, the page shows the fallback made from the transaction;
// a settings change made from that view would write its invented settings over the real ones.
TEST_F(MachineUpdaterTest, NoSettingsChangeWithoutTheBrokersOwnStatus) {
  broker_status.reset();
  testing::TestMachine m(broker);
  m.package.transaction = TransactionFacts{"committing", "", "1.5.0", kCandidate};
  MachineUpdater updater(m.sys, Updater());
  UpdateService service(&updater);
  auto shown = service.Snapshot(Context::Background());
  ASSERT_TRUE(shown.has_value()) << shown.error().Text();
  EXPECT_EQ(shown->Phase, "updating");
  EXPECT_TRUE(shown->Suspended);
  EXPECT_TRUE(shown->Verified);
  EXPECT_EQ(shown->CandidateID, kCandidate);
  EXPECT_TRUE(shown->Settings.AutoCheck);

  auto changed = service.Execute(Context::Background(), UpdateCommand{"settings", "", shown->Settings});
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(Is(changed.error(), ms::ErrAuthorityRefused())) << changed.error().Text();
  EXPECT_TRUE(launched.empty()) << "the fallback's settings were written back";
  auto after = service.Snapshot(Context::Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, *shown);
  // Installs still go on from the fallback: they write no settings.
  auto install = service.Execute(Context::Background(), UpdateCommand{"install", kCandidate, std::nullopt});
  EXPECT_TRUE(install.has_value());
  EXPECT_EQ(launched.size(), 1u);
}

TEST_F(MachineUpdaterTest, RefusedOutcomesReadNoSnapshot) {
  struct Case {
    const char* name;
    bool decline;
    std::optional<int> exit;
    bool member;
  } cases[] = {
      {"declined prompt", true, 0, true},
      {"exit 2", false, 2, true},
      {"no maintenance member", false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    decline = c.decline;
    exit_code = c.exit;
    launched.clear();
    testing::TestMachine m(broker);
    if (!c.member) m.package.members = {"KIVHostPreview.exe"};
    MachineUpdater updater(m.sys, Updater());
    UpdateService service(&updater);
    const size_t reads = broker.Requests(ms::kOpUpdateStatus).size();
    auto got = service.Execute(Context::Background(), UpdateCommand{"install-now", kCandidate, std::nullopt});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ms::ErrAuthorityRefused()));
    EXPECT_EQ(broker.Requests(ms::kOpUpdateStatus).size(), reads) << "a snapshot was read after a failed command";
    EXPECT_EQ(launched.size(), c.member ? 1u : 0u);
  }
}

TEST_F(MachineUpdaterTest, TheMaintenanceWaitEndsAfterSixtySeconds) {
  FakeClock clock;
  exit_code.reset();
  testing::TestMachine m(broker, clock);
  MachineUpdater updater(m.sys, Updater());
  std::optional<Status> got;
  std::thread t([&] {
    got = updater.Command(Context::Background(clock), UpdateCommand{"install", kCandidate, std::nullopt});
  });
  ASSERT_TRUE(clock.WaitForTimerDueIn(kMaintenanceWait));
  clock.Advance(kMaintenanceWait);
  t.join();
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(Is(got->error(), ms::ErrAuthorityRefused()));
}

TEST_F(MachineUpdaterTest, CheckAndDownloadGoToTheBroker) {
  testing::TestMachine m(broker);
  MachineUpdater updater(m.sys, Updater());
  UpdateService service(&updater);
  ASSERT_TRUE(service.Execute(Context::Background(), UpdateCommand{"check", "", std::nullopt}).has_value());
  ASSERT_TRUE(service.Execute(Context::Background(), UpdateCommand{"download", "", std::nullopt}).has_value());
  EXPECT_EQ(broker.Requests(ms::kOpUpdateCheck).size(), 1u);
  EXPECT_EQ(broker.Requests(ms::kOpUpdateDownload).size(), 1u);
  EXPECT_EQ(broker.Requests(ms::kOpUpdateCheck)[0].pipe, kControlPipe);
  EXPECT_TRUE(launched.empty());
  // Without a backend, and for an invalid command, the service's own refusals.
  UpdateService none(nullptr);
  auto unavailable = none.Snapshot(Context::Background());
  ASSERT_FALSE(unavailable.has_value());
  EXPECT_EQ(unavailable.error().Text(), "updates unavailable");
  auto refused = service.Execute(Context::Background(), UpdateCommand{"check", kCandidate, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "updates refused");
  EXPECT_EQ(broker.Requests(ms::kOpUpdateCheck).size(), 1u);
}

// The programs' updater system starts the maintenance program through the platform's shell
// execute: "runas" runs the named elevation program with the program and its parameters, its exit
// code is the command's outcome, and the fallback status carries the build's version.
TEST_F(MachineUpdaterTest, TheProgramsUpdaterStartsTheMaintenanceProgramThroughTheElevator) {
  char dir_template[] = "/tmp/kiv-elevator-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string elevator = dir + "/elevator";
  const std::string seen = dir + "/seen";
  {
    std::ofstream script(elevator);
    script << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << seen << "\n"
           << "case \"$3\" in b*) exit 3 ;; esac\nexit 0\n";
  }
  ASSERT_EQ(::chmod(elevator.c_str(), 0755), 0);
  auto read_seen = [&] {
    std::ifstream in(seen);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  testing::TestMachine m(broker);
  platform::ShellSettings shell;
  shell.elevator = elevator;
  UpdaterSystem programs = ProgramUpdaterSystem(shell);
  EXPECT_EQ(programs.version, std::string(p2p::Version()));
  MachineUpdater updater(m.sys, std::move(programs));
  UpdateService service(&updater);
  auto got = service.Execute(Context::Background(), UpdateCommand{"install-now", kCandidate, std::nullopt});
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(read_seen(), "/opt/kiv/package/KIVHostMaintenance.exe\nupdate-install\n" + kCandidate + "\ninterrupt\n");
  // An elevation that ends with another code (the script fails for a candidate beginning with "b")
  // refuses the command.
  const std::string bad(64, 'b');
  auto refused = service.Execute(Context::Background(), UpdateCommand{"install", bad, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(Is(refused.error(), ms::ErrAuthorityRefused()));
  EXPECT_EQ(read_seen(), "/opt/kiv/package/KIVHostMaintenance.exe\nupdate-install\n" + bad + "\nidle\n");
  // The fallback status names the build's version.
  broker_status.reset();
  m.package.transaction = TransactionFacts{"committing", "", "1.5.0", kCandidate};
  Result<authority::UpdateStatus> fallback = updater.Status(Context::Background());
  ASSERT_TRUE(fallback) << fallback.error().Text();
  EXPECT_EQ(fallback->InstalledVersion, std::string(p2p::Version()));
  EXPECT_FALSE(fallback->InstalledVersion.empty());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kiv::host::machinemanager
