// The machine front end against the broker program: a development install signed by this build
// folder's signing hierarchy under a temporary platform root, the broker started under a
// supervisor of the test's own, and the front end run as a program of its own (as the host
// manager runs, under a user's uid) over the real Status and Control pipes, the broker proved
// as the service manager's KIVHostBroker of the installed package.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/e2e/fixed_groups_testing.h"
#include "host/broker/e2e/install_testing.h"
#include "host/broker/e2e/run_program_testing.h"
#include "host/devinstall/devinstall.h"
#include "platform/identity/identity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"
#include "platform/service/service.h"

namespace kiv::host::machinemanager {
namespace {

using broker::testing::Ran;
using broker::testing::RunProgram;

constexpr uint32_t kRuntimeUid = 61881;
constexpr uid_t kOwnerUid = 61882;
constexpr gid_t kOperatorGid = 61883;
constexpr uid_t kUserUid = 61884;  // no account, no service, no group of the install's

class MachineFrontEndE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(false);
    ASSERT_TRUE(root) << root.error().Text();
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    groups_.emplace(platform::DefaultFileIdentity(), kOperatorGid);
    devinstall::DevInstallOptions o;
    o.root = root_->path();
    o.signing = KIV_E2E_SIGNING;
    o.programs = broker::testing::PackagePrograms(KIV_E2E_BROKER, KIV_E2E_STANDIN, KIV_E2E_STANDIN);
    o.runtime_uid = kRuntimeUid;
    o.owner_uid = kOwnerUid;
    o.groups = &*groups_;
    auto installed = devinstall::InstallDevelopment(o);
    ASSERT_TRUE(installed) << installed.error().Text();
    manager_.emplace(installed->service_records);
    platform::SupervisorOptions options;
    options.control_path = root_->path() + "/control";
    options.environment = {"KIV_PLATFORM_ROOT=" + root_->path()};
    auto s = platform::Supervisor::New(*manager_, root_->path() + "/notify", options);
    ASSERT_TRUE(s) << s.error().Text();
    supervisor_ = std::move(*s);
    auto ctx_cancel = WithTimeout(Context::Background(), std::chrono::seconds(60));
    const Context& ctx = ctx_cancel.first;
    Status started = supervisor_->Start(ctx, "KIVHostBroker");
    ASSERT_TRUE(started) << started.error().Text();
  }
  void TearDown() override {
    if (!supervisor_) return;
    StopBroker();
    supervisor_->Close();
  }
  void StopBroker() {
    auto ctx_cancel = WithTimeout(Context::Background(), std::chrono::seconds(20));
    const Context& ctx = ctx_cancel.first;
    (void)supervisor_->Stop(ctx, "KIVHostBroker");
  }
  Ran Probe(std::vector<std::string> args, uid_t uid) {
    args.insert(args.begin(), KIV_E2E_PROBE);
    return RunProgram(args, {"KIV_PLATFORM_ROOT=" + root_->path()}, uid);
  }

  std::optional<platform::TempRoot> root_;
  std::optional<broker::testing::FixedGroups> groups_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
};

std::vector<std::string> Lines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(MachineFrontEndE2E, StatusReadsAndTheObservationOfAnIdleMachine) {
  // Status.v1 is every signed-in user's: an account of no role reads the broker's status frame.
  Ran status = Probe({"status"}, kUserUid);
  ASSERT_EQ(status.status, 0) << status.out;
  // Off, the mode the install prefers (native RDP), a status frame with the preference bit.
  EXPECT_EQ(status.out, "status 1 1 180\n");
  // Attaching to the idle machine: the first status frame says off, the observation ends there.
  Ran observed = Probe({"observe"}, kOwnerUid);
  ASSERT_EQ(observed.status, 0) << observed.out;
  const std::vector<std::string> lines = Lines(observed.out);
  // The development install starts with the native RDP preference set (flags 0x180).
  EXPECT_EQ(lines, (std::vector<std::string>{"fact pairing-allowed=false", "fact paired=false",
                                             "fact resume-native-rdp=true", "phase stopped", "fact registered=false",
                                             "fact client-connected=false", "observed"}));
  // A process running as LocalSystem is refused before it opens anything.
  Ran system = Probe({"status"}, 0);
  EXPECT_EQ(system.status, 1);
  EXPECT_EQ(system.out.rfind("error manager-status-token ", 0), 0u) << system.out;
}

TEST_F(MachineFrontEndE2E, StartsAndStopsThroughTheControlPipe) {
  // The owner who is not the console user: the broker refuses the start, which reads as a
  // refused local start; nothing started, so the manager's stop sees the machine off at once.
  Ran start = Probe({"start", "0"}, kOwnerUid);
  EXPECT_EQ(start.status, 1) << start.out;
  EXPECT_NE(start.out.find(" local-start-refused "), std::string::npos) << start.out;
  Ran stop = Probe({"stop"}, kOwnerUid);
  EXPECT_EQ(stop.status, 0) << stop.out;
  EXPECT_EQ(stop.out, "stopped\n");
  // The Control pipe is the owner's, the operators' and the administrators': anyone else cannot
  // connect, and the start fails as the service being unreachable for that account.
  Ran stranger = Probe({"start", "0"}, kUserUid);
  EXPECT_EQ(stranger.status, 1) << stranger.out;
  EXPECT_EQ(stranger.out.rfind("error pipe-open service-unavailable ", 0), 0u) << stranger.out;
}

// Operation 46 over the real Status pipe: the broker's own update status (a fresh install has no
// update service yet), not the fallback, which a machine without an update transaction refuses.
TEST_F(MachineFrontEndE2E, UpdateStatusOfAFreshInstall) {
  Ran update = Probe({"update-status"}, kOwnerUid);
  EXPECT_EQ(update.status, 0) << update.out;
  EXPECT_EQ(update.out, "update unavailable\n");
}

TEST_F(MachineFrontEndE2E, ABrokerThatIsGoneIsAFinalPipeFailure) {
  StopBroker();
  Ran status = Probe({"status"}, kUserUid);
  EXPECT_EQ(status.status, 1);
  // No pipe bound to the name (Windows error 2): returned at once, the pipe's own check kept.
  EXPECT_EQ(status.out.rfind("error pipe-open - 2 ", 0), 0u) << status.out;
}

}  // namespace
}  // namespace kiv::host::machinemanager
