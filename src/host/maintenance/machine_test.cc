#include "host/maintenance/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "host/broker/maintenance/maintenance_testing.h"
#include "host/custody/removal.h"
#include "host/custody/statestore.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"
#include "host/maintenance/custodypackage.h"
#include "platform/identity/identity.h"
#include "platform/process/process.h"

namespace kiv::host::maintenance {
namespace {

namespace fs = std::filesystem;
using broker::testing::ProvisionedMachine;

// A package this host did not open.
class ForeignPackage final : public OpenedPackage {
 public:
  const custody::Installed& installed() const override { return installed_; }
  const std::string& InstallRoot() const override { return path_; }
  const std::string& Directory() const override { return path_; }
  Status TakeLifetime(bool) override { return Ok(); }
  void Close() override {}

 private:
  custody::Installed installed_;
  std::string path_ = "/nowhere";
};

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_ = ProvisionedMachine::Make();
    ASSERT_TRUE(m_);
    system_folder_ = m_->f->root().path() + "/Windows/System32";
    fs::create_directories(system_folder_);
    host_ = NewHost();
  }
  std::unique_ptr<MaintenanceHost> NewHost() {
    MachineDeps deps;
    deps.env = m_->f->env;
    deps.services = &*m_->services;
    deps.groups = &m_->groups;
    deps.system_folder = system_folder_;
    deps.runtime_sid = m_->deps.runtime_sid;
    deps.confirm = confirm_;
    return NewMachineMaintenance(std::move(deps));
  }
  PackageRef Open() {
    Result<PackageRef> package = host_->OpenMaintenancePackage();
    EXPECT_TRUE(package) << package.error().Text();
    return package ? std::move(*package) : nullptr;
  }
  custody::MaintenanceState Record() {
    auto store = m_->OpenStore();
    EXPECT_TRUE(store);
    if (!store) return {};
    Result<custody::MaintenanceState> record = store->Maintenance();
    EXPECT_TRUE(record) << record.error().Text();
    return record ? *record : custody::MaintenanceState{};
  }
  // An installer stand-in that records its arguments, working folder and environment, then
  // exits with `code`.
  void Installer(int code) {
    const std::string path = system_folder_ + "/msiexec.exe";
    std::ofstream(path) << "#!/bin/sh\n"
                        << "{ for a in \"$@\"; do echo \"arg $a\"; done; echo \"cwd $(pwd)\"; env | sort; } > "
                        << m_->f->root().path() << "/installer.log\n"
                        << "exit " << code << "\n";
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }

  std::unique_ptr<ProvisionedMachine> m_;
  std::string system_folder_;
  std::function<bool(std::string_view, std::string_view, uint32_t)> confirm_;
  std::unique_ptr<MaintenanceHost> host_;
};

TEST_F(MachineTest, ProcessPeerGivesTheKernelsFactsOfAProcess) {
  Result<ProcessFacts> self = host_->ProcessPeer(host_->SelfProcessID());
  ASSERT_TRUE(self) << self.error().Text();
  Result<platform::Process> process = platform::Process::Self();
  ASSERT_TRUE(process);
  char image[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", image, sizeof image);
  ASSERT_GT(n, 0);
  EXPECT_EQ(self->ProcessID, static_cast<uint32_t>(::getpid()));
  EXPECT_EQ(self->ProcessStart, process->start());
  EXPECT_EQ(self->Image, std::string(image, static_cast<size_t>(n)));
  // The tests run as root, which reads as LocalSystem.
  EXPECT_EQ(self->UserSID, platform::kSystemSID);
  EXPECT_TRUE(self->System);

  // The facts of another process are its own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  Result<ProcessFacts> other = host_->ProcessPeer(static_cast<uint32_t>(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_EQ(other->ProcessID, static_cast<uint32_t>(child));
  EXPECT_NE(other->ProcessStart, self->ProcessStart);

  // No process, or a process that is gone.
  EXPECT_FALSE(host_->ProcessPeer(0));
  EXPECT_FALSE(host_->ProcessPeer(static_cast<uint32_t>(child)));
}

TEST_F(MachineTest, PackagesAreCustodysAndTheInstallRootPinsOnlyWhileProtected) {
  PackageRef package = Open();
  ASSERT_TRUE(package);
  EXPECT_EQ(package->installed(), m_->f->installed);
  EXPECT_EQ(package->Directory(), m_->f->dir);
  EXPECT_EQ(package->InstallRoot(), m_->f->install);
  // No package was recorded as previous.
  EXPECT_FALSE(host_->OpenPreviousPackage());

  Result<MutationCloser> pin = host_->PinInstallRoot(package->InstallRoot());
  ASSERT_TRUE(pin) << pin.error().Text();
  (*pin)();
  (*pin)();  // releasing twice is harmless
  ASSERT_EQ(::chmod(m_->f->install.c_str(), 0777), 0);
  EXPECT_FALSE(host_->PinInstallRoot(package->InstallRoot()));
  ASSERT_EQ(::chmod(m_->f->install.c_str(), 0755), 0);
  EXPECT_FALSE(host_->PinInstallRoot(m_->f->install + "/missing"));

  // Operations on a package this host did not open refuse.
  ForeignPackage foreign;
  for (const Status& s : {host_->StopOwnedServices(foreign), host_->StartOwnedServices(foreign),
                          host_->PreservePrevious(foreign), host_->DeleteOwnedServices(foreign),
                          host_->CleanupServiceCustody(foreign), host_->RepointServices(*package, foreign),
                          host_->PublishSelection(foreign, m_->f->installed)}) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
  }
}

TEST_F(MachineTest, PolicyStoreIsTheBrokersStateFiles) {
  Result<std::unique_ptr<PolicyStore>> opened = host_->OpenPolicyStore();
  ASSERT_TRUE(opened) << opened.error().Text();
  PolicyStore& store = **opened;
  EXPECT_EQ(store.Current().InstallationID, m_->f->installed.InstallationID);
  Result<custody::MaintenanceState> state = store.EnsureMaintenance(store.Current());
  ASSERT_TRUE(state) << state.error().Text();
  EXPECT_EQ(state->Version, 1u);
  EXPECT_EQ(state->InstallationID, m_->f->installed.InstallationID);

  const uint64_t revision = store.Current().Revision;
  Result<authority::Policy> off = store.ForceMaintenanceOFF(store.Current());
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(store.Current(), *off);
  EXPECT_GT(off->Revision, revision);

  state->Phase = "maintenance-pending";
  ASSERT_TRUE(store.CommitMaintenance(*state));
  Result<custody::MaintenanceState> read = store.Maintenance();
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Phase, "maintenance-pending");
  store.Close();
  // What another program reads from the files.
  EXPECT_EQ(Record().Phase, "maintenance-pending");
  custody::Policy on_disk;
  ASSERT_TRUE(m_->OpenStore(&on_disk));
  EXPECT_EQ(on_disk.Revision, off->Revision);

  // The repair goes through this store: the record back to "off" for the installed package.
  opened = host_->OpenPolicyStore();
  ASSERT_TRUE(opened);
  PackageRef package = Open();
  ASSERT_TRUE(package);
  ASSERT_TRUE(host_->RepairOwnedInstallation(*package, **opened, *read));
  EXPECT_EQ(Record().Phase, "off");
  // A record whose floors the package is below is not repaired.
  custody::MaintenanceState above = *read;
  above.MinimumRelease = m_->f->installed.Release + 1;
  EXPECT_FALSE(host_->RepairOwnedInstallation(*package, **opened, above));
}

TEST_F(MachineTest, FenceConnectsOnlyToAnAnsweringBrokerAndKnowsAStoppedOne) {
  PackageRef package = Open();
  ASSERT_TRUE(package);
  // Nothing serves the Admin pipe here.
  EXPECT_FALSE(host_->ConnectAdmin());

  struct Row {
    const char* what;
    std::function<void()> change;
    bool stopped;
  };
  const std::vector<Row> rows = {
      {"installed and stopped", [] {}, true},
      {"running", [&] {
         platform::ServiceStatus running;
         running.state = static_cast<uint32_t>(platform::ServiceState::kRunning);
         running.pid = static_cast<uint32_t>(::getpid());
         ASSERT_TRUE(m_->services->SetStatus("KIVHostBroker", running));
       }, false},
      {"not installed", [&] { ASSERT_TRUE(m_->services->Remove("KIVHostBroker")); }, false},
  };
  for (const Row& row : rows) {
    row.change();
    EXPECT_EQ(host_->BrokerStopped(), row.stopped) << row.what;
  }
}

TEST_F(MachineTest, OwnedServicesNeedTheControlChannelOnlyToStopOrStartOne) {
  PackageRef package = Open();
  ASSERT_TRUE(package);
  // None runs: nothing to stop.
  EXPECT_TRUE(host_->StopOwnedServices(*package));
  // Starting needs the control channel, which this host has none of; the services are configured
  // for the package first.
  Status started = host_->StartOwnedServices(*package);
  ASSERT_FALSE(started);
  EXPECT_TRUE(Is(started.error(), machineservice::ErrAuthorityRefused()));
  Result<platform::ServiceConfig> broker = m_->services->QueryConfig("KIVHostBroker");
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->image, m_->f->dir + "/KIVHostBroker.exe");
}

TEST_F(MachineTest, RemovalDeletesTheServicesGroupAndPlannedState) {
  Result<std::unique_ptr<PolicyStore>> opened = host_->OpenPolicyStore();
  ASSERT_TRUE(opened);
  const authority::Policy policy = (*opened)->Current();
  (*opened)->Close();
  Result<std::string> group = host_->LocalGroupSID("KIV Host Operators");
  ASSERT_TRUE(group) << group.error().Text();
  EXPECT_EQ(*group, policy.OperatorGroupSID);
  EXPECT_FALSE(host_->LocalGroupSID("KIV Host Nobody"));

  PackageRef package = Open();
  ASSERT_TRUE(package);
  ASSERT_TRUE(package->TakeLifetime(true));
  const std::string slice = m_->data + "/state-win-slice1";
  ASSERT_TRUE(fs::is_directory(slice));  // provisioning made it
  Result<std::unique_ptr<MachineRemoval>> planned = host_->PlanMachineRemoval();
  ASSERT_TRUE(planned) << planned.error().Text() << " " << machineservice::IPCCheckOf(planned.error());
  ASSERT_TRUE(host_->CleanupServiceCustody(*package));
  ASSERT_TRUE(host_->DeleteOwnedServices(*package));
  EXPECT_FALSE(m_->services->QueryConfig("KIVHostBroker"));
  EXPECT_FALSE(m_->services->QueryConfig("RUZOzar"));
  ASSERT_TRUE(host_->RemoveOwnedOperatorGroup(policy));
  EXPECT_FALSE(m_->groups.LookupSID("KIV Host Operators"));
  ASSERT_TRUE((*planned)->Remove());
  (*planned)->Close();
  EXPECT_FALSE(fs::exists(slice));
  // The broker's state with its floors stays.
  EXPECT_TRUE(fs::exists(m_->broker + "/policy.json"));
}

TEST_F(MachineTest, InstallerRunsFromTheSystemFolderWithOnlySystemRoot) {
  struct Row {
    int code;
    bool ok;
  };
  for (const Row& row : std::vector<Row>{{0, true}, {3010, true}, {1641, true}, {1603, false}, {1, false}}) {
    Installer(row.code);
    Status ran = host_->RunInstaller({"/x", "{00000000-0000-0000-0000-000000000001}", "/qn", "/norestart"});
    EXPECT_EQ(static_cast<bool>(ran), row.ok) << row.code;
  }
  const std::string log = custody::testing::ReadWholeFile(m_->f->root().path() + "/installer.log");
  std::string want = "arg /x\narg {00000000-0000-0000-0000-000000000001}\narg /qn\narg /norestart\ncwd " +
                     system_folder_ + "\n";
  ASSERT_EQ(log.substr(0, want.size()), want);
  // The shell adds its own variables (PWD, SHLVL, _); of the caller's, only SystemRoot passes.
  std::string env = log.substr(want.size());
  EXPECT_NE(env.find("SystemRoot=" + m_->f->root().path() + "/Windows\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("KIV_"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

  fs::remove(system_folder_ + "/msiexec.exe");
  EXPECT_FALSE(host_->RunInstaller({"/x"}));
}

TEST_F(MachineTest, ConfirmRemoveIsYesOnlyWhenAsked) {
  EXPECT_FALSE(host_->ConfirmRemove("caption", "text", 0x124));
  std::string caption;
  uint32_t style = 0;
  for (bool answer : {false, true}) {
    confirm_ = [&](std::string_view c, std::string_view, uint32_t s) {
      caption = c;
      style = s;
      return answer;
    };
    host_ = NewHost();
    EXPECT_EQ(host_->ConfirmRemove(kRemoveCaption, kRemoveText, kRemoveStyle), answer);
    EXPECT_EQ(caption, kRemoveCaption);
    EXPECT_EQ(style, 0x124u);
  }
}

TEST_F(MachineTest, LoaderVariablesRefuse) {
  EXPECT_TRUE(RefuseLoaderVariables());
  for (const char* name : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
    ::setenv(name, "/tmp/x.so", 1);
    EXPECT_FALSE(host_->SafeDLLSearch()) << name;
    ::unsetenv(name);
  }
  EXPECT_TRUE(host_->SafeDLLSearch());
}

}  // namespace
}  // namespace kiv::host::maintenance
