#include "host/broker/streamgrants/sas.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/machineservice/refusal.h"

using namespace std::chrono_literals;

namespace kiv::host::broker {

using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;
using streamtypes::StreamSASAuthorization;

namespace {

namespace st = streamtypes;
using machineservice::ErrAuthorityRefused;
using machineservice::ErrStreamNativeProtocolViolation;
using testing::Answer;
using testing::ID;
using testing::kStandby;
using testing::Request;

class StreamSAS : public testing::AgentFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Standby());
    ASSERT_TRUE(Attend(3).granted);
  }
  const ConnectionID a_ = Request(3).Native;
};

TEST_F(StreamSAS, TheAgentAuthorisesAControlLease) {
  Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, ctx, a_);
  ASSERT_TRUE(proof) << proof.error().Text();
  AgentRecord sent = SASRecord(agent.Base(), agent.state.leases.at(a_));
  sent.sequence = 3;
  EXPECT_EQ(agent.Sent().back(), sent);
  EXPECT_EQ(proof->record, st::AgentEcho(sent, st::kAgentOpSASAcknowledged));
  EXPECT_EQ(proof->peer, agent.peer);
  EXPECT_EQ(proof->observation, agent.selection);
  EXPECT_EQ(proof->until, clock.Now() + 1s);
  EXPECT_TRUE(SASProofCurrent(agent, *proof));
  EXPECT_EQ(agent.protocol.rejected, "");
}

TEST_F(StreamSAS, RefusalsSendNothing) {
  auto [done_ctx, cancel] = WithCancel(ctx);
  cancel();
  struct Case {
    const char* name;
    ConnectionID id;
    std::function<void()> arrange;
    bool cancelled = false;
  };
  const std::vector<Case> cases = {
      {"the standby connection", kStandby, [] {}},
      {"unknown", ID(9), [] {}},
      {"control held by a device revoke", a_, [&] { agent.state.held = true; }},
      {"stopped", a_, [&] { agent.stopped = true; }},
      {"control epoch 0", a_, [&] { agent.state.leases.at(a_).controlEpoch = 0; }},
      {"child not current", a_, [&] { agent.child_ok = false; }},
      {"console lost", a_, [&] { agent.observation_ok = false; }},
      {"context done", a_, [] {}, true},
  };
  for (const Case& c : cases) {
    testing::FakeAgent::State saved = agent.state;
    c.arrange();
    Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, c.cancelled ? done_ctx : ctx, c.id);
    ASSERT_FALSE(proof) << c.name;
    EXPECT_TRUE(Is(proof.error(), ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(agent.SentCount(), 2u) << c.name;
    agent.state = saved;
    agent.stopped = false;
    agent.child_ok = true;
    agent.observation_ok = true;
  }
}

TEST_F(StreamSAS, AProofLivesOnlyAsLongAsItsLease) {
  struct Case {
    const char* name;
    std::function<void(const ConnectionID&)> act;
    std::function<void()> undo;
  };
  const std::vector<Case> cases = {
      {"unchanged", [](const ConnectionID&) {}, [] {}},
      {"control released after a hold (new control epoch)",
       [&](const ConnectionID&) {
         ASSERT_TRUE(controlCeremony(agent, ctx, true));
         ASSERT_TRUE(controlCeremony(agent, ctx, false));
       },
       [] {}},
      {"control held", [&](const ConnectionID&) { ASSERT_TRUE(controlCeremony(agent, ctx, true)); },
       [&] { ASSERT_TRUE(controlCeremony(agent, ctx, false)); }},
      {"retired", [&](const ConnectionID& id) { ASSERT_TRUE(RetireConnection(agent, ctx, id)); }, [] {}},
      {"another agent process", [&](const ConnectionID&) { agent.peer.Start += 1; }, [] {}},
      {"console lost", [&](const ConnectionID&) { agent.observation_ok = false; },
       [&] { agent.observation_ok = true; }},
      {"child not current", [&](const ConnectionID&) { agent.child_ok = false; }, [&] { agent.child_ok = true; }},
      {"stopped", [&](const ConnectionID&) { agent.stopped = true; }, [&] { agent.stopped = false; }},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const uint8_t n = uint8_t(10 + i);
    ASSERT_TRUE(Attend(n).granted) << cases[i].name;
    Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, ctx, Request(n).Native);
    ASSERT_TRUE(proof) << cases[i].name;
    cases[i].act(Request(n).Native);
    EXPECT_EQ(SASProofCurrent(agent, *proof), i == 0) << cases[i].name;
    cases[i].undo();
  }
  EXPECT_EQ(agent.protocol.rejected, "");
}

TEST_F(StreamSAS, AnAcknowledgementWithAnotherSequenceIsAViolation) {
  agent.script = [](const AgentRecord& r) {
    AgentRecord ack = st::AgentEcho(r, st::kAgentOpSASAcknowledged);
    ++ack.sequence;
    return Answer::Record(ack);
  };
  Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, ctx, a_);
  ASSERT_FALSE(proof);
  EXPECT_TRUE(Is(proof.error(), ErrStreamNativeProtocolViolation()));
  EXPECT_TRUE(agent.fenced);
  EXPECT_TRUE(agent.native_failed);
}

TEST_F(StreamSAS, NoAcknowledgementWithinOneSecond) {
  agent.script = [](const AgentRecord&) { return Answer::None(); };
  auto done = std::async(std::launch::async, [&] { return AuthorizeSAS(agent, ctx, a_); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(1s);
  Result<StreamSASAuthorization> proof = done.get();
  ASSERT_FALSE(proof);
  EXPECT_TRUE(agent.fenced);
}

TEST_F(StreamSAS, LostAfterTheReply) {
  agent.script = [&](const AgentRecord& r) {
    agent.child_ok = false;
    agent.child_security = true;
    return agent.protocol.Handle(r);
  };
  Result<StreamSASAuthorization> proof = AuthorizeSAS(agent, ctx, a_);
  ASSERT_FALSE(proof);
  EXPECT_TRUE(Is(proof.error(), machineservice::ErrStreamSecurityBoundary())) << "the latched security failure";
  EXPECT_TRUE(agent.fenced);
}

TEST_F(StreamSAS, ControllerCapability) {
  EXPECT_EQ(SASControllerCapability(agent, a_), (SASCapability{1, 5s, true}));
  struct Case {
    const char* name;
    ConnectionID id;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"the standby connection", kStandby, [] {}},
      {"unknown", ID(9), [] {}},
      {"held", a_, [&] { agent.state.held = true; }},
      {"stopped", a_, [&] { agent.stopped = true; }},
      {"retired", a_, [&] { agent.state.retired.insert(a_); }},
      {"child not current", a_, [&] { agent.child_ok = false; }},
      {"console lost", a_, [&] { agent.observation_ok = false; }},
      {"fenced during the console check", a_, [&] { agent.during_selection = [&] { agent.fenced = true; }; }},
      {"moved during the console check", a_,
       [&] { agent.during_selection = [&] { agent.state.leases.at(a_).controlEpoch = 2; }; }},
  };
  for (const Case& c : cases) {
    testing::FakeAgent::State saved = agent.state;
    c.arrange();
    EXPECT_EQ(SASControllerCapability(agent, c.id), SASCapability{}) << c.name;
    agent.state = saved;
    agent.stopped = false;
    agent.child_ok = true;
    agent.observation_ok = true;
    agent.fenced = false;
    agent.during_selection = nullptr;
  }
}

TEST_F(StreamSAS, DesktopEffectAgainstTheAgentsSelection) {
  StreamConsoleSnapshot after = agent.selection;
  after.generation += 1;
  after.desktop = st::kDesktopSecure;
  EXPECT_TRUE(SASDesktopEffect(agent, after));
  after.facts.session = 7;  // the secure desktop of another user session
  EXPECT_FALSE(SASDesktopEffect(agent, after));
}

}  // namespace
}  // namespace kiv::host::broker
