#include "host/broker/requests/broker_host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "host/broker/core/fakes_testing.h"
#include "host/broker/requests/requests_testing.h"

namespace kiv::host::broker {

using machineservice::Frame;

namespace {

using machineservice::Instance;

// The request side wired into a broker that ran its real initialisation over the install
// fixture: the cycle's tickets live in the broker's fields, its gates are the broker's, and an
// attached runtime is the broker's runtime.
class BrokerRequestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make();
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Provision());
    sys = std::make_unique<testing::FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    // The broker's other parts are the core's fakes; the request side is bound once made.
    o.parts = rest.All();
    o.parts.management = nullptr;
    o.parts.serving = nullptr;
    b = std::make_unique<broker>(o);
    ASSERT_TRUE(b->initialize());
    BrokerRequestMachine machine;
    machine.tokens = &tokens;
    machine.hold_runtime = [this](uint32_t) -> Result<RuntimeHold> { return RuntimeHold{process, job}; };
    host = std::make_unique<BrokerRequestHost>(*b, machine);
    cycle = std::make_unique<RequestCycle>(*host);
    parts = std::make_unique<BrokerRequestParts>(*b, *cycle);
    ASSERT_TRUE(b->BindParts(parts->Parts()).has_value());
  }
  void TearDown() override {
    if (b) b->close();
  }

  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  testing::FakeParts rest;
  std::unique_ptr<BrokerRequestParts> parts;
  std::unique_ptr<broker> b;
  testing::StatedTokens tokens;
  std::shared_ptr<testing::FakeProcess> process = std::make_shared<testing::FakeProcess>();
  std::shared_ptr<testing::FakeJob> job = std::make_shared<testing::FakeJob>();
  std::unique_ptr<BrokerRequestHost> host;
  std::unique_ptr<RequestCycle> cycle;
};

TEST_F(BrokerRequestHostTest, TicketsLiveInTheBrokersFieldsAndItsGateIsTheCycles) {
  testing::SleepingChild holder;
  const machineservice::ConsoleIdentity owner{b->policy.OwnerSID, "S-1-5-5-0-77", 1, 77};
  tokens.Set(holder.pid(), testing::UserToken(owner.SID, owner.Session, owner.Logon));
  machineservice::Peer peer;
  peer.Instance = holder.Instance();
  peer.Identity = owner;
  peer.roles = {machineservice::Role::Operator};
  Frame issue;
  issue.Operation = 22;
  ASSERT_TRUE(cycle->tickets().Issue(issue, peer, {}, b->authority->GetSnapshot()).has_value());
  {
    std::lock_guard lock(b->mu);
    ASSERT_TRUE(b->ticket);
    EXPECT_EQ(b->ticket->Deadline, f->clock.Now() + kDeviceTicketLifetime);
  }
  // The broker's cleanup runs under the cycle's gate: skipped while a request holds it.
  ASSERT_EQ(b->managementAuth.get(), &cycle->managementAuth());
  cycle->managementAuth().lock();
  bool ran = false;
  b->management().tryPeriodicCleanup([&] { ran = true; });
  EXPECT_FALSE(ran);
  cycle->managementAuth().unlock();
  b->management().tryPeriodicCleanup([&] { b->management().retireManagementTicketLocked(); });
  std::lock_guard lock(b->mu);
  EXPECT_FALSE(b->ticket);
}

// The runtime's reported counts are the broker's fields: what the hello echoes and what the
// broker's status reads are one value.
// The device revoke's expiry as a broker part, scripted.
class ScriptedExpiry final : public DeviceRevokeExpiry {
 public:
  bool ExpireDeviceRevoke(Time now) override {
    expired.push_back(now);
    return ends;
  }
  std::vector<Time> expired;
  bool ends = false;
};

// The reconcile pass runs the device revoke's expiry bound to the broker, at the pass's time,
// and ends where that expiry says so; unbound, the pass goes on.
TEST_F(BrokerRequestHostTest, TheReconcilePassRunsTheBoundDeviceRevokeExpiry) {
  b->reconcile();
  const int observed = rest.Seen("observe");
  EXPECT_GT(observed, 0) << "an unbound expiry leaves the pass to go on";

  ScriptedExpiry expiry;
  ASSERT_TRUE(b->BindParts({.revoke = &expiry}).has_value());
  std::vector<Time>& expired = expiry.expired;
  bool& ends = expiry.ends;
  b->reconcile();
  EXPECT_EQ(expired, std::vector<Time>{f->clock.Now()});
  EXPECT_EQ(rest.Seen("observe"), observed + 1) << "the pass went on to the console";
  ends = true;
  b->reconcile();
  EXPECT_EQ(expired.size(), 2u);
  EXPECT_EQ(rest.Seen("observe"), observed + 1) << "the pass ended at the expiry";
}

TEST_F(BrokerRequestHostTest, PollCountsAreTheBrokersFields) {
  {
    std::lock_guard lock(b->mu);
    b->connections = 5;
    b->pairCount = 3;
    b->noticeTotal = 4;
    b->noticeSeen = 1;
  }
  const Frame hello = cycle->hello();
  EXPECT_EQ(hello.Window, 5u);
  EXPECT_EQ(hello.Sequence, 3u);
  EXPECT_EQ(cycle->Counters().noticeTotal, 4u);
  EXPECT_FALSE(cycle->summaryDisplayed());
  EXPECT_EQ(b->statusConnections(), 5u);
}

TEST_F(BrokerRequestHostTest, AttachedRuntimeIsTheBrokersRuntime) {
  auto self = platform::Process::Self();
  ASSERT_TRUE(self.has_value());
  sys->proved_start = self->start();
  tokens.Set(::getpid(), testing::UserToken(sys->runtime_sid, 0, 90));
  ASSERT_TRUE(cycle->attachRuntime(static_cast<uint32_t>(::getpid())).has_value());
  {
    std::lock_guard lock(b->mu);
    EXPECT_EQ(b->runtime.Instance, (Instance{static_cast<uint32_t>(::getpid()), self->start()}));
    EXPECT_EQ(b->runtimeHandle, process);
    EXPECT_EQ(b->runtimeJob, job);
    EXPECT_TRUE(b->bootAttempted);
  }
  // A proof that names another start is refused and holds nothing.
  {
    std::lock_guard lock(b->mu);
    b->runtimeHandle.reset();
    b->runtimeJob.reset();
    b->runtime = {};
  }
  b->authority->Detach({static_cast<uint32_t>(::getpid()), self->start()});
  sys->proved_start = self->start() + 1;
  EXPECT_FALSE(cycle->attachRuntime(static_cast<uint32_t>(::getpid())).has_value());
  std::lock_guard lock(b->mu);
  EXPECT_FALSE(b->runtimeHandle);
}

}  // namespace
}  // namespace kiv::host::broker
