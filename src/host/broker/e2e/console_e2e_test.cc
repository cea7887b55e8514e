// The broker program end to end with a user at the console: a development install under a
// temporary platform root, the login manager's state files there naming seat0's active session
// and its leader (a process of the console user's in the session's scope under the user's slice),
// and the session's lock state answered by a login manager on a bus of the test's own at the
// system bus socket under the root. The broker runs under a supervisor of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "host/devinstall/devinstall.h"
#include "platform/console/console.h"
#include "platform/console/console_session_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/eventlog/eventlog.h"
#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/process_tree_testing.h"
#include "platform/groups/groups.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kRunning = static_cast<uint32_t>(platform::ServiceState::kRunning);
constexpr uint32_t kStopped = static_cast<uint32_t>(platform::ServiceState::kStopped);
// Accounts of these runs: uids no one else on the machine uses.
constexpr uint32_t kRuntimeUid = 61881;
constexpr uid_t kOwnerUid = 65534;  // the console user: an account of the machine's that runs nothing here
constexpr uint32_t kSession = 7;

constexpr gid_t kOperatorGid = 61883;

using testing::Descendants;
using testing::FixedGroups;
using testing::ProcessEntry;
using testing::ReadProcess;

class ConsoleBrokerE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    groups_ = std::make_unique<FixedGroups>(platform::DefaultFileIdentity(), kOperatorGid);
    devinstall::DevInstallOptions o;
    o.root = root_->path();
    o.signing = KIV_E2E_SIGNING;
    o.programs = testing::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_STANDIN, KIV_E2E_STANDIN);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.groups = groups_.get();
    auto installed = devinstall::InstallDevelopment(o);
    ASSERT_TRUE(installed) << installed.error().Text();
    install_ = *installed;
    manager_.emplace(install_.service_records);

    // The console session, its leader in the session's scope under the console user's slice,
    // seat0's active session in the login manager's files and its lock state on the system bus
    // under the root.
    const platform::Roots roots = root_->roots();
    ASSERT_NO_FATAL_FAILURE(console_.Start(roots, kOwnerUid, kSession));

    platform::SupervisorOptions options;
    options.control_path = root_->path() + "/control";
    options.environment = {"KIV_PLATFORM_ROOT=" + root_->path()};
    auto s = platform::Supervisor::New(*manager_, root_->path() + "/notify", options);
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
  }
  void TearDown() override {
    if (supervisor_) {
      for (const char* name : {"KIVHostBroker", "RUZOzar"}) {
        auto [ctx, cancel] = WithTimeout(Context::Background(), 20s);
        (void)supervisor_->Stop(ctx, name);
      }
      supervisor_->Close();
      supervisor_.reset();
    }
    console_.Stop();
  }

  std::string EventLog() {
    std::ifstream in(platform::EventLog::ForRoots(root_->roots()).PathOf("KIVHostBroker"));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::optional<platform::TempRoot> root_;
  std::unique_ptr<platform::LocalGroups> groups_;
  devinstall::DevInstall install_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
  platform::testing::ConsoleSessionStandIn console_;
};

// Waits (real time, at most `limit`) for pred: a bound for a stuck broker, wide enough for a
// fully loaded machine (the console queries, the token and the observer's start are real work).
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

// With the session's lock state answered on the bus, the broker's background console queries
// get past the lock step, the console user's token and its identity to the desktop sensor, and
// the broker starts its own image as the desktop observer of the console session: in a job
// inside the session's scope, told the session, its desktop pipe and the broker's process. The
// broker's stop ends the observer with it.
TEST_F(ConsoleBrokerE2E, AnUnlockedConsoleSessionGetsTheDesktopObserver) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 60s);
  Status started = supervisor_->Start(ctx, "KIVHostBroker");
  ASSERT_TRUE(started) << started.error().Text() << "\n" << EventLog();
  const platform::ServiceStatus running = *manager_->QueryStatus("KIVHostBroker");
  ASSERT_EQ(running.state, kRunning);
  const pid_t broker = static_cast<pid_t>(running.pid);

  // The stage each console query ended at, as the event log records it (event 606).
  auto stages = [&] {
    std::vector<std::string> out;
    std::istringstream events(EventLog());
    for (std::string line; std::getline(events, line);) {
      if (line.find("\"id\":606") == std::string::npos || line.find("KIVHost console query:") == std::string::npos) continue;
      const size_t at = line.find(" stage=");
      if (at == std::string::npos) continue;
      out.push_back(line.substr(at + 7, line.find(' ', at + 1) - at - 7));
    }
    return out;
  };
  const std::string image = install_.package_directory + "/KIVHostBroker.exe";
  std::optional<ProcessEntry> observer;
  const auto find_observer = [&] {
    for (const ProcessEntry& e : Descendants(broker)) {
      if (e.args.size() >= 2 && e.args[1] == "desktop-observer") observer = e;
    }
    return observer.has_value();
  };
  // A query is logged when it fails, retries or is slow. The first to reach the sensor usually
  // is (it waits there for the observer it launches); on a loaded machine the first queries can
  // run out of their time before it instead, and the observer is then launched by the stream
  // observer's own refresh, so that the queries after it pass the sensor quickly and unlogged.
  // Either shows the console read through to the desktop sensor.
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& stage : stages()) {
      if (stage.rfind("sensor-", 0) == 0 || stage == "desktop-reconcile") return true;
    }
    return find_observer();
  })) << "nothing reached the desktop sensor\n" << EventLog();
  // None ended at reading the console itself.
  std::vector<std::string> at_console;
  for (const std::string& stage : stages()) {
    for (const char* console : {"console-session", "console-lock-state", "console-user-token", "console-token-identity"}) {
      if (stage == console) at_console.push_back(stage);
    }
  }
  EXPECT_TRUE(at_console.empty()) << ::testing::PrintToString(at_console);

  EXPECT_TRUE(Eventually(find_observer)) << "no desktop observer among the broker's processes";
  ASSERT_TRUE(observer);
  EXPECT_EQ(observer->image, image);
  ASSERT_EQ(observer->args.size(), 5u);
  EXPECT_EQ(observer->args[2], std::to_string(kSession));
  EXPECT_EQ(observer->args[3].rfind("\\\\.\\pipe\\KIVHost.Service.Desktop.", 0), 0u) << observer->args[3];
  EXPECT_EQ(observer->args[4], std::to_string(broker));
  EXPECT_EQ(observer->cgroup.rfind(console_.scope() + "/job-", 0), 0u) << observer->cgroup;

  auto [stop_ctx, stop_cancel] = WithTimeout(Context::Background(), 30s);
  auto stop = platform::ControlService(stop_ctx, root_->path() + "/control", "KIVHostBroker",
                                       {platform::kServiceControlStop, 0, 0});
  ASSERT_TRUE(stop) << stop.error().Text();
  EXPECT_TRUE(Eventually([&] { return manager_->QueryStatus("KIVHostBroker")->state == kStopped; }));
  EXPECT_EQ(manager_->QueryStatus("KIVHostBroker")->exit_code, 0);
  EXPECT_TRUE(Eventually([&] { return !ReadProcess(observer->pid) || ReadProcess(observer->pid)->image != image; }))
      << "the desktop observer outlived the broker";
}

}  // namespace
}  // namespace kiv::host::broker
