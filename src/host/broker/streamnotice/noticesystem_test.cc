#include "host/broker/streamnotice/noticesystem.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "host/machineservice/launchpackage_testing.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/serviceidentity.h"
#include "platform/console/console.h"
#include "platform/pinned/pinned.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker {
namespace {

using namespace std::chrono_literals;
constexpr uint32_t kSession = 7;

std::map<std::string, std::string> StatusOf(pid_t pid) {
  std::map<std::string, std::string> out;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find(':');
    if (at == std::string::npos) continue;
    size_t v = line.find_first_not_of(" \t", at + 1);
    out[line.substr(0, at)] = v == std::string::npos ? "" : line.substr(v);
  }
  return out;
}

// A session cgroup, the package, and the notice's machine.
class BrokerSecureNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = platform::TempRoot::Make();
    ASSERT_TRUE(root.has_value());
    root_.emplace(std::move(*root));
    auto mount = platform::UnifiedCgroupMount();
    ASSERT_TRUE(mount.has_value()) << "the tests need the unified cgroup hierarchy";
    mount_ = *mount;
    cgroup_rel_ = "/kiv-notice-" + std::to_string(::getpid());
    session_rel_ = cgroup_rel_ + "/session-" + std::to_string(kSession) + ".scope";
    ASSERT_EQ(::mkdir((mount_ + cgroup_rel_).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((mount_ + session_rel_).c_str(), 0755), 0);
    package_ = std::make_unique<machineservice::testing::OneImagePackage>(root_->path() + "/pkg", kSecureNoticeImage,
                                                                      KIV_FAKE_NOTICE);
    BrokerSecureNotices::Options o;
    o.package = package_.get();
    o.stream_package = true;
    o.release = kSecureNoticeMinRelease;
    o.own_token = []() -> Result<platform::TokenFacts> {
      platform::TokenFacts t;
      t.user_sid = t.owner_sid = "S-1-5-18";
      return t;
    };
    o.verify_own_token = [](const platform::TokenFacts&) { return Ok(); };
    o.session_cgroup = [this](uint32_t session) -> Result<std::string> {
      if (session != kSession) return Fail(machineservice::ErrAuthorityRefused());
      return session_rel_;
    };
    o.identity.machine = {11, 22, 33};
    o.platform_root = root_->path();
    options_ = o;
  }
  void TearDown() override {
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(mount_ + session_rel_ + "/cgroup.procs");
      pid_t pid;
      if (!(in >> pid)) break;
      std::this_thread::sleep_for(2ms);
    }
    ::rmdir((mount_ + session_rel_).c_str());
    ::rmdir((mount_ + cgroup_rel_).c_str());
  }
  std::optional<platform::TempRoot> root_;
  std::string mount_, cgroup_rel_, session_rel_;
  std::unique_ptr<machineservice::testing::OneImagePackage> package_;
  BrokerSecureNotices::Options options_;
};

TEST_F(BrokerSecureNoticesTest, TheNoticeStartsSuspendedAsTheRestrictedHelperInItsOneProcessJob) {
  BrokerSecureNotices system(options_);
  ASSERT_TRUE(system.VerifyPackage().has_value());
  Result<platform::Job> job = system.NewJob();
  ASSERT_TRUE(job.has_value()) << job.error().Text();
  EXPECT_TRUE(job->kill_on_close());
  EXPECT_EQ(job->active_process_limit(), 1u);
  EXPECT_EQ(job->kill_exit_code(), 0);
  const std::string image = system.PackageDirectory() + "/" + std::string(kSecureNoticeImage);
  Result<launchedNotice> launched =
      system.Launch(kSession, {image, "--notice-pipe", "\\\\.\\pipe\\KIVHost.Service.Notice.00", "--broker", "1:1",
                               "--nonce", std::string(32, '0')},
                    *job);
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  platform::Process& notice = launched->process;
  Result<bool> in = machineservice::CheckInJob(notice, *job);
  ASSERT_TRUE(in.has_value());
  EXPECT_TRUE(*in);
  Status token = system.VerifyHelperToken(notice, kSession);
  EXPECT_TRUE(token.has_value()) << token.error().Text();
  EXPECT_FALSE(system.VerifyHelperToken(notice, kSession + 1).has_value());
  // Suspended, the process already holds no capability in any set and has no_new_privs.
  auto status = StatusOf(notice.pid());
  EXPECT_EQ(status["CapEff"], "0000000000000000");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  auto facts = notice.Facts();
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->euid, 0u);
  EXPECT_NE(facts->cgroup.find(session_rel_), std::string::npos) << facts->cgroup;
  // Resumed, it runs the package's notice, which ends (no pipe to serve it); a kill of its job
  // reads as exit code 0.
  ASSERT_TRUE(launched->resume().has_value());
  ASSERT_TRUE(notice.WaitExit(WithTimeout(Context::Background(), 10s).first).has_value());
  ASSERT_TRUE(job->Terminate().has_value());
  int killed = 0;
  {
    pid_t child = ::fork();
    if (child == 0) {
      ::raise(SIGKILL);
      ::_exit(1);
    }
    ::waitpid(child, &killed, 0);
  }
  EXPECT_EQ(job->ExitCodeOf(killed), kSecureNoticeKillExitCode);
  EXPECT_TRUE(job->Close().has_value());
}

// The notice is started with none of the broker's standard streams: while it is held before
// its exec they already lead to /dev/null, whatever the broker's own lead to.
TEST_F(BrokerSecureNoticesTest, TheNoticeHasNoneOfTheBrokersStandardStreams) {
  BrokerSecureNotices system(options_);
  ASSERT_TRUE(system.VerifyPackage().has_value());
  Result<platform::Job> job = system.NewJob();
  ASSERT_TRUE(job.has_value()) << job.error().Text();
  const std::string image = system.PackageDirectory() + "/" + std::string(kSecureNoticeImage);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // The broker's standard input is a pipe here, its output and error a file of the root's.
  const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
  const int file = ::open((root_->path() + "/broker-output").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::dup2(pipe_fds[0], 0);
  ::dup2(file, 1);
  ::dup2(file, 2);
  Result<launchedNotice> launched =
      system.Launch(kSession, {image, "--notice-pipe", "\\\\.\\pipe\\KIVHost.Service.Notice.00", "--broker", "1:1",
                               "--nonce", std::string(32, '0')},
                    *job);
  for (int fd : {0, 1, 2}) {
    ::dup2(saved[fd], fd);
    ::close(saved[fd]);
  }
  ::close(file);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(launched.has_value()) << launched.error().Text();
  for (int fd : {0, 1, 2}) {
    std::error_code ec;
    const std::string link = "/proc/" + std::to_string(launched->process.pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(std::filesystem::read_symlink(link, ec).string(), "/dev/null") << fd << " " << ec.message();
  }
  ASSERT_TRUE(job->Terminate().has_value());
  EXPECT_TRUE(launched->process.WaitExit(WithTimeout(Context::Background(), 10s).first).has_value());
  EXPECT_TRUE(job->Close().has_value());
}

TEST_F(BrokerSecureNoticesTest, ALaunchOutsideAOneProcessJobOrForAnotherSessionIsRefused) {
  BrokerSecureNotices system(options_);
  const std::string image = system.PackageDirectory() + "/" + std::string(kSecureNoticeImage);
  const std::vector<std::string> argv = {image};
  Result<platform::Job> unlimited = machineservice::NewKillJob();
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_FALSE(system.Launch(kSession, argv, *unlimited).has_value());
  Result<platform::Job> job = system.NewJob();
  ASSERT_TRUE(job.has_value());
  EXPECT_FALSE(system.Launch(kSession + 1, argv, *job).has_value());
  EXPECT_EQ(*job->ActiveProcesses(), 0u);
}

TEST_F(BrokerSecureNoticesTest, ThePackageChecks) {
  struct Case {
    const char* name;
    std::function<void(BrokerSecureNotices::Options&)> edit;
  };
  const Case cases[] = {
      {"not a stream package", [](BrokerSecureNotices::Options& o) { o.stream_package = false; }},
      {"a release before 20261016", [](BrokerSecureNotices::Options& o) { o.release = kSecureNoticeMinRelease - 1; }},
      {"no package", [](BrokerSecureNotices::Options& o) { o.package = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BrokerSecureNotices::Options o = options_;
    c.edit(o);
    EXPECT_FALSE(BrokerSecureNotices(o).VerifyPackage().has_value());
  }
  // The nonce is fresh each time.
  BrokerSecureNotices system(options_);
  EXPECT_NE(*system.Random(), *system.Random());
}

}  // namespace
}  // namespace kiv::host::broker
