// The maintenance verbs end to end: the real maintenance program, a member of a development
// install under a temporary platform root, started as the broker starts its maintenance program
// (from the package folder, with only SystemRoot, the platform root and the service manager's
// control channel in its environment), against the real broker under the service manager
// stand-in.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/durable/durable.h"
#include "cmd/kiv-host-maintenance/maintenance_e2e_testing.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/custody/fixture_testing.h"
#include "host/custody/records.h"
#include "host/custody/statestore.h"
#include "host/devinstall/devinstall.h"
#include "host/devinstall/signer.h"
#include "platform/eventlog/eventlog.h"
#include "platform/identity/identity.h"
#include "platform/process/spawn.h"
#include "platform/roots/roots.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using platform::ServiceStatus;

constexpr uint32_t kStopped = static_cast<uint32_t>(ServiceState::kStopped);
constexpr uint32_t kRunning = static_cast<uint32_t>(ServiceState::kRunning);
// Accounts of these runs: uids no one else on the machine uses.
constexpr uint32_t kRuntimeUid = 61881;
constexpr uid_t kOwnerUid = 61882;
constexpr gid_t kOperatorGid = 61883;

class MaintenanceE2E : public testing::MaintenanceInstallE2E {
 protected:
  void SetUp() override {
    devinstall::DevInstallOptions o;
    o.programs = broker::testing::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_STANDIN, KIV_E2E_STANDIN);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    ASSERT_NO_FATAL_FAILURE(InstallWithMaintenance(std::move(o), kOperatorGid));
    ASSERT_NO_FATAL_FAILURE(StartServiceManager());
  }

  // Runs the package's maintenance program with one verb as the broker starts it; its exit code.
  // Without the control channel it cannot stop or start a service.
  int Run(const std::string& verb, bool control = true) { return RunFrom(install_.package_directory, verb, control); }
  // The same with the program in another folder.
  int RunFrom(const std::string& dir, const std::string& verb, bool control = true) {
    durable::UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    durable::UniqueFd image(::open((dir + "/KIVHostMaintenance.exe").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    EXPECT_TRUE(folder.valid() && image.valid());
    platform::SpawnSpec launch;
    launch.image_fd = image.get();
    launch.argv = {"KIVHostMaintenance.exe", verb};
    launch.env = {"SystemRoot=" + root_->Root(), std::string(platform::kPlatformRootVariable) + "=" + root_->Root()};
    if (control) launch.env.push_back(std::string(platform::kServiceControlVariable) + "=" + control_);
    launch.cwd_fd = folder.get();
    launch.discard_output = true;
    Result<platform::SpawnedChild> child = platform::Spawn(launch);
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return -1;
    int status = 0;
    // A verb stops and starts services; it ends within seconds.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);;) {
      pid_t done = ::waitpid(child->pid(), &status, WNOHANG);
      if (done == child->pid()) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(child->pid(), SIGKILL);
        ::waitpid(child->pid(), &status, 0);
        ADD_FAILURE() << verb << " did not end";
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  ServiceStatus WaitFor(std::string_view name, uint32_t state) {
    ServiceStatus last;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30); std::chrono::steady_clock::now() < end;) {
      if (auto st = manager_->QueryStatus(name)) {
        last = *st;
        if (last.state == state) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << name << ": state " << state << " never came; last state " << last.state << " exit "
                  << last.exit_code << " text " << last.text;
    return last;
  }

  custody::Environment Machine() override {
    Result<custody::Environment> env = custody::ProcessEnvironment(nullptr);
    EXPECT_TRUE(env) << env.error().Text();
    if (!env) return {};
    env->roots = *root_;
    if (auto accounts = manager_->ServiceAccounts()) env->ids.service_accounts = *accounts;
    return *env;
  }
  custody::MaintenanceState Record() {
    auto opened = custody::FilePolicyStore::Open(custody::ProcessStoreDeps(Machine(), nullptr), DataRoot());
    EXPECT_TRUE(opened) << opened.error().Text();
    if (!opened) return {};
    Result<custody::MaintenanceState> record = opened->store->Maintenance();
    opened->store->Close();
    EXPECT_TRUE(record) << record.error().Text();
    return record ? *record : custody::MaintenanceState{};
  }
  void StopServices() {
    for (const char* name : {"RUZOzar", "KIVHostBroker"}) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
      Status stopped = supervisor_->Stop(ctx, name);
      ASSERT_TRUE(stopped) << name << ": " << stopped.error().Text();
    }
  }
};

// A copy of the program outside the package folder is refused. "repair" on a machine whose
// broker is stopped goes on without the broker's proof, reconfigures
// and starts the owned services and leaves the record "off". With the broker then running, a
// verb stops at the broker's refusal of the proof request: nothing is stopped. With the broker
// stopped again, "rollback" without a recorded previous package fails, and its recovery starts
// the installed package's services again.
TEST_F(MaintenanceE2E, RepairThenFencedAndFailedRollback) {
  ASSERT_EQ(manager_->QueryStatus("KIVHostBroker")->state, kStopped);
  const uint64_t revision = StoredPolicy().Revision;

  // The same program copied out of the package is not the package's maintenance process: its
  // session's peer is refused, and nothing changes.
  const std::string elsewhere = root_->Root() + "/elsewhere";
  ASSERT_TRUE(fs::create_directory(elsewhere));
  fs::copy_file(install_.package_directory + "/KIVHostMaintenance.exe", elsewhere + "/KIVHostMaintenance.exe");
  EXPECT_EQ(RunFrom(elsewhere, "repair"), 2);
  EXPECT_EQ(StoredPolicy().Revision, revision);
  EXPECT_NE(Record().Phase, "maintenance-pending");

  ASSERT_EQ(Run("repair"), 0);
  const ServiceStatus broker = WaitFor("KIVHostBroker", kRunning);
  WaitFor("RUZOzar", kRunning);
  custody::MaintenanceState record = Record();
  EXPECT_EQ(record.Phase, "off");
  EXPECT_EQ(record.CrashCount, 0u);
  // Sharing was switched off for the maintenance, a new revision of the policy.
  const custody::Policy repaired = StoredPolicy();
  EXPECT_GT(repaired.Revision, revision);

  // The running broker refuses the maintenance proof: the verb ends before any service stops.
  EXPECT_EQ(Run("rollback"), 2);
  ServiceStatus still = *manager_->QueryStatus("KIVHostBroker");
  EXPECT_EQ(still.state, kRunning);
  EXPECT_EQ(still.pid, broker.pid);
  EXPECT_EQ(Record().Phase, "off");

  StopServices();
  EXPECT_EQ(Run("rollback"), 2);
  WaitFor("KIVHostBroker", kRunning);
  WaitFor("RUZOzar", kRunning);
  EXPECT_EQ(Record().Phase, "off");
  EXPECT_FALSE(fs::exists(Install() + "/maintenance/previous.json"));
}

// "remove" without anyone to answer its question is No: nothing changes, exit 2. "keep" on a
// machine whose "KIV Host Operators" group is not the policy's operator group (the install made
// its own of a fixed gid, the machine's group database has none of that SID) is refused before
// any service is deleted, the record left "maintenance-pending". "upgrade" without a display has its file dialog cancelled: staging refuses after
// the services were stopped and the record marked, and its recovery starts the services again and
// writes "off"; a recovery that
// cannot start them reports an IPC refusal.
TEST_F(MaintenanceE2E, RemoveUnansweredKeepRefusedAndUpgradeRecovered) {
  const custody::Policy before = StoredPolicy();
  EXPECT_EQ(Run("remove"), 2);
  EXPECT_EQ(StoredPolicy().Revision, before.Revision);
  EXPECT_TRUE(manager_->QueryConfig("KIVHostBroker"));
  EXPECT_TRUE(manager_->QueryConfig("RUZOzar"));
  EXPECT_TRUE(fs::exists(Install() + "/installed.json"));

  EXPECT_EQ(Run("keep"), 2);
  EXPECT_TRUE(manager_->QueryConfig("KIVHostBroker"));
  EXPECT_TRUE(manager_->QueryConfig("RUZOzar"));
  EXPECT_EQ(manager_->QueryStatus("KIVHostBroker")->state, kStopped);
  EXPECT_EQ(Record().Phase, "maintenance-pending");
  EXPECT_GT(StoredPolicy().Revision, before.Revision);

  EXPECT_EQ(Run("upgrade"), 2);
  WaitFor("KIVHostBroker", kRunning);
  WaitFor("RUZOzar", kRunning);
  EXPECT_EQ(Record().Phase, "off");
  // A recovery that cannot start the services again says so in the event log, once.
  StopServices();
  EXPECT_EQ(Run("rollback", false), 2);
  EXPECT_EQ(manager_->QueryStatus("KIVHostBroker")->state, kStopped);
  EXPECT_EQ(Record().Phase, "off");
  const std::string log =
      custody::testing::ReadWholeFile(platform::EventLog::ForRoots(*root_).PathOf("KIVHostBroker"));
  const std::string event = "KIVHost IPC refused: endpoint=4 ";
  ASSERT_NE(log.find(event), std::string::npos) << log;
  EXPECT_NE(log.find("start-maintenance", log.find(event)), std::string::npos) << log;
  EXPECT_EQ(log.find(event, log.find(event) + 1), std::string::npos) << log;
  // A word that is no verb is refused before anything is opened.
  EXPECT_EQ(Run("reinstall"), 2);
}

}  // namespace
}  // namespace kiv::host
