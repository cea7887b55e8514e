#include "host/broker/streamgrants/input.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/broker/streamgrants/fakeagent_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;

namespace {

using machineservice::ErrAuthorityRefused;
using machineservice::IPCCheckOf;
using testing::ID;
using testing::kStandby;
using testing::Request;

struct Line {
  std::string stage;
  uint64_t generation;
  uint32_t kind;
  bool accepted;
  uint64_t sequence;
  ConnectionID connection;
  bool operator==(const Line&) const = default;
};

class StreamInput : public testing::AgentFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Standby());
    ASSERT_TRUE(Attend(3).granted);
  }
  InputTracer Tracer() {
    return [this](std::string_view stage, uint64_t generation, uint32_t kind, bool accepted, uint64_t sequence,
                  const ConnectionID& connection) {
      lines_.push_back({std::string(stage), generation, kind, accepted, sequence, connection});
    };
  }
  const ConnectionID a_ = Request(3).Native;
  std::vector<Line> lines_;
};

TEST_F(StreamInput, AnEventReachesTheAgentWithTheLeasesFields) {
  ASSERT_TRUE(InputConnection(agent, ctx, 3, a_, {640, 480, 0}, Tracer()));
  AgentRecord want = InputRecord(agent.Base(), agent.state.leases.at(a_), 3, {640, 480, 0});
  want.sequence = 3;
  EXPECT_EQ(agent.Sent().back(), want);
  EXPECT_EQ(want.flags, 0u);
  EXPECT_EQ(want.controlEpoch, 1u);
  ASSERT_EQ(agent.protocol.inputs.size(), 1u) << "the agent accepted it";
  EXPECT_EQ(lines_, (std::vector<Line>{{"agent-go-write", 9, 3, true, 3, a_}}));
}

TEST_F(StreamInput, RefusalsAreTracedAndSendNothing) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ConnectionID id;
    std::string stage;
    uint64_t generation = 9;
  };
  auto cancelled = WithCancel(ctx);
  cancelled.second();
  const Context done_ctx = cancelled.first;
  std::optional<Context> use;
  const std::vector<Case> cases = {
      {"no service token", [&] { agent.token_ok = false; }, a_, "agent-go-service-token", 0},
      {"retired before the lookup", [] {}, ID(9), "agent-go-connection-missing"},
      {"context done", [&] { use = done_ctx; }, a_, "agent-go-context"},
      {"stopped", [&] { agent.stopped = true; }, a_, "agent-go-stopped"},
      {"control held", [&] { agent.state.held = true; }, a_, "agent-go-control-held"},
      {"the standby connection", [] {}, kStandby, "agent-go-control-grant"},
      {"child not current", [&] { agent.child_ok = false; }, a_, "agent-go-child-identity"},
      {"console lost", [&] { agent.observation_ok = false; }, a_, "agent-go-console-selection"},
      {"retired during the console check",
       [&] {
         agent.during_selection = [&] {
           agent.state.leases.erase(a_);
           agent.state.retired.insert(a_);
         };
       },
       a_, "agent-go-retired-or-cancelled"},
      {"held during the console check", [&] { agent.during_selection = [&] { agent.state.held = true; }; }, a_,
       "agent-go-retired-or-cancelled"},
  };
  for (const Case& c : cases) {
    testing::FakeAgent::State saved = agent.state;
    lines_.clear();
    use.reset();
    c.arrange();
    Status s = InputConnection(agent, use ? *use : ctx, 2, c.id, {0x263A, 0, 0}, Tracer());
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(Is(s.error(), ErrAuthorityRefused())) << c.name;
    EXPECT_EQ(lines_, (std::vector<Line>{{c.stage, c.generation, 2, false, 0, c.id}})) << c.name;
    EXPECT_EQ(agent.SentCount(), 2u) << c.name;
    agent.state = saved;
    agent.token_ok = true;
    agent.stopped = false;
    agent.child_ok = true;
    agent.observation_ok = true;
    agent.during_selection = nullptr;
  }
}

TEST_F(StreamInput, ALeaseRetiredBetweenTheLookupsFailsTheBinding) {
  const AgentRecord copy = agent.state.leases.at(a_);
  ASSERT_TRUE(RetireConnection(agent, ctx, a_));
  const size_t sent = agent.SentCount();
  EXPECT_FALSE(Input(agent, ctx, 1, copy, {30, 1, 0}, Tracer()));
  EXPECT_EQ(lines_, (std::vector<Line>{{"agent-go-binding", 9, 1, false, 0, a_}}));
  // A copy that differs from the stored lease in any field fails the same way.
  ASSERT_TRUE(Attend(4).granted);
  AgentRecord other = agent.state.leases.at(Request(4).Native);
  other.controlEpoch = 2;
  lines_.clear();
  EXPECT_FALSE(Input(agent, ctx, 1, other, {30, 1, 0}, Tracer()));
  EXPECT_EQ(lines_.at(0).stage, "agent-go-binding");
  EXPECT_EQ(agent.SentCount(), sent + 1) << "only the grant";
}

TEST_F(StreamInput, AFailedWriteIsTracedAndFencesTheAgent) {
  agent.write_fails = true;
  Status s = InputConnection(agent, ctx, 1, a_, {30, 1, 0}, Tracer());
  ASSERT_FALSE(s);
  EXPECT_EQ(IPCCheckOf(s.error()), "stream-agent-command-write");
  EXPECT_TRUE(agent.fenced);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].stage, "agent-go-write");
  EXPECT_FALSE(lines_[0].accepted);
}

}  // namespace
}  // namespace kiv::host::broker
