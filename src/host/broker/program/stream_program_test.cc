// The Stream parts as the program's service wiring binds them: the wiring main() builds over a
// platform root, its console read from the login manager's files and, for the lock state, from a
// login manager on the system bus under the root (the test's own bus), and the broker made with
// the wiring's parts, its start-up run over the installed package fixture.
#include <sys/stat.h>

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

namespace kiv::host::broker {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kSession = 5;

class StreamProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make(std::string(authority::kScopeAttendedStream));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(testing::BrokerToken()); };
    sys = std::make_unique<testing::FakeSystem>(*f);
    const platform::Roots& roots = f->deps.env.roots;

    // The console: seat0's active session, local, with a user, as the login manager's files say.
    const std::string run = roots.Under("/run/systemd");
    fs::create_directories(run + "/seats");
    fs::create_directories(run + "/sessions");
    std::ofstream(run + "/seats/seat0") << "ACTIVE=" << kSession << "\n";
    std::ofstream(run + "/sessions/" + std::to_string(kSession))
        << "UID=61872\nUSER=kivowner\nACTIVE=1\nSTATE=active\nREMOTE=0\nSCOPE=session-" << kSession
        << ".scope\nLEADER=" << ::getpid() << "\nREALTIME=1766800000000000\n";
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
  }

  std::vector<std::string> IPCChecks() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->ipc_events) out.push_back(e.check);
    return out;
  }

  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  std::unique_ptr<platform::LoginBus> bus;
  std::unique_ptr<ServiceWiring> wiring;
  BrokerParts* parts = nullptr;
  std::unique_ptr<broker> b;
};

TEST_F(StreamProgramTest, OneSessionThroughTheProgramsWiring) {
  EXPECT_TRUE(IPCChecks().empty()) << "the Stream parts were bound";
  ASSERT_TRUE(b->streamConsole);
  streamConsoleRefresh r = b->streamConsole->RefreshServing([](uint32_t) {
    return streamDesktopReading{DesktopClass::Default, Instance{4242, 99}, std::nullopt};
  });
  ASSERT_FALSE(r.err) << r.err->Text();
  EXPECT_EQ(r.snapshot.facts.session, kSession);
  EXPECT_EQ(r.snapshot.facts.state, streamtypes::StreamConsoleState(4));
}

}  // namespace
}  // namespace kiv::host::broker
