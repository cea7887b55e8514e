// The desktop observer with its real child: the verb's program installed as the package's
// KIVHostBroker.exe, started into a session's cgroup, on real time.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "host/broker/console/desktop.h"
#include "host/custody/custody.h"
#include "host/custody/fixture_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/pipeidentity.h"
#include "host/machineservice/refusal.h"
#include "host/machineservice/session_cgroup_testing.h"
#include "platform/console/console.h"

namespace kiv::host::broker {

using machineservice::DesktopClass;
using machineservice::Instance;
using streamtypes::DecodeDesktopRecord;
using streamtypes::kDesktopRecordSize;

namespace {

namespace fs = std::filesystem;
using machineservice::ErrAuthorityRefused;

constexpr uint32_t kSession = 7;
constexpr uid_t kUser = 54321;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One "Key:" line of /proc/<pid>/status, trimmed.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::istringstream in(ReadAll("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) {
      std::string v = line.substr(key.size() + 1);
      v.erase(0, v.find_first_not_of(" \t"));
      return v;
    }
  }
  return "<none>";
}

// The exit code of an ended child, left for its owner to reap.
std::optional<int> ExitCodeOf(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      if (info.si_code == CLD_EXITED) return info.si_status;
      return 128 + info.si_status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

bool Gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

class DesktopProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<machineservice::testing::SessionCgroup> made =
        machineservice::testing::SessionCgroup::Make("kiv-desktop-" + std::to_string(::getpid()), kSession);
    if (!made) GTEST_SKIP() << made.error().Text();
    cgroup_ = std::move(*made);
    fixture_ = custody::testing::PackageFixture::Make();
    ASSERT_TRUE(fixture_);
    const std::string program = ReadAll(KIV_DESKTOP_OBSERVER_CHILD);
    ASSERT_FALSE(program.empty());
    fixture_->AddMember("KIVHostBroker.exe", program);
    ASSERT_EQ(::chmod((fixture_->dir + "/KIVHostBroker.exe").c_str(), 0755), 0);
    fixture_->Publish();
    auto opened = custody::OpenPackage(fixture_->env, "installed.json", false);
    ASSERT_TRUE(opened) << opened.error().Text() << " " << machineservice::IPCCheckOf(opened.error());
    package_.emplace(std::move(*opened));
    // The login manager's state the child reads: the seat's active session.
    Seat(kSession);
    config_.machine = {11, 22, 33};
    console_.emplace(config_);
    console_->SetSession(kSession, {0, 0, "tester", 1}, {kUser, kUser, {kUser}, cgroup_.session_rel});
    identity_.emplace(config_);
    pipes_ = machineservice::PipeEnvironment{fixture_->root().roots().PipeNamespace(), &*identity_, &SystemClock()};
    launcher_.emplace(*console_, fixture_->root().path(), static_cast<uint32_t>(::getpid()));
  }
  void TearDown() override {
    observers_.clear();
    if (cgroup_.session.empty()) return;
    for (pid_t pid : Members()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    for (int i = 0; i < 15000 && !Members().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cgroup_.Remove();
  }
  void Seat(uint32_t active) {
    fixture_->WriteFile(fixture_->root().path() + "/run/systemd/seats/seat0", "ACTIVE=" + std::to_string(active) + "\n");
  }
  std::vector<pid_t> Members() const { return cgroup_.Members(); }
  desktopObserver& NewObserver() {
    observers_.push_back(std::make_unique<desktopObserver>(*console_, pipes_, *launcher_, SystemClock()));
    return *observers_.back();
  }
  Result<DesktopClass> Observe(desktopObserver& o, Duration limit = std::chrono::seconds(5)) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    return o.observe(ctx, *package_, kSession, nullptr);
  }

  machineservice::testing::SessionCgroup cgroup_;
  std::unique_ptr<custody::testing::PackageFixture> fixture_;
  std::optional<custody::Package> package_;
  platform::IdentityConfig config_;
  std::optional<platform::ScriptedConsole> console_;
  std::optional<machineservice::TokenPipeIdentity> identity_;
  machineservice::PipeEnvironment pipes_;
  std::optional<sessionDesktopObserverLauncher> launcher_;
  std::vector<std::unique_ptr<desktopObserver>> observers_;
};

TEST_F(DesktopProcessTest, TheChildRunsAsLocalSystemInTheSessionWithEveryCapabilityTakenAway) {
  desktopObserver& o = NewObserver();
  auto got = Observe(o);
  ASSERT_TRUE(got) << got.error().Text() << " " << machineservice::IPCCheckOf(got.error());
  // The console stand-in records no input desktop: the child reports it as unknown.
  EXPECT_EQ(*got, DesktopClass::Unknown);
  const pid_t pid = static_cast<pid_t>(o.state().instance.PID);
  ASSERT_GT(pid, 0);
  EXPECT_NE(o.state().instance.Start, 0u);
  EXPECT_EQ(StatusLine(pid, "Uid"), "0\t0\t0\t0");
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_EQ(StatusLine(pid, set), "0000000000000000") << set;
  }
  EXPECT_EQ(StatusLine(pid, "NoNewPrivs"), "1");
  // In the session's cgroup, inside a job of its own.
  const std::string cgroup = ReadAll("/proc/" + std::to_string(pid) + "/cgroup");
  EXPECT_NE(cgroup.find(cgroup_.session_rel + "/job-"), std::string::npos) << cgroup;
  std::string cmdline = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> argv;
  for (size_t at = 0; at < cmdline.size();) {
    size_t end = cmdline.find('\0', at);
    argv.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(argv.size(), 5u);
  EXPECT_EQ(argv[0], fixture_->dir + "/KIVHostBroker.exe");
  EXPECT_EQ(argv[1], "desktop-observer");
  EXPECT_EQ(argv[2], std::to_string(kSession));
  EXPECT_EQ(argv[3], o.pipeName());
  EXPECT_EQ(argv[4], std::to_string(::getpid()));

  // Records keep coming, at most every 50 ms, each fresher than 100 ms when it is taken.
  std::set<uint64_t> ticks;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  while (std::chrono::steady_clock::now() < until) {
    ticks.insert(o.state().monotonic);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(ticks.size(), 4u);
  for (auto a = ticks.begin(), b = std::next(a); b != ticks.end(); ++a, ++b) EXPECT_GE(*b - *a, 50u);
  ASSERT_TRUE(Observe(o));
  EXPECT_EQ(o.state().instance.PID, static_cast<uint32_t>(pid));  // the same child served both

  // Retired: the job ends the child.
  o.retire();
  EXPECT_TRUE(Gone(pid, std::chrono::seconds(3)));
}

// Where each open descriptor of a process leads (the /proc/<pid>/fd links), by number.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> out;
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    std::error_code link_ec;
    fs::path target = fs::read_symlink(e.path(), link_ec);
    if (!link_ec) out[std::stoi(e.path().filename().string())] = target.string();
  }
  return out;
}

// The child holds nothing of the broker's: its standard streams are /dev/null, and none of its
// other descriptors is one the broker has open, not even one the broker left inheritable.
TEST_F(DesktopProcessTest, TheChildInheritsNoDescriptorOfTheBrokers) {
  int inheritable[2];
  ASSERT_EQ(::pipe(inheritable), 0);  // no close-on-exec
  desktopObserver& o = NewObserver();
  auto got = Observe(o);
  const std::map<int, std::string> ours = Descriptors(::getpid());
  const pid_t pid = static_cast<pid_t>(o.state().instance.PID);
  const std::map<int, std::string> child = Descriptors(pid);
  ::close(inheritable[0]);
  ::close(inheritable[1]);
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_GT(pid, 0);
  for (int fd : {0, 1, 2}) {
    ASSERT_EQ(child.count(fd), 1u) << fd;
    EXPECT_EQ(child.at(fd), "/dev/null") << fd;
  }
  std::set<std::string> broker_holds;
  for (const auto& [fd, target] : ours) {
    // Every eventfd or other anonymous inode reads the same; the rest names one object each.
    if (target.rfind("anon_inode:", 0) != 0) broker_holds.insert(target);
  }
  ASSERT_EQ(broker_holds.count(ours.at(inheritable[0])), 1u);
  for (const auto& [fd, target] : child) {
    if (fd <= 2) continue;
    EXPECT_EQ(broker_holds.count(target), 0u) << "descriptor " << fd << " of the child is the broker's " << target;
  }
}

TEST_F(DesktopProcessTest, AKilledChildIsReplacedByANewOneOnANewPipe) {
  desktopObserver& o = NewObserver();
  ASSERT_TRUE(Observe(o));
  const pid_t first = static_cast<pid_t>(o.state().instance.PID);
  const std::string first_pipe = o.pipeName();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(ExitCodeOf(first, std::chrono::seconds(3)));
  // The next observation finds the child gone, retires it, and gives the refusal...
  auto lost = Observe(o, std::chrono::milliseconds(500));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().Text(), ErrAuthorityRefused().Text());
  EXPECT_EQ(o.state().instance, Instance{});
  // ...and the one after it starts a new child.
  auto again = Observe(o);
  ASSERT_TRUE(again) << again.error().Text();
  const pid_t second = static_cast<pid_t>(o.state().instance.PID);
  EXPECT_NE(second, first);
  EXPECT_NE(o.pipeName(), first_pipe);
  EXPECT_EQ(::kill(second, 0), 0);
}

TEST_F(DesktopProcessTest, ThreeObserversRunThreeChildrenEachInItsOwnJob) {
  std::vector<desktopObserver*> all = {&NewObserver(), &NewObserver(), &NewObserver()};
  std::set<pid_t> pids;
  std::set<std::string> pipes;
  for (desktopObserver* o : all) {
    auto got = Observe(*o);
    ASSERT_TRUE(got) << got.error().Text();
    pids.insert(static_cast<pid_t>(o->state().instance.PID));
    pipes.insert(o->pipeName());
  }
  EXPECT_EQ(pids.size(), 3u);
  EXPECT_EQ(pipes.size(), 3u);
  std::set<std::string> cgroups;
  for (pid_t pid : pids) {
    std::string cg = ReadAll("/proc/" + std::to_string(pid) + "/cgroup");
    cgroups.insert(cg);
    EXPECT_NE(cg.find(cgroup_.session_rel + "/job-"), std::string::npos) << cg;
  }
  EXPECT_EQ(cgroups.size(), 3u);  // three jobs
  // Closing one ends its child only; the others keep serving.
  const pid_t closed = static_cast<pid_t>(all[1]->state().instance.PID);
  all[1]->close();
  EXPECT_TRUE(Gone(closed, std::chrono::seconds(3)));
  EXPECT_TRUE(Observe(*all[0]));
  EXPECT_TRUE(Observe(*all[2]));
  EXPECT_FALSE(Observe(*all[1]));  // closed for good
}

TEST_F(DesktopProcessTest, TheChildWritesAtOnceEveryFiftyMillisecondsAndEndsWhenTheConsoleMovesOn) {
  const std::string name = NewDesktopPipeName();
  auto pipe = machineservice::NewServerPipe(pipes_, name, {}, "S-1-5-18", 1, true);
  ASSERT_TRUE(pipe) << pipe.error().Text();
  auto launched = launcher_->Launch(*package_, kSession, name);
  ASSERT_TRUE(launched) << launched.error().Text();
  const pid_t pid = launched->process.pid();
  ASSERT_TRUE((*pipe)->Accept());
  ASSERT_EQ((*pipe)->PeerCredentials()->pid, pid);
  std::vector<uint64_t> ticks;
  for (int i = 0; i < 4; ++i) {
    auto msg = (*pipe)->ReadMessage(64, std::chrono::seconds(2));
    ASSERT_TRUE(msg) << msg.error().Text();
    ASSERT_EQ(msg->size(), kDesktopRecordSize);
    auto r = DecodeDesktopRecord(*msg);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Class, 0u);
    ticks.push_back(r->Tick);
  }
  for (size_t i = 1; i < ticks.size(); ++i) EXPECT_GE(ticks[i] - ticks[i - 1], 50u);
  Seat(kSession + 1);
  EXPECT_EQ(ExitCodeOf(pid, std::chrono::seconds(3)), 2);
  (void)launched->job->Close();
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DesktopProcessTest, AChildWhosePipeIsNotTheBrokersEndsWithoutWriting) {
  // The pipe's server is this process, but the child is told the broker is another one.
  launcher_.emplace(*console_, fixture_->root().path(), static_cast<uint32_t>(::getppid()));
  const std::string name = NewDesktopPipeName();
  auto pipe = machineservice::NewServerPipe(pipes_, name, {}, "S-1-5-18", 1, true);
  ASSERT_TRUE(pipe);
  auto launched = launcher_->Launch(*package_, kSession, name);
  ASSERT_TRUE(launched) << launched.error().Text();
  const pid_t pid = launched->process.pid();
  EXPECT_EQ(ExitCodeOf(pid, std::chrono::seconds(3)), 2);
  if ((*pipe)->Accept()) {
    auto msg = (*pipe)->ReadMessage(64, std::chrono::seconds(1));
    EXPECT_FALSE(msg);  // nothing was written
  }
  (void)launched->job->Close();
  ::waitpid(pid, nullptr, 0);
}

TEST_F(DesktopProcessTest, APackageWithoutTheBrokerStartsNothing) {
  auto fixture = custody::testing::PackageFixture::Make();
  ASSERT_TRUE(fixture);
  fixture->AddMember("KIVHostSession.exe", "x");
  fixture->Publish();
  auto other = custody::OpenPackage(fixture->env, "installed.json", false);
  ASSERT_TRUE(other);
  desktopObserver& o = NewObserver();
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(1));
  EXPECT_FALSE(o.observe(ctx, *other, kSession, nullptr));
  EXPECT_TRUE(Members().empty());
}

}  // namespace
}  // namespace kiv::host::broker
