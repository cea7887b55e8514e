#include "host/broker/streamagent/agent.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include "host/broker/streamagent/agent_testing.h"
#include "host/machineservice/ipcfailure.h"
#include "host/machineservice/refusal.h"

namespace kiv::host::broker {

using streamtypes::AgentRecord;
using streamtypes::StreamConsoleSnapshot;

namespace {

using namespace std::chrono_literals;
using testing::AgentWorld;

std::shared_ptr<StreamAgent> LaunchOrFail(AgentWorld& world, const std::string& script) {
  world.Script(script);
  auto launched = world.Launch();
  EXPECT_TRUE(launched.has_value()) << launched.error().Text() << " " << machineservice::IPCCheckOf(launched.error());
  return launched ? *launched : nullptr;
}

Status StopWithin(StreamAgent& agent, Duration d = 3s) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), d);
  return agent.Stop(ctx);
}

// A grant record as the grant path builds it: the base with operation 3, view-only.
AgentRecord Grant(const StreamAgent& agent, uint8_t id) {
  AgentRecord g = agent.base;
  g.operation = streamtypes::kAgentOpGrant;
  g.args = {};
  g.connection[0] = id;
  g.flags = streamtypes::kGrantFlagDefaultDesktop | streamtypes::kGrantFlagViewOnly;
  return g;
}

TEST(StreamAgentTest, AMissingAgentIsFencedAndFencingItDoesNothing) {
  StreamAgent agent(nullptr, nullptr, StreamConsoleSnapshot{}, AgentRecord{}, SystemClock());
  EXPECT_TRUE(agent.IsFenced());
  agent.Fence();
  EXPECT_TRUE(agent.IsFenced());
  EXPECT_FALSE(agent.Check().has_value());
  EXPECT_FALSE(agent.GeometryReady());
  EXPECT_TRUE(agent.HardKill().has_value());
  EXPECT_TRUE(StopWithin(agent).has_value());
}

TEST(StreamAgentTest, AnExitedAgentFailsItsCheckAndIsFenced) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(agent);
  {
    std::lock_guard lock(agent->killMu);
    ASSERT_TRUE(agent->process->Signal(SIGKILL).has_value());
    ASSERT_TRUE(agent->process->WaitExit(Context::Background()).has_value());
  }
  Status s = agent->Check();
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(Is(s.error(), machineservice::ErrAuthorityRefused()));
  EXPECT_FALSE(authority::streamSecurityFailure(s.error()));
  EXPECT_TRUE(agent->IsFenced());
  EXPECT_TRUE(StopWithin(*agent).has_value());
}

// A process that left its job is a security failure, latched: every later check returns it.
TEST(StreamAgentTest, AnAgentOutsideItsJobIsASecurityFailureForGood) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(agent);
  const pid_t pid = static_cast<pid_t>(agent->instance().PID);
  auto mount = platform::UnifiedCgroupMount();
  ASSERT_TRUE(mount.has_value());
  {
    std::ofstream out(*mount + world.session_rel() + "/cgroup.procs");
    out << pid;
  }
  Status first = agent->Check();
  ASSERT_FALSE(first.has_value());
  EXPECT_TRUE(authority::streamSecurityFailure(first.error())) << first.error().Text();
  EXPECT_TRUE(agent->IsFenced());
  Status again = agent->Check();
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(authority::streamSecurityFailure(again.error()));
  EXPECT_TRUE(StopWithin(*agent).has_value());
  EXPECT_FALSE(platform::Process::Open(pid).has_value()) << "the stop ends a process outside its job too";
}

TEST(StreamAgentTest, OneProtocolViolationFailsEveryCheck) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(agent);
  std::array<std::byte, 239> short_record{};
  {
    std::lock_guard lock(agent->mu);
    auto r = agent->decodeReply(short_record, std::nullopt);
    ASSERT_FALSE(r.has_value());
  }
  EXPECT_TRUE(agent->nativeProtocolFailed.load());
  for (int i = 0; i < 2; ++i) {
    Status s = agent->Check();
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(Is(s.error(), machineservice::ErrStreamNativeProtocolViolation()));
  }
  EXPECT_TRUE(StopWithin(*agent).has_value());
}

TEST(StreamAgentTest, ReconcileKeepsOnlyTheSameSelection) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(agent);
  StreamConsoleSnapshot same = agent->selection;
  EXPECT_TRUE(agent->Reconcile(same));
  EXPECT_FALSE(agent->IsFenced());
  StreamConsoleSnapshot other_user = same;
  other_user.facts.userTag[1] = 1;
  EXPECT_FALSE(agent->Reconcile(other_user));
  EXPECT_TRUE(agent->IsFenced());
  EXPECT_TRUE(StopWithin(*agent).has_value());

  auto later = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(later);
  StreamConsoleSnapshot next = later->selection;
  next.generation += 1;
  EXPECT_FALSE(later->Reconcile(next));
  EXPECT_TRUE(later->IsFenced());
  EXPECT_TRUE(StopWithin(*later).has_value());
}

// Commands carry the counter after increment; at 2^64 - 2 nothing more is sent and the agent
// is fenced.
TEST(StreamAgentTest, CommandSequence) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\n");
  ASSERT_TRUE(agent);
  {
    std::lock_guard lock(agent->mu);
    AgentRecord grant = Grant(*agent, 1);
    ASSERT_TRUE(agent->command(grant).has_value());
    EXPECT_EQ(grant.sequence, 1u);
    auto ack = agent->readReply(kAgentReplyLimit);
    ASSERT_TRUE(ack.has_value()) << ack.error().Text();
    EXPECT_EQ(ack->operation, streamtypes::kAgentOpGrantAcknowledged);
    EXPECT_EQ(ack->sequence, 1u);
    agent->sequence = streamtypes::kAgentSequenceLimit;
    AgentRecord more = Grant(*agent, 2);
    EXPECT_FALSE(agent->command(more).has_value());
    EXPECT_EQ(agent->sequence, streamtypes::kAgentSequenceLimit);
  }
  EXPECT_TRUE(agent->IsFenced());
  EXPECT_TRUE(StopWithin(*agent).has_value());
}

// The fake agent's answers a grant path meets: the capture recovery, whose final
// acknowledgement carries the grant's sequence (not the 17's); a wrong sequence; operation 20.
TEST(StreamAgentTest, TheFakeAgentsGrantAnswers) {
  AgentWorld world;
  auto agent = LaunchOrFail(world, "ready 64 32\ngrant recover\n");
  ASSERT_TRUE(agent);
  {
    std::lock_guard lock(agent->mu);
    AgentRecord grant = Grant(*agent, 1);
    ASSERT_TRUE(agent->command(grant).has_value());
    auto sixteen = agent->readReply(kAgentReplyLimit);
    ASSERT_TRUE(sixteen.has_value());
    EXPECT_EQ(*sixteen, streamtypes::AgentEcho(grant, streamtypes::kAgentOpCaptureRecoveryNeeded));
    AgentRecord confirm = agent->base;
    confirm.operation = streamtypes::kAgentOpCaptureRecoveryConfirmed;
    confirm.connection = grant.connection;
    confirm.args = {};
    ASSERT_TRUE(agent->command(confirm).has_value());
    auto ack = agent->readReply(kAgentReplyLimit);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->operation, streamtypes::kAgentOpGrantAcknowledged);
    EXPECT_EQ(ack->sequence, grant.sequence);
    EXPECT_NE(ack->sequence, confirm.sequence);
  }
  EXPECT_TRUE(StopWithin(*agent).has_value());

  struct Case {
    const char* script;
    void (*check)(const AgentRecord& sent, const Result<AgentRecord>& reply);
  } cases[] = {
      {"ready 64 32\ngrant wrongseq\n",
       [](const AgentRecord& sent, const Result<AgentRecord>& reply) {
         ASSERT_TRUE(reply.has_value());
         EXPECT_NE(reply->sequence, sent.sequence);
       }},
      {"ready 64 32\ngrant op20\n",
       [](const AgentRecord&, const Result<AgentRecord>& reply) {
         ASSERT_FALSE(reply.has_value());
         EXPECT_TRUE(Is(reply.error(), streamtypes::ErrStreamCaptureTargetReplacement()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    auto a = LaunchOrFail(world, c.script);
    ASSERT_TRUE(a);
    std::lock_guard lock(a->mu);
    AgentRecord grant = Grant(*a, 1);
    ASSERT_TRUE(a->command(grant).has_value());
    c.check(grant, a->readReply(kAgentReplyLimit));
    a->mu.unlock();
    EXPECT_TRUE(StopWithin(*a).has_value());
    a->mu.lock();
  }
}

// Stop polls for mu: an exchange that holds it for a while delays the stop; one that holds it
// past the stop's bound makes it fail, with the agent fenced and killed and nothing closed.
TEST(StreamAgentTest, StopWaitsForAnExchangeWithinItsBound) {
  AgentWorld world;
  for (auto [held, ok] : {std::pair{300ms, true}, std::pair{1500ms, false}}) {
    SCOPED_TRACE(held.count());
    auto agent = LaunchOrFail(world, "ready 64 32\n");
    ASSERT_TRUE(agent);
    const pid_t pid = static_cast<pid_t>(agent->instance().PID);
    std::atomic<bool> locked{false};
    std::thread exchange([&, held = held] {
      std::lock_guard lock(agent->mu);
      locked = true;
      std::this_thread::sleep_for(held);
    });
    while (!locked) std::this_thread::yield();
    Status s = StopWithin(*agent, 800ms);
    exchange.join();
    EXPECT_EQ(s.has_value(), ok);
    EXPECT_TRUE(agent->IsFenced());
    EXPECT_FALSE(platform::Process::Open(pid).has_value()) << "killed either way";
    if (!ok) {
      EXPECT_EQ(machineservice::IPCCheckOf(s.error()), "unknown");
      std::lock_guard lock(agent->killMu);
      EXPECT_TRUE(agent->pixels.has_value()) << "nothing closed by a failed stop";
    }
    EXPECT_TRUE(StopWithin(*agent).has_value()) << "a later stop finishes";
  }
}

#if KIV_DEBUG_CHECKS
TEST(StreamAgentDeathTest, TheFourLocksHaveOneOrder) {
  StreamAgent agent(nullptr, nullptr, StreamConsoleSnapshot{}, AgentRecord{}, SystemClock());
  EXPECT_DEATH(
      {
        std::lock_guard fence(agent.fenceMu);
        std::lock_guard mu(agent.mu);
      },
      "");
  EXPECT_DEATH(
      {
        std::lock_guard mu(agent.mu);
        std::lock_guard policy(agent.policyMu);
      },
      "");
  // The documented order is accepted.
  std::lock_guard policy(agent.policyMu);
  std::lock_guard mu(agent.mu);
  std::lock_guard kill(agent.killMu);
  std::lock_guard fence(agent.fenceMu);
}
#endif

}  // namespace
}  // namespace kiv::host::broker
