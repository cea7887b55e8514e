#include "host/broker/streamgrants/grants.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/broker/streamgrants/input.h"
#include "host/broker/streamgrants/retire.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::broker {

using machineservice::Frame;
using machineservice::Instance;
using machineservice::StreamGrantRequest;
using streamtypes::AgentRecord;

namespace {

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;
using machineservice::IPCCheckOf;
using testing::Answer;
using testing::Base;
using testing::BindingOf;
using testing::FakeAgent;
using testing::FakeGrantAuthority;
using testing::ID;
using testing::Request;

using Grants = testing::AgentFixture;
using testing::kRuntime;
using testing::kStandby;
using testing::Operations;

TEST_F(Grants, StandbyThenAttendedGrants) {
  ASSERT_TRUE(Standby());
  GrantAttendedResult attended = Attend(3);
  ASSERT_TRUE(attended.granted) << attended.error->Text();
  EXPECT_EQ(attended.value, 0u);
  EXPECT_FALSE(attended.error);

  std::vector<AgentRecord> sent = agent.Sent();
  ASSERT_EQ(sent.size(), 2u);
  AgentRecord standby = GrantRecord(agent.Base(), false, kStandby, {});
  AgentRecord control = GrantRecord(agent.Base(), true, Request(3).Native, Request(3));
  EXPECT_EQ(standby.flags, 9u);
  EXPECT_EQ(control.flags, 5u);
  // The leases are the records as built, before `command` gave them their sequences 1 and 2.
  EXPECT_EQ(agent.state.leases.at(kStandby), standby);
  EXPECT_EQ(agent.state.leases.at(Request(3).Native), control);
  standby.sequence = 1;
  control.sequence = 2;
  EXPECT_EQ(sent[0], standby);
  EXPECT_EQ(sent[1], control);
  EXPECT_EQ(agent.state.sequence, 2u);
  EXPECT_EQ(agent.state.readyWidth, 1920u);
  EXPECT_EQ(agent.state.readyHeight, 1080u);
  EXPECT_EQ(authority.connection_calls, 2);
  ExpectAgentAgrees();
}

TEST_F(Grants, SecureDesktopGrantFlags) {
  FakeAgent secure(clock, Base(st::kAgentDesktopSecure));
  ASSERT_TRUE(GrantStreamStandby(secure, ctx, authority, kRuntime, false, binding, kStandby));
  ASSERT_TRUE(GrantAttendedConnection(secure, ctx, &authority, kRuntime, false, binding, Request(3)).granted);
  EXPECT_EQ(Operations(secure.Sent()), (std::vector<uint32_t>{3, 3}));
  EXPECT_EQ(secure.Sent()[0].flags, 10u);
  EXPECT_EQ(secure.Sent()[1].flags, 6u);
}

TEST_F(Grants, ARenewalChecksTheLeaseTwiceAndSendsNothing) {
  GrantAttendedResult r = Attend(3, true);
  EXPECT_TRUE(r.granted);
  EXPECT_EQ(authority.connection_calls, 2);
  EXPECT_EQ(agent.SentCount(), 0u);
  EXPECT_TRUE(GrantStreamStandby(agent, ctx, authority, kRuntime, true, binding, kStandby));
  EXPECT_EQ(agent.SentCount(), 0u);
}

TEST_F(Grants, RefusalsSendNothing) {
  ASSERT_TRUE(Standby());
  ASSERT_TRUE(Attend(3).granted);
  agent.state.retired.insert(Request(4).Native);
  const size_t sent = agent.SentCount();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<Status()> act;
    std::string check;  // of the IPC failure, empty for the bare refusal
  };
  auto attend = [&](uint8_t n) {
    return [&, n]() -> Status {
      GrantAttendedResult r = Attend(n);
      EXPECT_FALSE(r.granted);
      return r.error ? Status(Fail(*r.error)) : Ok();
    };
  };
  const std::vector<Case> cases = {
      {"leased again", [] {}, attend(3), ""},
      {"retired", [] {}, attend(4), ""},
      {"standby id again", [] {}, [&] { return Standby(); }, ""},
      {"zero standby id", [] {}, [&] { return Standby(ConnectionID{}); }, ""},
      {"another epoch", [&] { binding.Epoch[0] ^= 1; }, attend(5), ""},
      {"another revision", [&] { ++binding.Revision; }, attend(5), ""},
      {"another generation", [&] { ++binding.Generation; }, attend(5), ""},
      {"held", [&] { agent.state.held = true; }, attend(5), ""},
      {"stopped", [&] { agent.stopped = true; }, attend(5), ""},
      {"child not current", [&] { agent.child_ok = false; }, attend(5), "stream-agent-instance"},
      {"no service token", [&] { agent.token_ok = false; }, attend(5), ""},
      {"connection lease refused", [&] { authority.connection_lease = {false}; }, attend(5), ""},
      {"stream lease refused", [&] { authority.stream_lease = false; }, [&] { return Standby(ID(0x52)); }, ""},
      {"no authority",
       [] {},
       [&]() -> Status {
         GrantAttendedResult r = GrantAttendedConnection(agent, ctx, nullptr, kRuntime, false, binding, Request(5));
         return r.error ? Status(Fail(*r.error)) : Ok();
       },
       ""},
  };
  for (const Case& c : cases) {
    Frame saved = binding;
    c.arrange();
    Status s = c.act();
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name << ": " << s.error().Text();
    if (!c.check.empty()) {
      EXPECT_EQ(IPCCheckOf(s.error()), c.check) << c.name;
    }
    EXPECT_EQ(agent.SentCount(), sent) << c.name;
    EXPECT_FALSE(agent.fenced) << c.name;
    binding = saved;
    agent.state.held = false;
    agent.stopped = false;
    agent.child_ok = true;
    agent.token_ok = true;
    authority.connection_lease = {true};
    authority.stream_lease = true;
  }
}

TEST_F(Grants, SixtyFourConnectionIdsInAnAgentsLife) {
  ASSERT_TRUE(Standby());
  for (uint8_t n = 1; n <= 62; ++n) agent.state.retired.insert(ID(uint8_t(0x80 + n)));
  ASSERT_EQ(agent.state.leases.size() + agent.state.retired.size(), 63u);
  EXPECT_TRUE(Attend(3).granted) << "63 in use: one more";
  GrantAttendedResult r = Attend(4);
  EXPECT_FALSE(r.granted) << "64 in use";
  EXPECT_EQ(agent.SentCount(), 2u);
}

TEST_F(Grants, AcknowledgedGeometry) {
  // No geometry yet: accepted, and the geometry stays unknown.
  agent.protocol.width = agent.protocol.height = 0;
  ASSERT_TRUE(Standby());
  EXPECT_EQ(agent.state.readyWidth, 0u);
  // Width without height: the protocol violation.
  agent.protocol.height = 720;
  agent.protocol.width = 0;
  GrantAttendedResult r = Attend(3);
  ASSERT_FALSE(r.granted);
  EXPECT_TRUE(Is(*r.error, ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(Is(*r.error, ErrAuthorityRefused()));
  EXPECT_EQ(IPCCheckOf(*r.error), "unknown") << "stream-agent-native-record-auth";
  EXPECT_TRUE(agent.native_failed);
  EXPECT_TRUE(agent.fenced);
  EXPECT_EQ(agent.state.leases.count(Request(3).Native), 0u);
}

TEST_F(Grants, AnotherGeometryOnceKnownFencesTheAgent) {
  ASSERT_TRUE(Standby());
  agent.protocol.width = 1280;
  agent.protocol.height = 720;
  GrantAttendedResult r = Attend(3);
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(Is(*r.error, ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.native_failed);
  EXPECT_EQ(agent.state.readyWidth, 1920u);
}

TEST_F(Grants, CaptureRecoveryAcknowledgesWithTheGrantsSequence) {
  agent.protocol.recover_next_grant = true;
  ASSERT_TRUE(Standby());
  std::vector<AgentRecord> sent = agent.Sent();
  ASSERT_EQ(Operations(sent), (std::vector<uint32_t>{3, 17}));
  AgentRecord confirm = agent.Base();
  confirm.operation = 17;
  confirm.args = {};
  confirm.connection = kStandby;
  confirm.sequence = 2;
  EXPECT_EQ(sent[1], confirm);
  EXPECT_EQ(agent.state.leases.count(kStandby), 1u);
  EXPECT_EQ(agent.state.readyWidth, 1920u);
  EXPECT_FALSE(agent.fenced);
}

TEST_F(Grants, CaptureRecoveryAcknowledgedWithTheConfirmationsSequenceIsAViolation) {
  agent.protocol.recover_next_grant = true;
  agent.protocol.ack_recovery_with_confirm_sequence = true;
  Status s = Standby();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.native_failed);
  EXPECT_TRUE(agent.state.leases.empty());
}

TEST_F(Grants, CaptureRecoveryFailures) {
  struct Case {
    const char* name;
    std::function<void(FakeAgent&)> arrange;
    bool violation;
    size_t sent;
  };
  const std::vector<Case> cases = {
      {"a recovery request that is not the grant's echo",
       [](FakeAgent& a) {
         a.script = [](const AgentRecord& r) {
           AgentRecord asks = st::AgentEcho(r, 16);
           asks.args[0] = 1;
           return Answer::Record(asks);
         };
       },
       true, 1},
      {"observation lost",
       [](FakeAgent& a) {
         a.protocol.recover_next_grant = true;
         a.observation_ok = false;
       },
       false, 1},
      {"child lost",
       [](FakeAgent& a) {
         a.protocol.recover_next_grant = true;
         a.script = [&a](const AgentRecord& r) {
           a.child_ok = false;
           return a.protocol.Handle(r);
         };
       },
       false, 1},
  };
  for (const Case& c : cases) {
    FakeAgent agent(clock);
    c.arrange(agent);
    Status s = GrantStreamStandby(agent, ctx, authority, kRuntime, false, binding, kStandby);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(Is(s.error(), ErrStreamNativeProtocolViolation()), c.violation) << c.name;
    EXPECT_TRUE(Is(s.error(), c.violation ? ErrStreamNativeProtocolViolation() : ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(IPCCheckOf(s.error()), "unknown") << c.name;
    EXPECT_TRUE(agent.fenced) << c.name;
    EXPECT_EQ(agent.native_failed.load(), c.violation) << c.name;
    EXPECT_EQ(agent.SentCount(), c.sent) << c.name << ": no confirmation";
    EXPECT_TRUE(agent.state.leases.empty()) << c.name;
  }
}

TEST_F(Grants, ReplacementOfTheCaptureTarget) {
  agent.script = [&](const AgentRecord&) {
    AgentRecord replace = agent.Base();
    replace.operation = 20;
    replace.args = {};
    return Answer::Record(replace);
  };
  Status s = Standby();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), st::ErrStreamCaptureTargetReplacement()));
  EXPECT_EQ(IPCCheckOf(s.error()), "stream-agent-grant-read");
  EXPECT_TRUE(agent.fenced);
}

TEST_F(Grants, NoAcknowledgementWithinTwoSeconds) {
  agent.script = [](const AgentRecord&) { return Answer::None(); };
  auto done = std::async(std::launch::async, [&] { return Standby(); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1999ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock.Advance(1ms);
  Status s = done.get();
  ASSERT_FALSE(s);
  EXPECT_EQ(IPCCheckOf(s.error()), "stream-agent-grant-read");
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.state.leases.empty());
}

TEST_F(Grants, AnOverlongReplyIsAViolation) {
  agent.script = [](const AgentRecord&) { return Answer{Answer::kBytes, {}, Bytes(241), Duration(0)}; };
  Status s = Standby();
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.native_failed);
  EXPECT_TRUE(agent.fenced);
}

TEST_F(Grants, ALapsedConnectionLeaseRetiresTheNewGrant) {
  ASSERT_TRUE(Standby());
  authority.connection_lease = {true, false};
  GrantAttendedResult r = Attend(3);
  EXPECT_FALSE(r.granted);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Is(*r.error, ErrAuthorityRefused()));
  EXPECT_EQ(Operations(agent.Sent()), (std::vector<uint32_t>{3, 3, 5}));
  EXPECT_EQ(agent.state.leases.count(Request(3).Native), 0u);
  EXPECT_EQ(agent.state.retired.count(Request(3).Native), 1u);
  EXPECT_FALSE(agent.fenced);
  ExpectAgentAgrees();
}

TEST_F(Grants, ALapsedLeaseWhoseRetirementFailsFencesTheAgent) {
  ASSERT_TRUE(Standby());
  authority.connection_lease = {true, false};
  agent.script = [&](const AgentRecord& r) {
    if (r.operation == 5) return Answer::None();
    return agent.protocol.Handle(r);
  };
  auto done = std::async(std::launch::async, [&] { return Attend(3); });
  ASSERT_TRUE(agent.WaitSent(3));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the undo's 1 s, and the read of what is left of it
  clock.Advance(1s);
  GrantAttendedResult r = done.get();
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(agent.fenced);
}

// The lease lapses on its re-check just as another exchange takes the agent's lock: the undo
// cannot reach the agent within its 1 s, so it is refused and the agent fenced (the lease can
// never be used again), but nothing was sent that the agent failed to answer, so it is not killed.
class LapseWhileLocked final : public GrantAuthority {
 public:
  explicit LapseWhileLocked(FakeAgent& agent) : agent_(agent) {}
  ~LapseWhileLocked() override { Release(); }
  Status StreamConnectionLease(const Instance&, const StreamGrantRequest&, const Frame&) override {
    if (calls_++ == 0) return Ok();
    std::promise<void> held;
    holder_ = std::async(std::launch::async, [this, &held] {
      agent_.LockMu();
      held.set_value();
      release_.get_future().wait();
      agent_.UnlockMu();
    });
    held.get_future().wait();
    return Fail(ErrAuthorityRefused());
  }
  Status StreamLeaseCurrent(const Instance&, const Frame&) override { return Ok(); }
  void Release() {
    if (!holder_.valid()) return;
    release_.set_value();
    holder_.get();
  }

 private:
  FakeAgent& agent_;
  int calls_ = 0;
  std::promise<void> release_;
  std::future<void> holder_;
};

TEST_F(Grants, AnUndoThatCannotTakeTheLockFencesWithoutKilling) {
  ASSERT_TRUE(Standby());
  LapseWhileLocked lapsing(agent);
  auto done = std::async(std::launch::async, [&] {
    return GrantAttendedConnection(agent, ctx, &lapsing, kRuntime, false, binding, Request(3));
  });
  ASSERT_TRUE(agent.WaitSent(2));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the undo's 1 s and its first wait for the lock
  clock.Advance(1s);
  GrantAttendedResult r = done.get();
  lapsing.Release();
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(agent.fenced);
  EXPECT_EQ(agent.hard_kills, 0);
  EXPECT_FALSE(agent.pipe_closed);
  EXPECT_EQ(Operations(agent.Sent()), (std::vector<uint32_t>{3, 3})) << "no retirement reached the agent";
}

// A caller that gave up while its grant was being acknowledged is told the grant was refused:
// the grant is undone at the agent, no lease is left behind, and the same native id can be
// granted again.
TEST_F(Grants, AGrantAcknowledgedAfterItsCallerGaveUpIsUndone) {
  ASSERT_TRUE(Standby());
  auto [caller, cancel] = WithCancel(ctx);
  agent.script = [&, cancel = &cancel](const AgentRecord& r) {
    if (r.operation == 3) (*cancel)();  // the caller gives up while the agent answers
    return agent.protocol.Handle(r);
  };
  GrantAttendedResult r = GrantAttendedConnection(agent, caller, &authority, kRuntime, false, binding, Request(3));
  EXPECT_FALSE(r.granted);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(Is(*r.error, ErrAuthorityRefused()));
  EXPECT_EQ(Operations(agent.Sent()), (std::vector<uint32_t>{3, 3, 5}));
  EXPECT_EQ(agent.state.leases.count(Request(3).Native), 0u);
  EXPECT_FALSE(agent.fenced);
  ExpectAgentAgrees();

  agent.script = nullptr;
  GrantAttendedResult again = Attend(3);
  EXPECT_TRUE(again.granted) << (again.error ? again.error->Text() : "");
  EXPECT_EQ(agent.state.leases.count(Request(3).Native), 1u);
  ExpectAgentAgrees();
}

TEST_F(Grants, AnUndoTheAgentDoesNotConfirmFencesIt) {
  ASSERT_TRUE(Standby());
  auto [caller, cancel] = WithCancel(ctx);
  agent.script = [&, cancel = &cancel](const AgentRecord& r) {
    if (r.operation == 3) (*cancel)();
    if (r.operation == 5) return Answer::None();
    return agent.protocol.Handle(r);
  };
  auto done = std::async(std::launch::async, [&, caller = caller] {
    return GrantAttendedConnection(agent, caller, &authority, kRuntime, false, binding, Request(3));
  });
  ASSERT_TRUE(agent.WaitSent(3));
  ASSERT_TRUE(clock.WaitForTimers(2));  // the undo's 1 s, and the read of what is left of it
  clock.Advance(1s);
  GrantAttendedResult r = done.get();
  EXPECT_FALSE(r.granted);
  EXPECT_TRUE(agent.fenced);
}

// ---- The control ceremony ----

TEST_F(Grants, HoldAndRelease) {
  ASSERT_TRUE(Standby());
  ASSERT_TRUE(Attend(3).granted);
  ASSERT_TRUE(Attend(4).granted);
  ASSERT_TRUE(controlCeremony(agent, ctx, true));
  EXPECT_TRUE(agent.state.held);
  EXPECT_EQ(agent.state.holdEpoch, 1u);
  AgentRecord hold = agent.Sent().back();
  EXPECT_EQ(hold, ([&] {
              AgentRecord want = ControlRecord(agent.Base(), 11, {}, 1);
              want.sequence = 4;
              return want;
            }()));
  // While held: no grant, no input, no second hold.
  EXPECT_FALSE(Attend(5).granted);
  std::vector<std::string> stages;
  auto tracer = [&](std::string_view stage, uint64_t, uint32_t, bool, uint64_t, const ConnectionID&) {
    stages.emplace_back(stage);
  };
  EXPECT_FALSE(InputConnection(agent, ctx, 1, Request(3).Native, {30, 0, 0}, tracer));
  EXPECT_EQ(stages, std::vector<std::string>{"agent-go-control-held"});
  EXPECT_FALSE(controlCeremony(agent, ctx, true));
  const size_t before = agent.SentCount();

  ASSERT_TRUE(controlCeremony(agent, ctx, false));
  std::vector<AgentRecord> sent = agent.Sent();
  ASSERT_EQ(sent.size(), before + 3);
  // Each control lease moves to its next epoch, in map order; the standby lease does not.
  EXPECT_EQ(sent[before].connection, Request(3).Native);
  EXPECT_EQ(sent[before].controlEpoch, 2u);
  EXPECT_EQ(sent[before + 1].connection, Request(4).Native);
  EXPECT_EQ(sent[before + 1].controlEpoch, 2u);
  EXPECT_EQ(sent[before + 2], ([&] {
              AgentRecord want = ControlRecord(agent.Base(), 13, {}, 1);
              want.sequence = sent[before + 2].sequence;
              return want;
            }()));
  EXPECT_FALSE(agent.state.held);
  EXPECT_EQ(agent.state.leases.at(Request(3).Native).controlEpoch, 2u);
  EXPECT_EQ(agent.state.leases.at(kStandby).controlEpoch, 0u);
  EXPECT_FALSE(controlCeremony(agent, ctx, false)) << "release while free";
  ExpectAgentAgrees();

  // Input after the release carries the new control epoch (the agent checks it).
  ASSERT_TRUE(InputConnection(agent, ctx, 1, Request(3).Native, {30, 1, 0}));
  ASSERT_EQ(agent.protocol.inputs.size(), 1u);
  EXPECT_EQ(agent.protocol.inputs[0].controlEpoch, 2u);
  EXPECT_EQ(agent.protocol.rejected, "");

  ASSERT_TRUE(controlCeremony(agent, ctx, true));
  EXPECT_EQ(agent.Sent().back().controlEpoch, 2u) << "the second hold";
}

TEST_F(Grants, CeremonyRefusalsSendNothing) {
  ASSERT_TRUE(Standby());
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool hold;
  };
  const std::vector<Case> cases = {
      {"release while free", [] {}, false},
      {"stopped", [&] { agent.stopped = true; }, true},
      {"child not current", [&] { agent.child_ok = false; }, true},
      {"observation lost", [&] { agent.observation_ok = false; }, true},
      {"no service token", [&] { agent.token_ok = false; }, true},
      {"last hold epoch", [&] { agent.state.holdEpoch = UINT64_MAX; }, true},
  };
  for (const Case& c : cases) {
    c.arrange();
    EXPECT_FALSE(controlCeremony(agent, ctx, c.hold)) << c.name;
    EXPECT_EQ(agent.SentCount(), 1u) << c.name;
    EXPECT_FALSE(agent.state.held) << c.name;
    agent.stopped = false;
    agent.child_ok = true;
    agent.observation_ok = true;
    agent.token_ok = true;
    agent.state.holdEpoch = 0;
  }
}

TEST_F(Grants, AWrongCeremonyReplyFencesAndLeavesControlHeld) {
  ASSERT_TRUE(Standby());
  agent.script = [](const AgentRecord& r) { return Answer::Record(st::AgentEcho(r, 14)); };
  Status s = controlCeremony(agent, ctx, true);
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.state.held);
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.native_failed);
}

TEST_F(Grants, AControlEpochAtItsLastValueFencesTheRelease) {
  ASSERT_TRUE(Standby());
  ASSERT_TRUE(Attend(3).granted);
  ASSERT_TRUE(controlCeremony(agent, ctx, true));
  agent.state.leases.at(Request(3).Native).controlEpoch = UINT64_MAX;
  EXPECT_FALSE(controlCeremony(agent, ctx, false));
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.state.held);
}

TEST_F(Grants, TheCeremonyWatchdogKillsAnAgentPastThreeSeconds) {
  ASSERT_TRUE(Standby());
  ASSERT_TRUE(Attend(3).granted);
  ASSERT_TRUE(Attend(4).granted);
  ASSERT_TRUE(controlCeremony(agent, ctx, true));
  agent.protocol.delay = 1900ms;
  auto done = std::async(std::launch::async, [&] { return controlCeremony(agent, ctx, false); });
  ASSERT_TRUE(clock.WaitForTimers(3));  // the ceremony's 3 s, the read's 2 s, the agent's answer
  clock.Advance(1900ms);                // the first lease moves
  ASSERT_TRUE(clock.WaitForTimers(3));  // the second exchange's read and answer
  EXPECT_EQ(agent.hard_kills, 0);
  clock.Advance(1100ms);  // 3 s: the watchdog
  Status s = done.get();
  EXPECT_FALSE(s);
  EXPECT_EQ(agent.hard_kills, 1);
  EXPECT_TRUE(agent.pipe_closed);
  EXPECT_TRUE(agent.fenced);
  EXPECT_EQ(agent.state.leases.at(Request(3).Native).controlEpoch, 2u);
  EXPECT_EQ(agent.state.leases.at(Request(4).Native).controlEpoch, 1u);
  EXPECT_TRUE(agent.state.held);
}

TEST_F(Grants, ACeremonyWithinThreeSecondsDisarmsItsWatchdog) {
  ASSERT_TRUE(Standby());
  agent.protocol.delay = 1500ms;
  auto done = std::async(std::launch::async, [&] { return controlCeremony(agent, ctx, true); });
  ASSERT_TRUE(clock.WaitForTimers(3));
  clock.Advance(1500ms);
  EXPECT_TRUE(done.get());
  clock.Advance(5s);
  EXPECT_EQ(agent.hard_kills, 0);
  EXPECT_FALSE(agent.fenced);
  EXPECT_FALSE(agent.pipe_closed);
}

TEST_F(Grants, ACancelledCeremonyIsKilledByItsWatchdog) {
  ASSERT_TRUE(Standby());
  agent.script = [](const AgentRecord&) { return Answer::None(); };
  auto [caller, cancel] = WithCancel(ctx);
  auto done = std::async(std::launch::async, [&, caller = caller] { return controlCeremony(agent, caller, true); });
  ASSERT_TRUE(clock.WaitForTimers(2));  // the ceremony's 3 s and the read's 2 s
  cancel();
  EXPECT_FALSE(done.get());
  EXPECT_EQ(agent.hard_kills, 1);
  EXPECT_TRUE(agent.pipe_closed);
}

}  // namespace
}  // namespace kiv::host::broker
