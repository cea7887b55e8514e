// The Stream binding's hand-over as the service's wiring runs it: the binding is made, operations
// 30 and 31 are hooked to its parts, and then the parts are handed to the slot. A slot that
// refuses them (one bound already) destroys them, so what was hooked must not reach them after.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "host/broker/core/fakes_testing.h"
#include "host/broker/maintenance/maintenance_testing.h"
#include "host/broker/program/parts.h"
#include "host/broker/streamconsole/wts.h"
#include "host/machineservice/refusal.h"
#include "platform/console/console.h"

namespace kiv::host::broker {
namespace {

using machineservice::ErrAuthorityRefused;
using testing::FakeParts;
using testing::FakeSystem;
using testing::InstallFixture;

class BindingHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = InstallFixture::Make();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(testing::BrokerToken()); };
    sys = std::make_unique<FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = &parts;
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
  }
  void TearDown() override {
    if (!b) return;
    std::atomic<bool> done{false};
    std::jthread pump([&] {
      while (!done) {
        f->clock.Advance(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    b->close();
    b.reset();
    done = true;
  }

  std::unique_ptr<InstallFixture> f;
  std::unique_ptr<FakeSystem> sys;
  FakeParts parts;
  std::unique_ptr<broker> b;
};

// The wiring's order: Make, Hook, then the slot's Bind. When the slot refuses the parts (a
// second binding), the operations hooked before must answer a refusal, not call into the parts
// the refused Bind has just destroyed.
TEST_F(BindingHandOverTest, ARefusedHandOverLeavesNoHookOnTheDestroyedParts) {
  platform::FileServiceManager services(f->package->dir + "/services");
  machineservice::KernelTokenSource tokens{platform::IdentityConfig{}};
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  consoleWTSReader readings(console);
  auto tracker = std::make_shared<StreamConsoleTracker>(f->clock, readings);
  StreamBindingFacts facts;
  facts.services = &services;
  facts.tokens = &tokens;
  facts.console = &console;
  facts.tracker = tracker;
  facts.sensor = [](uint32_t) { return streamDesktopReading{DesktopClass::Unknown, {}, ErrAuthorityRefused()}; };

  // The slot already holds parts: the next Bind is refused.
  StreamPartsSlot slot(parts);
  ASSERT_TRUE(slot.Bind(std::make_unique<FakeParts>()).has_value());

  Result<std::unique_ptr<BrokerStreamBinding>> made = BrokerStreamBinding::Make(*b, parts, std::move(facts));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  BrokerRequestMachine machine;
  (*made)->Hook(machine);
  ASSERT_FALSE(slot.Bind((*made)->TakeParts()).has_value()) << "a second binding is refused";
  ASSERT_TRUE(machine.retireStreamConnection);
  ASSERT_TRUE(machine.retireStreamSessionWorker);

  machineservice::Frame request;
  request.Operation = 31;
  request.Mode = 2;
  Status retired = machine.retireStreamConnection(Context::Background(), Instance{4242, 99}, request);
  EXPECT_FALSE(retired.has_value()) << "operation 31 is refused once its parts are gone";
  request.Operation = 30;
  Status worker = machine.retireStreamSessionWorker(Context::Background(), Instance{4242, 99}, request);
  EXPECT_FALSE(worker.has_value()) << "so is operation 30";
}

}  // namespace
}  // namespace kiv::host::broker
