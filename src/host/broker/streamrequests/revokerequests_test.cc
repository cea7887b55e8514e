#include "host/broker/streamrequests/revokerequests.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "base/json/record.h"
#include "host/authority/fixture_testing.h"
#include "host/broker/streamrequests/streamrequests_testing.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using authority::DeviceCommand;
using authority::DeviceResult;
using authority::DeviceRevokeTicket;
using authority::Digest;
using authority::EnrollmentDigest;
using authority::ID16;
using machineservice::ConsoleFacts;
using machineservice::ErrAuthorityRefused;
using machineservice::Peer;
using machineservice::PublicDetail;
using machineservice::Role;
using namespace std::chrono_literals;

// The broker as a device revoke sees it: the fixture's authority, a scripted agent, console and
// runtime, and the revoke's held-agent slot.
class Host final : public DeviceRevokeHost {
 public:
  Host(FakeClock& clock, authority::Authority& a) : clock_(clock), authority_(a), stop_(WithCancel(Context::Background(clock))) {}
  Clock& clock() override { return clock_; }
  authority::Authority& authority() override { return authority_; }
  const Context& stop() override { return stop_.first; }
  RequestAgentPtr CurrentStreamAgent() override {
    std::lock_guard l(mu);
    return current;
  }
  Result<ConsoleFacts> consoleStateObserved() override {
    std::lock_guard l(mu);
    if (!console_ok) return Fail(Error::New("console query failed"));
    return console;
  }
  std::optional<machineservice::Instance> RuntimeInstance() override { return runtime; }
  void RecordHeldAgent(RequestAgentPtr agent) override {
    std::lock_guard l(mu);
    if (agent) ++holds;
    held = std::move(agent);
  }
  RequestAgentPtr TakeHeldAgent() override {
    std::lock_guard l(mu);
    if (held) ++takes;
    return std::exchange(held, nullptr);
  }
  void Stop() { stop_.second(); }

  std::mutex mu;
  RequestAgentPtr current;
  RequestAgentPtr held;
  ConsoleFacts console;
  bool console_ok = true;
  std::optional<machineservice::Instance> runtime;
  int holds = 0;  // agents recorded as held
  int takes = 0;  // held agents taken (each release path takes one)

 private:
  FakeClock& clock_;
  authority::Authority& authority_;
  std::pair<Context, Canceler> stop_;
};

class DeviceRevokeTest : public authority::testing::AuthorityFixture {
 protected:
  const machineservice::Instance agent_instance{300, 3000};
  const std::string device = std::string(64, 'd');
  const std::string enrollment = "enrollment_0001-ab";

  void SetUp() override {
    if (unattended) {
      ServeUnattended();
    } else {
      Make(authority::testing::AttendedStreamPolicy());
      a->ReconcileObserved(std::nullopt, Facts(owner, true));
      ASSERT_TRUE(a->Attach(runtime).has_value());
      ASSERT_TRUE(a->StartAttendedStream(ctx, owner).has_value());
      ASSERT_TRUE(a->StreamAcquired(runtime, agent_instance, Req(machineservice::kModeStream)).has_value());
    }
    BindAndProve();
    LeaseAndAck();
    host = std::make_unique<Host>(clock, *a);
    host->console = Facts(owner, true);
    host->runtime = runtime;
    host->current = port;
    requests = std::make_unique<DeviceRevokeRequests>(*host);
    // The agent serves one remote controller, so the release re-grants it control.
    testing::FakeGrantAuthority grants;
    ASSERT_TRUE(GrantAttendedConnection(fake, ctx, &grants, testing::kRuntime, false, testing::BindingOf(fake.Base()),
                                        testing::Request(1))
                    .granted);
    caller.Instance = {600, 6000};
    caller.Identity = owner;
    caller.roles = {Role::Operator};
  }
  void TearDown() override {
    if (pending.valid()) {
      host->Stop();
      pending.wait();
    }
    AuthorityFixture::TearDown();
  }
  // The fixture afresh for the next case of a table: the authority made again, its recorded
  // effects and the agent's script, records, fence, kills and lease state cleared.
  void Restart() {
    TearDown();
    effects.offs.clear();
    fake.script = nullptr;
    fake.ResetSent();
    fake.fenced = false;
    fake.hard_kills = 0;
    fake.pipe_closed = false;
    fake.protocol = testing::AgentProtocol(fake.Base());
    fake.state = {};
    port->check_ok = true;
    SetUp();
  }

  // Unattended Stream (which alone has transitions) serving the default desktop for the owner at
  // the console, the agent acquired.
  void ServeUnattended() {
    Make(authority::testing::UnattendedPolicy());
    a->ReconcileObserved(std::nullopt, Facts(owner, true));
    Peer p;
    p.Identity = owner;
    p.roles = {Role::Operator};
    ASSERT_TRUE(a->CommitUnattendedStream(ctx, p).has_value());
    ASSERT_TRUE(a->Attach(runtime).has_value());
    ASSERT_TRUE(a->StartUnattendedStream(ctx, p).has_value());
    a->ObserveStreamStandby(std::nullopt, Sample(streamtypes::kDesktopDefault));
    ASSERT_TRUE(a->StreamAcquired(runtime, agent_instance, Req(machineservice::kModeStream)).has_value());
  }
  // A validated console sample of the owner's unlocked session, observed now.
  streamtypes::StreamConsoleSnapshot Sample(streamtypes::DesktopClass desktop) {
    streamtypes::StreamConsoleSnapshot snap;
    snap.facts.session = 1;
    snap.facts.state = streamtypes::kConsoleStateUnlocked;
    snap.facts.logon = 1234;
    snap.facts.userTag[0] = 7;
    snap.generation = ++samples;
    snap.observedAt = Now();
    snap.desktop = desktop;
    snap.sensor = {400, 4000};
    return snap;
  }
  // A fresh visibility proof of the bound badge, as it keeps reporting.
  void Prove() { ASSERT_TRUE(a->Visible(badge, Gen(), ++proofs, 0x55, true, Now()).has_value()); }
  // What the observer, the badge and the runtime keep doing while sharing serves: the serving
  // sample observed again now, a visibility proof and a renewed lease (each refused once sharing
  // no longer serves).
  void KeepServing() {
    streamtypes::StreamConsoleSnapshot now =
        a->StreamPreparation(runtime, Now(), Req(machineservice::kModeStream)).serving_observation;
    now.observedAt = Now();
    a->ObserveStreamStandby(std::nullopt, now);
    (void)a->Visible(badge, Gen(), ++proofs, 0x55, true, Now());
    auto lease = a->IssueCurrent(runtime, Now(), true, true, Req());
    if (lease) (void)a->Acknowledge(runtime, Gen(), lease->sequence, Now());
  }
  // A Stream transition: the console moved to another desktop.
  void Transition() {
    a->ObserveStreamStandby(std::nullopt, Sample(streamtypes::kDesktopSecure));
    ASSERT_TRUE(a->StreamTransitionPending());
  }

  DeviceCommand Command(std::string action) {
    DeviceCommand c;
    c.Generation = 1;
    c.RequestId = std::string(32, 'f');
    c.Action = std::move(action);
    c.Principal = "00000000-0000-0000-0000-000000000001:00000000-0000-0000-0000-000000000002";
    c.DeviceId = device;
    c.EnrollmentId = enrollment;
    c.ConfirmFingerprint = device;
    if (c.Action == "list") c.Principal = c.DeviceId = c.EnrollmentId = c.ConfirmFingerprint = "";
    return c;
  }
  PublicDetail Begin(const std::string& action) {
    PublicDetail d;
    d.DeviceCommand = json::ToValue(Command(action));
    return d;
  }
  PublicDetail Carrying(const DeviceRevokeTicket& t) {
    PublicDetail d;
    d.DeviceRevoke = json::ToValue(t);
    return d;
  }
  DeviceRevokeTicket Current() {
    auto progress = a->DeviceRevokeStatus();
    EXPECT_TRUE(progress.ticket.has_value());
    return progress.ticket.value_or(DeviceRevokeTicket{});
  }
  std::string PhaseOfRevoke() {
    auto progress = a->DeviceRevokeStatus();
    return progress.ticket ? progress.ticket->Phase : "";
  }

  // Runs a blocking request on a thread of its own; the test then drives the clock.
  void Run(std::function<Status()> request) {
    base_timers = clock.PendingTimers();
    pending = std::async(std::launch::async, std::move(request));
  }
  // Waits until the request sleeps on its 25 ms poll (its deadline's timer and the poll's); a
  // removal first holds the agent, under timers of its own.
  void AwaitPoll() {
    if (removing) {
      // Real time bounds the wait for the other thread; the clock stays with the test.
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (PhaseOfRevoke() != "drain" && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
      ASSERT_EQ(PhaseOfRevoke(), "drain");
      removing = false;
    }
    ASSERT_TRUE(clock.WaitForTimers(base_timers + 2));
  }
  void RunRemoval() {
    removing = true;
    Run([&] { return requests->beginDeviceRevoke(caller, Begin("remove")); });
  }
  // Waits for the request to sleep on its poll, then moves the clock on by one poll. (Advancing
  // before the request sleeps again would fire nothing and leave it asleep.)
  void Poll() {
    AwaitPoll();
    clock.Advance(kDeviceRevokePoll);
  }
  Status Finish() {
    Status s = pending.get();
    pending = {};
    return s;
  }
  // The fake runtime's operations 42 and 43, while the request sleeps on its poll (so its next
  // wake sees them).
  void RuntimePrepares() {
    if (pending.valid()) AwaitPoll();
    ASSERT_TRUE(a->DeviceRevokePrepared(runtime, Now(), Current()).has_value());
  }
  void RuntimeCompletes() {
    if (pending.valid()) AwaitPoll();
    DeviceResult result;
    result.RequestId = Current().Command.RequestId;
    result.Error = "sync-pending";
    ASSERT_TRUE(a->CompleteDeviceRevoke(runtime, Now(), Current(), result).has_value());
  }
  // Begins a removal and drives it to "authorized".
  DeviceRevokeTicket Authorized() {
    RunRemoval();
    AwaitPoll();
    EXPECT_EQ(PhaseOfRevoke(), "drain");
    RuntimePrepares();
    Poll();
    Status begun = Finish();
    EXPECT_TRUE(begun.has_value()) << begun.error().Text();
    return Current();
  }
  size_t Uncertain() {
    Settle();
    return effects.OffsWith(kDeviceRevokeUncertain).size();
  }

  testing::FakeAgent fake{clock};
  testing::FakeAgent other_agent{clock};
  std::shared_ptr<testing::FakeRequestAgent> port = std::make_shared<testing::FakeRequestAgent>(fake);
  std::unique_ptr<Host> host;
  std::unique_ptr<DeviceRevokeRequests> requests;
  Peer caller;
  size_t base_timers = 0;
  bool removing = false;
  bool unattended = false;  // set before SetUp
  uint64_t samples = 0;
  uint64_t proofs = 1;  // the last visibility proof's sequence
  std::future<Status> pending;
};

TEST_F(DeviceRevokeTest, ARemovalHoldsTheAgentUntilTheCompletedReplyIsRetired) {
  DeviceRevokeTicket ticket = Authorized();
  EXPECT_EQ(ticket.Phase, "authorized");
  EXPECT_TRUE(fake.protocol.held) << "the agent injects no input during the removal";
  EXPECT_EQ(testing::Operations(fake.Sent()).back(), streamtypes::kAgentOpHold);

  Run([&] { return requests->commitDeviceRevoke(caller, Carrying(ticket)); });
  Poll();
  Poll();
  EXPECT_EQ(PhaseOfRevoke(), "commit");
  RuntimeCompletes();
  Poll();
  Status committed = Finish();
  ASSERT_TRUE(committed.has_value()) << committed.error().Text();
  EXPECT_TRUE(fake.protocol.held) << "held until the reply is written";

  requests->finishDeviceRevokeReply(ticket);
  EXPECT_FALSE(fake.protocol.held);
  EXPECT_EQ(testing::Operations(fake.Sent()).back(), streamtypes::kAgentOpRelease);
  EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value()) << "retired";
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(Uncertain(), 0u);
  EXPECT_EQ(host->TakeHeldAgent(), nullptr) << "released once";
}

TEST_F(DeviceRevokeTest, AListingWaitsForTheRuntimeAndIsRetiredAfterItsReply) {
  Run([&] { return requests->beginDeviceRevoke(caller, Begin("list")); });
  Poll();
  EXPECT_EQ(PhaseOfRevoke(), "enumerate");
  RuntimeCompletes();
  Poll();
  ASSERT_TRUE(Finish().has_value());
  EXPECT_FALSE(fake.protocol.held) << "a listing holds nothing";
  requests->finishDeviceRevokeReply(Current());
  EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value());
  EXPECT_EQ(Uncertain(), 0u);
}

TEST_F(DeviceRevokeTest, AdmissionRefusalsLeaveTheAuthorityUntouched) {
  struct Case {
    const char* what;
    std::function<void(Peer&, PublicDetail&)> change;
  };
  const Case cases[] = {
      {"elevated owner", [](Peer& p, PublicDetail&) { p.roles.Set(Role::Elevated); }},
      {"SYSTEM", [](Peer& p, PublicDetail&) { p.roles.Set(Role::System); }},
      {"no command", [](Peer&, PublicDetail& d) { d.DeviceCommand = json::Value(); }},
      {"another member", [](Peer&, PublicDetail& d) { d.DeviceRevoke = json::ToValue(DeviceRevokeTicket{}); }},
  };
  for (const Case& c : cases) {
    Peer p = caller;
    PublicDetail d = Begin("remove");
    c.change(p, d);
    Status s = requests->beginDeviceRevoke(p, d);
    ASSERT_FALSE(s.has_value()) << c.what;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.what;
    EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value()) << c.what;
  }
  EXPECT_TRUE(fake.Sent().size() == 1u) << "nothing but the grant reached the agent";
}

TEST_F(DeviceRevokeTest, ARemovalWithoutAnAgentIsRefusedAndExpiresWithoutStoppingSharing) {
  host->current = nullptr;
  EXPECT_FALSE(requests->beginDeviceRevoke(caller, Begin("remove")).has_value());
  EXPECT_EQ(PhaseOfRevoke(), "prepare") << "left to expire";
  requests->expireDeviceRevoke(Now() + 29999ms);
  EXPECT_TRUE(a->DeviceRevokeStatus().ticket.has_value()) << "not before its deadline";
  requests->expireDeviceRevoke(Now() + 30s);
  EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value());
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(Uncertain(), 0u);
}

TEST_F(DeviceRevokeTest, ARuntimeThatNeverPreparesEndsTheWaitAtTheDeadline) {
  RunRemoval();
  // 25 ms polls up to the ticket's 30 s.
  for (int i = 0; i < 1199; ++i) Poll();
  AwaitPoll();
  EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout) << "still waiting 25 ms before the deadline";
  Poll();
  Status s = Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_FALSE(a->GetSnapshot().Serving);
  EXPECT_EQ(Uncertain(), 1u) << "the agent may still be held";
}

TEST_F(DeviceRevokeTest, TheServiceStopEndsTheWaitWithTheRefusal) {
  RunRemoval();
  AwaitPoll();
  host->Stop();
  Status s = Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused()));
  EXPECT_EQ(Uncertain(), 1u);
}

TEST_F(DeviceRevokeTest, AnotherUserAtTheConsoleBeforeTheReleaseStopsStreamSharing) {
  DeviceRevokeTicket ticket = Authorized();
  Run([&] { return requests->commitDeviceRevoke(caller, Carrying(ticket)); });
  Poll();
  RuntimeCompletes();
  Poll();
  ASSERT_TRUE(Finish().has_value());
  host->console = Facts(other, true);
  requests->finishDeviceRevokeReply(ticket);
  EXPECT_TRUE(fake.protocol.held) << "not released for another user";
  EXPECT_FALSE(a->GetSnapshot().Serving);
  Settle();
  // The observation the release folds in first stops sharing on its own account.
  ASSERT_EQ(effects.offs.size(), 1u);
  EXPECT_EQ(effects.offs[0].Path, "console-invalidated");
}

TEST_F(DeviceRevokeTest, AFailedReleaseStopsStreamSharingAsUncertain) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"agent check fails", [this] { port->check_ok = false; }},
      {"agent replaced", [this] { host->current = std::make_shared<testing::FakeRequestAgent>(other_agent); }},
      {"runtime detached", [this] { host->runtime.reset(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    DeviceRevokeTicket ticket = Authorized();
    c.arrange();
    Status s = requests->cancelDeviceRevoke(caller, Carrying(ticket));
    EXPECT_FALSE(s.has_value());
    EXPECT_FALSE(a->GetSnapshot().Serving);
    EXPECT_EQ(Uncertain(), 1u);
  }
}

// The release of the hold runs under 3 s. An agent that never answers the release ends the
// exchange at its 2 s read, which fences it; one whose answers come too slowly for the whole
// ceremony is fenced, killed and its pipe closed by the 3 s watchdog. Either way the hold was
// not given back for certain, so Stream sharing stops as uncertain and the field is cleared.
TEST_F(DeviceRevokeTest, AReleaseTheAgentDoesNotAnswerInTimeStopsStreamSharing) {
  struct Case {
    const char* what;
    Duration first_answer;  // the first lease's move; the release itself is never answered
    int kills;
  };
  const Case cases[] = {
      {"no answer at all", Duration::max(), 0},
      {"the lease moved after 1.9 s, then silence", 1900ms, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    DeviceRevokeTicket ticket = Authorized();
    const bool answer_first = c.first_answer != Duration::max();
    fake.protocol.delay = answer_first ? c.first_answer : Duration(0);
    auto answered = std::make_shared<std::atomic<int>>(0);
    fake.script = [this, answer_first, answered](const AgentRecord& r) {
      if (answer_first && answered->fetch_add(1) == 0) return fake.protocol.Handle(r);
      return testing::Answer::None();
    };
    const size_t timers = clock.PendingTimers();
    auto released = std::async(std::launch::async, [&] { return requests->cancelDeviceRevoke(caller, Carrying(ticket)); });
    // The ceremony's 3 s and the read's 2 s (and the first answer's delay).
    ASSERT_TRUE(clock.WaitForTimers(timers + (answer_first ? 3 : 2)));
    if (answer_first) {
      clock.Advance(c.first_answer);
      ASSERT_TRUE(clock.WaitForTimers(timers + 2));  // the second exchange's read
      EXPECT_EQ(fake.hard_kills, 0);
      clock.Advance(3s - c.first_answer);  // the watchdog
    } else {
      clock.Advance(2s);  // the read
    }
    Status s = released.get();
    EXPECT_FALSE(s.has_value());
    EXPECT_TRUE(fake.fenced);
    EXPECT_EQ(fake.hard_kills, c.kills);
    EXPECT_EQ(fake.pipe_closed.load(), c.kills == 1);
    EXPECT_FALSE(a->GetSnapshot().Serving);
    EXPECT_EQ(Uncertain(), 1u);
    EXPECT_EQ(host->TakeHeldAgent(), nullptr) << "the hold is not released twice";
  }
}

TEST_F(DeviceRevokeTest, CancelIsTheBeginningProcesssAloneAndNotAfterCommit) {
  DeviceRevokeTicket ticket = Authorized();
  Peer sibling = caller;
  sibling.Instance = {601, 6000};
  EXPECT_FALSE(requests->cancelDeviceRevoke(sibling, Carrying(ticket)).has_value());
  ASSERT_TRUE(a->CommitDeviceRevoke(caller.Instance, caller.Identity, ticket, Now()).has_value());
  EXPECT_FALSE(requests->cancelDeviceRevoke(caller, Carrying(ticket)).has_value()) << "committed, not completed";
  EXPECT_TRUE(fake.protocol.held);
  EXPECT_EQ(PhaseOfRevoke(), "commit");
}

TEST_F(DeviceRevokeTest, ACancelledAuthorizedRemovalGivesTheInputBack) {
  DeviceRevokeTicket ticket = Authorized();
  Status s = requests->cancelDeviceRevoke(caller, Carrying(ticket));
  ASSERT_TRUE(s.has_value()) << s.error().Text();
  EXPECT_FALSE(fake.protocol.held);
  EXPECT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(Uncertain(), 0u);
}

// A removal retired during its drain was never authorized, so it has no binding of its own: the
// release checks against its ticket instead of refusing and leaving the agent held.
TEST_F(DeviceRevokeTest, ACancelDuringTheDrainGivesTheInputBackAndTheWaitingBeginStopsNothing) {
  RunRemoval();
  AwaitPoll();
  ASSERT_EQ(PhaseOfRevoke(), "drain");
  DeviceRevokeTicket ticket = Current();
  Status cancelled = requests->cancelDeviceRevoke(caller, Carrying(ticket));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Text();
  EXPECT_FALSE(fake.protocol.held) << "the agent has its input back";
  Poll();
  EXPECT_FALSE(Finish().has_value()) << "the begin sees its ticket gone";
  EXPECT_TRUE(a->GetSnapshot().Serving) << "a retired ticket is not failed";
  EXPECT_EQ(Uncertain(), 0u);
}

// A completed removal whose reply comes after a Stream transition dropped it: the retirement
// finds no revoke, so the reply's end releases the hold itself, once; the hold is not left with
// the agent the transition replaces.
class DeviceRevokeTransitionTest : public DeviceRevokeTest {
 protected:
  void SetUp() override {
    unattended = true;
    DeviceRevokeTest::SetUp();
  }
  // Seeded random sequences of a removal's operations, each ended as the broker ends it, then the
  // invariants checked; with passes and stops, reconcile passes at any time and stops of Stream
  // sharing join the operations, and after every step a serving agent is held only for a revoke
  // in flight or a request still running.
  void RandomRemovalSequences(uint32_t seeds, bool with_passes_and_stops);
};

TEST_F(DeviceRevokeTransitionTest, ACompletedRemovalDroppedByATransitionIsReleasedOnceByItsReply) {
  DeviceRevokeTicket ticket = Authorized();
  ASSERT_EQ(ticket.Phase, "authorized");
  Run([&] { return requests->commitDeviceRevoke(caller, Carrying(ticket)); });
  Poll();
  RuntimeCompletes();
  Poll();
  ASSERT_TRUE(Finish().has_value());
  ASSERT_EQ(PhaseOfRevoke(), "completed");
  EXPECT_EQ(host->holds, 1);
  EXPECT_EQ(host->takes, 0) << "held until the reply";

  Transition();
  EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value()) << "the transition dropped the revoke";
  requests->finishDeviceRevokeReply(ticket);
  EXPECT_EQ(host->takes, 1) << "the reply's end released the hold";
  {
    std::lock_guard l(host->mu);
    EXPECT_EQ(host->held, nullptr);
  }
  // Its repetition (or any other path of this revoke) finds nothing more to release.
  requests->finishDeviceRevokeReply(ticket);
  EXPECT_FALSE(requests->cancelDeviceRevoke(caller, Carrying(ticket)).has_value());
  requests->expireDeviceRevoke(Now() + 31s);
  EXPECT_EQ(host->takes, 1);
  EXPECT_EQ(Uncertain(), 0u) << "the old generation's key stops nothing";
}

// A newer removal's hold is its own: the late reply of one a transition dropped does not give
// back the input the newer one holds.
TEST_F(DeviceRevokeTransitionTest, TheLateReplyOfADroppedRemovalLeavesANewerHoldInPlace) {
  DeviceRevokeTicket first = Authorized();
  Transition();
  // The old generation is replaced (the fixture's agent serves the new one too).
  ASSERT_TRUE(a->RetireStreamTransition().has_value());
  ASSERT_TRUE(a->DrainAcknowledged(runtime, Gen(), true, a->GetSnapshot().Epoch).has_value());
  ASSERT_TRUE(a->CompleteStreamTransition(runtime, Now(), Sample(streamtypes::kDesktopDefault)).has_value());
  ASSERT_TRUE(a->StreamAcquired(runtime, agent_instance, Req(machineservice::kModeStream)).has_value());
  BindAndProve(2);
  LeaseAndAck();
  ASSERT_TRUE(a->GetSnapshot().Serving);
  EXPECT_EQ(host->takes, 0);
  // The new generation's agent. The first removal's hold was never released by a path of its
  // own: the newer removal lets it go as it records its own.
  host->current = std::make_shared<testing::FakeRequestAgent>(other_agent);
  RunRemoval();
  if (pending.wait_for(2s) == std::future_status::ready) {
    Status early = Finish();
    FAIL() << (early ? "ok" : early.error().Text());
  }
  AwaitPoll();
  ASSERT_EQ(PhaseOfRevoke(), "drain");
  EXPECT_EQ(host->holds, 2);
  EXPECT_EQ(host->takes, 1) << "the dropped removal's agent was let go";

  requests->finishDeviceRevokeReply(first);
  EXPECT_TRUE(other_agent.protocol.held) << "the newer removal still holds the input";
  EXPECT_EQ(host->takes, 1);
  EXPECT_EQ(PhaseOfRevoke(), "drain");
  const DeviceRevokeTicket second = Current();
  Status cancelled = requests->cancelDeviceRevoke(caller, Carrying(second));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().Text();
  EXPECT_EQ(host->takes, 2);
  EXPECT_FALSE(other_agent.protocol.held);
  Poll();
  EXPECT_FALSE(Finish().has_value());
}

// An authorized removal a Stream transition dropped, which no request of its own asks about again:
// the next operation of any kind, or the reconcile pass, lets the held agent of the ended
// generation go, once.
TEST_F(DeviceRevokeTransitionTest, AHoldOfADroppedGenerationIsLetGoByTheNextOperationOrPass) {
  struct Case {
    const char* what;
    std::function<void(const DeviceRevokeTicket&)> next;
  };
  const Case cases[] = {
      {"the reconcile pass", [this](const DeviceRevokeTicket&) { requests->expireDeviceRevoke(Now()); }},
      {"the owner's commit", [this](const DeviceRevokeTicket& t) {
         EXPECT_FALSE(requests->commitDeviceRevoke(caller, Carrying(t)).has_value());
       }},
      {"a new begin", [this](const DeviceRevokeTicket&) {
         EXPECT_FALSE(requests->beginDeviceRevoke(caller, Begin("remove")).has_value()) << "not serving";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    const DeviceRevokeTicket ticket = Authorized();
    Transition();
    EXPECT_EQ(host->takes, 0);
    c.next(ticket);
    EXPECT_EQ(host->takes, 1) << "let go";
    c.next(ticket);
    requests->expireDeviceRevoke(Now() + 31s);
    EXPECT_EQ(host->takes, 1) << "once";
    std::lock_guard l(host->mu);
    EXPECT_EQ(host->held, nullptr);
  }
}

void DeviceRevokeTransitionTest::RandomRemovalSequences(uint32_t seeds, bool with_passes_and_stops) {
  enum Op { kBegin, kPoll, kPrepare, kComplete, kCommit, kCancel, kExpire, kTransition, kReplyEnd, kPass, kStop, kOps };
  const char* names[] = {"begin",  "poll",   "prepare",    "complete",  "commit",
                         "cancel", "expire", "transition", "reply-end", "pass", "stop"};
  for (uint32_t seed = 1; seed <= seeds; ++seed) {
    SCOPED_TRACE(seed);
    if (seed > 1) {
      Restart();
      if (HasFatalFailure()) return;
    }
    std::mt19937 rng(seed);
    std::optional<DeviceRevokeTicket> known;    // the last ticket the owner was shown
    std::optional<DeviceRevokeTicket> replied;  // an answered commit whose reply is not ended
    std::string trail;
    // A waiting request: gone once answered; otherwise moved on by one poll once it sleeps.
    auto settle = [&] {
      if (pending.valid() && pending.wait_for(0s) == std::future_status::ready) {
        Status answered = Finish();
        if (answered && known && known->Phase == "commit") replied = Current();
      }
    };
    auto step = [&] {
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (pending.valid() && pending.wait_for(0s) != std::future_status::ready &&
             clock.PendingTimers() < base_timers + 2 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::yield();
      }
      if (pending.valid() && pending.wait_for(0s) != std::future_status::ready) clock.Advance(kDeviceRevokePoll);
      // The request's answer to that poll, if it gives one now.
      if (pending.valid()) (void)pending.wait_for(20ms);
      settle();
    };
    for (int n = 0; n < 16; ++n) {
      const std::string phase = PhaseOfRevoke();
      // The operations that apply now, those that move the removal on weighted higher.
      std::vector<Op> open;
      auto offer = [&](Op op, bool applies, int weight) {
        for (int w = 0; applies && w < weight; ++w) open.push_back(op);
      };
      offer(kBegin, !pending.valid() && phase.empty() && a->GetSnapshot().Serving, 3);
      offer(kPrepare, phase == "drain" && pending.valid(), 3);
      offer(kCommit, phase == "authorized" && !pending.valid() && known.has_value(), 3);
      offer(kComplete, phase == "commit", 3);
      offer(kReplyEnd, replied.has_value(), 3);
      offer(kPoll, pending.valid(), 1);
      const bool in_flight = a->DeviceRevokeStatus().ticket.has_value();
      offer(kCancel, known.has_value() && (in_flight || pending.valid()), 1);
      offer(kExpire, known.has_value() && (in_flight || pending.valid()), 1);
      offer(kTransition, a->GetSnapshot().Serving, 1);
      offer(kPass, with_passes_and_stops, 2);
      offer(kStop, with_passes_and_stops && a->GetSnapshot().Serving, 1);
      if (open.empty()) break;
      const Op op = open[rng() % open.size()];
      trail += std::string(" ") + names[op];
      SCOPED_TRACE(trail);
      switch (op) {
        case kBegin:
          if (pending.valid() || !phase.empty() || !a->GetSnapshot().Serving) break;
          KeepServing();
          Run([&] { return requests->beginDeviceRevoke(caller, Begin("remove")); });
          {
            const auto limit = std::chrono::steady_clock::now() + 10s;
            while (PhaseOfRevoke() != "drain" && pending.wait_for(0s) != std::future_status::ready &&
                   std::chrono::steady_clock::now() < limit) {
              std::this_thread::yield();
            }
          }
          if (a->DeviceRevokeStatus().ticket) known = Current();
          settle();
          break;
        case kPoll:
          step();
          break;
        case kPrepare:
          if (phase == "drain" && pending.valid()) {
            step();
            if (PhaseOfRevoke() == "drain") (void)a->DeviceRevokePrepared(runtime, Now(), Current());
            step();
            if (PhaseOfRevoke() == "authorized") known = Current();
          }
          break;
        case kComplete:
          if (phase == "commit") {
            DeviceResult result;
            result.RequestId = Current().Command.RequestId;
            result.LocalCompleted = true;
            (void)a->CompleteDeviceRevoke(runtime, Now(), Current(), result);
            step();
          }
          break;
        case kCommit:
          if (phase == "authorized" && !pending.valid() && known) {
            const DeviceRevokeTicket shown = *known;
            Run([this, shown] { return requests->commitDeviceRevoke(caller, Carrying(shown)); });
            step();
            if (PhaseOfRevoke() == "commit") known = Current();
          }
          break;
        case kCancel:
          if (known) (void)requests->cancelDeviceRevoke(caller, Carrying(*known));
          step();
          break;
        case kExpire:
          if (known) {
            if (Now() < known->Deadline) clock.Advance(known->Deadline - Now());
            KeepServing();
            if (pending.valid()) {
              ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the deadline ends the wait";
            }
            settle();
            requests->expireDeviceRevoke(Now());
          }
          break;
        case kTransition:
          // (Refused, and sharing stopped, while a committed removal's outcome is unknown.)
          a->ObserveStreamStandby(std::nullopt, Sample(streamtypes::kDesktopSecure));
          step();
          break;
        case kReplyEnd:
          if (replied) {
            requests->finishDeviceRevokeReply(*replied);
            if (rng() % 2 == 0) replied.reset();  // else ended again later
          }
          break;
        case kPass:
          // A reconcile pass at any time, not only past the deadline.
          KeepServing();
          requests->expireDeviceRevoke(Now());
          step();
          break;
        case kStop:
          (void)a->Stop();
          step();
          break;
        case kOps:
          break;
      }
      {
        std::lock_guard l(host->mu);
        ASSERT_LE(host->takes, host->holds) << "no hold is released twice";
      }
      // While sharing serves, the agent's input is held only for a revoke in flight or a request
      // still running.
      if (with_passes_and_stops && !pending.valid() && !a->DeviceRevokeStatus().ticket.has_value() &&
          a->GetSnapshot().Serving) {
        EXPECT_FALSE(fake.protocol.held) << "a serving agent is left held";
      }
    }
    SCOPED_TRACE(trail);
    // The ends the broker gives: the waiting request's deadline, the reply, the expiry.
    if (known && Now() < known->Deadline) clock.Advance(known->Deadline - Now());
    KeepServing();
    if (pending.valid()) {
      ASSERT_EQ(pending.wait_for(10s), std::future_status::ready) << "the deadline ends the wait";
    }
    settle();
    if (replied) requests->finishDeviceRevokeReply(*replied);
    requests->expireDeviceRevoke(Now() + 31s);

    {
      std::lock_guard l(host->mu);
      EXPECT_EQ(host->takes, host->holds) << "each hold taken is released exactly once";
      EXPECT_EQ(host->held, nullptr);
    }
    EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value()) << "no revoke is left in flight";
    EXPECT_FALSE(pending.valid()) << "no request is left waiting";
    const bool serving = a->GetSnapshot().Serving;
    EXPECT_FALSE(serving && fake.protocol.held) << "a serving agent is not left held";
    if (serving) {
      // The broker moves on: a new removal holds the agent and its cancel gives the input back.
      KeepServing();
      RunRemoval();
      AwaitPoll();
      Status cancelled = requests->cancelDeviceRevoke(caller, Carrying(Current()));
      EXPECT_TRUE(cancelled.has_value()) << cancelled.error().Text();
      Poll();
      EXPECT_FALSE(Finish().has_value());
      EXPECT_FALSE(fake.protocol.held);
      std::lock_guard l(host->mu);
      EXPECT_EQ(host->takes, host->holds);
    }
  }
}

// Seeded random sequences over a removal's operations: its begin (which holds the agent), the
// runtime's prepare and result, the owner's cancel and commit, polls of the waiting request, the
// expiry at the deadline, a Stream transition and the reply's end (sometimes twice). Each
// sequence is then ended as the broker would end it (the waiting request reaches its deadline,
// an unanswered reply is ended, the expiry runs). Then: every hold taken was released exactly
// once, nothing is left waiting (no request, no held agent, no revoke in flight), and
// the broker can move on (a new removal begins and is cancelled while sharing serves).
TEST_F(DeviceRevokeTransitionTest, SeededRandomRemovalOperationsReleaseEachHoldOnceAndLeaveNothingWaiting) {
  RandomRemovalSequences(60, false);
}

// Seeded random removals, each ended one way after a random drain: cancelled during the drain
// or once authorized, or completed and replied; before the end the agent may fail its check. After each run the hold was released exactly once, and a held agent
// never outlives it while Stream is still served.
TEST_F(DeviceRevokeTest, SeededRandomRemovalsNeverLeaveAHeldAgentWhileServing) {
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    if (seed > 1) {
      Restart();
    }
    const int end = int(rng() % 3);
    const bool check_fails = rng() % 4 == 0;
    RunRemoval();
    const int drain_polls = int(rng() % 5);
    for (int i = 0; i < drain_polls; ++i) Poll();
    AwaitPoll();
    DeviceRevokeTicket ticket = Current();
    if (check_fails) port->check_ok = false;
    Status ended = Ok();
    if (end == 0) {  // cancelled during the drain
      ended = requests->cancelDeviceRevoke(caller, Carrying(ticket));
      Poll();
      EXPECT_FALSE(Finish().has_value());
    } else {
      RuntimePrepares();
      Poll();
      ASSERT_TRUE(Finish().has_value());
      ticket = Current();
      if (end == 1) {
        ended = requests->cancelDeviceRevoke(caller, Carrying(ticket));
      } else {
        Run([&] { return requests->commitDeviceRevoke(caller, Carrying(ticket)); });
        Poll();
        RuntimeCompletes();
        Poll();
        ASSERT_TRUE(Finish().has_value());
        requests->finishDeviceRevokeReply(ticket);
        ended = a->GetSnapshot().Serving ? Ok() : Status(Fail(ErrAuthorityRefused()));
      }
    }
    const bool serving = a->GetSnapshot().Serving;
    EXPECT_FALSE(fake.protocol.held && serving) << "end " << end << (check_fails ? ", check failing" : "");
    EXPECT_EQ(host->TakeHeldAgent(), nullptr) << "end " << end;
    EXPECT_FALSE(a->DeviceRevokeStatus().ticket.has_value() && serving) << "end " << end;
    EXPECT_EQ(serving, ended.has_value()) << "end " << end;
    EXPECT_LE(Uncertain(), 1u);
  }
}

// The removal's operations interleaved with reconcile passes at any time and with stops of
// Stream sharing.
TEST_F(DeviceRevokeTransitionTest, RandomRemovalsWithReconcilePassesAndStopsLeaveNoServingAgentHeld) {
  RandomRemovalSequences(120, true);
}

// A cancel carrying a ticket that is not the revoke in flight (its ID, but another deadline,
// request or caller: the removal's own process, or another process of the owner naming itself)
// is refused by the binding step, and refused it changes nothing: the removal goes on, so the
// agent's input stays held until that removal ends.
TEST_F(DeviceRevokeTest, ACancelWithAnAlteredTicketLeavesTheRemovalsHoldInPlace) {
  struct Case {
    const char* what;
    std::function<void(DeviceRevokeTicket&)> alter;
    bool other_process = false;  // sent by another process of the owner, naming itself the caller
  };
  const machineservice::Instance other{601, 6010};
  const Case cases[] = {
      {"later deadline", [](DeviceRevokeTicket& t) { t.Deadline = t.Deadline + 1s; }},
      {"other request", [](DeviceRevokeTicket& t) { t.Command.RequestId = std::string(32, 'e'); }},
      {"another process", [&other](DeviceRevokeTicket& t) { t.Caller = other; }, true},
  };
  for (const bool authorized : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (authorized ? ", authorized" : ", draining"));
      Restart();
      if (HasFatalFailure()) return;
      DeviceRevokeTicket ticket;
      if (authorized) {
        ticket = Authorized();
      } else {
        RunRemoval();
        AwaitPoll();
        ticket = Current();
      }
      ASSERT_TRUE(fake.protocol.held);
      DeviceRevokeTicket altered = ticket;
      c.alter(altered);
      Peer sender = caller;
      if (c.other_process) sender.Instance = other;
      EXPECT_FALSE(requests->cancelDeviceRevoke(sender, Carrying(altered)).has_value());
      EXPECT_EQ(PhaseOfRevoke(), authorized ? "authorized" : "drain") << "the removal goes on";
      EXPECT_TRUE(fake.protocol.held) << "the input was given back while the removal goes on";
      EXPECT_EQ(host->takes, 0);
      // The removal's own cancel then releases it, once.
      EXPECT_TRUE(requests->cancelDeviceRevoke(caller, Carrying(Current())).has_value());
      EXPECT_FALSE(fake.protocol.held);
      EXPECT_EQ(host->takes, 1);
      if (pending.valid()) {
        Poll();
        EXPECT_FALSE(Finish().has_value());
      }
      EXPECT_EQ(Uncertain(), 0u);
    }
  }
}

}  // namespace
}  // namespace kiv::host::broker
