#include "host/broker/streamrequests/broker_requests.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json/record.h"
#include "host/authority/fakes_testing.h"
#include "host/broker/core/fakes_testing.h"
#include "host/broker/streamrequests/streamrequests_testing.h"
#include "platform/filesecurity/filesecurity.h"
#include "platform/roots/temp_root_testing.h"
#include "platform/secureattention/secureattention_testing.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using authority::DeviceCommand;
using authority::DeviceRevokeTicket;
using machineservice::Instance;
using machineservice::Peer;
using machineservice::PublicDetail;
using namespace std::chrono_literals;

// The Stream requests bound to a broker that ran its real initialisation over the attended
// Stream install fixture, serving attended Stream to a runtime, with a scripted agent as the
// broker's current stream agent.
class BrokerStreamRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f = testing::InstallFixture::Make(scope);
    ASSERT_TRUE(f);
    if (scope == authority::kScopeUnattendedStream) {
      // Unattended Stream's floors.
      f->policy.MinimumStateSchema = 3;
      f->policy.MinimumSecurityRelease = 20261016;
    }
    ASSERT_TRUE(f->Provision());
    sys = std::make_unique<testing::FakeSystem>(*f);
    BrokerOptions o;
    o.clock = &f->clock;
    o.system = sys.get();
    o.parts = rest.All();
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
    {
      std::lock_guard lock(b->mu);
      b->runtime.Instance = runtime;
    }
    if (scope == authority::kScopeUnattendedStream) {
      Peer consenting;
      consenting.Identity = owner;
      consenting.roles = {machineservice::Role::Operator};
      Status committed = a.CommitUnattendedStream(ctx, consenting);
      ASSERT_TRUE(committed.has_value()) << committed.error().Text();
      ASSERT_TRUE(a.Attach(runtime).has_value());
      ASSERT_TRUE(a.StartUnattendedStream(ctx, consenting).has_value());
      streamtypes::StreamConsoleSnapshot serving;
      serving.facts.session = 1;
      serving.facts.state = streamtypes::kConsoleStateUnlocked;
      serving.facts.logon = 1234;
      serving.facts.userTag[0] = 7;
      serving.generation = 1;
      serving.observedAt = f->clock.Now();
      serving.desktop = authority::kDesktopDefault;
      serving.sensor = {400, 4000};
      a.ObserveStreamStandby(std::nullopt, serving);
      ASSERT_TRUE(a.StreamAcquired(runtime, {300, 3000}, Scope()).has_value());
    } else {
      ASSERT_TRUE(a.Attach(runtime).has_value());
      ASSERT_TRUE(a.StartAttendedStream(ctx, owner).has_value());
      ASSERT_TRUE(a.StreamAcquired(runtime, {300, 3000}, Scope()).has_value());
      const uint64_t generation = a.GetSnapshot().Generation;
      ASSERT_TRUE(a.bindIndicator({200, 2000}, owner, generation, false).has_value());
      ASSERT_TRUE(a.Visible({200, 2000}, generation, 1, 0x55, true, f->clock.Now()).has_value());
    }
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
    ASSERT_TRUE(lease.has_value()) << lease.error().Text();
    ASSERT_TRUE(a.Acknowledge(runtime, a.GetSnapshot().Generation, lease->sequence, f->clock.Now()).has_value());
    ASSERT_TRUE(a.GetSnapshot().Serving);

    ASSERT_TRUE(registry_root.has_value());
    registry.emplace(registry_root->roots().RegistryStore(), &f->clock);
    endpoint = true;
    sessions = 0;
    BrokerStreamRequestMachine m;
    m.agent = [this] { return current; };
    m.withEndpointSession = [this](const Context&, const std::function<Status()>& fn) -> Status {
      if (!endpoint) return Fail(machineservice::ErrAuthorityRefused());
      ++sessions;
      return fn();
    };
    m.registry = &*registry;
    // The machine of the secure attention sequence: a service whose own token verifies, and
    // the scripted SendSAS, only where a test runs as a service.
    m.refreshServing = [this]() -> Result<streamtypes::StreamConsoleSnapshot> {
      std::lock_guard lock(serving_mu);
      return serving;
    };
    m.revertToSelf = [] { return Status(Ok()); };
    m.verifyServiceToken = [] { return Status(Ok()); };
    m.runningAsService = [this] { return as_service; };
    m.loadSecureAttention = [this]() -> Result<std::shared_ptr<platform::SecureAttention>> { return sendSAS; };
    // The agent was launched for this generation of the authority, for its runtime and
    // installation, and is the peer its acquisition named.
    const authority::Snapshot snap = a.GetSnapshot();
    AgentRecord base = testing::Base();
    base.boot = snap.Epoch;
    base.revision = snap.Revision;
    base.desktopEpoch = snap.Generation;
    base.runtime = runtime;
    base.installation = b->policy.InstallationID;
    fake = std::make_unique<testing::FakeAgent>(f->clock, base);
    fake->peer = {300, 3000};
    fake->selection.observedAt = f->clock.Now();
    fake->selection.sensor = {400, 4000};
    fake->selection.generation = base.console;
    {
      std::lock_guard lock(serving_mu);
      serving = fake->selection;  // the console as the agent was launched for it
    }
    // The sequence moves the console to the secure desktop of the same session.
    sendSAS->SetEffect([this] {
      std::lock_guard lock(serving_mu);
      serving.desktop = streamtypes::kDesktopSecure;
    });
    current = std::make_shared<testing::FakeRequestAgent>(*fake);
    requests = std::make_unique<BrokerStreamRequests>(*b, std::move(m));
    // The reconcile pass reaches the revoke's expiry as the broker's part.
    ASSERT_TRUE(b->BindParts(requests->Parts()).has_value());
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
  // Begins a removal and drives it to "authorized": the runtime prepares during the drain and the
  // request's next poll answers. `ticket` is the removal's ticket as the drain showed it.
  void Authorize(DeviceRevokeTicket& ticket) {
    RunBegin("remove");
    ASSERT_NO_FATAL_FAILURE(AwaitPoll("drain"));
    ticket = *b->authority->DeviceRevokeStatus().ticket;
    ASSERT_TRUE(b->authority->DeviceRevokePrepared(runtime, f->clock.Now(), ticket).has_value());
    f->clock.Advance(kDeviceRevokePoll);
    Status begun = Finish();
    ASSERT_TRUE(begun.has_value()) << begun.error().Text();
    ASSERT_EQ(PhaseOfRevoke(), "authorized");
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
  std::string scope = std::string(authority::kScopeAttendedStream);
  std::unique_ptr<testing::InstallFixture> f;
  std::unique_ptr<testing::FakeSystem> sys;
  testing::FakeParts rest;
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
  bool endpoint = true;  // a stream endpoint exists
  int sessions = 0;      // calls inside its session
  bool as_service = false;  // the process runs as a service (set before SetUp)
  std::shared_ptr<platform::ScriptedSecureAttention> sendSAS = std::make_shared<platform::ScriptedSecureAttention>();
  std::mutex serving_mu;
  streamtypes::StreamConsoleSnapshot serving;  // what the serving refresh gives
};

// ---- Operation 34 ----

class StreamGrantTest : public BrokerStreamRequestsTest {
 protected:
  // The link runtime's grant request for a connection it admitted.
  machineservice::Frame GrantFrame(uint32_t flags = 0) {
    machineservice::Frame f = Scope();
    f.Operation = 34;
    f.Flags = flags;
    return f;
  }
  machineservice::StreamGrantRequest Admitted(uint8_t n) {
    machineservice::StreamGrantRequest g = testing::Request(n);
    authority::AdmitRequest admit;
    admit.frame = Scope();
    admit.local = g.Local;
    admit.enrollment = g.Enrollment;
    EXPECT_TRUE(b->authority->admitConnection(runtime, f->clock.Now(), admit).has_value());
    return g;
  }
  // The link runtime as the Admission pipe identified it.
  Peer RuntimePeer() {
    Peer p;
    p.Instance = runtime;
    p.roles = {machineservice::Role::Runtime};
    return p;
  }
  // The checks of the refusal events reported (nothing else reports in these tests).
  std::vector<std::string> GrantEvents() {
    std::lock_guard lock(sys->mu);
    std::vector<std::string> out;
    for (const auto& e : sys->ipc_events) out.push_back(e.check);
    return out;
  }
  size_t GrantStops() {
    runner.RunAll();
    std::lock_guard lock(sys->mu);
    size_t n = 0;
    for (const auto& e : sys->off_events) n += e.path == kStopStreamGrantFailed ? 1 : 0;
    return n;
  }
};

TEST_F(StreamGrantTest, AnAdmittedConnectionIsGrantedInsideTheEndpointsSession) {
  const machineservice::StreamGrantRequest g = Admitted(3);
  Status granted = requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g);
  ASSERT_TRUE(granted.has_value()) << granted.error().Text();
  EXPECT_EQ(sessions, 1);
  ASSERT_TRUE(fake->protocol.slots.count(g.Native)) << "the agent holds the grant under the native id";
  EXPECT_TRUE(fake->protocol.slots[g.Native].flags & streamtypes::kGrantFlagControl);
  EXPECT_TRUE(GrantEvents().empty());
}

// Every refusal of the grant; which of them are reported (the grant's check, or the check of
// the step that failed: an error that names its check keeps it) and which stop Stream sharing
// (a failed grant whose agent is fenced, with no transition begun: attended Stream has none).
TEST_F(StreamGrantTest, RefusalsReportsAndStops) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool admitted;      // the connection was admitted at the authority
    const char* check;  // the event's check; none: no event
    bool stops;
  };
  const std::vector<Case> cases = {
      {"no stream agent", [this] { current.reset(); }, true, nullptr, false},
      {"no stream endpoint", [this] { endpoint = false; }, true, "stream-agent-grant", false},
      {"a connection the authority never admitted", [] {}, false, "stream-agent-grant", false},
      {"the agent must replace its capture target",
       [this] {
         fake->script = [this](const AgentRecord&) {
           AgentRecord lost = fake->Base();
           lost.operation = streamtypes::kAgentOpCaptureTargetReplacement;
           lost.args = {};
           return testing::Answer::Record(lost);
         };
       },
       true, "stream-agent-grant-read", true},
      {"the agent's pipe fails and the agent is fenced", [this] { fake->write_fails = true; }, true,
       "stream-agent-command-write", true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TearDown();
    SetUp();
    const machineservice::StreamGrantRequest g = k.admitted ? Admitted(4) : testing::Request(4);
    k.arrange();
    EXPECT_FALSE(requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g).has_value());
    EXPECT_EQ(GrantEvents(), k.check ? std::vector<std::string>{k.check} : std::vector<std::string>{});
    EXPECT_EQ(GrantStops(), k.stops ? 1u : 0u);
    EXPECT_EQ(b->authority->GetSnapshot().Serving, !k.stops);
    EXPECT_FALSE(fake->protocol.slots.count(g.Native) && !k.stops);
  }
}

// Unattended Stream has transitions: an agent that must replace its capture target begins one
// for the request instead of stopping Stream sharing.
class UnattendedStreamGrantTest : public StreamGrantTest {
 protected:
  void SetUp() override {
    scope = std::string(authority::kScopeUnattendedStream);
    StreamGrantTest::SetUp();
  }
};

TEST_F(UnattendedStreamGrantTest, AReplacedCaptureTargetBeginsATransition) {
  const machineservice::StreamGrantRequest g = Admitted(6);
  ASSERT_FALSE(b->authority->StreamTransitionPending());
  fake->script = [this](const AgentRecord&) {
    AgentRecord lost = fake->Base();
    lost.operation = streamtypes::kAgentOpCaptureTargetReplacement;
    lost.args = {};
    return testing::Answer::Record(lost);
  };
  Status granted = requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g);
  ASSERT_FALSE(granted.has_value());
  EXPECT_TRUE(Is(granted.error(), streamtypes::ErrStreamCaptureTargetReplacement())) << granted.error().Text();
  EXPECT_TRUE(b->authority->StreamTransitionPending());
  EXPECT_EQ(GrantStops(), 0u);
  EXPECT_EQ(GrantEvents(), std::vector<std::string>{"stream-agent-grant-read"});
}

// ---- Operation 37 ----

TEST_F(StreamGrantTest, DesktopSignalCarriesTheControllersCapability) {
  const machineservice::StreamGrantRequest g = Admitted(5);
  ASSERT_TRUE(requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g).has_value());
  machineservice::Frame signal = Scope();
  signal.Operation = 37;
  // The local id is the request's Sequence and Value.
  std::memcpy(&signal.Sequence, g.Local.data(), 8);
  std::memcpy(&signal.Value, g.Local.data() + 8, 8);
  const machineservice::SASResult none{false, "denied"};
  PublicDetail body = requests->StreamDesktopDetail(RuntimePeer(), signal, none);
  auto read = json::FromValue<authority::StreamDesktopSignal>(body.StreamDesktop);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->State, "default");
  EXPECT_EQ(read->SAS.Support, "unknown") << "not running as a service here";
  EXPECT_EQ(read->SAS.ControlEpoch, fake->protocol.slots[g.Native].controlEpoch);
  EXPECT_NE(read->SAS.ControlEpoch, 0u);
  EXPECT_EQ(read->SAS.LeaseRemainingMS, read->ValidForMS) << "the signal's 250 ms is less than the 5 s offered";
  EXPECT_FALSE(read->SAS.Eligible) << "not eligible unless the support is \"supported\"";
  EXPECT_EQ(body.StreamSAS.value(), none);

  // A connection the authority does not know: no sequence is asked for, and the authority gives
  // no signal for it, so with Flags 1 the body is the result alone.
  machineservice::Frame unknown = signal;
  unknown.Sequence ^= 0xFF;
  unknown.Flags = 1;
  const machineservice::SASResult result =
      requests->RequestStreamSAS(Context::Background(f->clock), RuntimePeer(), unknown);
  EXPECT_EQ(result, none);
  body = requests->StreamDesktopDetail(RuntimePeer(), unknown, result);
  EXPECT_TRUE(body.StreamDesktop.is_null());
  EXPECT_EQ(body.StreamSAS.value(), none);
  unknown.Flags = 0;
  EXPECT_EQ(requests->StreamDesktopDetail(RuntimePeer(), unknown, result), PublicDetail{}) << "without Flags 1: empty";
}

// The broker running as a service on a machine whose policy lets services raise the sequence.
class StreamSASTest : public StreamGrantTest {
 protected:
  void SetUp() override {
    as_service = true;
    sendSAS = std::make_shared<platform::ScriptedSecureAttention>();
    StreamGrantTest::SetUp();
    Result<platform::SecurityDescriptor> sd = platform::ParseSDDL("O:SYG:SYD:P(A;;KA;;;SY)");
    ASSERT_TRUE(sd.has_value());
    ASSERT_TRUE(registry->Create(platform::Hive::LocalMachine(), kSASPolicyKey, *sd).has_value());
    ASSERT_TRUE(registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey)
                    ->Set(kSASValueName, platform::RegistryValue::Dword(1))
                    .has_value());
  }
  // The desktop signal of the connection granted for g (its local id in Sequence and Value).
  machineservice::Frame Signal(const machineservice::StreamGrantRequest& g, uint32_t flags) {
    machineservice::Frame signal = Scope();
    signal.Operation = 37;
    signal.Flags = flags;
    std::memcpy(&signal.Sequence, g.Local.data(), 8);
    std::memcpy(&signal.Value, g.Local.data() + 8, 8);
    return signal;
  }
};

// Supported and offered: the controller is eligible, and its sequence is dispatched by the
// sharing authority, raised once, and observed on the secure desktop of the agent's session.
TEST_F(StreamSASTest, ASupportedSequenceIsEligibleAcceptedAndObserved) {
  const machineservice::StreamGrantRequest g = Admitted(5);
  ASSERT_TRUE(requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g).has_value());

  const machineservice::SASResult none{false, "denied"};
  PublicDetail body = requests->StreamDesktopDetail(RuntimePeer(), Signal(g, 0), none);
  auto read = json::FromValue<authority::StreamDesktopSignal>(body.StreamDesktop);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->SAS.Support, "supported");
  EXPECT_TRUE(read->SAS.Eligible);
  EXPECT_NE(read->SAS.LeaseRemainingMS, 0u);

  const size_t timers = f->clock.PendingTimers();
  std::future<machineservice::SASResult> asked = std::async(std::launch::async, [&] {
    return requests->RequestStreamSAS(Context::Background(f->clock), RuntimePeer(), Signal(g, 1));
  });
  // The 3 s limit, the 1.5 s window and the first 100 ms tick of the effect check: the first
  // tick sees the secure desktop.
  ASSERT_TRUE(f->clock.WaitForTimers(timers + 3));
  f->clock.Advance(kSASEffectTick);
  const machineservice::SASResult result = asked.get();
  EXPECT_EQ(result, (machineservice::SASResult{true, "observed"}));
  EXPECT_EQ(sendSAS->Calls(), std::vector<bool>{false}) << "raised once, as a service";
  body = requests->StreamDesktopDetail(RuntimePeer(), Signal(g, 1), result);
  EXPECT_EQ(body.StreamSAS.value(), result);
}

// What keeps the controller from being eligible, at the broker: the support level or an
// unsupported policy.
TEST_F(StreamSASTest, OnlyASupportedSequenceMakesTheControllerEligible) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* support;
  };
  const Case cases[] = {
      {"supported", [] {}, "supported"},
      {"not running as a service", [this] { as_service = false; }, "unknown"},
      {"policy 0", [this] {
         ASSERT_TRUE(registry->Open(platform::Hive::LocalMachine(), kSASPolicyKey)
                         ->Set(kSASValueName, platform::RegistryValue::Dword(0))
                         .has_value());
       },
       "unsupported"},
      {"no SendSAS on this system", [this] { sendSAS = nullptr; }, "unsupported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    const machineservice::StreamGrantRequest g = Admitted(6);
    ASSERT_TRUE(requests->StreamGrant(Context::Background(f->clock), RuntimePeer(), GrantFrame(), g).has_value());
    c.arrange();
    PublicDetail body = requests->StreamDesktopDetail(RuntimePeer(), Signal(g, 0), {false, "denied"});
    auto read = json::FromValue<authority::StreamDesktopSignal>(body.StreamDesktop);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->SAS.Support, c.support);
    EXPECT_EQ(read->SAS.Eligible, std::string_view(c.support) == "supported");
  }
}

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
  DeviceRevokeTicket ticket;
  ASSERT_NO_FATAL_FAILURE(Authorize(ticket));
  ASSERT_TRUE(fake->protocol.held);
  ASSERT_TRUE(HeldInTheBroker());
  // The runtime and the badge keep Stream serving until the deadline.
  authority::Authority& a = *b->authority;
  for (uint64_t proof = 2; f->clock.Now() < ticket.Deadline; ++proof) {
    f->clock.Advance(std::min<Duration>(1s, ticket.Deadline - f->clock.Now()));
    const uint64_t generation = a.GetSnapshot().Generation;
    ASSERT_TRUE(a.Visible({200, 2000}, generation, proof, 0x55, true, f->clock.Now()).has_value());
    auto lease = a.IssueCurrent(runtime, f->clock.Now(), true, true, authority::testing::CurrentFrame(a));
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

// An authorized removal the owner's stop dropped, which no request asks about again: the next
// reconcile pass alone lets the broker's held agent go, once, without giving the ended
// generation's agent its input back or stopping anything as uncertain.
TEST_F(BrokerStreamRequestsTest, TheReconcilePassLetsGoOfADroppedRemovalsHold) {
  DeviceRevokeTicket ticket;
  ASSERT_NO_FATAL_FAILURE(Authorize(ticket));

  Status stopped = b->authority->Stop();
  ASSERT_TRUE(stopped.has_value()) << stopped.error().Text();
  ASSERT_FALSE(b->authority->DeviceRevokeStatus().ticket.has_value()) << "the stop dropped the revoke";
  // The stopped session's agent is gone from the broker; only the revoke's hold still names it.
  std::weak_ptr<RequestAgent> held = HeldInTheBroker();
  current.reset();
  ASSERT_FALSE(held.expired()) << "held until something lets it go";
  const size_t sent = fake->Sent().size();

  b->reconcile();
  EXPECT_EQ(HeldInTheBroker(), nullptr) << "the pass let the hold go";
  EXPECT_TRUE(held.expired()) << "nothing keeps the ended generation's agent";
  // Later passes, past the ticket's deadline too, find nothing more to release.
  b->reconcile();
  f->clock.Advance(ticket.Deadline - f->clock.Now() + 1s);
  b->reconcile();
  EXPECT_EQ(HeldInTheBroker(), nullptr);
  EXPECT_EQ(fake->Sent().size(), sent) << "no release is sent to the ended generation's agent";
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
