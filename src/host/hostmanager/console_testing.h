// For tests of console admission and what stands on it: the login manager's state files under a
// temporary root and its lock state on a bus of the test's own, with this process standing in a
// session the test names.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "host/hostmanager/console.h"
#include "platform/console/login_bus_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::hostmanager::testing {

class TestFacts final : public SystemConsoleFacts {
 public:
  using SystemConsoleFacts::SystemConsoleFacts;
  Result<uint32_t> ProcessSession() const override { return session; }
  uint32_t session = 0;
};

struct ConsoleFixture {
  platform::TempRoot root = *platform::TempRoot::Make(true);
  std::string run = root.roots().Under("/run/systemd");
  std::unique_ptr<platform::LoginBus> bus;
  std::unique_ptr<platform::LogindConsole> console;
  std::unique_ptr<TestFacts> facts;
  ConsoleFixture() {
    std::filesystem::create_directories(run + "/seats");
    std::filesystem::create_directories(run + "/sessions");
    std::filesystem::create_directories(root.roots().Under("/bus"));
    bus = std::make_unique<platform::LoginBus>(root.roots().Under("/bus"), root.roots().Under("/bus/socket"));
    EXPECT_TRUE(bus->ready()) << "the test's own bus and login manager run";
    console = std::make_unique<platform::LogindConsole>(platform::DefaultFileIdentity(), run, bus->address());
    facts = std::make_unique<TestFacts>(*console, platform::DefaultFileIdentity());
  }
  void Session(uint32_t id, const std::string& user, bool active = true) {
    std::ofstream(run + "/seats/seat0") << "ACTIVE=" << id << "\n";
    std::ofstream out(run + "/sessions/" + std::to_string(id));
    out << "UID=0\n";
    if (!user.empty()) out << "USER=" << user << "\n";
    out << "ACTIVE=" << (active ? 1 : 0) << "\nSTATE=" << (active ? "active" : "online")
        << "\nREMOTE=0\nSCOPE=session-" << id << ".scope\n";
  }
};

}  // namespace kiv::host::hostmanager::testing
