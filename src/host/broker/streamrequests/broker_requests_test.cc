#include "host/broker/streamrequests/broker_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json/record.h"
#include "host/authority/fakes_testing.h"
#include "host/broker/core/fakes_testing.h"
#include "host/broker/streamrequests/streamrequests_testing.h"
#include "platform/roots/temp_root_testing.h"

namespace kiv::host::broker {
namespace {

using authority::DeviceCommand;
using authority::DeviceRevokeTicket;
using machineservice::Instance;
using machineservice::Peer;
using machineservice::PublicDetail;
using namespace std::chrono_literals;

// The broker's parts as the reconcile pass reaches the revoke's release, over the core's fakes.
class RevokeParts final : public BrokerParts {
 public:
  explicit RevokeParts(testing::FakeParts& rest) : rest_(rest) {}
  Result<machineservice::ConsoleFacts> consoleStateObserved() override { return rest_.consoleStateObserved(); }
  void finishDeviceRevokeHold(const DeviceRevokeTicket& binding, const DeviceRevokeTicket& ticket) override {
    if (requests) requests->FinishDeviceRevokeHold(binding, ticket);
  }
  BrokerStreamRequests* requests = nullptr;

 private:
  testing::FakeParts& rest_;
};

// The Stream requests bound to a broker that ran its real initialisation over the attended
// Stream install fixture, serving attended Stream to a runtime, with a scripted agent as the
// broker's current stream agent.
class BrokerStreamRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make(std::string(authority::kScopeAttendedStream));
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    sys = std::make_unique<testing::FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = &parts;
    o.runner = &runner;
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
    owner = {b->policy.OwnerSID, "S-1-5-5-0-77", 1, 77};
    machineservice::ConsoleFacts facts;
    facts.Identity = owner;
    facts.Usable = true;
    facts.Certain = true;
    facts.Desktop = authority::kDesktopDefault;
    rest.facts = facts;
    authority::Authority& a = *b->authority;
    const Context ctx = Context::Background(f->clock);
    a.ReconcileObserved(std::nullopt, facts);
    ASSERT_TRUE(a.Attach(runtime).has_value());
    {
      std::lock_guard lock(b->mu);
      b->runtime.Instance = runtime;
    }
    ASSERT_TRUE(a.StartAttendedStream(ctx, owner).has_value());
    ASSERT_TRUE(a.StreamAcquired(runtime, {300, 3000}, Scope()).has_value());
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.bindIndicator({200, 2000}, owner, generation, false).has_value());
    ASSERT_TRUE(a.Visible({200, 2000}, generation, 1, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now()).has_value());

    ASSERT_TRUE(registry_root.has_value());
    registry.emplace(registry_root->roots().RegistryStore(), &f->clock);
    BrokerStreamRequestMachine m;
    m.agent = [this] { return current; };
    m.registry = &*registry;
    fake = std::make_unique<testing::FakeAgent>(f->clock);
    current = std::make_shared<testing::FakeRequestAgent>(*fake);
    requests = std::make_unique<BrokerStreamRequests>(*b, std::move(m));
    parts.requests = requests.get();
    // The agent serves one remote controller, so a release re-grants it control.
    testing::FakeGrantAuthority grants;
    ASSERT_TRUE(GrantAttendedConnection(*fake, ctx, &grants, testing::kRuntime, false, testing::BindingOf(fake->Base()),
                                        testing::Request(1))
                    .granted);
    caller.Instance = {600, 6000};
    caller.Identity = owner;
    caller.roles = {machineservice::Role::Operator};
  }
  void TearDown() override {
    if (pending.valid()) {
      b->stop.second();
      pending.wait();
    }
    parts.requests = nullptr;
    requests.reset();
    if (b) b->close();
    runner.RunAll();
  }

  machineservice::Frame Scope() { return authority::testing::CurrentFrame(*b->authority, machineservice::kModeStream); }
  PublicDetail Begin(const std::string& action) {
    DeviceCommand c;
    c.Generation = 1;
    c.RequestId = std::string(32, 'f');
    c.Action = action;
    if (action == "remove") {
      c.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";
      c.DeviceId = c.ConfirmFingerprint = std::string(64, 'd');
      c.EnrollmentId = "enrollment_0001-ab";
    }
    PublicDetail d;
    d.DeviceCommand = json::ToValue(c);
    return d;
  }
  std::string PhaseOfRevoke() {
    auto progress = b->authority->DeviceRevokeStatus();
    return progress.ticket ? progress.ticket->Phase : "";
  }
  // Runs operation 38 on a thread of its own; the test drives the clock.
  void RunBegin(const std::string& action) {
    base_timers = f->clock.PendingTimers();
    pending = std::async(std::launch::async, [this, action] {
      return requests->DeviceRevokeCommand(38, caller, Begin(action));
    });
  }
  // Waits (real time bounds it) until the revoke reached the phase and the request sleeps on
  // its poll.
  void AwaitPoll(const std::string& phase) {
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (PhaseOfRevoke() != phase && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
    ASSERT_EQ(PhaseOfRevoke(), phase);
    ASSERT_TRUE(f->clock.WaitForTimers(base_timers + 2));
  }
  Status Finish() {
    Status s = pending.get();
    pending = {};
    return s;
  }
  // The stops of Stream sharing for an uncertain revoke the broker reported.
  size_t Uncertain() {
    runner.RunAll();
    std::lock_guard lock(sys->mu);
    size_t n = 0;
    for (const auto& e : sys->off_events) n += e.path == kDeviceRevokeUncertain ? 1 : 0;
    return n;
  }
  RequestAgentPtr HeldInTheBroker() {
    std::lock_guard lock(b->deviceRevokeMu);
    return b->deviceRevokeAgent;
  }

  const Instance runtime{static_cast<uint32_t>(::getpid()), 1234};
  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  testing::FakeParts rest;
  RevokeParts parts{rest};
  std::unique_ptr<broker> b;
  machineservice::ConsoleIdentity owner;
  std::optional<platform::TempRoot> registry_root = [] {
    Result<platform::TempRoot> made = platform::TempRoot::Make();
    return made ? std::optional<platform::TempRoot>(std::move(*made)) : std::nullopt;
  }();
  std::optional<platform::Registry> registry;
  authority::testing::ManualRunner runner;
  std::unique_ptr<testing::FakeAgent> fake;
  std::shared_ptr<testing::FakeRequestAgent> current;
  std::unique_ptr<BrokerStreamRequests> requests;
  Peer caller;
  size_t base_timers = 0;
  std::future<Status> pending;
};

// A removal holds the broker's current agent and records it in the broker's own field; the
// service's stop ends its wait for the link runtime with the refusal, which fails the revoke in
// flight and stops Stream sharing.
TEST_F(BrokerStreamRequestsTest, ARemovalHoldsTheAgentInTheBrokersFieldAndTheServicesStopEndsItsWait) {
  RunBegin("remove");
  AwaitPoll("drain");
  EXPECT_TRUE(fake->protocol.held);
  EXPECT_TRUE(SameAgent(HeldInTheBroker(), current)) << "the held agent is the broker's deviceRevokeAgent";
  b->stop.second();
  Status begun = Finish();
  EXPECT_FALSE(begun.has_value());
  EXPECT_FALSE(b->authority->GetSnapshot().Serving);
  EXPECT_EQ(Uncertain(), 1u);
}

// The reconcile pass retires an authorized removal the owner never committed once its deadline
// passed, and releases the hold through the broker's parts: the agent gets its input back, the
// field is cleared, and nothing stops Stream sharing as uncertain.
TEST_F(BrokerStreamRequestsTest, TheReconcilePassReleasesAnExpiredRemovalsHold) {
  RunBegin("remove");
  AwaitPoll("drain");
  const DeviceRevokeTicket ticket = *b->authority->DeviceRevokeStatus().ticket;
  ASSERT_TRUE(b->authority->DeviceRevokePrepared(runtime, f->clock.Now(), ticket).has_value());
  f->clock.Advance(kDeviceRevokePoll);
  Status begun = Finish();
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_EQ(PhaseOfRevoke(), "authorized");
  ASSERT_TRUE(fake->protocol.held);
  ASSERT_TRUE(HeldInTheBroker());
  // The runtime and the badge keep Stream serving until the deadline.
  authority::Authority& a = *b->authority;
  for (uint64_t proof = 2; f->clock.Now() < ticket.Deadline; ++proof) {
    f->clock.Advance(std::min<Duration>(1s, ticket.Deadline - f->clock.Now()));
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.Visible({200, 2000}, generation, proof, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, generation, lease->sequence, f->clock.Now()).has_value());
  }
  ASSERT_TRUE(a.GetSnapshot().Serving);
  b->reconcile();
  EXPECT_FALSE(b->authority->DeviceRevokeStatus().ticket.has_value()) << "the expired ticket is retired";
  EXPECT_FALSE(fake->protocol.held) << "the hold is released";
  EXPECT_EQ(testing::Operations(fake->Sent()).back(), streamtypes::kAgentOpRelease);
  EXPECT_FALSE(HeldInTheBroker());
  // (The pass itself goes on to its stream observation, which these fakes leave unknown.)
  EXPECT_EQ(Uncertain(), 0u);
}

// A listing completes once the link runtime reported its result, and its reply's end retires it.
TEST_F(BrokerStreamRequestsTest, AListingCompletesAndItsReplyRetiresIt) {
  RunBegin("list");
  AwaitPoll("enumerate");
  const DeviceRevokeTicket ticket = *b->authority->DeviceRevokeStatus().ticket;
  authority::DeviceResult result;
  result.RequestId = ticket.Command.RequestId;
  ASSERT_TRUE(b->authority->CompleteDeviceRevoke(runtime, f->clock.Now(), ticket, result).has_value());
  f->clock.Advance(kDeviceRevokePoll);
  Status begun = Finish();
  ASSERT_TRUE(begun.has_value()) << begun.error().Text();
  EXPECT_FALSE(fake->protocol.held) << "a listing holds nothing";
  requests->FinishDeviceRevokeReply(ticket);
  EXPECT_FALSE(b->authority->DeviceRevokeStatus().ticket.has_value());
  EXPECT_EQ(Uncertain(), 0u);
}

// Operations other than 38-40 are not the device revoke's.
TEST_F(BrokerStreamRequestsTest, OnlyTheRevokeOperationsAreServed) {
  EXPECT_FALSE(requests->DeviceRevokeCommand(41, caller, Begin("list")).has_value());
  EXPECT_FALSE(b->authority->DeviceRevokeStatus().ticket.has_value());
}

}  // namespace
}  // namespace kiv::host::broker
