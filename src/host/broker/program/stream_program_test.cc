// The Stream parts as the program's service wiring binds them: the wiring main() builds over a
// platform root, its console read from the login manager's files and, for the lock state, from a
// login manager on the system bus under the root (the test's own bus), and the broker made with
// the wiring's parts, its start-up run over the installed package fixture.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/authority/fakes_testing.h"
#include "host/broker/core/fakes_testing.h"
#include "host/broker/maintenance/maintenance_testing.h"
#include "host/broker/program/parts.h"
#include "host/machineservice/ipcfailure.h"
#include "platform/console/login_bus_testing.h"
#include "platform/console/logind_lock.h"
#include "platform/eventlog/eventlog.h"

namespace kiv::host::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kSession = 5;
constexpr uid_t kUser = 61872;  // the console user: a uid no one else on the machine uses

class StreamProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make(std::string(authority::kScopeAttendedStream));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(testing::BrokerToken()); };
    sys = std::make_unique<testing::FakeSystem>(*f);
    const platform::Roots& roots = f->deps.env.roots;

    // The console session's leader: a process of the console user's in the session's cgroup.
    auto mount = platform::UnifiedCgroupMount();
    ASSERT_TRUE(mount.has_value()) << "the test needs the unified cgroup hierarchy";
    cgroup_ = *mount + "/kiv-stream-program-" + std::to_string(::getpid());
    const std::string scope = cgroup_ + "/session-" + std::to_string(kSession) + ".scope";
    ASSERT_EQ(::mkdir(cgroup_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(scope.c_str(), 0755), 0);
    const std::string procs = scope + "/cgroup.procs";
    leader_ = ::fork();
    ASSERT_GE(leader_, 0);
    if (leader_ == 0) {
      const int fd = ::open(procs.c_str(), O_WRONLY);
      if (fd < 0 || ::write(fd, "0", 1) != 1) ::_exit(2);
      ::close(fd);
      if (::setresgid(kUser, kUser, kUser) != 0 || ::setresuid(kUser, kUser, kUser) != 0) ::_exit(3);
      for (;;) ::pause();
    }
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(procs);
      std::string pid;
      if (in >> pid && pid == std::to_string(leader_)) break;
      std::this_thread::sleep_for(2ms);
    }

    // The console: seat0's active session, local, with a user, as the login manager's files say.
    const std::string run = roots.Under("/run/systemd");
    fs::create_directories(run + "/seats");
    fs::create_directories(run + "/sessions");
    std::ofstream(run + "/seats/seat0") << "ACTIVE=" << kSession << "\n";
    std::ofstream(run + "/sessions/" + std::to_string(kSession))
        << "UID=" << kUser << "\nUSER=kivowner\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-" << kSession
        << ".scope\nLEADER=" << leader_ << "\nREALTIME=1766800000000000\n";
    // Its lock state comes from the login manager on the system bus where the broker looks for it.
    const std::string bus_socket = roots.Under(platform::kSystemBusSocket);
    fs::create_directories(fs::path(bus_socket).parent_path());
    fs::create_directories(roots.Under("/bus-config"));
    bus = std::make_unique<platform::LoginBus>(roots.Under("/bus-config"), bus_socket);
    ASSERT_TRUE(bus->ready()) << "the test's own bus and login manager run";
    ASSERT_TRUE(bus->Tell("set " + std::to_string(kSession) + " 0"));

    // The service wiring main() builds, its broker started over the fixture's install.
    ProcessSystemConfig config;
    config.env = f->deps.env;
    config.service_records = roots.Under("/services");
    fs::create_directories(config.service_records);
    config.control_path = roots.Under("/control");
    config.groups = std::make_shared<platform::MemoryLocalGroups>();
    wiring = std::make_unique<ServiceWiring>(std::move(config));
    BrokerOptions o;
    o.clock = &f->clock;
    wiring->Options(o);
    o.system = sys.get();
    parts = o.parts;
    b = std::make_unique<broker>(o);
    o.made(*b);
    ASSERT_TRUE(b->initialize());
    // The service's first call once its start-up succeeded binds the request side and the
    // Stream parts.
    parts->StartUpdateSchedule();
  }
  void TearDown() override {
    if (b) {
      std::atomic<bool> done{false};
      std::jthread pump([&] {
        while (!done) {
          f->clock.Advance(10ms);
          std::this_thread::sleep_for(1ms);
        }
      });
      b->close();
      b.reset();
      done = true;
    }
    wiring.reset();
    bus.reset();
    if (leader_ > 0) {
      ::kill(leader_, SIGKILL);
      ::waitpid(leader_, nullptr, 0);
    }
    if (!cgroup_.empty()) {
      ::rmdir((cgroup_ + "/session-" + std::to_string(kSession) + ".scope").c_str());
      ::rmdir(cgroup_.c_str());
    }
  }

  // Attended Stream started by the console user for the link runtime, the badge visible and the
  // runtime holding an acknowledged lease.
  void StartSharing() {
    owner = {b->policy.OwnerSID, "S-1-5-5-0-77", kSession, 77};
    machineservice::ConsoleFacts facts;
    facts.Identity = owner;
    facts.Usable = true;
    facts.Certain = true;
    facts.Desktop = authority::kDesktopDefault;
    authority::Authority& a = *b->authority;
    a.ReconcileObserved(std::nullopt, facts);
    {
      std::lock_guard lock(b->mu);
      b->runtime.Instance = runtime;
    }
    ASSERT_TRUE(a.Attach(runtime).has_value());
    ASSERT_TRUE(a.StartAttendedStream(Context::Background(f->clock), owner).has_value());
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator({200, 2000}, owner, generation, false).has_value());
    ASSERT_TRUE(a.Visible({200, 2000}, generation, 1, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now()).has_value());
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->off_events) {
      if (e.path != "lock-transition") out.push_back(e.path + " " + e.phase + " " + e.awaited);
    }
    return out;
  }

  std::string EventLog() {
    std::string all;
    for (const auto& e : fs::directory_iterator(fs::path(platform::EventLog::ForRoots(f->deps.env.roots).PathOf("x")).parent_path())) {
      std::ifstream in(e.path());
      std::stringstream s;
      s << in.rdbuf();
      all += e.path().string() + ":\n" + s.str();
    }
    return all;
  }
  std::vector<std::string> IPCChecks() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->ipc_events) out.push_back(e.check);
    return out;
  }

  std::string cgroup_;
  pid_t leader_ = -1;
  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  std::unique_ptr<platform::LoginBus> bus;
  std::unique_ptr<ServiceWiring> wiring;
  BrokerParts* parts = nullptr;
  std::unique_ptr<broker> b;
  const machineservice::Instance runtime{static_cast<uint32_t>(::getpid()), 1234};
  machineservice::ConsoleIdentity owner;
};

// The program's wiring binds the Stream parts with the machine's facts, and the broker's stream
// console tracker reads the console through the login manager: the session from its files, the
// lock state from the manager on the bus, so a lock moves the tracker to a new generation. The
// stream observer's own reading then asks the console lane, whose query ends unresolved at the
// console user's token identity here; with no observation the set-up pass starts no worker and
// launches no agent.
TEST_F(StreamProgramTest, TheProgramsStreamWiringReadsTheConsoleFromTheLoginBus) {
  EXPECT_TRUE(IPCChecks().empty()) << "the Stream parts were bound with every fact";
  ASSERT_TRUE(b->streamConsole);
  StreamDesktopObserver sensor = [](uint32_t) {
    return streamDesktopReading{DesktopClass::Default, Instance{4242, 99}, std::nullopt};
  };
  streamConsoleRefresh unlocked = b->streamConsole->RefreshServing(sensor);
  ASSERT_FALSE(unlocked.err) << unlocked.err->Text();
  EXPECT_EQ(unlocked.snapshot.facts.session, kSession);
  EXPECT_EQ(unlocked.snapshot.facts.state, streamtypes::kConsoleStateUnlocked);

  ASSERT_TRUE(bus->Tell("set " + std::to_string(kSession) + " 1"));
  f->clock.Advance(1s);
  streamConsoleRefresh locked = b->streamConsole->RefreshServing(sensor);
  ASSERT_FALSE(locked.err) << locked.err->Text();
  EXPECT_EQ(locked.snapshot.facts.state, streamtypes::kConsoleStateLocked);
  EXPECT_GT(locked.snapshot.generation, unlocked.snapshot.generation);
  ASSERT_TRUE(bus->Tell("set " + std::to_string(kSession) + " 0"));
  f->clock.Advance(1s);
  streamConsoleRefresh again = b->streamConsole->RefreshServing(sensor);
  ASSERT_FALSE(again.err) << again.err->Text();
  EXPECT_EQ(again.snapshot.facts.state, streamtypes::kConsoleStateUnlocked);
  b->authority->ObserveStreamStandby(std::nullopt, again.snapshot);

  StartSharing();
  parts->StartStreamObserver();
  for (int i = 0; i < 300; ++i) {
    f->clock.Advance(10ms);
    std::this_thread::sleep_for(10ms);
  }
  StreamObservationReading seen = parts->latestStreamObservation();
  ASSERT_TRUE(seen.err.has_value());
  EXPECT_TRUE(Is(*seen.err, machineservice::ErrAuthorityRefused())) << seen.err->Text();
  size_t queries = 0;
  std::istringstream events(EventLog());
  for (std::string line; std::getline(events, line);) {
    if (line.find("KIVHost console query:") == std::string::npos) continue;
    EXPECT_NE(line.find("stage=console-token-identity "), std::string::npos) << line;
    EXPECT_NE(line.find("outcome=unresolved "), std::string::npos) << line;
    ++queries;
  }
  EXPECT_GE(queries, 1u) << EventLog();

  parts->reconcileAttendedStream(Context::Background(f->clock), b->authority->GetSnapshot());
  EXPECT_FALSE(parts->StreamWorkerExists());
  EXPECT_FALSE(parts->StreamAgentExists());
  EXPECT_FALSE(b->streamAgent.load());
  EXPECT_TRUE(IPCChecks().empty());
  EXPECT_TRUE(Stops().empty());
}

}  // namespace
}  // namespace kiv::host::broker
