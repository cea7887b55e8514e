// The Stream binding's hand-over as the service's wiring runs it: the binding is made and its parts
// bound as the broker's stream actors, and only parts the broker took serve operations 30 and 31. A
// broker that refuses them (it has stream actors already) has them destroyed, so nothing may be
// hooked to them.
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

using machineservice::DesktopClass;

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
    f->deps.env.process_token = [] { return Result<platform::TokenFacts>(custody::testing::BrokerToken()); };
    sys = std::make_unique<FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = parts.All();
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
  }
  void TearDown() override {
    if (!b) return;
    testing::CloseWhileTheClockRuns(b, f->clock);
  }

  std::unique_ptr<InstallFixture> f;
  std::unique_ptr<FakeSystem> sys;
  FakeParts parts;
  std::unique_ptr<broker> b;
};

// When the broker refuses the parts (a second binding), operations 30 and 31 stay refused: the
// request cycle is given no retirements rather than the parts the refusal destroyed.
TEST_F(BindingHandOverTest, ARefusedHandOverLeavesNoHookOnTheDestroyedParts) {
  platform::FileServiceManager services(f->package->dir + "/services");
  machineservice::KernelTokenSource tokens{platform::IdentityConfig{}};
  platform::ScriptedConsole console{platform::IdentityConfig{}};
  ConsoleWTSReader readings(console);
  auto tracker = std::make_shared<StreamConsoleTracker>(f->clock, readings);
  StreamBindingFacts facts;
  facts.services = &services;
  facts.tokens = &tokens;
  facts.console = &console;
  facts.control_path = f->package->dir + "/control";
  facts.tracker = tracker;
  facts.sensor = [](uint32_t) { return streamDesktopReading{DesktopClass::Unknown, {}, ErrAuthorityRefused()}; };
  facts.check_secret_policy = [] {};

  // The broker already has its stream actors (the fake's): the next binding is refused.
  parts.agent = true;
  Result<std::unique_ptr<BrokerStreamBinding>> made = BrokerStreamBinding::Make(*b, parts, std::move(facts));
  ASSERT_TRUE(made.has_value()) << made.error().Text();
  EXPECT_FALSE((*made)->BindInto(*b).has_value()) << "a second binding is refused";
  EXPECT_EQ((*made)->retirements(), nullptr) << "operations 30 and 31 are not routed to the destroyed parts";
  EXPECT_FALSE((*made)->BindInto(*b).has_value()) << "nor is a later binding";
  EXPECT_EQ((*made)->retirements(), nullptr);
  // The broker keeps the stream actors it had: a call still reaches them.
  EXPECT_EQ(&b->actors(), static_cast<StreamActors*>(&parts));
  EXPECT_TRUE(b->actors().StreamAgentExists());
}

}  // namespace
}  // namespace kiv::host::broker
