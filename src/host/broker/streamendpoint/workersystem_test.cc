#include "host/broker/streamendpoint/workersystem.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/service/control.h"

namespace kiv::host::broker {
namespace {

using machineservice::kStreamWorkerServiceName;
constexpr uint32_t kWorkerUid = 54323;

// The worker service run by the service manager stand-in from a package folder, under its own
// virtual account.
class BrokerStreamWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make(true);
    ASSERT_TRUE(root);
    root_.emplace(std::move(*root));
    ASSERT_EQ(::chmod(root_->path().c_str(), 0755), 0);
    package_ = root_->path() + "/pkg";
    std::filesystem::create_directories(package_);
    std::filesystem::create_directories(root_->path() + "/svc");
    std::filesystem::copy_file(KIV_FAKE_SERVICE, package_ + "/KIVHostStreamWorker.exe");
    manager_.emplace(root_->path() + "/svc");
    platform::SupervisorOptions options;
    options.control_path = root_->path() + "/control";
    auto sup = platform::Supervisor::New(*manager_, root_->path() + "/notify", options);
    ASSERT_TRUE(sup) << sup.error().Text();
    supervisor_ = std::move(*sup);
    platform::IdentityConfig config;
    config.machine = {1, 2, 3};
    config.service_accounts = {{kWorkerUid, std::string(kStreamWorkerServiceName)}};
    tokens_.emplace(config, &*manager_);
    BrokerStreamWorkers::Options o;
    o.manager = &*manager_;
    o.tokens = &*tokens_;
    o.control_path = options.control_path;
    o.package_directory = package_;
    o.verify_service_token = [] { return Ok(); };
    o.verify_package = [] { return Ok(); };
    o.trace_stage = [this](std::string_view s) { stages_.emplace_back(s); };
    system_.emplace(std::move(o));
  }
  void TearDown() override {
    if (supervisor_) {
      (void)supervisor_->Stop(WithTimeout(Context::Background(), std::chrono::seconds(5)).first,
                              kStreamWorkerServiceName);
      supervisor_.reset();
    }
  }
  void Install(std::vector<std::string> args) {
    ASSERT_TRUE(manager_->Install(
        {std::string(kStreamWorkerServiceName), package_ + "/KIVHostStreamWorker.exe", std::move(args), kWorkerUid, kWorkerUid}));
  }
  // The record once `done` holds (10 s at most).
  platform::ServiceStatus WaitFor(const std::function<bool(const platform::ServiceStatus&)>& done) {
    platform::ServiceStatus last;
    for (int i = 0; i < 2000; ++i) {
      if (auto st = manager_->QueryStatus(kStreamWorkerServiceName)) {
        last = *st;
        if (done(last)) return last;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "never reached; text \"" << last.text << "\" state " << last.state;
    return last;
  }
  static bool Stopped(const platform::ServiceStatus& s) {
    return s.state == static_cast<uint32_t>(platform::ServiceState::kStopped);
  }

  std::optional<platform::TempRoot> root_;
  std::string package_;
  std::optional<platform::FileServiceManager> manager_;
  std::unique_ptr<platform::Supervisor> supervisor_;
  std::optional<machineservice::KernelTokenSource> tokens_;
  std::optional<BrokerStreamWorkers> system_;
  std::vector<std::string> stages_;
};

TEST_F(BrokerStreamWorkersTest, AStartedWorkerIsPinnedInItsOneProcessJobAndKilledThroughItWithCode71) {
  Install({"forkprobe"});
  streamWorkerStart got = StartStreamWorker(Context::Background(), *system_);
  ASSERT_FALSE(got.err) << got.err->Text();
  ASSERT_NE(got.worker, nullptr);
  StreamWorker& worker = *got.worker;
  EXPECT_EQ(worker.Instance().PID, manager_->QueryStatus(kStreamWorkerServiceName)->pid);
  EXPECT_TRUE(worker.RecordedPeer().Has(machineservice::Role::Worker));
  EXPECT_EQ(worker.RecordedPeer().Identity.SID, machineservice::serviceSID(kStreamWorkerServiceName));
  Status check = worker.Check();
  ASSERT_TRUE(check.has_value()) << check.error().Text();
  // The job is limited to one active process: the worker could start none.
  WaitFor([](const platform::ServiceStatus& s) { return s.text == "fork=refused"; });
  ASSERT_TRUE(worker.WithLocked([](StreamWorker::locked& l) -> Status {
    EXPECT_NE(l.job, nullptr);
    if (l.job != nullptr) {
      EXPECT_EQ(l.job->active_process_limit(), 1u);
      EXPECT_EQ(l.job->kill_exit_code(), int(kStreamWorkerKillExitCode));
    }
    return Ok();
  }));

  ASSERT_TRUE(worker.HardKill().has_value());
  WaitFor(Stopped);
  for (int i = 0; i < 6000 && !worker.exited(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(worker.exited());
  EXPECT_FALSE(worker.Check().has_value());
  // The kill reads as exit code 71 with the service stopped: settled, not clean.
  streamWorkerExit exit = worker.CleanExited();
  EXPECT_TRUE(exit.settled);
  EXPECT_FALSE(exit.clean);
  ASSERT_TRUE(worker.WithLocked([&](StreamWorker::locked& l) -> Status {
    Result<uint32_t> code = system_->ExitCode(*l.process);
    EXPECT_TRUE(code.has_value() && *code == kStreamWorkerKillExitCode);
    return Ok();
  }));
  ASSERT_TRUE(worker.Stop(Context::Background()).has_value());
  EXPECT_EQ(stages_, (std::vector<std::string>{"worker-exit", "worker-job-empty"}));
}

// A worker an administrator started outside any job of the broker's cannot be placed into one:
// it is not pinned, and no fresh start happens while it runs.
TEST_F(BrokerStreamWorkersTest, AWorkerInNoJobOfTheBrokersIsNeitherPinnedNorReplaced) {
  Install({});
  ASSERT_TRUE(supervisor_->Start(Context::Background(), kStreamWorkerServiceName).has_value());
  const uint32_t pid = manager_->QueryStatus(kStreamWorkerServiceName)->pid;
  ASSERT_NE(pid, 0u);
  EXPECT_FALSE(PinStreamWorker(*system_, pid).has_value());
  streamWorkerStart got = StartStreamWorker(Context::Background(), *system_);
  EXPECT_TRUE(got.err);
  EXPECT_EQ(got.worker, nullptr);
  // It still runs, as the same process.
  platform::ServiceStatus now = *manager_->QueryStatus(kStreamWorkerServiceName);
  EXPECT_EQ(now.pid, pid);
  EXPECT_EQ(now.state, static_cast<uint32_t>(platform::ServiceState::kRunning));
}

// A start that no pin took ends with the stop request: its job closes and its process goes.
TEST_F(BrokerStreamWorkersTest, TheProcessOfAStartNoPinTookEndsWithTheStopRequest) {
  Install({});
  ASSERT_TRUE(system_->StartService().has_value());
  const uint32_t pid = manager_->QueryStatus(kStreamWorkerServiceName)->pid;
  ASSERT_NE(pid, 0u);
  system_->ControlStop();
  platform::ServiceStatus stopped = WaitFor(Stopped);
  EXPECT_EQ(stopped.exit_pid, pid);
  // With the job gone, nothing is left to pin.
  auto process = platform::Process::Open(pid_t(pid));
  EXPECT_FALSE(process.has_value() && process->Alive());
}

}  // namespace
}  // namespace kiv::host::broker
